// What the employees page decides without the screen: the list's search and
// filter, the editor's checks and the access editor's restricted set. The
// page calls the employee operations only with what passes here.
import { searchFold } from '../../lib/domain/util';
import {
  CONFIGURABLE_PERMISSIONS,
  PERMISSION_GROUPS,
  hasPermission,
  type PermissionGroup,
  type PermissionMap,
} from '../../lib/auth/permissions';
import { isPinInUse, type EmployeeRecord } from '../../lib/db/repositories/employees.repo';
import { PIN_CHECKS_LOCKED, PIN_IN_USE } from '../../lib/domain/failures';
import { invoke } from '../../lib/native/invoke';
import { isStoreRegister } from '../../lib/runtime';
import { normalizePin } from '../../shell/session';

export type StatusFilter = 'all' | 'active' | 'inactive';
export type RoleChoice = 'staff' | 'cashier' | 'supervisor' | 'manager' | 'admin';

export const ROLE_CHOICES: readonly RoleChoice[] = ['staff', 'cashier', 'supervisor', 'manager', 'admin'];

/** An employee without system access shows as staff. */
export function roleChoice(employee: Pick<EmployeeRecord, 'role' | 'system_access'>): RoleChoice {
  if (Number(employee.system_access) !== 1) return 'staff';
  return (ROLE_CHOICES as readonly string[]).includes(employee.role) ? (employee.role as RoleChoice) : 'cashier';
}

export function roleLabelKey(choice: RoleChoice): string {
  return `employees.role.${choice}`;
}

export function countByStatus(list: readonly EmployeeRecord[]): Record<StatusFilter, number> {
  const active = list.filter((e) => Number(e.active) === 1).length;
  return { all: list.length, active, inactive: list.length - active };
}

/** Search over name, phone and the role's label (in the current language), then the status filter. */
export function filterEmployees(
  list: readonly EmployeeRecord[],
  search: string,
  status: StatusFilter,
  roleLabel: (choice: RoleChoice) => string,
): EmployeeRecord[] {
  const needle = searchFold(search.trim());
  return list.filter((e) => {
    if (status === 'active' && Number(e.active) !== 1) return false;
    if (status === 'inactive' && Number(e.active) === 1) return false;
    if (needle === '') return true;
    const haystack = [e.full_name, e.customer_phone ?? '', roleLabel(roleChoice(e))].map((text) =>
      searchFold(String(text)),
    );
    return haystack.some((text) => text.includes(needle));
  });
}

/**
 * The hash of a PIN typed for an employee (null for a new one), refused with
 * "This PIN is already in use" when another active employee signs in with
 * it. Standalone the native command compares it with this PC's hashes; at a
 * store the hashes are the store's, so the store checks the PIN first and
 * this PC then hashes it.
 */
export async function hashEmployeePin(pin: string, employeeId: string | null): Promise<string> {
  if (!isStoreRegister()) return invoke<string>('hash_pin', { pin, forEmployee: employeeId ?? '' });
  if (await isPinInUse(pin, employeeId)) throw new Error(PIN_IN_USE);
  return invoke<string>('hash_pin', { pin });
}

/** Where an operation's refusal is explained. */
export function employeeFailureKey(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error ?? '');
  if (text.includes('LAST_ACTIVE_ADMIN')) return 'employees.lastAdminRequired';
  if (text.includes('CANNOT_DEACTIVATE_SELF')) return 'employees.cannotDeactivateSelf';
  if (text.includes('CANNOT_DELETE_SELF')) return 'employees.cannotDeleteSelf';
  if (text.includes('CANNOT_CHANGE_OWN_ROLE')) return 'employees.cannotChangeOwnRole';
  if (text.includes('PIN_REQUIRED')) return 'setup.err.weakPin';
  if (text.includes(PIN_IN_USE)) return 'employees.pinInUse';
  if (text.includes(PIN_CHECKS_LOCKED)) return 'employees.pinChecksLocked';
  return 'employees.saveError';
}

// ---------------------------------------------------------------- editor

export interface EmployeeForm {
  name: string;
  phone: string;
  role: RoleChoice;
  active: boolean;
  pin: string;
  pinConfirm: string;
}

export function emptyForm(): EmployeeForm {
  return { name: '', phone: '', role: 'cashier', active: true, pin: '', pinConfirm: '' };
}

export function formFor(employee: EmployeeRecord): EmployeeForm {
  return {
    name: employee.full_name,
    phone: employee.customer_phone ?? '',
    role: roleChoice(employee),
    active: Number(employee.active) === 1,
    pin: '',
    pinConfirm: '',
  };
}

export type FormField = 'name' | 'role' | 'active' | 'pin' | 'pinConfirm';

/** What the editor sends once the PIN (if any) is hashed. */
export interface EmployeeSave {
  fullName: string;
  phone: string | null;
  role: string;
  systemAccess: boolean;
  /** Only for a new employee, or when it changed. */
  active?: boolean;
  /** The normalised PIN to hash, when one was typed. */
  pin: string | null;
}

