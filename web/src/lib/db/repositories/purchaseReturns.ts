// Purchase reversal and purchase returns. A received purchase without payment
// or return activity can be voided (reason kept) or archived (hidden, and
// restorable); both take its quantities back out of stock at the line cost.
// Goods of a received purchase can go back to the supplier in part: the
// return is valued by a cumulative share of the line's net amount (its part of
// the purchase total, after the supplier discount), so the returns of one line
// add up to exactly that amount, and those of a whole purchase to exactly its
// total, once all of it is back. Its number
// comes from the counter shared with supplier stock returns. Part of the
// `purchases` area.
import { getDb, isStoreRegister, session, uid, type Executor, type Row } from '../../runtime';
import { requireSafeInteger, requireSafeMoney, roundMulDiv, sumSafeIntegers } from '../../domain/money';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { writeAudit } from './auditLog';
import { applyProductStockDelta, enqueueProductSnapshots } from './stock';
import { getAvailableStockMilli, type CartStockLine } from './products.repo';
import { nextPurchaseReturnNo } from './settings.repo';
import { clearProductSearchCache } from './productSearch';
import { isOpenLocalShift, localTerminalId } from './shifts.repo';
import {
  affectedRows,
  currentPurchaseAction,
  enqueuePurchaseSnapshot,
  forwardPurchases,
  type PurchaseCheck,
} from './purchasing';

export interface PurchaseLineView {
  id: string;
  product_id: string;
  title_snapshot: string;
  qty_milli: number;
  unit_cost: number;
  line_total: number;
  /** The line's share of the purchase total: the line total less its part of the supplier discount. */
  net_total: number;
  unit: string;
  stock_qty_milli: number;
  stock_base_qty_milli: number;
  base_cost_price: number;
  package_child_product_id: string | null;
  package_child_qty_milli: number | null;
  cost_price: number;
  returned_qty_milli: number;
  returned_total: number;
  available_qty_milli: number;
}

export interface PurchaseForReturn {
  id: string;
  purchase_no: number;
  supplier_id: string | null;
  supplier_name: string;
  status: string;
  total: number;
  created_at: string;
  items: PurchaseLineView[];
  returned_total: number;
}

export interface PurchaseReturnLine {
  purchaseItemId: string;
  qtyMilli: number;
}

export interface PurchaseReturnRequest {
  returnId?: string;
  purchaseId: string;
  employeeId: string;
  shiftId: string;
  reason: string;
  lines: PurchaseReturnLine[];
}

export interface PurchaseReturnResult {
  returnId: string;
  returnNo: number;
  total: number;
}

const ENOUGH_RESERVED = 'There is not enough stock; some is reserved for unposted sales';
const EXCEEDS_AVAILABLE = 'Return quantity exceeds available quantity';
const DIFFERENT_RETURN = 'Return attempt ID belongs to a different or incomplete transaction';

function numberOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

// ---------------------------------------------------------------- line view

/**
 * Splits the purchase total over its lines in proportion to their line totals.
 * Each line takes the difference of the cumulative shares, so the parts add up
 * to exactly the total whatever the rounding, and every part lies between 0
 * and its line total.
 */
function netLineTotals(lineTotals: readonly number[], subtotal: number, total: number): number[] {
  if (subtotal <= 0) return lineTotals.map(() => 0);
  let gross = 0;
  let before = 0;
  return lineTotals.map((lineTotal) => {
    gross = sumSafeIntegers([gross, lineTotal], 'Purchase subtotal');
    const upTo = roundMulDiv(Math.min(gross, subtotal), total, subtotal);
    const share = upTo - before;
    before = upTo;
    return share;
  });
}

