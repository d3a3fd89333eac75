// What the purchase operations share: the actor guard that every writing or
// recovering purchase operation runs around each awaited step, the payment
// checks, the purchase snapshot for synchronisation, and small helpers for
// rows and statement results. The operations themselves are reached through
// purchases.repo.
import { session, storeCommand, type Executor, type Row } from '../../runtime';
import { enqueueSync } from './syncOutbox.repo';

export const SUPPLIER_PAYMENT_METHODS = ['cash', 'bank_transfer', 'other'] as const;
export type SupplierPaymentMethod = (typeof SUPPLIER_PAYMENT_METHODS)[number];

export type PurchaseCheck = () => void;

/**
 * The guard of a purchase action. It remembers the signed-in user object and
 * shift now and returns a check (also run at once) that refuses a missing
 * permission, another employee, a shift other than the required one, and any
 * change of session since, even a new sign-in of the same employee.
 */
export function currentPurchaseAction(
  employeeId: unknown,
  permissions: readonly string[],
  shift: { required: false } | { required: true; shiftId: unknown } = { required: false },
): PurchaseCheck {
  const user = session.user;
  const shiftId = session.shiftId;
  const check: PurchaseCheck = () => {
    for (const permission of permissions) {
      if (!session.can(permission)) throw new Error(`Permission required: ${permission}`);
    }
    const current = session.user;
    if (current === null || current.id !== employeeId) {
      throw new Error('Purchase action must be performed by the signed-in employee');
    }
    if (shift.required) {
      const wanted = shift.shiftId;
      if (typeof wanted !== 'string' || wanted.trim() === '' || !session.shiftId || session.shiftId !== wanted) {
        throw new Error('Purchase action must use the active shift');
      }
    }
    if (current !== user || session.shiftId !== shiftId)
      throw new Error('Cashier context changed before purchase action');
  };
  check();
  return check;
}

export async function forwardPurchases<T>(name: string, args: unknown[]): Promise<T> {
  return (await storeCommand(`purchases.${name}`, args)) as T;
}

