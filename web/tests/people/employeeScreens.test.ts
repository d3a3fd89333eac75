import { afterEach, describe, expect, it } from 'vitest';
import { openTestDb, sqliteRuntime } from '../support/db';
import { setInvoke } from '../../src/lib/native/invoke';
import { installRuntime } from '../../src/lib/runtime';
import en from '../../src/lib/i18n/en/employees.json';
import { CONFIGURABLE_PERMISSIONS, hasPermission, permissionMapFromRows } from '../../src/lib/auth/permissions';
import type { EmployeeRecord } from '../../src/lib/db/repositories/employees.repo';
import {
  accessEditable,
  accessRows,
  checkEmployeeForm,
  employeeFailureKey,
  filterEmployees,
  formFor,
  hashEmployeePin,
  restrictedAtOpening,
  roleChoice,
  sameSet,
  toggleGroup,
  type EmployeeForm,
} from '../../src/pages/employees/employeesLogic';

// The shop's own permission table, as the migrations leave it.
const db = openTestDb();
const map = permissionMapFromRows(
  db.prepare('SELECT key, min_role FROM permissions').all() as { key: string; min_role: string }[],
);
const ROLE_RANK: Record<string, number> = { cashier: 0, supervisor: 1, manager: 2, admin: 3 };

function employee(patch: Partial<EmployeeRecord> = {}): EmployeeRecord {
  return {
    id: 'e-1',
    full_name: 'Mona',
    customer_id: null,
    customer_name: 'Mona',
    customer_phone: '01012345678',
    role: 'cashier',
    system_access: 1,
    access_policy: 'custom',
    denied_permissions: '[]',
    active: 1,
    created_at: '',
    updated_at: '',
    deleted_at: null,
    is_synced: 0,
    ...patch,
  };
}

describe('access editor', () => {
  it('opens a role-policy employee with exactly the keys above the role restricted, and nothing to save', () => {
    for (const role of ['cashier', 'supervisor', 'manager']) {
      const e = employee({ role, access_policy: 'role', active: 0 }); // counted as active
      const opened = restrictedAtOpening(e, map);
      const above = CONFIGURABLE_PERMISSIONS.filter((p) => {
        const min = map.get(p.key);
        return min === undefined || min === 'admin' || ROLE_RANK[min] > ROLE_RANK[role];
      }).map((p) => p.key);
      expect([role, opened]).toEqual([role, above.sort()]);
      expect(sameSet(new Set(opened), opened)).toBe(true);
      // What the editor saves as the custom denied list grants exactly what the role did.
      const custom = { ...e, active: 1, access_policy: 'custom', denied_permissions: JSON.stringify(opened) };
      for (const p of CONFIGURABLE_PERMISSIONS) {
        expect([role, p.key, hasPermission(custom, p.key, map)]).toEqual([
          role,
          p.key,
          hasPermission({ ...e, active: 1 }, p.key, map),
        ]);
      }
    }
  });

  it('is offered only to employees with system access and is read-only for administrators', () => {
    expect(accessEditable(employee(), true)).toBe(true);
    expect(accessEditable(employee(), false)).toBe(false);
    expect(accessEditable(employee({ role: 'admin' }), true)).toBe(false);
    expect(accessEditable(employee({ system_access: 0 }), true)).toBe(false);
    expect(restrictedAtOpening(employee({ role: 'admin' }), map)).toEqual([]);
  });

  it('restricts and allows a group as a whole, and searches labels and group labels', () => {
    const none = new Set<string>();
    const checkout = toggleGroup(none, 'checkout');
    expect([...checkout].sort()).toEqual(
      CONFIGURABLE_PERMISSIONS.filter((p) => p.group === 'checkout')
        .map((p) => p.key)
        .sort(),
    );
    expect(toggleGroup(checkout, 'checkout').size).toBe(0);
    const partly = new Set(['void_item']);
    expect(toggleGroup(partly, 'checkout').size).toBe(checkout.size);

    const labels: Record<string, string> = {
      'access.groups.checkout': 'Checkout actions',
      'access.actions.open_drawer': 'Open the cash drawer',
    };
    const label = (key: string) => labels[key] ?? '';
    expect(accessRows(none, 'CHECKOUT', false, label).map((r) => r.group)).toEqual(
      Array(checkout.size).fill('checkout'),
    );
    expect(accessRows(none, 'drawer', false, label).map((r) => r.key)).toEqual(['open_drawer']);
    expect(accessRows(partly, '', true, label).map((r) => r.key)).toEqual(['void_item']);
  });
});

