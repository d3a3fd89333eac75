// A session source for tests: sign in and out by replacing the user object,
// as the UI's own session does.
import type { DomainSession, SessionUser } from '../../src/lib/runtime/types';

export interface TestSession extends DomainSession {
  signIn(user: Partial<SessionUser> & { id: string }, permissions?: string[]): SessionUser;
  signOut(): void;
  setShift(shiftId: string | null): void;
  grant(permissions: string[]): void;
}

export function testSession(): TestSession {
  let user: SessionUser | null = null;
  let shiftId: string | null = null;
  let granted = new Set<string>();
  return {
    get user() {
      return user;
    },
    get shiftId() {
      return shiftId;
    },
    can: (permission) => user !== null && granted.has(permission),
    signIn(next, permissions = []) {
      user = { role: 'cashier', full_name: 'Test', session_token: `token-${next.id}`, ...next };
      granted = new Set(permissions);
      return user;
    },
    signOut() {
      user = null;
      granted = new Set();
    },
    setShift(next) {
      shiftId = next;
    },
    grant(permissions) {
      granted = new Set(permissions);
    },
  };
}
