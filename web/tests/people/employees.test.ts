import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { SqliteDb } from '../support/db';
import type { TestSession } from '../support/session';
import { closeTestShop, openTestShop } from '../support/shop';
import {
  createEmployee,
  getEmployee,
  listEmployees,
  setEmployeeActive,
  softDeleteEmployee,
  updateEmployee,
  updateEmployeeAccess,
} from '../../src/lib/db/repositories/employees.repo';
import { getEmployeeAccess } from '../../src/lib/db/repositories/employeeAccess.repo';

let db: SqliteDb;
let session: TestSession;

const HASH = '$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA';

function row(id: string): Record<string, unknown> {
  return db.prepare('SELECT * FROM employees WHERE id = ?').get(id) as Record<string, unknown>;
}

function count(sql: string, ...args: unknown[]): number {
  return Number((db.prepare(sql).get(...args) as { n: number }).n);
}

/** A manager of employees who is not one of the employees under test. */
function signInManager(id = 'actor') {
  return session.signIn({ id, role: 'admin' }, ['manage_employees']);
}

async function admin(name: string, extra: Partial<{ systemAccess: boolean; phone: string }> = {}) {
  return createEmployee({ fullName: name, role: 'admin', pinHash: HASH, ...extra });
}

describe('employee operations', () => {
  beforeEach(() => {
    ({ db, session } = openTestShop());
  });
  afterEach(() => closeTestShop({ db }));

  describe('the first administrator', () => {
    it('can be created by nobody only in an empty shop, and only as an active administrator who can sign in', async () => {
      for (const input of [
        { fullName: 'A', role: 'cashier', pinHash: HASH },
        { fullName: 'A', role: 'admin', pinHash: HASH, active: false },
        { fullName: 'A', role: 'admin', pinHash: HASH, systemAccess: false },
      ]) {
        await expect(createEmployee(input)).rejects.toThrow('Employee management permission required');
      }
      await expect(createEmployee({ fullName: 'Owner', role: 'admin', pinHash: '' })).rejects.toThrow('PIN_REQUIRED');

      const id = await createEmployee({ fullName: '  Owner  ', role: 'admin', pinHash: HASH });
      const created = row(id);
      expect(created).toMatchObject({
        full_name: 'Owner',
        role: 'admin',
        active: 1,
        system_access: 1,
        access_policy: 'custom',
        denied_permissions: '[]',
        pin_hash: HASH,
        is_synced: 0,
      });
      const customer = db.prepare('SELECT name, notes, balance FROM customers WHERE id = ?').get(created.customer_id);
      expect(customer).toEqual({ name: 'Owner', notes: 'Employee profile', balance: 0 });

      // Once anyone exists, even a deleted employee, nobody can bootstrap again.
      db.prepare("UPDATE employees SET deleted_at = '2026-01-01T00:00:00.000Z'").run();
      await expect(createEmployee({ fullName: 'Intruder', role: 'admin', pinHash: HASH })).rejects.toThrow(
        'Employee management permission required',
      );
      expect(count('SELECT COUNT(*) AS n FROM employees')).toBe(1);
      expect(count("SELECT COUNT(*) AS n FROM customers WHERE name = 'Intruder'")).toBe(0);
    });

    it('queues the employee and its customer for synchronisation', async () => {
      const id = await admin('Owner');
      const outbox = db
        .prepare("SELECT payload FROM sync_outbox WHERE entity = 'employee' AND record_id = ?")
        .get(id) as {
        payload: string;
      };
      const payload = JSON.parse(outbox.payload);
      expect(Object.keys(payload)).toEqual([
        'id',
        'full_name',
        'pin_hash',
        'role',
        'system_access',
        'access_policy',
        'denied_permissions',
        'active',
        'created_at',
        'updated_at',
        'deleted_at',
        'is_synced',
        'customer_id',
      ]);
      expect(
        count("SELECT COUNT(*) AS n FROM sync_outbox WHERE entity = 'customer' AND record_id = ?", payload.customer_id),
      ).toBe(1);
    });
  });

  describe('the last active administrator', () => {
    let b: string;
    let c: string;
    beforeEach(async () => {
      b = await admin('B');
      signInManager();
      c = await admin('C');
    });

    it('lets one of two administrators be demoted, then protects the remaining one from every way out', async () => {
      await updateEmployee(b, { role: 'manager' });
      expect(row(b).role).toBe('manager');

      const attempts: [string, () => Promise<void>][] = [
        ['demote', () => updateEmployee(c, { role: 'cashier' })],
        ['deactivate by edit', () => updateEmployee(c, { active: false })],
        ['remove system access', () => updateEmployee(c, { systemAccess: false })],
        ['deactivate', () => setEmployeeActive(c, false)],
        ['delete', () => softDeleteEmployee(c)],
      ];
      for (const [label, attempt] of attempts) {
        await expect(attempt(), label).rejects.toThrow('LAST_ACTIVE_ADMIN');
      }
      expect(row(c)).toMatchObject({ role: 'admin', active: 1, system_access: 1, deleted_at: null, pin_hash: HASH });
    });

    it('does not count administrators who cannot sign in or are inactive', async () => {
      const noAccess = await createEmployee({ fullName: 'D', role: 'admin', systemAccess: false });
      const inactive = await admin('E');
      await setEmployeeActive(inactive, false);
      await updateEmployee(b, { role: 'cashier' });
      await expect(setEmployeeActive(c, false)).rejects.toThrow('LAST_ACTIVE_ADMIN');
      expect(row(noAccess).pin_hash).toBe('');
      // Reactivating an administrator makes room again.
      await setEmployeeActive(inactive, true);
      await setEmployeeActive(c, false);
      expect(row(c).active).toBe(0);
    });

    it('rolls the whole change back, customer edits included', async () => {
      await updateEmployee(b, { role: 'manager' });
      const before = db.prepare('SELECT * FROM customers WHERE id = ?').get(row(c).customer_id);
      await expect(updateEmployee(c, { role: 'cashier', fullName: 'Renamed', phone: '0100' })).rejects.toThrow(
        'LAST_ACTIVE_ADMIN',
      );
      expect(db.prepare('SELECT * FROM customers WHERE id = ?').get(row(c).customer_id)).toEqual(before);
    });
  });

  describe('changes to oneself', () => {
    it.each([
      ['deactivate by edit', (id: string) => updateEmployee(id, { active: false }), 'CANNOT_DEACTIVATE_SELF'],
      ['deactivate', (id: string) => setEmployeeActive(id, false), 'CANNOT_DEACTIVATE_SELF'],
      ['change role', (id: string) => updateEmployee(id, { role: 'manager' }), 'CANNOT_CHANGE_OWN_ROLE'],
      ['drop system access', (id: string) => updateEmployee(id, { systemAccess: false }), 'CANNOT_CHANGE_OWN_ROLE'],
      ['delete', (id: string) => softDeleteEmployee(id), 'CANNOT_DELETE_SELF'],
      ['restrict', (id: string) => updateEmployeeAccess(id, []), 'ADMIN_ACCESS_PROTECTED'],
    ])('%s is refused', async (_label, attempt, message) => {
      const me = await admin('Me');
      signInManager(me);
      await admin('Other');
      await expect(attempt(me)).rejects.toThrow(message);
      expect(row(me)).toMatchObject({ role: 'admin', active: 1, system_access: 1, deleted_at: null });
    });

    it('allows renaming oneself and keeping the same role', async () => {
      const me = await admin('Me');
      signInManager(me);
      await updateEmployee(me, { fullName: 'Still me', role: 'admin', active: true });
      expect((await getEmployee(me))?.full_name).toBe('Still me');
    });
  });

  describe('customer link', () => {
    beforeEach(async () => {
      await admin('Owner');
      signInManager();
    });

    it('takes over a customer with the same phone, even a deleted one, instead of creating another', async () => {
      db.prepare(
        `INSERT INTO customers (id, name, phone, created_at, updated_at, deleted_at)
         VALUES ('c-old', 'Old name', '01011112222', 't', 't', '2026-01-01T00:00:00.000Z')`,
      ).run();
      const before = count('SELECT COUNT(*) AS n FROM customers');
      const id = await createEmployee({ fullName: 'Mona', phone: ' 01011112222 ', role: 'cashier', pinHash: HASH });
      expect(row(id).customer_id).toBe('c-old');
      expect(db.prepare("SELECT name, deleted_at FROM customers WHERE id = 'c-old'").get()).toEqual({
        name: 'Mona',
        deleted_at: null,
      });
      expect(count('SELECT COUNT(*) AS n FROM customers')).toBe(before);
    });

    it('a phone-only patch updates the customer and the employee, and lists show the customer name', async () => {
      const id = await createEmployee({ fullName: 'Karim', role: 'cashier', pinHash: HASH });
      db.prepare("UPDATE employees SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?").run(id);
      await updateEmployee(id, { phone: '01234567890' });
      const customerId = row(id).customer_id;
      expect(db.prepare('SELECT phone FROM customers WHERE id = ?').get(customerId)).toEqual({ phone: '01234567890' });
      expect(String(row(id).updated_at) > '2000').toBe(true);

      db.prepare("UPDATE customers SET name = 'Karim the customer' WHERE id = ?").run(customerId);
      const listed = (await listEmployees()).find((e) => e.id === id)!;
      expect(listed).toMatchObject({
        full_name: 'Karim the customer',
        customer_name: 'Karim the customer',
        customer_phone: '01234567890',
      });
      expect(Object.keys(listed)).toEqual([
        'id',
        'full_name',
        'customer_id',
        'customer_name',
        'customer_phone',
        'role',
        'system_access',
        'access_policy',
        'denied_permissions',
        'active',
        'created_at',
        'updated_at',
        'deleted_at',
        'is_synced',
      ]);
    });
  });

  describe('system access and individual access', () => {
    let staff: string;
    beforeEach(async () => {
      await admin('Owner');
      signInManager();
      staff = await createEmployee({ fullName: 'Porter', role: 'cashier', systemAccess: false, pinHash: HASH });
    });

    it('staff without access keep no PIN; granting access needs one and starts with nothing denied', async () => {
      expect(row(staff)).toMatchObject({ pin_hash: '', system_access: 0 });
      await expect(updateEmployee(staff, { systemAccess: true })).rejects.toThrow('PIN_REQUIRED');
      db.prepare(
        "UPDATE employees SET access_policy = 'role', denied_permissions = '[\"page_reports\"]' WHERE id = ?",
      ).run(staff);
      await updateEmployee(staff, { systemAccess: true, pinHash: HASH });
      expect(row(staff)).toMatchObject({
        pin_hash: HASH,
        system_access: 1,
        access_policy: 'custom',
        denied_permissions: '[]',
      });
      await expect(updateEmployee(staff, { pinHash: '' })).rejects.toThrow('PIN_REQUIRED');
    });

    it('restricts an employee with access; refuses bad lists, staff and administrators', async () => {
      await expect(updateEmployeeAccess(staff, ['page_reports'])).rejects.toThrow('STAFF_HAS_NO_ACCESS');
      const cashier = await createEmployee({ fullName: 'Cashier', role: 'cashier', pinHash: HASH });
      for (const bad of [['manage_data'], 'page_reports', [1]]) {
        await expect(updateEmployeeAccess(cashier, bad)).rejects.toThrow('INVALID_ACCESS_POLICY');
      }
      const owner = (await listEmployees()).find((e) => e.role === 'admin')!.id;
      await expect(updateEmployeeAccess(owner, [])).rejects.toThrow('ADMIN_ACCESS_PROTECTED');
      await updateEmployeeAccess(cashier, ['void_item', 'page_reports', 'void_item']);
      expect(await getEmployeeAccess(cashier)).toEqual({
        role: 'cashier',
        system_access: 1,
        access_policy: 'custom',
        denied_permissions: '["page_reports","void_item"]',
        active: 1,
        deleted_at: null,
      });
      await expect(updateEmployeeAccess('missing', [])).rejects.toThrow('Employee not found');
      expect(await getEmployeeAccess('missing')).toBeNull();
    });
  });

  it('refuses every change without the permission, and after the session changed', async () => {
    const owner = await admin('Owner');
    session.signIn({ id: 'cashier' }, []);
    await expect(updateEmployee(owner, { fullName: 'X' })).rejects.toThrow('Employee management permission required');
    await expect(setEmployeeActive(owner, true)).rejects.toThrow('Employee management permission required');
    await expect(createEmployee({ fullName: 'Y', role: 'admin', pinHash: HASH })).rejects.toThrow(
      'Employee management permission required',
    );
    expect(row(owner).full_name).toBe('Owner');
  });
});