describe('employee editor', () => {
  const form = (patch: Partial<EmployeeForm>): EmployeeForm => ({ ...formFor(employee()), ...patch });

  it('refuses before anything is hashed or sent', () => {
    const staff = employee({ id: 'e-2', system_access: 0, role: 'cashier' });
    const cases: [string, EmployeeForm, EmployeeRecord | null, string, string][] = [
      ['blank name', form({ name: '  ' }), employee(), 'name', 'editor.err.required'],
      ['new sign-in without PIN', form({ role: 'cashier' }), null, 'pin', 'setup.err.weakPin'],
      ['staff given access without PIN', { ...formFor(staff), role: 'manager' }, staff, 'pin', 'setup.err.weakPin'],
      ['weak PIN', form({ pin: '1234', pinConfirm: '1234' }), employee(), 'pin', 'setup.err.weakPin'],
      ['weak PIN in Arabic digits', form({ pin: '١٢٣٤', pinConfirm: '١٢٣٤' }), employee(), 'pin', 'setup.err.weakPin'],
      ['short PIN', form({ pin: '12', pinConfirm: '12' }), employee(), 'pin', 'setup.err.weakPin'],
      ['mismatch', form({ pin: '2468', pinConfirm: '2469' }), employee(), 'pinConfirm', 'setup.err.pinMatch'],
      ['own deactivation', form({ active: false }), employee({ id: 'me' }), 'active', 'employees.cannotDeactivateSelf'],
      ['own role', form({ role: 'manager' }), employee({ id: 'me' }), 'role', 'employees.cannotChangeOwnRole'],
    ];
    for (const [name, f, existing, field, key] of cases) {
      expect([name, checkEmployeeForm(f, existing, 'me')]).toEqual([name, { ok: false, field, key }]);
    }
  });

  it('sends staff as a cashier without access, active only when it changed, and the PIN normalised', () => {
    expect(checkEmployeeForm(form({ role: 'staff', pin: '99', active: false }), employee(), 'me')).toEqual({
      ok: true,
      save: { fullName: 'Mona', phone: '01012345678', role: 'cashier', systemAccess: false, active: false, pin: null },
    });
    expect(
      checkEmployeeForm(form({ name: ' Amal ', phone: ' ', pin: '٢٤٦٨', pinConfirm: '2468' }), employee(), 'me'),
    ).toEqual({
      ok: true,
      save: { fullName: 'Amal', phone: null, role: 'cashier', systemAccess: true, pin: '2468' },
    });
    const created = checkEmployeeForm(form({ pin: '2468', pinConfirm: '2468' }), null, 'me');
    expect(created.ok && created.save.active).toBe(true);
  });

  it('maps operation refusals to the page messages', () => {
    expect(employeeFailureKey(new Error('LAST_ACTIVE_ADMIN'))).toBe('employees.lastAdminRequired');
    expect(employeeFailureKey('CANNOT_DELETE_SELF')).toBe('employees.cannotDeleteSelf');
    expect(employeeFailureKey(new Error('PIN_REQUIRED'))).toBe('setup.err.weakPin');
    expect(employeeFailureKey(new Error('This PIN is already in use'))).toBe('employees.pinInUse');
    expect(employeeFailureKey(new Error('Employee management permission required'))).toBe('employees.saveError');
  });
});

describe('a PIN given to an employee', () => {
  afterEach(() => setInvoke(null));

  // The native PIN command as the desktop has it, and the store's answer.
  function wire(register: boolean, heldAtStore: boolean) {
    const sent: unknown[] = [];
    installRuntime(
      sqliteRuntime(openTestDb(), {
        register,
        storeCommand: async (name, args) => {
          sent.push([name, args]);
          return heldAtStore;
        },
      }),
    );
    setInvoke(async (command, args) => {
      sent.push([command, args]);
      if (command !== 'hash_pin') throw new Error(`unexpected ${command}`);
      return '$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA';
    });
    return sent;
  }

  it('is checked where the PIN hashes are: by this PC standalone, by the store at a register', async () => {
    let sent = wire(false, false);
    await hashEmployeePin('2468', 'e-1');
    expect(sent).toEqual([['hash_pin', { pin: '2468', forEmployee: 'e-1' }]]);

    sent = wire(true, false);
    await hashEmployeePin('2468', null);
    expect(sent).toEqual([
      ['employees.isPinInUse', ['2468', null]],
      ['hash_pin', { pin: '2468' }],
    ]);

    // Held by another employee at the store: refused there, nothing hashed or saved.
    sent = wire(true, true);
    const refusal = await hashEmployeePin('2468', 'e-1').then(
      () => null,
      (error: Error) => error,
    );
    expect(refusal?.message).toBe('This PIN is already in use');
    expect(employeeFailureKey(refusal)).toBe('employees.pinInUse');
    expect(sent).toEqual([['employees.isPinInUse', ['2468', 'e-1']]]);
    expect(en['employees.pinInUse']).toBe('This PIN is already in use');
  });
});

describe('employees list', () => {
  it('searches name, phone (any digits) and role label; staff are labelled as staff', () => {
    const list = [
      employee({ id: 'a', full_name: 'Mona', customer_phone: '01012345678' }),
      employee({ id: 'b', full_name: 'Samir', role: 'manager', active: 0, customer_phone: null }),
      employee({ id: 'c', full_name: 'Hoda', system_access: 0 }),
      employee({ id: 'd', full_name: 'أسامة مصطفى', customer_phone: null }),
    ];
    const label = (choice: string) => ({ staff: 'Staff', cashier: 'Cashier', manager: 'Manager' })[choice] ?? choice;
    const ids = (search: string, status: 'all' | 'active' | 'inactive' = 'all') =>
      filterEmployees(list, search, status, label).map((e) => e.id);
    expect(ids('٠١٠١')).toEqual(['a', 'c']);
    expect(ids('MANAGER')).toEqual(['b']);
    expect(ids('اسامه مصطفي')).toEqual(['d']);
    expect(ids('staff')).toEqual(['c']);
    expect(ids('', 'inactive')).toEqual(['b']);
    expect(roleChoice(list[2])).toBe('staff');
  });
});