/** The purchase's live lines with their products' current stock columns and what was returned of each. */
export async function loadPurchaseLines(db: Executor, purchaseId: string): Promise<PurchaseLineView[]> {
  const returned = (column: string) => `(SELECT COALESCE(SUM(ri.${column}), 0) FROM purchase_return_items ri
      JOIN purchase_returns r ON r.id = ri.return_id
      WHERE ri.purchase_item_id = i.id AND ri.deleted_at IS NULL AND r.status = 'completed' AND r.deleted_at IS NULL)`;
  const rows = await db.select(
    `SELECT i.id, i.product_id, i.title_snapshot, i.qty_milli, i.unit_cost, i.line_total,
            p.unit, p.stock_qty_milli, p.stock_base_qty_milli, p.base_cost_price, p.package_child_product_id,
            p.package_child_qty_milli, p.cost_price,
            ${returned('qty_milli')} AS returned_qty_milli, ${returned('line_total')} AS returned_total
     FROM purchase_items i LEFT JOIN products p ON p.id = i.product_id
     WHERE i.purchase_id = $1 AND i.deleted_at IS NULL ORDER BY i.created_at, i.id`,
    [purchaseId],
  );
  const totals = await db.select<{ subtotal: unknown; total: unknown }>(
    'SELECT subtotal, total FROM purchases WHERE id = $1',
    [purchaseId],
  );
  const lines = rows.map((r) => {
    const qty = requireSafeInteger(r.qty_milli, 'Purchase quantity');
    const returnedQty = requireSafeInteger(r.returned_qty_milli, 'Returned purchase quantity');
    if (qty <= 0 || returnedQty < 0 || returnedQty > qty) {
      throw new Error('Purchase return quantity does not reconcile with the receipt');
    }
    const lineTotal = requireSafeMoney(r.line_total, 'Purchase line total');
    const returnedTotal = requireSafeMoney(r.returned_total, 'Returned purchase total');
    if (lineTotal < 0 || returnedTotal < 0) throw new Error('Purchase return totals cannot be negative');
    const stock = numberOr(r.stock_qty_milli, 0);
    const cost = numberOr(r.cost_price, 0);
    return {
      id: String(r.id),
      product_id: String(r.product_id),
      title_snapshot: String(r.title_snapshot ?? ''),
      qty_milli: qty,
      unit_cost: requireSafeMoney(r.unit_cost, 'Purchase unit cost'),
      line_total: lineTotal,
      unit: String(r.unit ?? 'piece'),
      stock_qty_milli: stock,
      stock_base_qty_milli: numberOr(r.stock_base_qty_milli, stock),
      base_cost_price: numberOr(r.base_cost_price, cost),
      package_child_product_id: (r.package_child_product_id as string | null) ?? null,
      package_child_qty_milli: (r.package_child_qty_milli as number | null) ?? null,
      cost_price: cost,
      returned_qty_milli: returnedQty,
      returned_total: returnedTotal,
      available_qty_milli: qty - returnedQty,
    };
  });
  const subtotal = totals[0] ? requireSafeMoney(totals[0].subtotal, 'Purchase subtotal') : 0;
  const total = totals[0] ? requireSafeMoney(totals[0].total, 'Purchase total') : 0;
  const nets = netLineTotals(
    lines.map((l) => l.line_total),
    subtotal,
    total,
  );
  return lines.map((line, i) => ({ ...line, net_total: nets[i] }));
}

/**
 * The value of returning a quantity of a line: the cumulative share of the
 * line's net amount for everything returned so far plus this quantity, less
 * what the earlier returns of the line already took.
 */
export function allocatePurchaseReturnAmount(
  item: Pick<PurchaseLineView, 'qty_milli' | 'returned_qty_milli' | 'net_total' | 'returned_total'> & {
    available_qty_milli?: number;
  },
  qtyMilli: number,
): number {
  if (typeof item.qty_milli !== 'number' || !Number.isSafeInteger(item.qty_milli) || item.qty_milli <= 0) {
    throw new Error('Original purchase quantity is invalid');
  }
  const available = item.available_qty_milli ?? item.qty_milli - item.returned_qty_milli;
  if (typeof qtyMilli !== 'number' || !Number.isSafeInteger(qtyMilli) || qtyMilli <= 0 || qtyMilli > available) {
    throw new Error(EXCEEDS_AVAILABLE);
  }
  if (item.net_total < 0 || item.returned_total < 0) throw new Error('Purchase return totals cannot be negative');
  const cumulative = roundMulDiv(
    item.net_total,
    sumSafeIntegers([item.returned_qty_milli, qtyMilli], 'Returned purchase quantity'),
    item.qty_milli,
  );
  return Math.max(0, cumulative - item.returned_total);
}

// ---------------------------------------------------------------- void, archive, restore

interface PurchaseState {
  status: unknown;
  archived_at: unknown;
  allocations: unknown;
  returns: unknown;
}

