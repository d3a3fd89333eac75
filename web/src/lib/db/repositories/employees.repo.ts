// Employees: listing, creating, editing, activating, removing and individual
// access. Every employee is linked to a customer profile carrying its display
// name and phone, so staff can buy on account like any customer. The shop can
// never be left without an active administrator who can sign in.
import { getDb, isStoreRegister, pinInUse, session, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { captureMutationContext, inMutation, type MutationCheck } from '../../domain/mutation';
import { nowIso } from '../../domain/util';
import { validateRestrictions } from '../../auth/permissions';
import { enqueueSync } from './syncOutbox.repo';
import { enqueueCustomerSnapshot } from './customers.repo';

export const EMPLOYEE_PERMISSION = 'manage_employees';
const PERMISSION_TEXT = 'Employee management permission required';
const NOT_FOUND = 'Employee not found';

export interface EmployeeRecord {
  id: string;
  full_name: string;
  customer_id: string | null;
  customer_name: string | null;
  customer_phone: string | null;
  role: string;
  system_access: number;
  access_policy: string;
  denied_permissions: string;
  active: number;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  is_synced: number;
}

export interface CreateEmployeeInput {
  fullName: string;
  phone?: string | null;
  role: string;
  active?: boolean;
  systemAccess?: boolean;
  pinHash?: string | null;
}

export interface EmployeePatch {
  fullName?: string;
  phone?: string | null;
  role?: string;
  systemAccess?: boolean;
  active?: boolean;
  pinHash?: string | null;
}

function forward(name: string, args: IArguments): Promise<never> {
  return storeCommand(name, Array.from(args)) as Promise<never>;
}

function textOrNull(value: unknown): string | null {
  return value === undefined || value === null ? null : String(value);
}

const RECORD_SELECT = `SELECT e.id, e.full_name AS employee_name, e.customer_id, c.id AS linked_id,
    c.name AS customer_name, c.phone AS customer_phone, e.role,
    COALESCE(e.system_access, 1) AS system_access, COALESCE(e.access_policy, 'role') AS access_policy,
    COALESCE(e.denied_permissions, '[]') AS denied_permissions, e.active, e.created_at, e.updated_at,
    e.deleted_at, e.is_synced
  FROM employees AS e LEFT JOIN customers AS c ON c.id = e.customer_id`;

function employeeRecord(row: Row): EmployeeRecord {
  const linked = row.linked_id !== null && row.linked_id !== undefined;
  return {
    id: String(row.id),
    full_name: linked ? String(row.customer_name ?? '') : String(row.employee_name ?? ''),
    customer_id: textOrNull(row.customer_id),
    customer_name: linked ? textOrNull(row.customer_name) : null,
    customer_phone: linked ? textOrNull(row.customer_phone) : null,
    role: String(row.role),
    system_access: Number(row.system_access),
    access_policy: String(row.access_policy),
    denied_permissions: String(row.denied_permissions),
    active: Number(row.active),
    created_at: String(row.created_at),
    updated_at: String(row.updated_at),
    deleted_at: textOrNull(row.deleted_at),
    is_synced: Number(row.is_synced),
  };
}

// ---------------------------------------------------------------------------
// Helpers shared by the mutations

/** Fails unless the actor is still the signed-in employee and still manages employees. */
export function requireEmployeeManagement(actorId: string | null | undefined): void {
  if (!actorId || session.user?.id !== actorId || !session.can(EMPLOYEE_PERMISSION)) {
    throw new Error(PERMISSION_TEXT);
  }
}

interface AccessRow {
  role: string;
  system_access: number;
  active: number;
  deleted_at: string | null;
}

export async function getEmployeeAccessState(tx: Executor, id: string): Promise<AccessRow> {
  const rows = await tx.select(
    'SELECT role, COALESCE(system_access, 1) AS system_access, active, deleted_at FROM employees WHERE id = $1',
    [id],
  );
  const row = rows[0];
  if (!row || (row.deleted_at !== null && row.deleted_at !== undefined)) throw new Error(NOT_FOUND);
  return {
    role: String(row.role),
    system_access: Number(row.system_access),
    active: Number(row.active),
    deleted_at: null,
  };
}

/**
 * Refuses a change that would leave no other active administrator who can
 * sign in. `willBeActive` already includes having system access afterwards.
 */
export async function preserveActiveAdministrator(
  tx: Executor,
  id: string,
  current: { role: string; active: number },
  nextRole: string,
  willBeActive: boolean,
  deleting: boolean,
): Promise<void> {
  if (current.role !== 'admin' || Number(current.active) !== 1) return;
  if (nextRole === 'admin' && willBeActive && !deleting) return;
  const rows = await tx.select<{ count: unknown }>(
    `SELECT COUNT(*) AS count FROM employees
      WHERE id <> $1 AND role = 'admin' AND system_access = 1 AND active = 1 AND deleted_at IS NULL`,
    [id],
  );
  if (Number(rows[0]?.count ?? 0) === 0) throw new Error('LAST_ACTIVE_ADMIN');
}

/**
 * Links (or creates) the employee's customer profile. A customer holding the
 * same phone, deleted or not, is taken over in preference to the existing
 * link; it is renamed and undeleted.
 */
export async function ensureCustomer(
  tx: Executor,
  name: string,
  phone: string | null | undefined,
  now: string,
  existingId: string | null,
): Promise<string> {
  const trimmedName = String(name ?? '').trim();
  const trimmedPhone = typeof phone === 'string' && phone.trim() !== '' ? phone.trim() : null;
  let id = existingId;
  if (trimmedPhone !== null) {
    const rows = await tx.select('SELECT id FROM customers WHERE phone = $1', [trimmedPhone]);
    if (rows.length > 0) id = String(rows[0].id);
  }
  if (!id) {
    id = uid();
    await tx.execute(
      `INSERT INTO customers (id, name, phone, loyalty_points, credit_limit, balance, notes, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, 0, 0, 0, 'Employee profile', $4, $4, 0)`,
      [id, trimmedName, trimmedPhone, now],
    );
  } else {
    await tx.execute(
      'UPDATE customers SET name = $1, phone = $2, deleted_at = NULL, updated_at = $3, is_synced = 0 WHERE id = $4',
      [trimmedName, trimmedPhone, now, id],
    );
  }
  await enqueueCustomerSnapshot(tx, id, now);
  return id;
}

export async function enqueueEmployeeSnapshot(tx: Executor, id: string, now: string): Promise<void> {
  const rows = await tx.select(
    `SELECT id, full_name, pin_hash, role, system_access, access_policy, denied_permissions, active,
            created_at, updated_at, deleted_at, is_synced, customer_id
       FROM employees WHERE id = $1`,
    [id],
  );
  if (rows.length === 0) return;
  const r = rows[0];
  const payload = {
    id: r.id,
    full_name: r.full_name,
    pin_hash: r.pin_hash,
    role: r.role,
    system_access: r.system_access,
    access_policy: r.access_policy,
    denied_permissions: r.denied_permissions,
    active: r.active,
    created_at: r.created_at,
    updated_at: r.updated_at,
    deleted_at: r.deleted_at ?? null,
    is_synced: r.is_synced,
    customer_id: r.customer_id ?? null,
  };
  await enqueueSync(tx, 'employee', id, payload, now);
}

function managementContext(): { check: MutationCheck; actorId: string | null } {
  const check = captureMutationContext(EMPLOYEE_PERMISSION, PERMISSION_TEXT);
  return { check, actorId: session.user?.id ?? null };
}

// ---------------------------------------------------------------------------
// Reads

export async function listEmployees(): Promise<EmployeeRecord[]> {
  if (isStoreRegister()) return forward('employees.listEmployees', arguments);
  const db = await getDb();
  const rows = await db.select(
    `${RECORD_SELECT} WHERE e.deleted_at IS NULL ORDER BY COALESCE(c.name, e.full_name), e.id`,
  );
  return rows.map(employeeRecord);
}

export async function getEmployee(id: string): Promise<EmployeeRecord | null> {
  if (isStoreRegister()) return forward('employees.getEmployee', arguments);
  const db = await getDb();
  const rows = await db.select(`${RECORD_SELECT} WHERE e.id = $1`, [id]);
  return rows.length === 0 ? null : employeeRecord(rows[0]);
}

/**
 * Whether another active employee with system access already signs in with
 * this PIN (`employeeId`, the employee it is for, left out; null for a new
 * one). A PIN hash is salted, so only the PIN can be compared: where the
 * hashes are the store's, the register asks here before it hashes the PIN,
 * and a read carries the PIN to the store without keeping it anywhere.
 */
export async function isPinInUse(pin: string, employeeId: string | null): Promise<boolean> {
  if (isStoreRegister()) return forward('employees.isPinInUse', arguments);
  return pinInUse(typeof pin === 'string' ? pin : '', typeof employeeId === 'string' ? employeeId : '');
}

// ---------------------------------------------------------------------------
// Mutations

export async function createEmployee(input: CreateEmployeeInput): Promise<string> {
  if (isStoreRegister()) return forward('employees.createEmployee', arguments);
  const manages = session.can(EMPLOYEE_PERMISSION);
  let check: MutationCheck;
  let actorId: string | null = null;
  if (manages) {
    ({ check, actorId } = managementContext());
  } else {
    // The first administrator of an empty shop: nobody can be signed in yet,
    // so the context only has to stay the same one.
    if (input?.role !== 'admin' || input.active === false || input.systemAccess === false) {
      throw new Error(PERMISSION_TEXT);
    }
    const user = session.user;
    const shiftId = session.shiftId;
    check = () => {
      if (session.user !== user || session.shiftId !== shiftId) throw new Error(PERMISSION_TEXT);
    };
  }
  const systemAccess = input.systemAccess !== false;
  const pinHash = typeof input.pinHash === 'string' ? input.pinHash : '';
  if (systemAccess && pinHash === '') throw new Error('PIN_REQUIRED');
  return inMutation(check, async (tx) => {
    if (!manages) {
      const rows = await tx.select<{ count: unknown }>('SELECT COUNT(*) AS count FROM employees');
      if (Number(rows[0]?.count ?? 0) !== 0) throw new Error(PERMISSION_TEXT);
    } else {
      requireEmployeeManagement(actorId);
    }
    const now = nowIso();
    const fullName = String(input.fullName ?? '').trim();
    const customerId = await ensureCustomer(tx, fullName, input.phone, now, null);
    if (manages) requireEmployeeManagement(actorId);
    const id = uid();
    await tx.execute(
      `INSERT INTO employees (id, full_name, pin_hash, role, active, customer_id, created_at, updated_at, is_synced,
                              system_access, access_policy)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $7, 0, $8, 'custom')`,
      [
        id,
        fullName,
        systemAccess ? pinHash : '',
        input.role,
        input.active === false ? 0 : 1,
        customerId,
        now,
        systemAccess ? 1 : 0,
      ],
    );
    await enqueueEmployeeSnapshot(tx, id, now);
    if (manages) requireEmployeeManagement(actorId);
    return id;
  });
}

export async function updateEmployee(id: string, patch: EmployeePatch): Promise<void> {
  if (isStoreRegister()) return forward('employees.updateEmployee', arguments);
  const { check, actorId } = managementContext();
  const has = (key: keyof EmployeePatch) =>
    patch !== null &&
    typeof patch === 'object' &&
    Object.prototype.hasOwnProperty.call(patch, key) &&
    patch[key] !== undefined;
  const hasPhone = patch !== null && typeof patch === 'object' && Object.prototype.hasOwnProperty.call(patch, 'phone');
  const changes = new Map<string, unknown>();
  if (has('fullName')) changes.set('full_name', String(patch.fullName).trim());
  if (has('role')) changes.set('role', patch.role);
  if (has('systemAccess')) changes.set('system_access', patch.systemAccess ? 1 : 0);
  if (has('active')) changes.set('active', patch.active ? 1 : 0);
  if (changes.size === 0 && !has('fullName') && !hasPhone && !has('pinHash')) return;

  await inMutation(check, async (tx) => {
    const rows = await tx.select(
      `SELECT e.full_name, e.role, COALESCE(e.system_access, 1) AS system_access, e.active, e.deleted_at,
              e.customer_id, c.name AS customer_name, c.phone AS customer_phone
         FROM employees AS e LEFT JOIN customers AS c ON c.id = e.customer_id
        WHERE e.id = $1`,
      [id],
    );
    const row = rows[0];
    if (!row || (row.deleted_at !== null && row.deleted_at !== undefined)) throw new Error(NOT_FOUND);
    const currentRole = String(row.role);
    const hadAccess = Number(row.system_access) === 1;

    if (id === actorId) {
      if (has('active') && patch.active === false) throw new Error('CANNOT_DEACTIVATE_SELF');
      if ((has('role') && patch.role !== currentRole) || (has('systemAccess') && patch.systemAccess === false)) {
        throw new Error('CANNOT_CHANGE_OWN_ROLE');
      }
    }

    const accessAfter = has('systemAccess') ? patch.systemAccess === true : hadAccess;
    if (accessAfter) {
      const pinGiven = typeof patch.pinHash === 'string';
      if ((!hadAccess && !pinGiven) || patch.pinHash === '') throw new Error('PIN_REQUIRED');
      if (!hadAccess) {
        changes.set('access_policy', 'custom');
        changes.set('denied_permissions', '[]');
      }
      if (pinGiven) changes.set('pin_hash', patch.pinHash);
    } else {
      changes.set('pin_hash', '');
    }

    const nextRole = has('role') ? String(patch.role) : currentRole;
    const activeAfter = has('active') ? patch.active === true : Number(row.active) === 1;
    await preserveActiveAdministrator(
      tx,
      id,
      { role: currentRole, active: Number(row.active) },
      nextRole,
      activeAfter && accessAfter,
      false,
    );

    const now = nowIso();
    if (has('fullName') || hasPhone) {
      requireEmployeeManagement(actorId);
      const name = has('fullName') ? String(patch.fullName) : String(row.customer_name ?? row.full_name ?? '');
      const phone = hasPhone ? (patch.phone ?? null) : textOrNull(row.customer_phone);
      const customerId = await ensureCustomer(tx, name, phone, now, textOrNull(row.customer_id));
      changes.set('customer_id', customerId);
    }

    if (changes.size > 0) {
      requireEmployeeManagement(actorId);
      changes.set('updated_at', now);
      changes.set('is_synced', 0);
      const columns = [...changes.keys()];
      const values = [...changes.values()];
      await tx.execute(
        `UPDATE employees SET ${columns.map((c, i) => `${c} = $${i + 1}`).join(', ')} WHERE id = $${columns.length + 1}`,
        [...values, id],
      );
      await enqueueEmployeeSnapshot(tx, id, now);
    }
    requireEmployeeManagement(actorId);
  });
}

export async function setEmployeeActive(id: string, active: boolean): Promise<void> {
  if (isStoreRegister()) return forward('employees.setEmployeeActive', arguments);
  const { check, actorId } = managementContext();
  if (id === actorId && !active) throw new Error('CANNOT_DEACTIVATE_SELF');
  await inMutation(check, async (tx) => {
    const state = await getEmployeeAccessState(tx, id);
    await preserveActiveAdministrator(tx, id, state, state.role, active === true && state.system_access === 1, false);
    requireEmployeeManagement(actorId);
    const now = nowIso();
    await tx.execute('UPDATE employees SET active = $1, updated_at = $2, is_synced = 0 WHERE id = $3', [
      active ? 1 : 0,
      now,
      id,
    ]);
    await enqueueEmployeeSnapshot(tx, id, now);
    requireEmployeeManagement(actorId);
  });
}

export async function softDeleteEmployee(id: string): Promise<void> {
  if (isStoreRegister()) return forward('employees.softDeleteEmployee', arguments);
  const { check, actorId } = managementContext();
  if (id === actorId) throw new Error('CANNOT_DELETE_SELF');
  await inMutation(check, async (tx) => {
    const state = await getEmployeeAccessState(tx, id);
    await preserveActiveAdministrator(tx, id, state, state.role, false, true);
    requireEmployeeManagement(actorId);
    const now = nowIso();
    // The linked customer profile stays: its ledger is the shop's record.
    await tx.execute('UPDATE employees SET deleted_at = $1, updated_at = $1, is_synced = 0 WHERE id = $2', [now, id]);
    await enqueueEmployeeSnapshot(tx, id, now);
    requireEmployeeManagement(actorId);
  });
}

export async function updateEmployeeAccess(id: string, restricted: unknown): Promise<void> {
  if (isStoreRegister()) return forward('employees.updateEmployeeAccess', arguments);
  const { check, actorId } = managementContext();
  const denied = validateRestrictions(restricted);
  await inMutation(check, async (tx) => {
    const state = await getEmployeeAccessState(tx, id);
    if (state.system_access !== 1) throw new Error('STAFF_HAS_NO_ACCESS');
    if (state.role === 'admin' || id === actorId) throw new Error('ADMIN_ACCESS_PROTECTED');
    requireEmployeeManagement(actorId);
    const now = nowIso();
    await tx.execute(
      "UPDATE employees SET access_policy = 'custom', denied_permissions = $1, updated_at = $2, is_synced = 0 WHERE id = $3",
      [JSON.stringify(denied), now, id],
    );
    await enqueueEmployeeSnapshot(tx, id, now);
    requireEmployeeManagement(actorId);
  });
}
