// The UI session over the real schema and operations: what an administrator
// changes at another register reaches the signed-in employee here at the
// next access refresh.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openTestDb, sqliteExecutor, sqliteRuntime, type SqliteDb } from '../support/db';
import { installRuntime, installSession } from '../../src/lib/runtime';
import { createSession, type AuthenticatedEmployee, type UiSession } from '../../src/shell/session';
import { createRouter } from '../../src/shell/router';
import { createEmployee } from '../../src/lib/db/repositories/employees.repo';
import { getEmployeeAccess } from '../../src/lib/db/repositories/employeeAccess.repo';

const HASH = '$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA';

let db: SqliteDb;
let session: UiSession;
let pins: Map<string, string>;

function employeeRow(id: string, token: string): AuthenticatedEmployee {
  const row = db
    .prepare(
      `SELECT id, full_name, role, active, system_access, access_policy, denied_permissions, created_at, updated_at,
              deleted_at, is_synced FROM employees WHERE id = ?`,
    )
    .get(id) as AuthenticatedEmployee;
  return { ...row, session_token: token };
}

describe('session over the real schema', () => {
  beforeEach(() => {
    db = openTestDb();
    installRuntime(sqliteRuntime(db));
    pins = new Map();
    session = createSession({
      // Stands in for the native PIN check: the employee row by PIN.
      authenticate: async (pin) => {
        const id = pins.get(pin);
        return id ? employeeRow(id, `token-${pin}`) : null;
      },
      revoke: async () => undefined,
      loadPermissionRows: () => sqliteExecutor(db).select('SELECT key, min_role FROM permissions'),
      getOpenShift: async () => null,
      getEmployeeAccess,
      applyLocale: async () => undefined,
      bindCart: () => undefined,
      clearCart: () => undefined,
      log: () => undefined,
    });
    installSession(session);
  });
  afterEach(() => {
    installSession(null);
    db.close();
  });

  it('signs out an employee deactivated elsewhere, and hides pages restricted elsewhere', async () => {
    await session.startSession();
    const admin = await createEmployee({ fullName: 'Owner', role: 'admin', pinHash: HASH });
    pins.set('1111', admin);
    expect(await session.login('1111')).toBe(true);
    const cashier = await createEmployee({ fullName: 'Cashier', role: 'cashier', pinHash: HASH });
    const other = await createEmployee({ fullName: 'Other', role: 'cashier', pinHash: HASH });
    pins.set('2222', cashier);

    // The cashier signs in here; the administrator works "at another register",
    // which is simply the same operations under their own session.
    const router = createRouter(session, () => undefined);
    expect(await session.login('2222')).toBe(true);
    router.go('customers');
    expect(router.canVisit('customers')).toBe(true);
    expect(router.canVisit('employees')).toBe(false);

    db.prepare('UPDATE employees SET denied_permissions = \'["page_customers"]\' WHERE id = ?').run(cashier);
    await session.refreshAccess();
    expect(session.user?.id).toBe(cashier);
    expect(router.canVisit('customers')).toBe(false);
    router.ensureAccess();
    // Employees start with every configurable key, so the fallback is the dashboard.
    expect(router.current).toBe('dashboard');

    db.prepare('UPDATE employees SET active = 0 WHERE id = ?').run(cashier);
    await session.refreshAccess();
    expect(session.user).toBeNull();
    expect(await getEmployeeAccess(other)).toMatchObject({ active: 1 });
  });
});
