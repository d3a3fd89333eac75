// The active cart draft: the checkout saves its cart after every change, one
// draft per shift and employee, so that a cart survives a screen lock, a page
// crash or a failed payment within one run of the application. The draft
// remembers the last checkout attempt, which tells a cart that was already
// sold from one that was not.
import { getDb, isStoreRegister, session, storeCommand, type Executor, type SessionUser } from '../../runtime';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { requireDiscardPermission, snapshotJson } from './heldSales.repo';
import type { CartSnapshot, LoadedDraft } from '../../checkout/types';

export type LoadedActiveCartDraft = LoadedDraft;

const SHIFT_CLOSED = 'The active shift is closed';
const DISCARD_MISSING = 'Saved cart not found or the active shift is closed';

interface DraftRow {
  cart_json: unknown;
  last_attempt_id: string | null;
  updated_at: string;
  sold: number;
}

export async function loadActiveCartDraft(shiftId: string, employeeId: string): Promise<LoadedActiveCartDraft | null> {
  if (isStoreRegister()) {
    return (await storeCommand('activeCart.loadActiveCartDraft', [
      shiftId,
      employeeId,
    ])) as LoadedActiveCartDraft | null;
  }
  const db = await getDb();
  const rows = await db.select<DraftRow>(
    `SELECT d.cart_json, d.last_attempt_id, d.updated_at,
            EXISTS (SELECT 1 FROM sales WHERE id = d.last_attempt_id) AS sold
       FROM active_cart_drafts d JOIN shifts s ON s.id = d.shift_id
      WHERE d.shift_id = $1 AND d.employee_id = $2 AND s.deleted_at IS NULL AND s.status = 'open'`,
    [shiftId, employeeId],
  );
  if (rows.length === 0) return null;
  const row = rows[0];
  if (Number(row.sold) === 1) {
    // The last attempt was recorded: this cart was sold. Delete it only if
    // nobody rewrote it since it was read.
    const deleted = await db.execute(
      `DELETE FROM active_cart_drafts
        WHERE shift_id = $1 AND employee_id = $2 AND cart_json = $3 AND last_attempt_id = $4 AND updated_at = $5`,
      [shiftId, employeeId, row.cart_json, row.last_attempt_id, row.updated_at],
    );
    if (deleted.rowsAffected !== 1) throw new Error('Active cart draft changed during recovery');
    return null;
  }
  let parsed: unknown;
  try {
    parsed = typeof row.cart_json === 'string' ? JSON.parse(row.cart_json) : null;
  } catch {
    parsed = null;
  }
  if (
    parsed === null ||
    typeof parsed !== 'object' ||
    Array.isArray(parsed) ||
    !('lines' in parsed) ||
    !('cartDiscount' in parsed) ||
    !('customerId' in parsed)
  ) {
    throw new Error('Active cart draft is invalid');
  }
  return { ...(parsed as CartSnapshot), lastAttemptId: row.last_attempt_id ?? null, updatedAt: row.updated_at };
}

export async function saveActiveCartDraft(
  shiftId: string,
  employeeId: string,
  snapshot: CartSnapshot,
  lastAttemptId: string | null = null,
): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('activeCart.saveActiveCartDraft', [shiftId, employeeId, snapshot, lastAttemptId]);
    return;
  }
  const db = await getDb();
  const written = await db.execute(
    `INSERT INTO active_cart_drafts (shift_id, employee_id, cart_json, last_attempt_id, updated_at)
     SELECT id, $2, $3, $4, $5 FROM shifts WHERE id = $1 AND deleted_at IS NULL AND status = 'open'
     ON CONFLICT (shift_id, employee_id) DO UPDATE SET
       cart_json = excluded.cart_json, last_attempt_id = excluded.last_attempt_id, updated_at = excluded.updated_at`,
    [shiftId, employeeId, snapshotJson(snapshot), lastAttemptId ?? null, nowIso()],
  );
  if (written.rowsAffected !== 1) throw new Error(SHIFT_CLOSED);
}

export async function deleteActiveCartDraft(shiftId: string, employeeId: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('activeCart.deleteActiveCartDraft', [shiftId, employeeId]);
    return;
  }
  const db = await getDb();
  await db.execute('DELETE FROM active_cart_drafts WHERE shift_id = $1 AND employee_id = $2', [shiftId, employeeId]);
}

/** The explicit discard of a saved cart from the recovery dialog. */
export async function discardActiveCartDraft(shiftId: string, employeeId: string, recheck?: () => void): Promise<void> {
  if (isStoreRegister()) {
    recheck?.();
    await storeCommand('activeCart.discardActiveCartDraft', [shiftId, employeeId]);
    recheck?.();
    return;
  }
  const user: SessionUser | null = session.user;
  const check = () => {
    recheck?.();
    if (session.user === null || session.user !== user || session.user.id !== employeeId) {
      throw new Error('Saved cart discard must be performed by the signed-in employee');
    }
    if (session.shiftId !== shiftId) throw new Error('Saved cart discard must use the active shift');
  };
  check();
  await inTransaction(async (raw: Executor) => {
    check();
    const tx = guardExecutor(raw, check);
    const rows = await tx.select<{ cart_json: unknown }>(
      `SELECT d.cart_json FROM active_cart_drafts d JOIN shifts s ON s.id = d.shift_id
        WHERE d.shift_id = $1 AND d.employee_id = $2 AND s.deleted_at IS NULL AND s.status = 'open'`,
      [shiftId, employeeId],
    );
    if (rows.length === 0) throw new Error(DISCARD_MISSING);
    let snapshot: unknown = null;
    try {
      snapshot = typeof rows[0].cart_json === 'string' ? JSON.parse(rows[0].cart_json) : null;
    } catch {
      snapshot = null;
    }
    requireDiscardPermission(snapshot);
    const deleted = await tx.execute(
      `DELETE FROM active_cart_drafts WHERE shift_id = $1 AND employee_id = $2
          AND EXISTS (SELECT 1 FROM shifts WHERE id = $1 AND deleted_at IS NULL AND status = 'open')`,
      [shiftId, employeeId],
    );
    if (deleted.rowsAffected !== 1) throw new Error(DISCARD_MISSING);
    requireDiscardPermission(snapshot);
    check();
  });
}

/**
 * Abandons every draft when the desktop application starts (standalone only,
 * before anyone signs in): drafts outlive screen locks, not restarts.
 */
export async function clearActiveCartDraftsOnStartup(): Promise<void> {
  if (isStoreRegister()) return;
  const db = await getDb();
  await db.execute('DELETE FROM active_cart_drafts');
}
