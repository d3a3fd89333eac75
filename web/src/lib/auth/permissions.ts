// The UI's permission evaluator. It decides which pages and buttons to show
// and must answer exactly as the native permission query does; both are
// checked against tests/data/permission_cases.json. Native gates still decide
// every privileged command.

export type Role = 'cashier' | 'supervisor' | 'manager' | 'admin';

export const ROLES: readonly Role[] = ['cashier', 'supervisor', 'manager', 'admin'];

const RANK: Readonly<Record<Role, number>> = { cashier: 0, supervisor: 1, manager: 2, admin: 3 };

/** Keys no policy grants to anyone but an administrator. */
export const ADMIN_ONLY_PERMISSIONS: readonly string[] = [
  'manage_employees',
  'manage_data',
  'page_expenses',
  'manage_expenses',
];

export type PermissionGroup = 'pages' | 'checkout' | 'operations' | 'reporting';

export interface ConfigurablePermission {
  key: string;
  group: PermissionGroup;
  labelKey: string;
}

export const PERMISSION_GROUPS: readonly { group: PermissionGroup; labelKey: string }[] = [
  { group: 'pages', labelKey: 'access.groups.pages' },
  { group: 'checkout', labelKey: 'access.groups.checkout' },
  { group: 'operations', labelKey: 'access.groups.operations' },
  { group: 'reporting', labelKey: 'access.groups.reporting' },
];

/** The keys an employee's denied list may hold, in the access editor's order. */
export const CONFIGURABLE_PERMISSIONS: readonly ConfigurablePermission[] = [
  { key: 'page_dashboard', group: 'pages', labelKey: 'dashboard.title' },
  { key: 'page_checkout', group: 'pages', labelKey: 'nav.checkout' },
  { key: 'page_inventory', group: 'pages', labelKey: 'nav.inventory' },
  { key: 'page_inventory_workspace', group: 'pages', labelKey: 'workspace.title' },
  { key: 'page_receive_stock', group: 'pages', labelKey: 'nav.receiveStock' },
  { key: 'page_reorder', group: 'pages', labelKey: 'reorder.title' },
  { key: 'page_customers', group: 'pages', labelKey: 'nav.customers' },
  { key: 'page_reports', group: 'pages', labelKey: 'nav.reports' },
  { key: 'page_shifts', group: 'pages', labelKey: 'nav.shifts' },
  { key: 'page_attention', group: 'pages', labelKey: 'nav.attention' },
  { key: 'page_settings', group: 'pages', labelKey: 'nav.settings' },
  { key: 'void_item', group: 'checkout', labelKey: 'access.actions.void_item' },
  { key: 'cart_discount', group: 'checkout', labelKey: 'access.actions.cart_discount' },
  { key: 'line_discount', group: 'checkout', labelKey: 'access.actions.line_discount' },
  { key: 'price_override', group: 'checkout', labelKey: 'access.actions.price_override' },
  { key: 'refund_sale', group: 'checkout', labelKey: 'access.actions.refund_sale' },
  { key: 'archive_sale', group: 'checkout', labelKey: 'access.actions.archive_sale' },
  { key: 'open_drawer', group: 'operations', labelKey: 'access.actions.open_drawer' },
  { key: 'close_shift', group: 'operations', labelKey: 'access.actions.close_shift' },
  { key: 'manage_inventory', group: 'operations', labelKey: 'access.actions.manage_inventory' },
  { key: 'manage_product_lifecycle', group: 'operations', labelKey: 'access.actions.manage_product_lifecycle' },
  { key: 'manage_customers', group: 'operations', labelKey: 'access.actions.manage_customers' },
  { key: 'manage_suppliers', group: 'operations', labelKey: 'access.actions.manage_suppliers' },
  { key: 'manage_supplier_payments', group: 'operations', labelKey: 'access.actions.manage_supplier_payments' },
  { key: 'view_reports', group: 'reporting', labelKey: 'access.actions.view_reports' },
  { key: 'z_report', group: 'reporting', labelKey: 'access.actions.z_report' },
  { key: 'view_admin_attention', group: 'reporting', labelKey: 'access.actions.view_admin_attention' },
];

const CONFIGURABLE_KEYS: ReadonlySet<string> = new Set(CONFIGURABLE_PERMISSIONS.map((p) => p.key));
const ADMIN_ONLY_KEYS: ReadonlySet<string> = new Set(ADMIN_ONLY_PERMISSIONS);

/** Permission key → minimum role, as read from the `permissions` table. */
export type PermissionMap = ReadonlyMap<string, string>;

/** What the map holds when it cannot be loaded: every key is refused. */
export const EMPTY_PERMISSION_MAP: PermissionMap = new Map();

/** Builds the map from `permissions` rows {key, min_role}; malformed rows are left out. */
export function permissionMapFromRows(rows: readonly { key: unknown; min_role: unknown }[]): PermissionMap {
  const map = new Map<string, string>();
  for (const row of rows) {
    if (typeof row.key === 'string' && typeof row.min_role === 'string') map.set(row.key, row.min_role);
  }
  return map;
}

/** The employee columns the rule reads, as the sign-in reply and the access reads carry them. */
export interface PermissionSubject {
  role: unknown;
  active: unknown;
  system_access: unknown;
  deleted_at?: unknown;
  access_policy: unknown;
  /** The stored JSON array as text, or already parsed. */
  denied_permissions: unknown;
}

function isRole(value: unknown): value is Role {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(RANK, value);
}

function isOne(value: unknown): boolean {
  return value === 1;
}

/** The denied list when it is a JSON array of strings; null otherwise. */
function deniedKeys(value: unknown): string[] | null {
  let list: unknown = value;
  if (typeof value === 'string') {
    try {
      list = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!Array.isArray(list)) return null;
  for (const item of list) if (typeof item !== 'string') return null;
  return list as string[];
}

/**
 * Whether the employee holds `key`: an active, undeleted employee with system
 * access; a key whose minimum role is a known role; a known role; then admin,
 * or a key that is not administrator-only and that the policy grants. Under
 * `custom` the minimum roles play no part and a denied list that is not an
 * array of strings denies every key; under `role` the list is not read.
 */
export function hasPermission(
  employee: PermissionSubject | null | undefined,
  key: string,
  map: PermissionMap,
): boolean {
  if (!employee) return false;
  if (!isOne(employee.active) || !isOne(employee.system_access)) return false;
  if (employee.deleted_at !== null && employee.deleted_at !== undefined) return false;
  const minRole = map.get(key);
  if (!isRole(minRole) || !isRole(employee.role)) return false;
  if (employee.role === 'admin') return true;
  if (ADMIN_ONLY_KEYS.has(key)) return false;
  if (employee.access_policy === 'custom') {
    const denied = deniedKeys(employee.denied_permissions);
    return denied !== null && !denied.includes(key);
  }
  if (employee.access_policy === 'role') {
    return minRole !== 'admin' && RANK[employee.role] >= RANK[minRole];
  }
  return false;
}

/** Checks a restriction list: only configurable keys; returns them sorted without duplicates. */
export function validateRestrictions(list: unknown): string[] {
  if (!Array.isArray(list)) throw new Error('INVALID_ACCESS_POLICY');
  for (const item of list) {
    if (typeof item !== 'string' || !CONFIGURABLE_KEYS.has(item)) throw new Error('INVALID_ACCESS_POLICY');
  }
  return [...new Set(list as string[])].sort();
}