async function purchaseState(tx: Executor, purchaseId: string): Promise<PurchaseState | null> {
  const rows = await tx.select<PurchaseState>(
    `SELECT p.status, p.archived_at,
       (SELECT COUNT(*) FROM supplier_payment_allocations a JOIN supplier_payments sp ON sp.id = a.payment_id
        WHERE a.purchase_id = p.id AND a.deleted_at IS NULL AND sp.status = 'completed' AND sp.deleted_at IS NULL) AS allocations,
       (SELECT COUNT(*) FROM purchase_returns r
        WHERE r.purchase_id = p.id AND r.status = 'completed' AND r.deleted_at IS NULL) AS returns
     FROM purchases p WHERE p.id = $1 AND p.deleted_at IS NULL`,
    [purchaseId],
  );
  return rows[0] ?? null;
}

function hasActivity(state: PurchaseState): boolean {
  return Number(state.allocations) > 0 || Number(state.returns) > 0;
}

async function snapshotAll(tx: Executor, purchaseId: string, products: Iterable<string>, at: string): Promise<void> {
  await enqueuePurchaseSnapshot(tx, purchaseId, at);
  await enqueueProductSnapshots(tx, products, at);
}

/** Each quantity must be in stock and not promised to unposted sales; the lines checked before count as planned removals. */
async function checkRemovals(
  tx: Executor,
  lines: readonly { productId: string; qtyMilli: number; stock: number }[],
  shiftId: string,
  notEnough: string,
): Promise<void> {
  const planned: CartStockLine[] = [];
  for (const line of lines) {
    if (line.stock < line.qtyMilli) throw new Error(notEnough);
    const available = await getAvailableStockMilli(line.productId, shiftId, planned, tx, { includeDeleted: true });
    if (line.qtyMilli > available) throw new Error(ENOUGH_RESERVED);
    planned.push({ productId: line.productId, qtyMilli: line.qtyMilli });
  }
}

async function reversePurchase(
  mode: 'void' | 'archive',
  purchaseId: string,
  employeeId: string,
  reasonInput?: string,
): Promise<void> {
  const check = currentPurchaseAction(employeeId, ['manage_inventory']);
  let reservationShift = session.shiftId ?? '';
  const reason = typeof reasonInput === 'string' ? reasonInput.trim() : '';
  const isBlank = (v: unknown) => typeof v !== 'string' || v.trim() === '';
  if (isBlank(purchaseId) || isBlank(employeeId)) throw new Error('Purchase reversal requires an employee');
  if (mode === 'void' && reason === '') throw new Error('Void requires a reason');
  const verb = mode === 'archive' ? 'archived' : 'voided';
  const noun = mode === 'archive' ? 'archiving' : 'voiding';
  const now = nowIso();
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const state = await purchaseState(tx, purchaseId);
    if (!state || state.status !== 'received' || state.archived_at !== null) {
      throw new Error(`Purchase is not available for ${noun}`);
    }
    if (hasActivity(state)) throw new Error(`Purchase has payment activity and cannot be ${verb}`);
    const result =
      mode === 'archive'
        ? await tx.execute(
            `UPDATE purchases SET status = 'voided', void_reason = NULL, voided_by = $2, archived_by = $2, archived_at = $3,
               updated_at = $3, is_synced = 0
             WHERE id = $1 AND status = 'received' AND archived_at IS NULL`,
            [purchaseId, employeeId, now],
          )
        : await tx.execute(
            `UPDATE purchases SET status = 'voided', void_reason = $2, voided_by = $3, updated_at = $4, is_synced = 0
             WHERE id = $1 AND status = 'received' AND archived_at IS NULL`,
            [purchaseId, reason, employeeId, now],
          );
    const affected = affectedRows(result);
    if (affected === null) throw new Error('Purchase reversal returned no result');
    if (affected !== 1) throw new Error(`Purchase is no longer available for ${noun}`);
    const lines = await loadPurchaseLines(tx, purchaseId);
    if (lines.length === 0) throw new Error('Purchase has no items');
    if (reservationShift === '') {
      const open = await tx.select<{ id: string }>(
        "SELECT id FROM shifts WHERE terminal_id = $1 AND status = 'open' AND deleted_at IS NULL ORDER BY opened_at DESC, id DESC LIMIT 1",
        [await localTerminalId(tx)],
      );
      reservationShift = open[0]?.id ?? '';
    }
    const removing = lines.filter((l) => l.available_qty_milli > 0);
    await checkRemovals(
      tx,
      removing.map((l) => ({ productId: l.product_id, qtyMilli: l.available_qty_milli, stock: l.stock_qty_milli })),
      reservationShift,
      `There is not enough stock to ${mode} this purchase`,
    );
    const changed: string[] = [];
    for (const line of removing) {
      changed.push(
        ...(await applyProductStockDelta({
          db: tx,
          productId: line.product_id,
          deltaMilli: -line.available_qty_milli,
          reason: 'purchase_void',
          referenceId: purchaseId,
          employeeId,
          timestamp: now,
          unitCost: line.unit_cost,
          costMode: 'remove',
          updateCost: true,
        })),
      );
    }
    await tx.execute('UPDATE purchase_items SET is_synced = 0 WHERE purchase_id = $1', [purchaseId]);
    await writeAudit(
      tx,
      employeeId,
      mode === 'archive' ? 'purchase_archived' : 'purchase_voided',
      reason === '' ? { purchaseId } : { purchaseId, reason },
      now,
    );
    await snapshotAll(tx, purchaseId, changed, now);
  });
  clearProductSearchCache();
}

