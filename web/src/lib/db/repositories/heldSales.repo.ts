// Held carts: a cashier parks the current cart and any cashier of the same
// open shift recalls it later or discards it. Held carts are local working
// state of the shop and are never queued for synchronisation.
import { getDb, isStoreRegister, session, storeCommand, uid, type Executor, type SessionUser } from '../../runtime';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import type { CartLine, CartSnapshot } from '../../checkout/types';

export type { CartLine, CartSnapshot };

export interface HoldCartInput {
  lines: CartLine[];
  cartDiscount: number;
  customerId?: string | null;
  label?: string | null;
  employeeId: string;
  shiftId: string;
}

export interface HeldSaleRow {
  id: string;
  label: string | null;
  cart_json: string;
  employee_id: string;
  shift_id: string;
  created_at: string;
}

/** Checks a parsed snapshot; throws to refuse it. */
export type CartValidator = (snapshot: unknown) => unknown;

const WRONG_EMPLOYEE = 'Held cart action must be performed by the signed-in employee';
const WRONG_SHIFT = 'Held cart action must use the active shift';
const SHIFT_CLOSED = 'The active shift is closed';
const INVALID_CART = 'Held sale contains invalid cart data';

type Check = () => void;

/**
 * The held-cart guard: the signed-in user must be the very object seen now
 * (and the given employee, when one is given), on the given shift.
 */
export function heldCartGuard(employeeId: string | null, shiftId: string): Check {
  const user: SessionUser | null = session.user;
  const check: Check = () => {
    const current = session.user;
    if (current === null || current !== user || (employeeId !== null && current.id !== employeeId)) {
      throw new Error(WRONG_EMPLOYEE);
    }
    if (!session.shiftId || session.shiftId !== shiftId) throw new Error(WRONG_SHIFT);
  };
  check();
  return check;
}

function guarded<T>(check: Check, fn: (tx: Executor) => Promise<T>): Promise<T> {
  return inTransaction(async (tx) => {
    check();
    const result = await fn(guardExecutor(tx, check));
    check();
    return result;
  });
}

/** The stored JSON text of a snapshot; an absent customer is written as null. */
export function snapshotJson(snapshot: { lines: unknown; cartDiscount: unknown; customerId?: unknown }): string {
  return JSON.stringify({
    lines: snapshot.lines,
    cartDiscount: snapshot.cartDiscount,
    customerId: snapshot.customerId ?? null,
  });
}

function parseCart(text: unknown, invalid: string): unknown {
  if (typeof text !== 'string') throw new Error(invalid);
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw new Error(invalid);
  }
}

/** True when the snapshot has at least one line and every line is a return. */
export function isReturnOnlyCart(snapshot: unknown): boolean {
  const lines = (snapshot as { lines?: unknown } | null)?.lines;
  return (
    Array.isArray(lines) &&
    lines.length > 0 &&
    lines.every(
      (line) => line !== null && typeof line === 'object' && (line as { isReturn?: unknown }).isReturn === true,
    )
  );
}

function hasReturnLine(snapshot: unknown): boolean {
  const lines = (snapshot as { lines?: unknown } | null)?.lines;
  return (
    Array.isArray(lines) &&
    lines.some(
      (line) => line !== null && typeof line === 'object' && (line as { isReturn?: unknown }).isReturn === true,
    )
  );
}

/** Discarding a cart needs `void_item`, or `refund_sale` when every line is a return. */
export function requireDiscardPermission(snapshot: unknown): void {
  if (session.can('void_item')) return;
  if (isReturnOnlyCart(snapshot) && session.can('refund_sale')) return;
  throw new Error('Permission required: void_item');
}

export async function holdCart(input: HoldCartInput): Promise<string> {
  if (isStoreRegister()) return (await storeCommand('heldSales.holdCart', [input])) as string;
  const check = heldCartGuard(input.employeeId, input.shiftId);
  if (!Array.isArray(input.lines) || input.lines.length === 0) throw new Error('Cannot hold an empty cart');
  const label = typeof input.label === 'string' && input.label.trim() !== '' ? input.label.trim() : null;
  const cartJson = snapshotJson(input);
  const id = uid();
  return guarded(check, async (tx) => {
    const now = nowIso();
    const inserted = await tx.execute(
      `INSERT INTO held_sales (id, label, cart_json, employee_id, shift_id, created_at, updated_at, deleted_at, is_synced)
       SELECT $1, $2, $3, $4, id, $6, $6, NULL, 0 FROM shifts
        WHERE id = $5 AND deleted_at IS NULL AND status = 'open'`,
      [id, label, cartJson, input.employeeId, input.shiftId, now],
    );
    if (inserted.rowsAffected !== 1) throw new Error(SHIFT_CLOSED);
    await tx.execute('DELETE FROM active_cart_drafts WHERE shift_id = $1 AND employee_id = $2', [
      input.shiftId,
      input.employeeId,
    ]);
    return id;
  });
}

