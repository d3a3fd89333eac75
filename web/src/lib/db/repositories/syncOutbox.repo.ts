// The sync outbox keeps only the latest snapshot of each record; a re-queued
// record starts again with no attempts and no error.
import type { Executor } from '../../runtime';

export async function enqueueSync(
  db: Executor,
  entity: string,
  recordId: string,
  payload: unknown,
  enqueuedAt: string,
): Promise<void> {
  await db.execute(
    `INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at)
     VALUES ($1, $2, 'upsert', $3, $4)
     ON CONFLICT (entity, record_id, op) DO UPDATE SET
       payload = excluded.payload,
       enqueued_at = excluded.enqueued_at,
       attempts = 0,
       last_error = NULL`,
    [entity, recordId, JSON.stringify(payload), enqueuedAt],
  );
}