export async function voidPurchase(purchaseId: string, employeeId: string, reason: string): Promise<void> {
  if (isStoreRegister()) return forwardPurchases('voidPurchase', [purchaseId, employeeId, reason]);
  await reversePurchase('void', purchaseId, employeeId, reason);
}

export async function archivePurchase(purchaseId: string, employeeId: string): Promise<void> {
  if (isStoreRegister()) return forwardPurchases('archivePurchase', [purchaseId, employeeId]);
  await reversePurchase('archive', purchaseId, employeeId);
}

/** Puts an archived purchase back: received again, its quantities back in stock at their line costs. */
export async function unarchivePurchase(purchaseId: string, employeeId: string): Promise<void> {
  if (isStoreRegister()) return forwardPurchases('unarchivePurchase', [purchaseId, employeeId]);
  const check = currentPurchaseAction(employeeId, ['manage_inventory']);
  const isBlank = (v: unknown) => typeof v !== 'string' || v.trim() === '';
  if (isBlank(purchaseId) || isBlank(employeeId)) throw new Error('Purchase restore requires an employee');
  const now = nowIso();
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const state = await purchaseState(tx, purchaseId);
    if (!state || state.status !== 'voided' || state.archived_at === null) throw new Error('Purchase is not archived');
    if (hasActivity(state)) throw new Error('Archived purchase has activity and cannot be restored');
    const affected = affectedRows(
      await tx.execute(
        `UPDATE purchases SET status = 'received', void_reason = NULL, voided_by = NULL, archived_at = NULL,
           archived_by = NULL, updated_at = $2, is_synced = 0
         WHERE id = $1 AND status = 'voided' AND archived_at IS NOT NULL`,
        [purchaseId, now],
      ),
    );
    if (affected === null) throw new Error('Purchase restore returned no result');
    if (affected !== 1) throw new Error('Purchase is no longer archived');
    const lines = await loadPurchaseLines(tx, purchaseId);
    if (lines.length === 0) throw new Error('Purchase has no items');
    const changed: string[] = [];
    for (const line of lines.filter((l) => l.available_qty_milli > 0)) {
      changed.push(
        ...(await applyProductStockDelta({
          db: tx,
          productId: line.product_id,
          deltaMilli: line.available_qty_milli,
          reason: 'purchase',
          referenceId: purchaseId,
          employeeId,
          timestamp: now,
          unitCost: line.unit_cost,
          costMode: 'average',
          updateCost: true,
        })),
      );
    }
    await tx.execute('UPDATE purchase_items SET is_synced = 0 WHERE purchase_id = $1', [purchaseId]);
    await writeAudit(tx, employeeId, 'purchase_unarchived', { purchaseId }, now);
    await snapshotAll(tx, purchaseId, changed, now);
  });
  clearProductSearchCache();
}

// ---------------------------------------------------------------- returns

export async function getPurchaseForReturn(purchaseId: string): Promise<PurchaseForReturn | null> {
  if (isStoreRegister()) return forwardPurchases('getPurchaseForReturn', [purchaseId]);
  const db = await getDb();
  const rows = await db.select(
    `SELECT id, purchase_no, supplier_id, supplier_name, status, total, created_at FROM purchases
     WHERE id = $1 AND deleted_at IS NULL`,
    [purchaseId],
  );
  if (rows.length === 0) return null;
  const p = rows[0];
  const items = await loadPurchaseLines(db, purchaseId);
  return {
    id: String(p.id),
    purchase_no: numberOr(p.purchase_no, 0),
    supplier_id: (p.supplier_id as string | null) ?? null,
    supplier_name: String(p.supplier_name ?? ''),
    status: p.status === null || p.status === undefined ? 'received' : String(p.status),
    total: requireSafeMoney(p.total, 'Purchase total'),
    created_at: String(p.created_at),
    items,
    returned_total: sumSafeIntegers(
      items.map((i) => i.returned_total),
      'Purchase returns total',
    ),
  };
}