export async function listHeld(shiftId: string): Promise<HeldSaleRow[]> {
  if (isStoreRegister()) return (await storeCommand('heldSales.listHeld', [shiftId])) as HeldSaleRow[];
  const check = heldCartGuard(null, shiftId);
  const db = guardExecutor(await getDb(), check);
  return db.select<HeldSaleRow>(
    `SELECT id, label, cart_json, employee_id, shift_id, created_at FROM held_sales
      WHERE shift_id = $1 AND deleted_at IS NULL ORDER BY created_at, id`,
    [shiftId],
  );
}

/** Moves a held cart into the caller's active draft, then consumes the hold. */
export async function recallCart(
  id: string,
  shiftId: string,
  employeeId: string,
  validator?: CartValidator,
): Promise<CartSnapshot> {
  if (isStoreRegister()) {
    const held = (await storeCommand('heldSales.listHeld', [shiftId])) as HeldSaleRow[];
    const row = Array.isArray(held) ? held.find((entry) => entry.id === id) : undefined;
    if (!row) throw new Error('Held sale not found');
    validator?.(parseCart(row.cart_json, INVALID_CART));
    return (await storeCommand('heldSales.recallCart', [id, shiftId, employeeId])) as CartSnapshot;
  }
  const base = heldCartGuard(employeeId, shiftId);
  let needsRefund = false;
  const check: Check = () => {
    base();
    if (needsRefund && !session.can('refund_sale')) throw new Error('Permission required: refund_sale');
  };
  return guarded(check, async (tx) => {
    const rows = await tx.select<{ cart_json: unknown }>(
      `SELECT h.cart_json FROM held_sales h JOIN shifts s ON s.id = h.shift_id
        WHERE h.id = $1 AND h.shift_id = $2 AND h.deleted_at IS NULL AND s.deleted_at IS NULL AND s.status = 'open'`,
      [id, shiftId],
    );
    if (rows.length === 0) throw new Error(`Held sale not found: ${id}`);
    const snapshot = parseCart(rows[0].cart_json, INVALID_CART);
    validator?.(snapshot);
    if (snapshot === null || typeof snapshot !== 'object' || Array.isArray(snapshot)) throw new Error(INVALID_CART);
    needsRefund = hasReturnLine(snapshot);
    check();
    const written = await tx.execute(
      `INSERT INTO active_cart_drafts (shift_id, employee_id, cart_json, last_attempt_id, updated_at)
       SELECT id, $2, $3, NULL, $4 FROM shifts WHERE id = $1 AND deleted_at IS NULL AND status = 'open'
       ON CONFLICT (shift_id, employee_id) DO UPDATE SET
         cart_json = excluded.cart_json, last_attempt_id = NULL, updated_at = excluded.updated_at`,
      [shiftId, employeeId, JSON.stringify(snapshot), nowIso()],
    );
    if (written.rowsAffected !== 1) throw new Error(SHIFT_CLOSED);
    const deleted = await tx.execute('DELETE FROM held_sales WHERE id = $1 AND shift_id = $2 AND deleted_at IS NULL', [
      id,
      shiftId,
    ]);
    if (deleted.rowsAffected !== 1) throw new Error(`Held sale not found: ${id}`);
    return snapshot as CartSnapshot;
  });
}

export async function discardHeld(id: string, shiftId: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('heldSales.discardHeld', [id, shiftId]);
    return;
  }
  const check = heldCartGuard(null, shiftId);
  await guarded(check, async (tx) => {
    const rows = await tx.select<{ cart_json: unknown }>(
      'SELECT cart_json FROM held_sales WHERE id = $1 AND shift_id = $2 AND deleted_at IS NULL',
      [id, shiftId],
    );
    if (rows.length === 0) throw new Error('Held sale not found');
    let snapshot: unknown = null;
    try {
      snapshot = parseCart(rows[0].cart_json, INVALID_CART);
    } catch {
      snapshot = null; // unreadable counts as not return-only
    }
    requireDiscardPermission(snapshot);
    const deleted = await tx.execute(
      `DELETE FROM held_sales WHERE id = $1 AND shift_id = $2 AND deleted_at IS NULL
          AND EXISTS (SELECT 1 FROM shifts WHERE id = $2 AND deleted_at IS NULL AND status = 'open')`,
      [id, shiftId],
    );
    if (deleted.rowsAffected !== 1) throw new Error('Held sale not found or the active shift is closed');
    requireDiscardPermission(snapshot);
  });
}
