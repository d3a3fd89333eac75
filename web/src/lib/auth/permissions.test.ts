import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  ADMIN_ONLY_PERMISSIONS,
  CONFIGURABLE_PERMISSIONS,
  EMPTY_PERMISSION_MAP,
  hasPermission,
  permissionMapFromRows,
  validateRestrictions,
  type PermissionSubject,
} from './permissions';

interface CaseEmployee extends PermissionSubject {
  id: string;
  label: string;
  granted: string[];
}
interface Cases {
  permissions: { key: string; min_role: string }[];
  unknown_keys: string[];
  employees: CaseEmployee[];
}

const cases: Cases = JSON.parse(
  readFileSync(new URL('../../../../tests/data/permission_cases.json', import.meta.url), 'utf8'),
);
const map = permissionMapFromRows(cases.permissions);
const keys = [...cases.permissions.map((p) => p.key), ...cases.unknown_keys];

describe('permission matrix shared with the native query', () => {
  it('lists the 31 keys and exactly the configurable ones in editor order', () => {
    expect(cases.permissions).toHaveLength(31);
    const configurable = cases.permissions.map((p) => p.key).filter((k) => !ADMIN_ONLY_PERMISSIONS.includes(k));
    expect(CONFIGURABLE_PERMISSIONS.map((p) => p.key)).toEqual(configurable);
  });

  it.each(cases.employees.map((e) => [e.label, e] as const))('%s', (_label, employee) => {
    const held = keys.filter((k) => hasPermission(employee, k, map));
    expect(held).toEqual(employee.granted);
  });

  it('answers the same for a denied list given already parsed', () => {
    for (const employee of cases.employees) {
      const parsed = { ...employee, denied_permissions: JSON.parse(employee.denied_permissions as string) };
      expect(keys.filter((k) => hasPermission(parsed, k, map))).toEqual(employee.granted);
    }
  });
});

describe('hasPermission beyond what the database can hold', () => {
  const admin: PermissionSubject = {
    role: 'admin',
    active: 1,
    system_access: 1,
    deleted_at: null,
    access_policy: 'role',
    denied_permissions: '[]',
  };
  const manager: PermissionSubject = { ...admin, role: 'manager', access_policy: 'custom' };

  it('refuses everything with no employee or an unloaded map', () => {
    expect(hasPermission(null, 'page_checkout', map)).toBe(false);
    expect(hasPermission(undefined, 'page_checkout', map)).toBe(false);
    expect(hasPermission(admin, 'page_checkout', EMPTY_PERMISSION_MAP)).toBe(false);
  });

  it.each([
    ['unknown role', { ...admin, role: 'owner' }],
    ['active as text', { ...admin, active: '1' }],
    ['active true', { ...admin, active: true }],
    ['system access missing', { ...admin, system_access: undefined }],
    ['deleted', { ...admin, deleted_at: '2025-01-01T00:00:00.000Z' }],
    ['unknown policy', { ...manager, access_policy: 'none' }],
    ['denied list not JSON', { ...manager, denied_permissions: 'view_reports' }],
    ['denied list an object', { ...manager, denied_permissions: '{}' }],
    ['denied list a bare string', { ...manager, denied_permissions: '"void_item"' }],
  ])('refuses page_checkout: %s', (_label, employee) => {
    expect(hasPermission(employee as PermissionSubject, 'page_checkout', map)).toBe(false);
  });

  it('refuses a key whose minimum role is not a role, even to an administrator', () => {
    const odd = permissionMapFromRows([
      ...cases.permissions,
      { key: 'odd_key', min_role: 'owner' },
      { key: 7, min_role: 'admin' },
    ]);
    expect(hasPermission(admin, 'odd_key', odd)).toBe(false);
    expect(hasPermission(admin, '7', odd)).toBe(false);
    expect(hasPermission(admin, 'page_checkout', odd)).toBe(true);
  });
});

describe('validateRestrictions', () => {
  it('sorts and removes duplicates', () => {
    expect(validateRestrictions(['z_report', 'void_item', 'z_report'])).toEqual(['void_item', 'z_report']);
    expect(validateRestrictions([])).toEqual([]);
  });

  it.each([[['manage_data']], [['void_item', 3]], [['no_such_key']], ['void_item'], [null], [{}]])(
    'refuses %j',
    (list) => {
      expect(() => validateRestrictions(list)).toThrow('INVALID_ACCESS_POLICY');
    },
  );
});