/** The requested quantity per purchase item, in the order of first appearance, with the trimmed reason. */
function requestedPurchaseReturnQuantities(request: PurchaseReturnRequest): {
  reason: string;
  quantities: Map<string, number>;
} {
  const reason = typeof request.reason === 'string' ? request.reason.trim() : '';
  if (reason === '') throw new Error('Return requires a reason');
  if (!Array.isArray(request.lines) || request.lines.length === 0)
    throw new Error('Select at least one item to return');
  const quantities = new Map<string, number>();
  for (const line of request.lines) {
    const id = line?.purchaseItemId;
    const qty = line?.qtyMilli;
    if (
      typeof id !== 'string' ||
      id.trim() === '' ||
      typeof qty !== 'number' ||
      !Number.isSafeInteger(qty) ||
      qty <= 0
    ) {
      throw new Error('Return quantities must be positive');
    }
    const sum = (quantities.get(id) ?? 0) + qty;
    if (!Number.isSafeInteger(sum)) throw new Error('Return quantity is too large');
    quantities.set(id, sum);
  }
  return { reason, quantities };
}

function returnIdOf(request: PurchaseReturnRequest): string | null {
  if (request.returnId === undefined || request.returnId === null) return null;
  const id = typeof request.returnId === 'string' ? request.returnId.trim() : '';
  if (id === '') throw new Error('Return attempt ID is required');
  return id;
}

async function findRecordedPurchaseReturn(
  tx: Executor,
  request: PurchaseReturnRequest,
  returnId: string,
  reason: string,
  quantities: Map<string, number>,
): Promise<PurchaseReturnResult | null> {
  const rows = await tx.select(
    'SELECT id, return_no, purchase_id, shift_id, employee_id, reason, total, status, deleted_at FROM purchase_returns WHERE id = $1',
    [returnId],
  );
  if (rows.length === 0) return null;
  const r = rows[0];
  const items = await tx.select<Row>(
    `SELECT ri.purchase_item_id, ri.product_id, ri.qty_milli, ri.line_total, pi.purchase_id AS line_purchase_id,
            pi.product_id AS line_product_id
     FROM purchase_return_items ri LEFT JOIN purchase_items pi ON pi.id = ri.purchase_item_id
     WHERE ri.return_id = $1 AND ri.deleted_at IS NULL`,
    [returnId],
  );
  const seen = new Set<string>();
  const itemsMatch =
    items.length === quantities.size &&
    items.every((item) => {
      const id = String(item.purchase_item_id);
      if (seen.has(id)) return false;
      seen.add(id);
      return (
        quantities.get(id) === item.qty_milli &&
        item.line_purchase_id === request.purchaseId &&
        item.product_id === item.line_product_id &&
        typeof item.line_total === 'number' &&
        Number.isSafeInteger(item.line_total) &&
        item.line_total >= 0
      );
    });
  const same =
    r.status === 'completed' &&
    r.deleted_at === null &&
    r.purchase_id === request.purchaseId &&
    r.shift_id === request.shiftId &&
    r.employee_id === request.employeeId &&
    typeof r.reason === 'string' &&
    r.reason.trim() === reason &&
    itemsMatch &&
    r.total ===
      sumSafeIntegers(
        items.map((i) => i.line_total),
        'Purchase return total',
      );
  if (!same) throw new Error(DIFFERENT_RETURN);
  return {
    returnId,
    returnNo: requireSafeInteger(r.return_no, 'Recorded return number'),
    total: requireSafeMoney(r.total, 'Purchase return total'),
  };
}