/** Trimmed text, or null when absent or blank. */
export function trimmedOrNull(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

export function isSafeAtLeast(value: unknown, min: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= min;
}

/** The payment checks, in their order: positive amount, known method, a reference unless cash. */
export function assertPaymentShape(amount: unknown, method: unknown, reference: unknown): void {
  if (!isSafeAtLeast(amount, 1)) throw new Error('Supplier payment must be a positive integer amount');
  if (typeof method !== 'string' || !(SUPPLIER_PAYMENT_METHODS as readonly string[]).includes(method)) {
    throw new Error('Unsupported supplier payment method');
  }
  if (method !== 'cash' && trimmedOrNull(reference) === null) {
    throw new Error('A reference is required for non-cash supplier payments');
  }
}

/** `paid` at no balance left, `partial` when something was paid, else `unpaid`. */
export function paymentStatus(balanceDue: number, paidTotal: number): 'paid' | 'partial' | 'unpaid' {
  if (balanceDue <= 0) return 'paid';
  return paidTotal > 0 ? 'partial' : 'unpaid';
}

/**
 * The rows a statement changed: the first element of a list result, else its
 * rowsAffected or rows_affected; null when the result tells none.
 */
export function affectedRows(result: unknown): number | null {
  const value = Array.isArray(result)
    ? result[0]
    : result !== null && typeof result === 'object'
      ? ((result as { rowsAffected?: unknown }).rowsAffected ?? (result as { rows_affected?: unknown }).rows_affected)
      : undefined;
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** The row's fields in the given order (absent ones as null): stored and compared as JSON text. */
export function pick(row: Row, keys: readonly string[]): Row {
  const out: Row = {};
  for (const key of keys) out[key] = row[key] === undefined ? null : row[key];
  return out;
}

export function marks(count: number, from = 1): string {
  return Array.from({ length: count }, (_, i) => `$${from + i}`).join(', ');
}

// Money sums of a purchase's completed live returns and of the live
// allocations of its completed live payments, as SQL over a purchase alias `p`.
export const RETURNED_TOTAL_SQL = `(SELECT COALESCE(SUM(r.total), 0) FROM purchase_returns r
   WHERE r.purchase_id = p.id AND r.status = 'completed' AND r.deleted_at IS NULL)`;
export const PAID_TOTAL_SQL = `(SELECT COALESCE(SUM(a.amount), 0) FROM supplier_payment_allocations a
   JOIN supplier_payments sp ON sp.id = a.payment_id
   WHERE a.purchase_id = p.id AND a.deleted_at IS NULL AND sp.status = 'completed' AND sp.deleted_at IS NULL)`;

const SNAPSHOT_COLS = [
  'id',
  'purchase_no',
  'supplier_id',
  'supplier_name',
  'supplier_reference',
  'due_at',
  'shift_id',
  'employee_id',
  'subtotal',
  'total',
  'note',
  'status',
  'void_reason',
  'voided_by',
  'archived_at',
  'archived_by',
  'created_at',
  'updated_at',
];
const ITEM_COLS = [
  'id',
  'product_id',
  'title_snapshot',
  'qty_milli',
  'unit_cost',
  'line_total',
  'created_at',
  'updated_at',
];
const CASH_COLS = ['id', 'shift_id', 'amount', 'kind', 'reason', 'reference_id', 'employee_id', 'created_at'];
const RETURN_COLS = [
  'id',
  'return_no',
  'purchase_id',
  'shift_id',
  'employee_id',
  'reason',
  'total',
  'status',
  'created_at',
  'updated_at',
];
const RETURN_ITEM_COLS = [
  'id',
  'purchase_item_id',
  'product_id',
  'title_snapshot',
  'qty_milli',
  'unit_cost',
  'line_total',
];

/** Queues the purchase's whole record (items, cash movements, returns with their items) for synchronisation. */
export async function enqueuePurchaseSnapshot(db: Executor, purchaseId: string, enqueuedAt: string): Promise<void> {
  const rows = await db.select(`SELECT ${SNAPSHOT_COLS.join(', ')} FROM purchases WHERE id = $1`, [purchaseId]);
  if (rows.length === 0) throw new Error('Purchase not found');
  const items = await db.select(
    `SELECT ${ITEM_COLS.join(', ')} FROM purchase_items WHERE purchase_id = $1 AND deleted_at IS NULL ORDER BY created_at, id`,
    [purchaseId],
  );
  const cash = await db.select(
    `SELECT ${CASH_COLS.join(', ')} FROM cash_movements WHERE reference_id = $1 ORDER BY created_at, id`,
    [purchaseId],
  );
  const returns = await db.select(
    `SELECT ${RETURN_COLS.join(', ')} FROM purchase_returns WHERE purchase_id = $1 AND deleted_at IS NULL ORDER BY created_at, id`,
    [purchaseId],
  );
  const returnItems = returns.length
    ? await db.select(
        `SELECT ri.return_id, ${RETURN_ITEM_COLS.map((c) => `ri.${c}`).join(', ')} FROM purchase_return_items ri
         JOIN purchase_returns r ON r.id = ri.return_id
         WHERE r.purchase_id = $1 AND r.deleted_at IS NULL AND ri.deleted_at IS NULL ORDER BY ri.created_at, ri.id`,
        [purchaseId],
      )
    : [];
  const snapshot = {
    ...pick(rows[0], SNAPSHOT_COLS),
    items: items.map((r) => pick(r, ITEM_COLS)),
    cash_movements: cash.map((r) => pick(r, CASH_COLS)),
    returns: returns.map((r) => ({
      ...pick(r, RETURN_COLS),
      items: returnItems.filter((i) => i.return_id === r.id).map((i) => pick(i, RETURN_ITEM_COLS)),
    })),
  };
  await enqueueSync(db, 'purchase', purchaseId, snapshot, enqueuedAt);
}