export type EditorCheck = { ok: true; save: EmployeeSave } | { ok: false; field: FormField; key: string };

/**
 * The editor's checks, in order: name, the PIN a new sign-in needs, one's
 * own status and role, then the typed PIN and its confirmation. Nothing
 * is hashed or sent unless they all pass.
 */
export function checkEmployeeForm(
  form: EmployeeForm,
  existing: EmployeeRecord | null,
  selfId: string | null,
): EditorCheck {
  const fullName = form.name.trim();
  if (fullName === '') return { ok: false, field: 'name', key: 'editor.err.required' };
  const systemAccess = form.role !== 'staff';
  const hadAccess = existing !== null && Number(existing.system_access) === 1;
  const pinTyped = form.pin !== '' || form.pinConfirm !== '';
  if (systemAccess && !hadAccess && !pinTyped) return { ok: false, field: 'pin', key: 'setup.err.weakPin' };
  if (existing !== null && existing.id === selfId) {
    if (!form.active && Number(existing.active) === 1) {
      return { ok: false, field: 'active', key: 'employees.cannotDeactivateSelf' };
    }
    if (form.role !== roleChoice(existing)) return { ok: false, field: 'role', key: 'employees.cannotChangeOwnRole' };
  }
  let pin: string | null = null;
  if (systemAccess && pinTyped) {
    pin = normalizePin(form.pin);
    if (pin === null || pin === '1234') return { ok: false, field: 'pin', key: 'setup.err.weakPin' };
    if (normalizePin(form.pinConfirm) !== pin) return { ok: false, field: 'pinConfirm', key: 'setup.err.pinMatch' };
  }
  const save: EmployeeSave = {
    fullName,
    phone: form.phone.trim() === '' ? null : form.phone.trim(),
    role: systemAccess ? form.role : 'cashier',
    systemAccess,
    pin,
  };
  if (existing === null || form.active !== (Number(existing.active) === 1)) save.active = form.active;
  return { ok: true, save };
}

// ---------------------------------------------------------------- access editor

/** Every configurable key the employee does not hold, counted as active; sorted. */
export function restrictedAtOpening(employee: EmployeeRecord, map: PermissionMap): string[] {
  const subject = { ...employee, active: 1 };
  return CONFIGURABLE_PERMISSIONS.filter((p) => !hasPermission(subject, p.key, map))
    .map((p) => p.key)
    .sort();
}

export function accessEditable(employee: EmployeeRecord, viewerManages: boolean): boolean {
  return viewerManages && Number(employee.system_access) === 1 && employee.role !== 'admin';
}

export function sameSet(
  a: ReadonlySet<string> | readonly string[],
  b: ReadonlySet<string> | readonly string[],
): boolean {
  const left = [...a].sort();
  const right = [...b].sort();
  return left.length === right.length && left.every((key, i) => key === right[i]);
}

export function groupKeys(group: PermissionGroup): string[] {
  return CONFIGURABLE_PERMISSIONS.filter((p) => p.group === group).map((p) => p.key);
}

/** Restricts every key of the group, or allows them all when all are restricted already. */
export function toggleGroup(restricted: ReadonlySet<string>, group: PermissionGroup): Set<string> {
  const keys = groupKeys(group);
  const next = new Set(restricted);
  const all = keys.every((key) => next.has(key));
  for (const key of keys) {
    if (all) next.delete(key);
    else next.add(key);
  }
  return next;
}

export interface AccessRow {
  key: string;
  group: PermissionGroup;
  labelKey: string;
  restricted: boolean;
}

/** The rows the access editor lists: by label or group label (lower-cased), optionally only restricted ones. */
export function accessRows(
  restricted: ReadonlySet<string>,
  search: string,
  onlyRestricted: boolean,
  label: (key: string) => string,
): AccessRow[] {
  const needle = search.trim().toLowerCase();
  const groupLabel = new Map(PERMISSION_GROUPS.map((g) => [g.group, g.labelKey]));
  return CONFIGURABLE_PERMISSIONS.filter((p) => {
    if (onlyRestricted && !restricted.has(p.key)) return false;
    if (needle === '') return true;
    return (
      label(p.labelKey).toLowerCase().includes(needle) ||
      label(groupLabel.get(p.group) ?? '')
        .toLowerCase()
        .includes(needle)
    );
  }).map((p) => ({ key: p.key, group: p.group, labelKey: p.labelKey, restricted: restricted.has(p.key) }));
}

export function restrictionCounts(restricted: ReadonlySet<string>): {
  total: number;
  byGroup: Record<PermissionGroup, number>;
} {
  const byGroup = { pages: 0, checkout: 0, operations: 0, reporting: 0 } as Record<PermissionGroup, number>;
  for (const p of CONFIGURABLE_PERMISSIONS) if (restricted.has(p.key)) byGroup[p.group] += 1;
  return { total: restricted.size, byGroup };
}