export async function returnPurchase(input: PurchaseReturnRequest): Promise<PurchaseReturnResult> {
  if (isStoreRegister()) return forwardPurchases('returnPurchase', [input]);
  const request: PurchaseReturnRequest = {
    ...input,
    lines: Array.isArray(input.lines) ? input.lines.map((l) => ({ ...l })) : input.lines,
  };
  const check = currentPurchaseAction(request.employeeId, ['manage_inventory'], {
    required: true,
    shiftId: request.shiftId,
  });
  const givenId = returnIdOf(request);
  const { reason, quantities } = requestedPurchaseReturnQuantities(request);
  const now = nowIso();
  const result = await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    if (givenId !== null) {
      const recorded = await findRecordedPurchaseReturn(tx, request, givenId, reason, quantities);
      if (recorded) return recorded;
    }
    if (!(await isOpenLocalShift(tx, request.shiftId))) throw new Error('Cannot receive a purchase on a closed shift');
    const purchases = await tx.select<{ status: unknown }>(
      'SELECT status FROM purchases WHERE id = $1 AND deleted_at IS NULL',
      [request.purchaseId],
    );
    if (purchases[0]?.status !== 'received') throw new Error('Purchase is not available for return');
    const lines = await loadPurchaseLines(tx, request.purchaseId);
    const byId = new Map(lines.map((l) => [l.id, l]));
    const accepted: { line: PurchaseLineView; qty: number; amount: number }[] = [];
    const planned: CartStockLine[] = [];
    for (const [itemId, qty] of quantities) {
      const line = byId.get(itemId);
      if (!line || qty > line.available_qty_milli) throw new Error(EXCEEDS_AVAILABLE);
      if (line.unit === 'piece' && qty % 1000 !== 0) throw new Error('Piece return quantities must be whole units');
      if (line.stock_qty_milli < qty) throw new Error('There is not enough stock to return this quantity');
      const available = await getAvailableStockMilli(line.product_id, request.shiftId, planned, tx, {
        includeDeleted: true,
      });
      if (qty > available) throw new Error(ENOUGH_RESERVED);
      planned.push({ productId: line.product_id, qtyMilli: qty });
      accepted.push({ line, qty, amount: allocatePurchaseReturnAmount(line, qty) });
    }
    const total = sumSafeIntegers(
      accepted.map((a) => a.amount),
      'Purchase return total',
    );
    if (total < 0) throw new Error('Return total must be non-negative');
    const returnNo = await nextPurchaseReturnNo(tx);
    const returnId = givenId ?? uid();
    await tx.execute(
      `INSERT INTO purchase_returns (id, return_no, purchase_id, shift_id, employee_id, reason, total, status,
         created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, $6, $7, 'completed', $8, $8, 0)`,
      [returnId, returnNo, request.purchaseId, request.shiftId, request.employeeId, reason, total, now],
    );
    const changed: string[] = [];
    for (const { line, qty, amount } of accepted) {
      await tx.execute(
        `INSERT INTO purchase_return_items (id, return_id, purchase_item_id, product_id, title_snapshot, qty_milli,
           unit_cost, line_total, created_at, updated_at, is_synced)
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9, 0)`,
        [uid(), returnId, line.id, line.product_id, line.title_snapshot, qty, line.unit_cost, amount, now],
      );
      changed.push(
        ...(await applyProductStockDelta({
          db: tx,
          productId: line.product_id,
          deltaMilli: -qty,
          reason: 'purchase_return',
          referenceId: returnId,
          employeeId: request.employeeId,
          timestamp: now,
          unitCost: line.unit_cost,
          costMode: 'remove',
          updateCost: true,
        })),
      );
    }
    await tx.execute('UPDATE purchases SET updated_at = $2, is_synced = 0 WHERE id = $1', [request.purchaseId, now]);
    await writeAudit(
      tx,
      request.employeeId,
      'purchase_returned',
      { purchaseId: request.purchaseId, returnId, returnNo, reason, total },
      now,
    );
    await snapshotAll(tx, request.purchaseId, changed, now);
    return { returnId, returnNo, total };
  });
  clearProductSearchCache();
  return result;
}

/** Whether the return attempt was recorded exactly as asked; writes nothing and works after its shift closed. */
export async function getRecordedPurchaseReturn(
  input: PurchaseReturnRequest,
  tx?: Executor,
): Promise<PurchaseReturnResult | null> {
  if (isStoreRegister() && !tx) return forwardPurchases('getRecordedPurchaseReturn', [input]);
  const request: PurchaseReturnRequest = {
    ...input,
    lines: Array.isArray(input.lines) ? input.lines.map((l) => ({ ...l })) : input.lines,
  };
  const check: PurchaseCheck = currentPurchaseAction(request.employeeId, ['manage_inventory']);
  const returnId = returnIdOf(request);
  if (returnId === null) throw new Error('Return attempt ID is required');
  const { reason, quantities } = requestedPurchaseReturnQuantities(request);
  const db = guardExecutor(tx ?? (await getDb()), check);
  return findRecordedPurchaseReturn(db, request, returnId, reason, quantities);
}
