// The audit log: one row per business event, its details as JSON text.
import type { Executor } from '../../runtime';

export async function writeAudit(
  db: Executor,
  employeeId: string | null,
  action: string,
  details: unknown,
  at: string,
): Promise<void> {
  await db.execute('INSERT INTO audit_log (employee_id, action, details, created_at) VALUES ($1, $2, $3, $4)', [
    employeeId,
    action,
    JSON.stringify(details),
    at,
  ]);
}
