import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../support/deferred';
import { createSession, type AuthenticatedEmployee, type SessionDeps } from '../../src/shell/session';
import { createRouter } from '../../src/shell/router';
import type { EmployeeAccessState } from '../../src/lib/db/repositories/employeeAccess.repo';

const MATRIX = [
  { key: 'page_checkout', min_role: 'cashier' },
  { key: 'page_dashboard', min_role: 'manager' },
  { key: 'page_reports', min_role: 'manager' },
  { key: 'manage_employees', min_role: 'admin' },
  { key: 'void_item', min_role: 'supervisor' },
];

function employee(overrides: Partial<AuthenticatedEmployee> = {}): AuthenticatedEmployee {
  return {
    id: 'e1',
    full_name: 'Mona',
    role: 'cashier',
    active: 1,
    system_access: 1,
    access_policy: 'role',
    denied_permissions: '[]',
    created_at: 't',
    updated_at: 't',
    deleted_at: null,
    is_synced: 0,
    session_token: 'tok',
    ...overrides,
  };
}

function harness(overrides: Partial<SessionDeps> = {}) {
  const events: string[] = [];
  const byPin = new Map<string, AuthenticatedEmployee>([
    ['1111', employee()],
    ['2222', employee({ id: 'm1', role: 'manager', full_name: 'Manager' })],
  ]);
  const access = new Map<string, EmployeeAccessState | null>();
  const deps: SessionDeps = {
    authenticate: vi.fn(async (pin: string) => {
      events.push(`auth:${pin}`);
      return byPin.get(pin) ?? null;
    }),
    revoke: vi.fn(async () => {
      events.push('revoke');
    }),
    loadPermissionRows: vi.fn(async () => MATRIX),
    getOpenShift: vi.fn(async () => ({ id: 'shift-1' })),
    getEmployeeAccess: vi.fn(async (id: string) => access.get(id) ?? null),
    applyLocale: vi.fn(async () => undefined),
    bindCart: vi.fn((pair) => events.push(`cart:${pair.employeeId}/${pair.shiftId}`)),
    clearCart: vi.fn(() => undefined),
    log: vi.fn(),
    ...overrides,
  };
  const session = createSession(deps);
  return { session, deps, events, byPin, access };
}

describe('sign-in', () => {
  it.each([
    ['١١١١', true],
    ['۱۱۱۱', true],
    ['1111', true],
    ['111', false],
    ['111111111', false],
    ['11a1', false],
    ['', false],
  ])('PIN %j signs in: %s, and only a 4–8 digit PIN reaches the native check', async (pin, ok) => {
    const { session, deps } = harness();
    await session.startSession();
    expect(await session.login(pin)).toBe(ok);
    expect((deps.authenticate as ReturnType<typeof vi.fn>).mock.calls.length).toBe(ok ? 1 : 0);
    if (ok) expect(deps.authenticate).toHaveBeenCalledWith('1111');
  });

  it('refuses a second sign-in while the first is running', async () => {
    const gate = deferred<AuthenticatedEmployee | null>();
    const { session } = harness({ authenticate: () => gate.promise });
    await session.startSession();
    const first = session.login('1111');
    expect(await session.login('2222')).toBe(false);
    gate.resolve(employee());
    expect(await first).toBe(true);
    expect(session.user?.id).toBe('e1');
  });

  it('waits for queued releases of the native session before checking the PIN', async () => {
    const release = deferred<void>();
    const events: string[] = [];
    const { session } = harness({
      revoke: async () => {
        events.push('revoke-start');
        await release.promise;
        events.push('revoke-done');
      },
      authenticate: async () => {
        events.push('auth');
        return employee();
      },
    });
    const started = session.startSession();
    const login = session.login('1111');
    await Promise.resolve();
    expect(events).toEqual(['revoke-start']);
    release.resolve();
    await started;
    expect(await login).toBe(true);
    expect(events.slice(0, 3)).toEqual(['revoke-start', 'revoke-done', 'auth']);
  });

  it('a lock while the PIN is being checked wins: the late answer signs nobody in and is released', async () => {
    const gate = deferred<AuthenticatedEmployee | null>();
    const { session, events } = harness({ authenticate: () => gate.promise });
    await session.startSession();
    const login = session.login('1111');
    await session.waitForRevocations();
    await Promise.resolve();
    session.logout();
    gate.resolve(employee());
    expect(await login).toBe(false);
    expect(session.user).toBeNull();
    await session.waitForRevocations();
    expect(events.filter((e) => e === 'revoke').length).toBe(3); // start, lock, late answer
  });

  it('refuses and releases an employee without system access', async () => {
    const { session, byPin, events } = harness();
    byPin.set('3333', employee({ id: 'staff', system_access: 0 }));
    await session.startSession();
    events.length = 0;
    expect(await session.login('3333')).toBe(false);
    await session.waitForRevocations();
    expect(events).toContain('revoke');
    expect(session.user).toBeNull();
  });

  it('releases the native session and passes the failure on when sign-in throws', async () => {
    const { session, events } = harness({
      authenticate: async () => {
        throw new Error('Duplicate PINs are configured for active employees');
      },
    });
    await session.startSession();
    events.length = 0;
    await expect(session.login('1111')).rejects.toThrow('Duplicate PINs');
    await session.waitForRevocations();
    expect(events).toEqual(['revoke']);
    expect(session.loginRunning).toBe(false);
  });

  it('replaces the user object on every sign-in, binds the cart and adopts the open shift', async () => {
    const { session, events } = harness();
    await session.startSession();
    await session.login('1111');
    const first = session.user;
    expect(session.shiftId).toBe('shift-1');
    expect(events).toContain('cart:e1/shift-1');
    await session.login('1111');
    expect(session.user).not.toBe(first);
    expect(session.user).toEqual(first);
    session.logout();
    expect(session.cartPair).toEqual({ employeeId: '__locked__', shiftId: '__no_shift__' });
  });

  it('denies everything when the permission matrix cannot load, and retries it at sign-in', async () => {
    const rows = vi.fn().mockRejectedValueOnce(new Error('no db')).mockResolvedValue(MATRIX);
    const { session, deps } = harness({ loadPermissionRows: rows });
    await session.startSession();
    expect(deps.log).toHaveBeenCalledWith(
      '[session] permission matrix failed to load — denying all',
      expect.any(Error),
    );
    await session.login('1111');
    expect(session.can('page_checkout')).toBe(true);
    expect(rows).toHaveBeenCalledTimes(2);
  });
});

