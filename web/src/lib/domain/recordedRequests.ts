// Batches committed exactly once per request id (customer setup, the
// inventory workspace): the committed request and its result are kept in
// `audit_log` under one action, and that row is what makes a retry return the
// first result instead of posting twice. The request is compared as JSON text
// of the same shape, so a retry must send exactly what the first attempt sent.
import type { Executor } from '../runtime';

/**
 * The result recorded for this request id under `action`, or null when none
 * is. A row of another employee, or of a request whose JSON text differs,
 * fails with `mismatch`.
 */
export async function recordedRequestOutcome<T>(
  tx: Executor,
  action: string,
  request: { id?: unknown },
  employeeId: string | null,
  mismatch: string,
): Promise<T | null> {
  const rows = await tx.select<{ employee_id: unknown; details: unknown }>(
    `SELECT employee_id, details FROM audit_log
      WHERE action = $2
        AND CASE WHEN json_valid(details) THEN json_extract(details, '$.request.id') END = $1
      ORDER BY id LIMIT 1`,
    [String(request?.id), action],
  );
  if (rows.length === 0) return null;
  const details = JSON.parse(String(rows[0].details)) as { request?: unknown; result?: T };
  if (rows[0].employee_id !== employeeId || JSON.stringify(details.request) !== JSON.stringify(request)) {
    throw new Error(mismatch);
  }
  return details.result ?? null;
}

/** Records the committed request and its result; the same transaction posts its effects. */
export async function recordRequest(
  tx: Executor,
  action: string,
  employeeId: string | null,
  request: unknown,
  result: unknown,
  timestamp: string,
): Promise<void> {
  await tx.execute('INSERT INTO audit_log (employee_id, action, details, created_at) VALUES ($1, $2, $3, $4)', [
    employeeId,
    action,
    JSON.stringify({ request, result }),
    timestamp,
  ]);
}

/** The draft stored under `key`, deleted only while it still waits for this request. */
export async function deleteDraftIfPending(tx: Executor, key: string, requestId: string): Promise<void> {
  await tx.execute(
    `DELETE FROM settings WHERE key = $1
        AND CASE WHEN json_valid(value) THEN json_extract(value, '$.pending.id') END = $2`,
    [key, requestId],
  );
}

/** A setting's stored text, or null. */
export async function settingText(db: Executor, key: string): Promise<string | null> {
  const rows = await db.select<{ value: unknown }>('SELECT value FROM settings WHERE key = $1', [key]);
  return rows.length === 0 || rows[0].value === null || rows[0].value === undefined ? null : String(rows[0].value);
}
