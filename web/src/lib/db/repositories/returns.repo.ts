// Returns: a return is a sale of its own with status "refunded", negative
// amounts and its own receipt number in the cashier's open shift. A linked
// return refunds chosen lines of a completed receipt at their original
// prices, less their line discount and a share of the cart discount, with
// their original tax; a no-receipt return refunds products at today's price.
// Neither touches stock: the shift close posts returns like sales.
import { getDb, isStoreRegister, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { computeTax, requireSafeInteger, requireSafeMoney, roundMulDiv, sumSafeIntegers } from '../../domain/money';
import { guardExecutor } from '../../domain/mutation';
import { cutSearchTerm, foldArabicLetters, foldArabicLettersSql, inTransaction, nowIso } from '../../domain/util';
import { nextReceiptNo } from './settings.repo';
import { enqueueCustomerSnapshot } from './customers.repo';
import type { PaymentMethod } from '../../checkout/types';
import { currentSaleAction, enqueueSaleSnapshot, type SaleActionCheck, type SaleSummary } from './saleRecord';

// ---------------------------------------------------------------- types

export interface LinkedReturnLine {
  saleItemId: string;
  qtyMilli: number;
}

export interface RefundPayment {
  method: PaymentMethod;
  amount: number;
  reference?: string | null;
}

export interface LinkedReturnRequest {
  returnId?: string;
  saleId: string;
  shiftId: string;
  employeeId: string;
  lines: LinkedReturnLine[];
  payment: RefundPayment;
}

export interface NoReceiptReturnLine {
  productId: string;
  qtyMilli: number;
}

export interface NoReceiptReturnRequest {
  returnId?: string;
  shiftId: string;
  employeeId: string;
  customerId?: string | null;
  paymentMethod?: 'cash' | 'credit';
  lines: NoReceiptReturnLine[];
  printReceipt?: boolean;
}

export interface ReturnResult {
  saleId: string;
  receiptNo: number;
  amount: number;
}

export interface ReturnableItem {
  id: string;
  product_id: string | null;
  title_snapshot: string;
  qty_milli: number;
  unit_price: number;
  line_discount: number;
  tax_rate_bp: number;
  tax_amount: number;
  line_total: number;
  is_weight_line: number;
  unit_cost: number;
  returned_qty_milli: number;
  returned_subtotal: number;
  returned_discount: number;
  returned_tax: number;
  available_qty_milli: number;
  allocated_cart_discount: number;
}

export interface SaleForReturn {
  id: string;
  receipt_no: number;
  created_at: string;
  total: number;
  customer_id: string | null;
  credit_refunded: number;
  items: ReturnableItem[];
  payments: { method: string; amount: number }[];
}

export interface ReturnAllocation {
  gross: number;
  discount: number;
  subtotal: number;
  tax: number;
  total: number;
}

export interface ReturnAuditEntry {
  id: number;
  employee_id: string | null;
  employee_name: string | null;
  action: string;
  details: string | null;
  created_at: string;
}

const REFUND_METHODS: readonly PaymentMethod[] = ['cash', 'card', 'wallet', 'credit'];
const DIFFERENT_TRANSACTION = 'Return attempt ID belongs to a different transaction';
const QTY_POSITIVE = 'Return quantity must be positive';
const EXCEEDS_AVAILABLE = 'Return quantity exceeds available quantity';
const WHOLE_UNIT = 'Piece return quantity must be a whole unit';
const NO_LINES = 'Select at least one item to return';
const REFUND_POSITIVE = 'Refund amount must be positive';
const RETURN_ID_REQUIRED = 'Return attempt ID is required';

// ---------------------------------------------------------------- helpers

/** Minus a stored amount, never -0. */
function neg(value: number): number {
  return value === 0 ? 0 : -value;
}

function isBlank(value: unknown): boolean {
  return typeof value !== 'string' || value.trim() === '';
}

function isPositiveSafe(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0;
}

/** A payment reference as stored: text when one was given, else null. */
export function normalizeReference(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

/** Requested quantities per item, in the order of first appearance; repeated items are added up. */
function requestedQuantities(
  lines: readonly { id: unknown; qtyMilli: unknown }[],
  blankId: string,
): Map<string, number> {
  const quantities = new Map<string, number>();
  for (const line of lines) {
    if (isBlank(line.id)) throw new Error(blankId);
    if (!isPositiveSafe(line.qtyMilli)) throw new Error(QTY_POSITIVE);
    const id = line.id as string;
    const sum = (quantities.get(id) ?? 0) + line.qtyMilli;
    if (!Number.isSafeInteger(sum)) throw new Error('Return quantity is too large');
    quantities.set(id, sum);
  }
  return quantities;
}

function linkedQuantities(lines: readonly LinkedReturnLine[]): Map<string, number> {
  return requestedQuantities(
    lines.map((line) => ({ id: line?.saleItemId, qtyMilli: line?.qtyMilli })),
    QTY_POSITIVE,
  );
}

function guarded<T>(check: SaleActionCheck, fn: (tx: Executor) => Promise<T>): Promise<T> {
  return inTransaction(async (tx) => {
    check();
    const result = await fn(guardExecutor(tx, check));
    check();
    return result;
  });
}

async function localTerminalId(tx: Executor): Promise<string> {
  const rows = await tx.select<{ value: unknown }>("SELECT value FROM settings WHERE key = 'terminal_id'");
  const value = rows[0]?.value;
  return typeof value === 'string' && value !== '' ? value : 'legacy';
}

/** The cashier's live open shift, on this register when both sides name a terminal. */
async function requireOpenShift(tx: Executor, shiftId: string): Promise<string> {
  const rows = await tx.select<{ status: unknown; terminal_id: unknown }>(
    'SELECT status, terminal_id FROM shifts WHERE id = $1 AND deleted_at IS NULL',
    [shiftId],
  );
  const terminalId = await localTerminalId(tx);
  const shift = rows[0];
  if (!shift || shift.status !== 'open') throw new Error('Returns require an open shift');
  if (typeof shift.terminal_id === 'string' && shift.terminal_id !== '' && shift.terminal_id !== terminalId) {
    throw new Error('Returns require an open shift');
  }
  return terminalId;
}

function wholeLimit(limit: unknown, fallback: number): number {
  const n = typeof limit === 'number' && Number.isFinite(limit) ? Math.floor(limit) : fallback;
  return Math.min(100, Math.max(1, n));
}

// ---------------------------------------------------------------- returnable items

const RETURNABLE_ITEMS = `
  SELECT i.id, i.product_id, i.title_snapshot, i.qty_milli, i.unit_price, i.line_discount, i.tax_rate_bp, i.tax_amount,
         i.line_total, i.is_weight_line, COALESCE(i.unit_cost, 0) AS unit_cost,
         COALESCE(r.qty, 0) AS returned_qty_milli, COALESCE(r.subtotal, 0) AS returned_subtotal,
         COALESCE(r.discount, 0) AS returned_discount, COALESCE(r.tax, 0) AS returned_tax
    FROM sale_items i
    LEFT JOIN (
      SELECT ri.return_of_item_id AS item_id, -SUM(ri.qty_milli) AS qty, -SUM(ri.line_total) AS subtotal,
             -SUM(ri.line_discount) AS discount, -SUM(ri.tax_amount) AS tax
        FROM sale_items ri JOIN sales rs ON rs.id = ri.sale_id
       WHERE rs.refund_of_sale_id = $1 AND rs.status = 'refunded' AND rs.deleted_at IS NULL
         AND ri.deleted_at IS NULL AND ri.return_of_item_id IS NOT NULL
       GROUP BY ri.return_of_item_id
    ) r ON r.item_id = i.id
   WHERE i.sale_id = $1 AND i.deleted_at IS NULL
   ORDER BY i.created_at, i.id`;

const NOT_RECONCILED = 'Sale return quantity does not reconcile with the receipt';

/**
 * Reads the items of a sale with what has been returned of each, and gives
 * every item its share of the cart discount. The shares are cumulative
 * targets over the running net, so they always add up to the cart discount.
 */
async function readReturnableItems(
  db: Executor,
  sale: { id: string; subtotal: unknown; discount_total: unknown },
): Promise<ReturnableItem[]> {
  const rows = await db.select<Row>(RETURNABLE_ITEMS, [sale.id]);
  const items: ReturnableItem[] = rows.map((row) => {
    const qty = requireSafeInteger(row.qty_milli, 'Sale quantity');
    const returnedQty = requireSafeInteger(row.returned_qty_milli, 'Returned sale quantity');
    if (qty <= 0 || returnedQty < 0 || returnedQty > qty) throw new Error(NOT_RECONCILED);
    return {
      id: String(row.id),
      product_id: row.product_id === null || row.product_id === undefined ? null : String(row.product_id),
      title_snapshot: String(row.title_snapshot ?? ''),
      qty_milli: qty,
      unit_price: requireSafeMoney(row.unit_price, 'Sale item unit price'),
      line_discount: requireSafeMoney(row.line_discount, 'Sale item discount'),
      tax_rate_bp: requireSafeInteger(row.tax_rate_bp, 'Sale item tax rate'),
      tax_amount: requireSafeMoney(row.tax_amount, 'Sale item tax'),
      line_total: requireSafeMoney(row.line_total, 'Sale item total'),
      is_weight_line: Number(row.is_weight_line) === 1 ? 1 : 0,
      unit_cost: requireSafeMoney(row.unit_cost, 'Sale item cost'),
      returned_qty_milli: returnedQty,
      returned_subtotal: requireSafeMoney(row.returned_subtotal, 'Returned sale subtotal'),
      returned_discount: requireSafeMoney(row.returned_discount, 'Returned sale discount'),
      returned_tax: requireSafeMoney(row.returned_tax, 'Returned sale tax'),
      available_qty_milli: qty - returnedQty,
      allocated_cart_discount: 0,
    };
  });
  const subtotal = Math.max(0, requireSafeMoney(sale.subtotal, 'Sale subtotal'));
  const lineDiscounts = sumSafeIntegers(
    items.map((item) => Math.max(0, item.line_discount)),
    'Line discount total',
  );
  const cartDiscount = Math.min(
    subtotal,
    Math.max(
      0,
      sumSafeIntegers([requireSafeMoney(sale.discount_total, 'Sale discount total'), -lineDiscounts], 'Cart discount'),
    ),
  );
  if (cartDiscount === 0 || subtotal === 0) return items;
  let runningNet = 0;
  let allocated = 0;
  items.forEach((item, index) => {
    runningNet = sumSafeIntegers([runningNet, Math.max(0, item.line_total)], 'Running sale net');
    const target =
      index === items.length - 1
        ? cartDiscount
        : Math.min(cartDiscount, roundMulDiv(cartDiscount, runningNet, subtotal));
    const share = Math.max(0, target - allocated);
    allocated += share;
    item.allocated_cart_discount = share;
  });
  return items;
}

/**
 * The amounts of one return of qtyMilli from one item. Each figure is a
 * cumulative target for everything returned of the line once this return is
 * recorded, less what earlier returns took, so a series of partial returns
 * can never refund more than the line and the last absorbs every remainder.
 */
export function allocateReturnAmounts(item: ReturnableItem, qtyMilli: number): ReturnAllocation {
  const sold = item.qty_milli;
  if (!isPositiveSafe(sold)) throw new Error('Original sale quantity is invalid');
  const available = item.available_qty_milli;
  if (typeof available !== 'number' || !Number.isSafeInteger(available) || available < 0 || available > sold) {
    throw new Error('Remaining sale quantity is invalid');
  }
  if (!isPositiveSafe(qtyMilli) || qtyMilli > available) throw new Error(EXCEEDS_AVAILABLE);
  const amounts = [
    item.line_total,
    item.line_discount,
    item.tax_amount,
    item.allocated_cart_discount,
    item.returned_subtotal,
    item.returned_discount,
    item.returned_tax,
  ];
  if (amounts.some((value) => typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0)) {
    throw new Error('Sale return totals cannot be negative');
  }
  const after = sold - available + qtyMilli;
  const grossTarget = roundMulDiv(
    sumSafeIntegers([item.line_total, item.line_discount], 'Sale item gross'),
    after,
    sold,
  );
  const discountTarget = roundMulDiv(
    sumSafeIntegers([item.line_discount, item.allocated_cart_discount], 'Sale item discounts'),
    after,
    sold,
  );
  const taxTarget = roundMulDiv(item.tax_amount, after, sold);
  const subtotalTarget = grossTarget - discountTarget;
  const discount = Math.max(0, discountTarget - item.returned_discount);
  const subtotal = Math.max(0, subtotalTarget - item.returned_subtotal);
  const tax = Math.max(0, taxTarget - item.returned_tax);
  return { gross: subtotal + discount, discount, subtotal, tax, total: subtotal + tax };
}

// ---------------------------------------------------------------- sale for return

interface SaleHeader {
  id: string;
  receipt_no: unknown;
  created_at: string;
  status: unknown;
  subtotal: unknown;
  discount_total: unknown;
  total: unknown;
  customer_id: string | null;
}

async function readLiveSale(db: Executor, saleId: string): Promise<SaleHeader | null> {
  const rows = await db.select<SaleHeader>(
    `SELECT id, receipt_no, created_at, status, subtotal, discount_total, total, customer_id
       FROM sales WHERE id = $1 AND deleted_at IS NULL`,
    [saleId],
  );
  return rows[0] ?? null;
}

async function readCreditRefunded(db: Executor, saleId: string, customerId: string | null): Promise<number> {
  if (customerId === null) return 0;
  const rows = await db.select<{ delta: unknown }>(
    `SELECT delta FROM customer_ledger
      WHERE customer_id = $1 AND kind = 'adjustment' AND note = 'sale return'
        AND reference_id IN (SELECT id FROM sales WHERE refund_of_sale_id = $2 AND status = 'refunded' AND deleted_at IS NULL)`,
    [customerId, saleId],
  );
  return -sumSafeIntegers(
    rows.map((row) => row.delta),
    'Previously refunded credit',
  );
}

async function readLivePayments(db: Executor, saleId: string): Promise<{ method: string; amount: number }[]> {
  const rows = await db.select<{ method: unknown; amount: unknown }>(
    'SELECT method, amount FROM sale_payments WHERE sale_id = $1 AND deleted_at IS NULL ORDER BY created_at, id',
    [saleId],
  );
  return rows.map((row) => ({ method: String(row.method), amount: requireSafeMoney(row.amount, 'Sale payment') }));
}

export async function getSaleForReturn(saleId: string): Promise<SaleForReturn | null> {
  if (isStoreRegister()) return (await storeCommand('sales.getSaleForReturn', [saleId])) as SaleForReturn | null;
  const db = await getDb();
  const sale = await readLiveSale(db, saleId);
  if (!sale || sale.status !== 'completed') return null;
  const items = await readReturnableItems(db, sale);
  const payments = await readLivePayments(db, saleId);
  return {
    id: sale.id,
    receipt_no: requireSafeInteger(sale.receipt_no, 'Sale receipt number'),
    created_at: sale.created_at,
    total: requireSafeMoney(sale.total, 'Sale total'),
    customer_id: sale.customer_id ?? null,
    credit_refunded: await readCreditRefunded(db, saleId, sale.customer_id ?? null),
    items,
    payments,
  };
}

// ---------------------------------------------------------------- recorded-return lookup

interface NormalizedLinkedRequest {
  returnId: string | null;
  saleId: string;
  shiftId: string;
  employeeId: string;
  quantities: Map<string, number>;
  method: PaymentMethod;
  amount: number;
  reference: string | null;
}

function normalizeLinkedRequest(request: LinkedReturnRequest): NormalizedLinkedRequest {
  const lines = Array.isArray(request?.lines) ? request.lines.map((line) => ({ ...line })) : [];
  const payment = { ...(request?.payment ?? {}) } as RefundPayment;
  if (lines.length === 0) throw new Error(NO_LINES);
  if (!isPositiveSafe(payment.amount)) throw new Error(REFUND_POSITIVE);
  if (!REFUND_METHODS.includes(payment.method)) throw new Error('Unsupported return payment method');
  const returnId = request.returnId === undefined || request.returnId === null ? null : request.returnId;
  if (returnId !== null && isBlank(returnId)) throw new Error(RETURN_ID_REQUIRED);
  return {
    returnId,
    saleId: request.saleId,
    shiftId: request.shiftId,
    employeeId: request.employeeId,
    quantities: linkedQuantities(lines),
    method: payment.method,
    amount: payment.amount,
    reference: normalizeReference(payment.reference),
  };
}

/**
 * Finds the return recorded under the request's id: null when there is none,
 * its result when it is exactly this request, a refusal when the id was used
 * for anything else.
 */
async function lookupRecordedReturn(
  db: Executor,
  request: NormalizedLinkedRequest,
  returnId: string,
): Promise<ReturnResult | null> {
  const rows = await db.select<Row>(
    `SELECT id, receipt_no, status, deleted_at, shift_id, employee_id, refund_of_sale_id, total FROM sales WHERE id = $1`,
    [returnId],
  );
  if (rows.length === 0) return null;
  const sale = rows[0];
  if (
    sale.deleted_at !== null ||
    sale.status !== 'refunded' ||
    sale.shift_id !== request.shiftId ||
    sale.employee_id !== request.employeeId ||
    sale.refund_of_sale_id !== request.saleId ||
    sale.total !== -request.amount
  ) {
    throw new Error(DIFFERENT_TRANSACTION);
  }
  const items = await db.select<{ return_of_item_id: unknown; qty_milli: unknown }>(
    'SELECT return_of_item_id, qty_milli FROM sale_items WHERE sale_id = $1 AND deleted_at IS NULL',
    [returnId],
  );
  const seen = new Set<string>();
  const itemsMatch =
    items.length === request.quantities.size &&
    items.every((item) => {
      const of = typeof item.return_of_item_id === 'string' ? item.return_of_item_id : null;
      if (of === null || seen.has(of)) return false;
      seen.add(of);
      const wanted = request.quantities.get(of);
      return wanted !== undefined && item.qty_milli === -wanted;
    });
  const payments = await db.select<{ method: unknown; amount: unknown; reference: unknown }>(
    'SELECT method, amount, reference FROM sale_payments WHERE sale_id = $1 AND deleted_at IS NULL',
    [returnId],
  );
  const paymentMatches =
    payments.length === 1 &&
    payments[0].method === request.method &&
    payments[0].amount === -request.amount &&
    (payments[0].reference ?? null) === request.reference;
  if (!itemsMatch || !paymentMatches) throw new Error(DIFFERENT_TRANSACTION);
  return {
    saleId: returnId,
    receiptNo: requireSafeInteger(sale.receipt_no, 'Return receipt number'),
    amount: -requireSafeMoney(sale.total, 'Recorded refund total'),
  };
}

export async function getRecordedLinkedReturn(
  request: LinkedReturnRequest,
  tx?: Executor,
): Promise<ReturnResult | null> {
  if (isStoreRegister()) return (await storeCommand('sales.getRecordedLinkedReturn', [request])) as ReturnResult | null;
  const check = currentSaleAction('refund_sale', request?.employeeId, request?.shiftId);
  if (isBlank(request.returnId)) throw new Error(RETURN_ID_REQUIRED);
  const normalized = normalizeLinkedRequest(request);
  const db = guardExecutor(tx ?? (await getDb()), check);
  const result = await lookupRecordedReturn(db, normalized, request.returnId as string);
  check();
  return result;
}

// ---------------------------------------------------------------- linked return

export async function createReturnSale(request: LinkedReturnRequest): Promise<ReturnResult> {
  if (isStoreRegister()) return (await storeCommand('sales.createReturnSale', [request])) as ReturnResult;
  const check = currentSaleAction('refund_sale', request?.employeeId, request?.shiftId);
  const req = normalizeLinkedRequest(request);
  const returnSaleId = req.returnId ?? uid();
  return guarded(check, async (tx) => {
    if (req.returnId !== null) {
      const recorded = await lookupRecordedReturn(tx, req, req.returnId);
      if (recorded) return recorded;
    }
    const sale = await readLiveSale(tx, req.saleId);
    if (!sale || sale.status !== 'completed') throw new Error('Sale is not available for return');
    const terminalId = await requireOpenShift(tx, req.shiftId);
    const payments = await readLivePayments(tx, req.saleId);
    const items = await readReturnableItems(tx, sale);
    const byId = new Map(items.map((item) => [item.id, item]));

    const lines: { item: ReturnableItem; qtyMilli: number; amounts: ReturnAllocation }[] = [];
    for (const [itemId, qtyMilli] of req.quantities) {
      const item = byId.get(itemId);
      if (!item || qtyMilli > item.available_qty_milli) throw new Error(EXCEEDS_AVAILABLE);
      if (item.is_weight_line !== 1 && qtyMilli % 1000 !== 0) throw new Error(WHOLE_UNIT);
      lines.push({ item, qtyMilli, amounts: allocateReturnAmounts(item, qtyMilli) });
    }
    const refund = sumSafeIntegers(
      lines.map((line) => line.amounts.total),
      'Refund total',
    );
    if (req.amount !== refund) {
      throw new Error(`Refund amount (${req.amount}) does not match selected items (${refund})`);
    }

    const customerId = sale.customer_id ?? null;
    const originalCredit = sumSafeIntegers(
      payments
        .filter((payment) => payment.method === 'credit')
        .map((payment) => Math.max(0, requireSafeMoney(payment.amount, 'Original credit payment'))),
      'Original credit total',
    );
    const previouslyRefunded =
      originalCredit > 0 && customerId !== null ? Math.max(0, await readCreditRefunded(tx, req.saleId, customerId)) : 0;
    const remainingCredit = Math.max(0, originalCredit - previouslyRefunded);
    if (req.method === 'credit') {
      if (customerId === null) throw new Error('Credit refund requires a customer');
      if (originalCredit <= 0 || req.amount > remainingCredit) {
        throw new Error('Credit refund exceeds the remaining original credit');
      }
    }

    const receiptNo = await nextReceiptNo(tx);
    const now = nowIso();
    const subtotal = sumSafeIntegers(
      lines.map((l) => l.amounts.subtotal),
      'Returned subtotal',
    );
    const discount = sumSafeIntegers(
      lines.map((l) => l.amounts.discount),
      'Returned discount',
    );
    const tax = sumSafeIntegers(
      lines.map((l) => l.amounts.tax),
      'Returned tax',
    );
    await tx.execute(
      `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, customer_id, subtotal, discount_total,
                          tax_total, total, status, stock_posted, refund_of_sale_id, refund_reason, refunded_by,
                          created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 'refunded', 0, $11, NULL, $5, $12, $12, 0)`,
      [
        returnSaleId,
        receiptNo,
        terminalId,
        req.shiftId,
        req.employeeId,
        customerId,
        neg(subtotal),
        neg(discount),
        neg(tax),
        neg(refund),
        req.saleId,
        now,
      ],
    );
    for (const { item, qtyMilli, amounts } of lines) {
      await tx.execute(
        `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_discount,
                                 tax_rate_bp, tax_amount, line_total, is_weight_line, unit_cost, return_of_item_id,
                                 created_at, updated_at, is_synced)
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $14, 0)`,
        [
          uid(),
          returnSaleId,
          item.product_id,
          item.title_snapshot,
          -qtyMilli,
          item.unit_price,
          neg(amounts.discount),
          item.tax_rate_bp,
          neg(amounts.tax),
          neg(amounts.subtotal),
          item.is_weight_line,
          item.unit_cost,
          item.id,
          now,
        ],
      );
    }
    await tx.execute(
      `INSERT INTO sale_payments (id, sale_id, method, amount, tendered, change_given, reference, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, NULL, 0, $5, $6, $6, 0)`,
      [uid(), returnSaleId, req.method, -refund, req.reference, now],
    );
    if (req.method === 'cash') {
      await tx.execute(
        `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at, is_synced)
         VALUES ($1, $2, $3, 'cash_out', 'refund', $4, $5, $6, 0)`,
        [uid(), req.shiftId, refund, returnSaleId, req.employeeId, now],
      );
    }
    // Only a refund to the account lowers what the customer owes: a refund
    // paid out in cash, by card or to a wallet already gives the money back,
    // and crediting the account as well would pay the customer twice.
    if (req.method === 'credit' && customerId !== null) {
      await creditCustomerAccount(tx, customerId, refund, returnSaleId, req.employeeId, now);
    }
    await tx.execute(
      "INSERT INTO audit_log (employee_id, action, details, created_at) VALUES ($1, 'sale_return', $2, $3)",
      [
        req.employeeId,
        JSON.stringify({
          originalSaleId: req.saleId,
          returnSaleId,
          amount: refund,
          method: req.method,
          lines: lines.map((line) => ({
            saleItemId: line.item.id,
            productId: line.item.product_id,
            qtyMilli: line.qtyMilli,
          })),
        }),
        now,
      ],
    );
    await enqueueSaleSnapshot(tx, returnSaleId, now);
    return { saleId: returnSaleId, receiptNo, amount: refund };
  });
}

async function creditCustomerAccount(
  tx: Executor,
  customerId: string,
  amount: number,
  returnSaleId: string,
  employeeId: string,
  now: string,
): Promise<void> {
  await tx.execute(
    `INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, note, created_at, is_synced)
     VALUES ($1, $2, $3, 'adjustment', $4, $5, 'sale return', $6, 0)`,
    [uid(), customerId, -amount, returnSaleId, employeeId, now],
  );
  const updated = await tx.execute(
    'UPDATE customers SET balance = balance - $1, updated_at = $2, is_synced = 0 WHERE id = $3',
    [amount, now, customerId],
  );
  if (updated.rowsAffected !== 1) throw new Error('Return customer is no longer available');
  await enqueueCustomerSnapshot(tx, customerId, now);
}

// ---------------------------------------------------------------- no-receipt return

export async function createNoReceiptReturn(request: NoReceiptReturnRequest): Promise<ReturnResult> {
  if (isStoreRegister()) return (await storeCommand('sales.createNoReceiptReturn', [request])) as ReturnResult;
  const requestLines = Array.isArray(request?.lines) ? request.lines.map((line) => ({ ...line })) : [];
  const check = currentSaleAction('refund_sale', request?.employeeId, request?.shiftId);
  if (requestLines.length === 0) throw new Error(NO_LINES);
  const method = request.paymentMethod ?? 'cash';
  if (method !== 'cash' && method !== 'credit') throw new Error('Unsupported return payment method');
  const customerId = isBlank(request.customerId) ? null : (request.customerId as string);
  if (method === 'credit' && customerId === null) throw new Error('Customer account return requires a customer');
  const quantities = requestedQuantities(
    requestLines.map((line) => ({ id: line?.productId, qtyMilli: line?.qtyMilli })),
    'Return product is required',
  );
  const returnId = isBlank(request.returnId) ? null : (request.returnId as string);
  const { shiftId, employeeId } = request;

  return guarded(check, async (tx) => {
    const terminalId = await requireOpenShift(tx, shiftId);
    if (returnId !== null) {
      const recorded = await lookupNoReceiptReturn(tx, returnId, {
        shiftId,
        employeeId,
        customerId,
        method,
        quantities,
      });
      if (recorded) return recorded;
    }
    const ids = [...quantities.keys()];
    const marks = ids.map((_, index) => `$${index + 1}`).join(', ');
    const products = await tx.select<Row>(
      `SELECT id, title, selling_price, cost_price, tax_rate_bp, unit, is_scale_item
         FROM products WHERE id IN (${marks}) AND deleted_at IS NULL`,
      ids,
    );
    const byId = new Map(products.map((row) => [String(row.id), row]));
    if (ids.some((id) => !byId.has(id))) throw new Error('One or more return products are unavailable');

    const lines = ids.map((id) => {
      const product = byId.get(id)!;
      const qtyMilli = quantities.get(id)!;
      const isWeight = Number(product.is_scale_item) === 1 || product.unit !== 'piece';
      const price = product.selling_price;
      const cost = product.cost_price;
      const rate = product.tax_rate_bp;
      const valid = (value: unknown) => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
      if (!valid(price) || !valid(cost) || !valid(rate) || (rate as number) > 10000) {
        throw new Error('Return product has invalid pricing');
      }
      if (!isWeight && qtyMilli % 1000 !== 0) throw new Error(WHOLE_UNIT);
      const subtotal = roundMulDiv(qtyMilli, price as number, 1000);
      const tax = computeTax(subtotal, rate as number);
      return {
        productId: id,
        title: String(product.title ?? ''),
        qtyMilli,
        price: price as number,
        cost: cost as number,
        rate: rate as number,
        isWeight,
        subtotal,
        tax,
        total: sumSafeIntegers([subtotal, tax], 'Return line total'),
      };
    });
    const refund = sumSafeIntegers(
      lines.map((line) => line.total),
      'Refund total',
    );
    if (refund <= 0) throw new Error(REFUND_POSITIVE);

    if (customerId !== null) {
      const rows = await tx.select<{ balance: unknown }>(
        'SELECT balance FROM customers WHERE id = $1 AND deleted_at IS NULL',
        [customerId],
      );
      if (rows.length === 0) throw new Error('Return customer is no longer available');
      if (method === 'credit') {
        const balance = requireSafeMoney(rows[0].balance, 'Customer balance');
        const ledger = await tx.select<{ delta: unknown }>('SELECT delta FROM customer_ledger WHERE customer_id = $1', [
          customerId,
        ]);
        const ledgerBalance = sumSafeIntegers(
          ledger.map((row) => row.delta),
          'Customer ledger balance',
        );
        if (balance !== ledgerBalance) throw new Error('Customer balance does not reconcile with its ledger');
        sumSafeIntegers([balance, -refund], 'Customer balance after return');
      }
    }

    const receiptNo = await nextReceiptNo(tx);
    const saleId = returnId ?? uid();
    const now = nowIso();
    const subtotal = sumSafeIntegers(
      lines.map((l) => l.subtotal),
      'Returned subtotal',
    );
    const tax = sumSafeIntegers(
      lines.map((l) => l.tax),
      'Returned tax',
    );
    await tx.execute(
      `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, customer_id, subtotal, discount_total,
                          tax_total, total, status, stock_posted, refund_of_sale_id, refund_reason, refunded_by,
                          created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, $6, $7, 0, $8, $9, 'refunded', 0, NULL, NULL, $5, $10, $10, 0)`,
      [saleId, receiptNo, terminalId, shiftId, employeeId, customerId, neg(subtotal), neg(tax), neg(refund), now],
    );
    if (request.printReceipt === true) {
      await tx.execute(
        "UPDATE receipt_print_jobs SET status = 'pending', updated_at = $1 WHERE sale_id = $2 AND status = 'cancelled'",
        [now, saleId],
      );
    }
    for (const line of lines) {
      await tx.execute(
        `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_discount,
                                 tax_rate_bp, tax_amount, line_total, is_weight_line, unit_cost, return_of_item_id,
                                 created_at, updated_at, is_synced)
         VALUES ($1, $2, $3, $4, $5, $6, 0, $7, $8, $9, $10, $11, NULL, $12, $12, 0)`,
        [
          uid(),
          saleId,
          line.productId,
          line.title,
          -line.qtyMilli,
          line.price,
          line.rate,
          neg(line.tax),
          neg(line.subtotal),
          line.isWeight ? 1 : 0,
          line.cost,
          now,
        ],
      );
    }
    await tx.execute(
      `INSERT INTO sale_payments (id, sale_id, method, amount, tendered, change_given, reference, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, NULL, 0, 'no-receipt', $5, $5, 0)`,
      [uid(), saleId, method, -refund, now],
    );
    if (method === 'cash') {
      await tx.execute(
        `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at, is_synced)
         VALUES ($1, $2, $3, 'cash_out', 'refund', $4, $5, $6, 0)`,
        [uid(), shiftId, refund, saleId, employeeId, now],
      );
    } else if (customerId !== null) {
      await creditCustomerAccount(tx, customerId, refund, saleId, employeeId, now);
    }
    await tx.execute(
      "INSERT INTO audit_log (employee_id, action, details, created_at) VALUES ($1, 'sale_return_no_receipt', $2, $3)",
      [
        employeeId,
        JSON.stringify({
          returnSaleId: saleId,
          amount: refund,
          method,
          customerId,
          lines: lines.map((line) => ({ productId: line.productId, qtyMilli: line.qtyMilli, unitPrice: line.price })),
        }),
        now,
      ],
    );
    await enqueueSaleSnapshot(tx, saleId, now);
    return { saleId, receiptNo, amount: refund };
  });
}

async function lookupNoReceiptReturn(
  tx: Executor,
  returnId: string,
  expected: {
    shiftId: string;
    employeeId: string;
    customerId: string | null;
    method: string;
    quantities: Map<string, number>;
  },
): Promise<ReturnResult | null> {
  const rows = await tx.select<Row>(
    'SELECT receipt_no, status, shift_id, employee_id, customer_id, total FROM sales WHERE id = $1',
    [returnId],
  );
  if (rows.length === 0) return null;
  const sale = rows[0];
  const payments = await tx.select<{ method: unknown; reference: unknown }>(
    'SELECT method, reference FROM sale_payments WHERE sale_id = $1 ORDER BY created_at, id LIMIT 1',
    [returnId],
  );
  const items = await tx.select<{ product_id: unknown; qty_milli: unknown }>(
    'SELECT product_id, qty_milli FROM sale_items WHERE sale_id = $1 AND deleted_at IS NULL',
    [returnId],
  );
  const seen = new Set<string>();
  const matches =
    sale.status === 'refunded' &&
    sale.shift_id === expected.shiftId &&
    sale.employee_id === expected.employeeId &&
    (sale.customer_id ?? null) === expected.customerId &&
    typeof sale.total === 'number' &&
    sale.total < 0 &&
    payments.length === 1 &&
    payments[0].method === expected.method &&
    payments[0].reference === 'no-receipt' &&
    items.length === expected.quantities.size &&
    items.every((item) => {
      const id = typeof item.product_id === 'string' ? item.product_id : null;
      if (id === null || seen.has(id)) return false;
      seen.add(id);
      const wanted = expected.quantities.get(id);
      return wanted !== undefined && item.qty_milli === -wanted;
    });
  if (!matches) throw new Error(DIFFERENT_TRANSACTION);
  return {
    saleId: returnId,
    receiptNo: requireSafeInteger(sale.receipt_no, 'Return receipt number'),
    amount: -requireSafeMoney(sale.total, 'Recorded refund total'),
  };
}

// ---------------------------------------------------------------- search and audit

const SUMMARY_COLS =
  's.id, s.receipt_no, s.created_at, s.total, s.status, s.void_reason, s.note, s.refund_reason, s.refund_of_sale_id, s.customer_id';

export async function searchSalesForReturn(term: string, limit = 25): Promise<SaleSummary[]> {
  if (isStoreRegister()) return (await storeCommand('sales.searchSalesForReturn', [term, limit])) as SaleSummary[];
  const trimmed = typeof term === 'string' ? cutSearchTerm(term) : '';
  if (trimmed === '') return [];
  const db = await getDb();
  return db.select<SaleSummary>(
    `SELECT ${SUMMARY_COLS} FROM sales s LEFT JOIN customers c ON c.id = s.customer_id
      WHERE s.deleted_at IS NULL AND s.status = 'completed'
        AND (CAST(s.receipt_no AS TEXT) LIKE $1 OR s.created_at LIKE $1 OR ${foldArabicLettersSql('c.name')} LIKE $3 OR c.phone LIKE $1
             OR EXISTS (SELECT 1 FROM sale_items i LEFT JOIN products p ON p.id = i.product_id
                         WHERE i.sale_id = s.id AND i.deleted_at IS NULL
                           AND (${foldArabicLettersSql('i.title_snapshot')} LIKE $3 OR p.sku LIKE $1 OR p.barcode LIKE $1
                                OR EXISTS (SELECT 1 FROM product_barcodes b
                                            WHERE b.product_id = p.id AND b.deleted_at IS NULL AND b.barcode LIKE $1))))
      ORDER BY s.created_at DESC, s.id DESC LIMIT $2`,
    [`%${trimmed}%`, wholeLimit(limit, 25), `%${foldArabicLetters(trimmed)}%`],
  );
}

export async function listReturnAudit(limit = 50): Promise<ReturnAuditEntry[]> {
  if (isStoreRegister()) return (await storeCommand('sales.listReturnAudit', [limit])) as ReturnAuditEntry[];
  const db = await getDb();
  return db.select<ReturnAuditEntry>(
    `SELECT a.id, a.employee_id, e.full_name AS employee_name, a.action, a.details, a.created_at
       FROM audit_log a LEFT JOIN employees e ON e.id = a.employee_id
      WHERE a.action IN ('sale_return', 'sale_return_no_receipt')
      ORDER BY a.created_at DESC, a.id DESC LIMIT $1`,
    [wholeLimit(limit, 50)],
  );
}