describe('permission mirror', () => {
  it.each([
    ['cashier by role', {}, 'page_checkout', true],
    ['cashier below the minimum role', {}, 'void_item', false],
    ['manager-only key for a manager', { role: 'manager' }, 'page_reports', true],
    [
      'administrator-only key for a manager with everything allowed',
      { role: 'manager', access_policy: 'custom' },
      'manage_employees',
      false,
    ],
    ['custom policy grants regardless of role', { access_policy: 'custom' }, 'page_reports', true],
    [
      'custom policy denial',
      { access_policy: 'custom', denied_permissions: '["page_reports"]' },
      'page_reports',
      false,
    ],
    [
      'denied list that is not JSON denies all',
      { access_policy: 'custom', denied_permissions: 'not json' },
      'page_checkout',
      false,
    ],
    ['unknown key', { role: 'admin' }, 'no_such_key', false],
    ['unknown role', { role: 'owner' }, 'page_checkout', false],
    ['inactive', { active: 0 }, 'page_checkout', false],
  ])('%s', async (_label, overrides, key, expected) => {
    const { session, byPin } = harness();
    byPin.set('4444', employee(overrides as Partial<AuthenticatedEmployee>));
    await session.startSession();
    await session.login('4444');
    expect(session.can(key)).toBe(expected);
  });

  it('canFor treats the other employee as active', async () => {
    const { session } = harness();
    await session.startSession();
    expect(session.canFor(employee({ active: 0 }), 'page_checkout')).toBe(true);
    expect(session.can('page_checkout')).toBe(false);
  });
});

describe('access refresh', () => {
  async function signedIn() {
    const h = harness();
    await h.session.startSession();
    await h.session.login('1111');
    h.access.set('e1', {
      role: 'cashier',
      system_access: 1,
      access_policy: 'role',
      denied_permissions: '[]',
      active: 1,
      deleted_at: null,
    });
    return h;
  }

  it.each([
    ['deactivated', { active: 0 }],
    ['system access removed', { system_access: 0 }],
    ['deleted', { deleted_at: '2026-01-01T00:00:00.000Z' }],
  ])('signs out an employee who was %s elsewhere', async (_label, change) => {
    const { session, access } = await signedIn();
    access.set('e1', { ...access.get('e1')!, ...change });
    await session.refreshAccess();
    expect(session.user).toBeNull();
  });

  it('signs out when the employee is gone or the read fails', async () => {
    const { session, access } = await signedIn();
    access.set('e1', null);
    await session.refreshAccess();
    expect(session.user).toBeNull();

    const failing = harness({
      getEmployeeAccess: async () => {
        throw new Error('offline');
      },
    });
    await failing.session.startSession();
    await failing.session.login('1111');
    await failing.session.refreshAccess();
    expect(failing.session.user).toBeNull();
  });

  it('applies a new restriction at once without signing out', async () => {
    const { session, access } = await signedIn();
    const user = session.user;
    expect(session.can('page_checkout')).toBe(true);
    access.set('e1', { ...access.get('e1')!, access_policy: 'custom', denied_permissions: '["page_checkout"]' });
    await session.refreshAccess();
    expect(session.user).toBe(user);
    expect(session.can('page_checkout')).toBe(false);
    expect(session.can('page_reports')).toBe(true);
  });

  it('ignores an answer that arrives after the employee changed', async () => {
    const gate = deferred<EmployeeAccessState | null>();
    const { session } = harness({ getEmployeeAccess: () => gate.promise });
    await session.startSession();
    await session.login('1111');
    const refresh = session.refreshAccess();
    await session.login('2222');
    gate.resolve(null);
    await refresh;
    expect(session.user?.id).toBe('m1');
  });
});

describe('drafts and the frame around the session', () => {
  it('keeps drafts per employee and clears them at sign-out', async () => {
    const { session } = harness();
    await session.startSession();
    await session.login('1111');
    const draft = { name: 'half typed' };
    session.saveFormDraft('customer', draft);
    draft.name = 'changed later';
    expect(session.loadFormDraft('customer')).toEqual({ name: 'half typed' });
    expect(session.hasUnsavedChanges()).toBe(true);
    session.logout();
    await session.login('1111');
    expect(session.loadFormDraft('customer')).toBeUndefined();
    expect(session.hasUnsavedChanges()).toBe(false);
  });

  it('a manager lands on the dashboard, a cashier on checkout', async () => {
    const { session } = harness();
    const router = createRouter(session, () => undefined);
    session.onSignedIn(() => router.go(router.landingPage()));
    await session.startSession();
    await session.login('2222');
    expect(router.current).toBe('dashboard');
    await session.login('1111');
    expect(router.current).toBe('checkout');
  });

  it('a shift change bumps the generation and rebinds the cart', async () => {
    const { session, events } = harness();
    await session.startSession();
    await session.login('1111');
    const generation = session.generation;
    session.setShift('shift-2');
    expect(session.generation).toBe(generation + 1);
    expect(events.at(-1)).toBe('cart:e1/shift-2');
  });
});
