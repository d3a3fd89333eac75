// The access state of one employee, read by the UI every few seconds so that
// a deactivation or a new restriction made elsewhere takes effect here.
import { getDb, isStoreRegister, storeCommand } from '../../runtime';

export interface EmployeeAccessState {
  role: string;
  system_access: number;
  access_policy: string;
  denied_permissions: string;
  active: number;
  deleted_at: string | null;
}

export async function getEmployeeAccess(id: string): Promise<EmployeeAccessState | null> {
  if (isStoreRegister())
    return storeCommand('employeeAccess.getEmployeeAccess', Array.from(arguments)) as Promise<never>;
  const db = await getDb();
  const rows = await db.select(
    'SELECT role, system_access, access_policy, denied_permissions, active, deleted_at FROM employees WHERE id = $1',
    [id],
  );
  const r = rows[0];
  if (!r) return null;
  return {
    role: String(r.role),
    system_access: Number(r.system_access),
    access_policy: String(r.access_policy),
    denied_permissions: String(r.denied_permissions),
    active: Number(r.active),
    deleted_at: r.deleted_at === null || r.deleted_at === undefined ? null : String(r.deleted_at),
  };
}
