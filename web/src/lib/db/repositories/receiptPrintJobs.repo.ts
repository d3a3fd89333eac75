// The durable receipt queue: one job per sale, created by the database with
// the sale. A claim is one conditional update, so two windows, two clicks or
// a drain and a reprint never send the same receipt twice.
import { getDb, isStoreRegister, storeCommand } from '../../runtime';
import { requireSafeMoney } from '../../domain/money';
import { nowIso } from '../../domain/util';

export type ReceiptJobStatus = 'pending' | 'printing' | 'sent' | 'needs_review' | 'cancelled';
export type ReceiptJobError = 'interrupted' | 'receipt_unavailable' | 'print_failed';

export interface UnresolvedReceiptJob {
  saleId: string;
  receiptNo: number;
  status: ReceiptJobStatus;
  attempts: number;
  createdAt: string;
  total: number;
}

async function forward<T>(name: string, args: unknown[]): Promise<T> {
  return (await storeCommand(`receiptPrintJobs.${name}`, args)) as T;
}

const THIS_TERMINAL = "s.terminal_id = COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy')";

export async function getReceiptJobStatus(saleId: string): Promise<ReceiptJobStatus | null> {
  if (isStoreRegister()) return forward('getReceiptJobStatus', [saleId]);
  const db = await getDb();
  const rows = await db.select<{ status: ReceiptJobStatus }>(
    'SELECT status FROM receipt_print_jobs WHERE sale_id = $1',
    [saleId],
  );
  return rows[0]?.status ?? null;
}

export async function listUnresolvedReceiptJobs(limit = 30): Promise<UnresolvedReceiptJob[]> {
  if (isStoreRegister()) return forward('listUnresolvedReceiptJobs', [limit]);
  const bounded = Number.isFinite(limit) ? Math.min(100, Math.max(1, Math.floor(limit))) : 30;
  const db = await getDb();
  const rows = await db.select(
    `SELECT j.sale_id, s.receipt_no, j.status, j.attempts, j.created_at, s.total
     FROM receipt_print_jobs j JOIN sales s ON s.id = j.sale_id
     WHERE j.status IN ('pending', 'printing', 'needs_review') AND s.deleted_at IS NULL AND ${THIS_TERMINAL}
     ORDER BY j.created_at, j.sale_id LIMIT $1`,
    [bounded],
  );
  return rows.map((r) => ({
    saleId: String(r.sale_id),
    receiptNo: Number(r.receipt_no),
    status: r.status as ReceiptJobStatus,
    attempts: Number(r.attempts),
    createdAt: String(r.created_at),
    total: requireSafeMoney(r.total, 'Receipt job total'),
  }));
}

export async function listPendingReceiptJobIds(): Promise<string[]> {
  if (isStoreRegister()) return forward('listPendingReceiptJobIds', []);
  const db = await getDb();
  const rows = await db.select<{ sale_id: string }>(
    `SELECT j.sale_id FROM receipt_print_jobs j JOIN sales s ON s.id = j.sale_id
     WHERE j.status = 'pending' AND s.status IN ('completed', 'refunded') AND s.deleted_at IS NULL AND ${THIS_TERMINAL}
     ORDER BY j.created_at, j.sale_id LIMIT 100`,
  );
  return rows.map((r) => String(r.sale_id));
}

/** Takes the job for printing; true only for the one caller whose update changed the row. */
export async function claimReceiptJob(saleId: string, manualRetry = false): Promise<boolean> {
  if (isStoreRegister()) return forward('claimReceiptJob', [saleId, manualRetry]);
  const db = await getDb();
  const from = manualRetry ? "('pending', 'needs_review', 'cancelled')" : "('pending')";
  const result = await db.execute(
    `UPDATE receipt_print_jobs SET status = 'printing', attempts = attempts + 1, last_error = NULL, updated_at = $2
     WHERE sale_id = $1 AND status IN ${from}
       AND EXISTS (SELECT 1 FROM sales s WHERE s.id = $1 AND s.status IN ('completed', 'refunded') AND s.deleted_at IS NULL)`,
    [saleId, nowIso()],
  );
  return result.rowsAffected === 1;
}

export async function markReceiptJobSent(saleId: string): Promise<void> {
  if (isStoreRegister()) return forward('markReceiptJobSent', [saleId]);
  const db = await getDb();
  await db.execute(
    "UPDATE receipt_print_jobs SET status = 'sent', last_error = NULL, updated_at = $2 WHERE sale_id = $1 AND status = 'printing'",
    [saleId, nowIso()],
  );
}

export async function markReceiptJobForReview(saleId: string, code: ReceiptJobError): Promise<void> {
  if (isStoreRegister()) return forward('markReceiptJobForReview', [saleId, code]);
  const db = await getDb();
  await db.execute(
    "UPDATE receipt_print_jobs SET status = 'needs_review', last_error = $2, updated_at = $3 WHERE sale_id = $1 AND status = 'printing'",
    [saleId, code, nowIso()],
  );
}

/** Jobs found still printing after a restart: the paper's fate is unknown, so they wait for review. */
export async function markInterruptedReceiptJobs(): Promise<void> {
  if (isStoreRegister()) return forward('markInterruptedReceiptJobs', []);
  const db = await getDb();
  await db.execute(
    `UPDATE receipt_print_jobs SET status = 'needs_review', last_error = 'interrupted', updated_at = $1
     WHERE status = 'printing' AND sale_id IN (SELECT s.id FROM sales s WHERE ${THIS_TERMINAL})`,
    [nowIso()],
  );
}
