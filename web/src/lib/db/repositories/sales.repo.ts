// Sales: the checking front half of the checkout (the sale itself is written
// by the native sale writer), the confirmation of an uncertain attempt, the
// receipt rebuilt from stored rows with every figure reconciled, the sale
// lists, the report aggregates, the financial integrity audit and the rows of
// the detailed export.
import { commitSaleCommand, getDb, isStoreRegister, session, storeCommand, uid, type Row } from '../../runtime';
import {
  computeTax,
  requireSafeInteger,
  requireSafeMoney,
  roundDiv,
  roundMulDiv,
  sumSafeIntegers,
} from '../../domain/money';
import { inTransaction } from '../../domain/util';
import { recordDiagnosticsEvent } from '../../diagnostics/diagnostics';
import { requireSaleContext, requireSalePermission, type SaleSummary } from './saleRecord';
import type {
  CommitSaleInput as CheckoutCommitSaleInput,
  CommitSaleResult,
  PaymentInput,
  PaymentMethod,
  SaleLineInput as CheckoutSaleLineInput,
  SaleTotals,
} from '../../checkout/types';

// ---------------------------------------------------------------- types

// The checkout's sale shapes; the writer also takes a line without a product
// and a sale without its id (one is made), customer or receipt choice.
export type { CommitSaleResult, PaymentInput, PaymentMethod, SaleTotals };

export type SaleLineInput = Omit<CheckoutSaleLineInput, 'productId'> & { productId?: string | null };

export type CommitSaleInput = Omit<CheckoutCommitSaleInput, 'saleId' | 'customerId' | 'lines' | 'printReceipt'> & {
  saleId?: string;
  customerId?: string | null;
  lines: SaleLineInput[];
  printReceipt?: boolean;
};

export interface SaleReceiptLine {
  id: string;
  productId: string | null;
  sku: string;
  title: string;
  qtyMilli: number;
  unitPrice: number;
  lineDiscount: number;
  isWeightLine: boolean;
}

export interface SaleReceipt {
  result: CommitSaleResult;
  createdAt: string;
  cashier: string;
  lines: SaleReceiptLine[];
  totals: SaleTotals;
  payments: { method: string; amount: number }[];
}

export interface DetailedSaleExportRow {
  receipt_no: number;
  created_at: string;
  cashier_name: string;
  customer_name: string;
  subtotal: number;
  discount_total: number;
  tax_total: number;
  cogs: number;
  net_profit: number;
  total: number;
  status: string;
}

// ---------------------------------------------------------------- commit

export async function commitSale(input: CommitSaleInput): Promise<CommitSaleResult> {
  if (isStoreRegister()) return (await storeCommand('sales.commitSale', [input])) as CommitSaleResult;
  requireSaleContext(input.employeeId, input.shiftId);
  requireSalePermission('page_checkout');
  if (!Array.isArray(input.lines) || input.lines.length === 0) throw new Error('Cannot commit an empty cart');
  const payments = Array.isArray(input.payments) ? input.payments : [];
  const paid = sumSafeIntegers(
    payments.map((p) => p.amount),
    'Payment total',
  );
  const total = input.totals?.total;
  if (paid !== total || (total !== 0 && payments.length === 0)) {
    throw new Error(`Payments (${paid}) do not match total (${String(total)})`);
  }
  if (payments.some((p) => p.method === 'credit') && !input.customerId) {
    throw new Error('Credit payment requires a customer');
  }
  const commitInput = {
    saleId: input.saleId ?? uid(),
    shiftId: input.shiftId,
    employeeId: input.employeeId,
    customerId: input.customerId ?? null,
    lines: input.lines,
    totals: input.totals,
    payments,
    printReceipt: input.printReceipt ?? false,
  };
  try {
    return (await commitSaleCommand(commitInput)) as CommitSaleResult;
  } catch (error) {
    recordDiagnosticsEvent('checkout_failed', error);
    throw error;
  }
}

/** Whether an uncertain checkout attempt was recorded; asked under the writer before a changed retry. */
export async function isCheckoutAttemptRecorded(
  attemptId: string,
  employeeId: string,
  shiftId: string,
): Promise<boolean> {
  if (isStoreRegister()) {
    return (await storeCommand('sales.isCheckoutAttemptRecorded', [attemptId, employeeId, shiftId])) as boolean;
  }
  const user = session.user;
  const check = () => {
    requireSaleContext(employeeId, shiftId);
    if (session.user !== user) throw new Error('Checkout session changed during confirmation');
  };
  check();
  const row = await inTransaction(async (tx) => {
    check();
    const rows = await tx.select<{ employee_id: string; shift_id: string }>(
      'SELECT employee_id, shift_id FROM sales WHERE id = $1',
      [attemptId],
    );
    check();
    return rows[0] ?? null;
  });
  if (!row) return false;
  if (row.employee_id !== employeeId || row.shift_id !== shiftId) {
    throw new Error('Checkout attempt belongs to another cashier or shift');
  }
  return true;
}

// ---------------------------------------------------------------- receipt

function money(value: unknown, label: string): number {
  return requireSafeMoney(value, label);
}

export async function getSaleReceipt(saleId: string): Promise<SaleReceipt | null> {
  if (isStoreRegister()) return (await storeCommand('sales.getSaleReceipt', [saleId])) as SaleReceipt | null;
  const db = await getDb();
  const sales = await db.select(
    `SELECT s.id, s.receipt_no, s.subtotal, s.discount_total, s.tax_total, s.total, s.created_at,
            e.full_name AS cashier
     FROM sales s LEFT JOIN employees e ON e.id = s.employee_id
     WHERE s.id = $1 AND s.deleted_at IS NULL`,
    [saleId],
  );
  if (sales.length === 0) return null;
  const sale = sales[0];
  const items = await db.select(
    `SELECT si.id, si.product_id, p.sku, si.title_snapshot, si.qty_milli, si.unit_price, si.line_discount,
            si.tax_rate_bp, si.tax_amount, si.line_total, si.is_weight_line, si.return_of_item_id
     FROM sale_items si LEFT JOIN products p ON p.id = si.product_id
     WHERE si.sale_id = $1 AND si.deleted_at IS NULL ORDER BY si.created_at, si.id`,
    [saleId],
  );
  const payments = await db.select(
    `SELECT method, amount, tendered, change_given FROM sale_payments
     WHERE sale_id = $1 AND deleted_at IS NULL ORDER BY created_at, id`,
    [saleId],
  );

  const subtotal = money(sale.subtotal, 'Sale subtotal');
  const discountTotal = money(sale.discount_total, 'Sale discount total');
  const taxTotal = money(sale.tax_total, 'Sale tax total');
  const total = money(sale.total, 'Sale total');
  if (items.length === 0) throw new Error('Sale receipt has no financial line records');

  const lines: SaleReceiptLine[] = [];
  for (const item of items) {
    const qty = requireSafeInteger(item.qty_milli, 'Sale quantity');
    const unitPrice = money(item.unit_price, 'Sale item unit price');
    const discount = money(item.line_discount, 'Sale item discount');
    const rate = requireSafeInteger(item.tax_rate_bp, 'Sale item tax rate');
    const tax = money(item.tax_amount, 'Sale item tax');
    const lineTotal = money(item.line_total, 'Sale item total');
    if (qty === 0 || unitPrice < 0 || (qty > 0 && discount < 0) || (qty < 0 && discount > 0)) {
      throw new Error('Sale receipt line values are invalid');
    }
    if (rate < 0 || rate > 10000) throw new Error('Sale item tax rate is invalid');
    const gross = roundMulDiv(qty, unitPrice, 1000);
    if ((qty > 0 && discount > gross) || (qty < 0 && discount < gross)) {
      throw new Error('Sale receipt line discount is invalid');
    }
    if ((lineTotal > 0 && tax < 0) || (lineTotal < 0 && tax > 0) || (lineTotal === 0 && tax !== 0)) {
      throw new Error('Sale receipt line tax sign is invalid');
    }
    // A return line carries its share of the original line as allocated
    // cumulatively over every return of it, so its total may differ by a
    // piaster from its own rounded gross; its sign and range are still checked
    // above, and the receipt's sums below still must agree to the piaster.
    const isReturnItem = item.return_of_item_id !== null && item.return_of_item_id !== undefined;
    if (
      (!isReturnItem && lineTotal !== sumSafeIntegers([gross, -discount], 'Sale item total')) ||
      (isReturnItem && (qty > 0 || lineTotal > 0)) ||
      (!isReturnItem && tax !== computeTax(lineTotal, rate))
    ) {
      throw new Error('Sale receipt line totals do not reconcile');
    }
    lines.push({
      id: String(item.id),
      productId: item.product_id === null || item.product_id === undefined ? null : String(item.product_id),
      sku: item.sku === null || item.sku === undefined ? '' : String(item.sku),
      title: String(item.title_snapshot ?? ''),
      qtyMilli: qty,
      unitPrice,
      lineDiscount: discount,
      isWeightLine: Number(item.is_weight_line) === 1,
    });
  }

  const itemsSubtotal = sumSafeIntegers(
    items.map((i) => i.line_total),
    'Sale item subtotal',
  );
  const itemsDiscount = sumSafeIntegers(
    items.map((i) => i.line_discount),
    'Sale item discounts',
  );
  const itemsTax = sumSafeIntegers(
    items.map((i) => i.tax_amount),
    'Sale item tax',
  );
  const cartDiscount = sumSafeIntegers([discountTotal, -itemsDiscount], 'Sale discount total');
  const expectedTotal = sumSafeIntegers([subtotal, -cartDiscount, taxTotal], 'Sale total');
  if (
    itemsSubtotal !== subtotal ||
    itemsTax !== taxTotal ||
    cartDiscount < 0 ||
    cartDiscount > Math.max(0, subtotal) ||
    expectedTotal !== total
  ) {
    throw new Error('Sale receipt totals do not reconcile');
  }

  const changes: number[] = [];
  for (const payment of payments) {
    const amount = money(payment.amount, 'Sale payment');
    const tendered =
      payment.tendered === null || payment.tendered === undefined
        ? null
        : money(payment.tendered, 'Sale tendered amount');
    const change =
      payment.change_given === null || payment.change_given === undefined
        ? 0
        : money(payment.change_given, 'Sale change given');
    if (change < 0) throw new Error('Sale change given cannot be negative');
    if (payment.method === 'cash' && amount > 0) {
      const given = tendered ?? amount;
      if (given < amount || sumSafeIntegers([given, -change], 'Sale tendered amount') !== amount) {
        throw new Error('Sale cash tender does not reconcile');
      }
    } else if (change !== 0 || (payment.method === 'cash' && tendered !== null)) {
      throw new Error('Sale payment change does not reconcile');
    }
    changes.push(change);
  }
  if (
    sumSafeIntegers(
      payments.map((p) => p.amount),
      'Sale payment',
    ) !== total
  ) {
    throw new Error('Sale payments do not reconcile with the receipt total');
  }

  return {
    result: {
      saleId: String(sale.id),
      receiptNo: requireSafeInteger(sale.receipt_no, 'Sale receipt number'),
      changeGiven: sumSafeIntegers(changes, 'Change total'),
    },
    createdAt: String(sale.created_at),
    cashier: sale.cashier === null || sale.cashier === undefined ? '' : String(sale.cashier),
    lines,
    totals: { subtotal, discountTotal, taxTotal, total },
    payments: payments.map((p) => ({ method: String(p.method), amount: p.amount as number })),
  };
}

// ---------------------------------------------------------------- lists

const SUMMARY_COLS =
  'id, receipt_no, created_at, total, status, void_reason, note, refund_reason, refund_of_sale_id, customer_id';

function wholeLimit(limit: unknown, fallback: number, max: number): number {
  const n = typeof limit === 'number' && Number.isFinite(limit) ? Math.floor(limit) : fallback;
  return Math.min(max, Math.max(1, n));
}

/** The most recent sales of every status; the count is held to 1–500. */
export async function listRecentSales(limit = 20): Promise<SaleSummary[]> {
  if (isStoreRegister()) return (await storeCommand('sales.listRecentSales', [limit])) as SaleSummary[];
  const db = await getDb();
  return db.select<SaleSummary>(
    `SELECT ${SUMMARY_COLS} FROM sales WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT $1`,
    [wholeLimit(limit, 20, 500)],
  );
}

export async function listRecentSalesBetween(fromIso: string, toIso: string, limit = 20): Promise<SaleSummary[]> {
  if (isStoreRegister()) {
    return (await storeCommand('sales.listRecentSalesBetween', [fromIso, toIso, limit])) as SaleSummary[];
  }
  const db = await getDb();
  return db.select<SaleSummary>(
    `SELECT ${SUMMARY_COLS} FROM sales
     WHERE deleted_at IS NULL AND created_at >= $1 AND created_at < $2
     ORDER BY created_at DESC, id DESC LIMIT $3`,
    [fromIso, toIso, wholeLimit(limit, 20, 100)],
  );
}

export async function listRecentSalesForShift(shiftId: string, limit?: number): Promise<SaleSummary[]> {
  if (isStoreRegister()) {
    return (await storeCommand(
      'sales.listRecentSalesForShift',
      limit === undefined ? [shiftId] : [shiftId, limit],
    )) as SaleSummary[];
  }
  const db = await getDb();
  const sql = `SELECT ${SUMMARY_COLS} FROM sales WHERE deleted_at IS NULL AND shift_id = $1 ORDER BY created_at DESC, id DESC`;
  if (limit === undefined || limit === null) return db.select<SaleSummary>(sql, [shiftId]);
  return db.select<SaleSummary>(`${sql} LIMIT $2`, [shiftId, Math.max(0, Math.floor(Number(limit) || 0))]);
}

// ---------------------------------------------------------------- aggregates

const REPORTED =
  "s.deleted_at IS NULL AND s.status IN ('completed', 'refunded') AND s.created_at >= $1 AND s.created_at < $2";

export interface SalesAggregate {
  total: number;
  subtotal: number;
  discountTotal: number;
  taxTotal: number;
  count: number;
  cogs: number;
  grossProfit: number;
  avgBasket: number;
}

function itemCost(qty: unknown, unitCost: unknown): number {
  const q = requireSafeInteger(qty, 'Sale quantity');
  const c = unitCost === null || unitCost === undefined ? 0 : requireSafeMoney(unitCost, 'Sale unit cost');
  return roundMulDiv(q, c, 1000);
}

export async function salesBetween(fromIso: string, toIso: string): Promise<SalesAggregate> {
  if (isStoreRegister()) return (await storeCommand('sales.salesBetween', [fromIso, toIso])) as SalesAggregate;
  const db = await getDb();
  const [row] = await db.select(
    `SELECT COALESCE(SUM(s.total), 0) AS total, COALESCE(SUM(s.subtotal), 0) AS subtotal,
            COALESCE(SUM(s.discount_total), 0) AS discount_total, COALESCE(SUM(s.tax_total), 0) AS tax_total,
            COUNT(*) AS count
     FROM sales s WHERE ${REPORTED}`,
    [fromIso, toIso],
  );
  const total = requireSafeMoney(row.total, 'Sales report total');
  const subtotal = requireSafeMoney(row.subtotal, 'Sales report subtotal');
  const discountTotal = requireSafeMoney(row.discount_total, 'Sales report discount total');
  const taxTotal = requireSafeMoney(row.tax_total, 'Sales report tax total');
  const count = row.count;
  if (typeof count !== 'number' || !Number.isSafeInteger(count) || count < 0)
    throw new Error('Sales report count is invalid');
  const items = await db.select<{ qty_milli: unknown; unit_cost: unknown }>(
    `SELECT si.qty_milli, si.unit_cost FROM sale_items si JOIN sales s ON s.id = si.sale_id
     WHERE si.deleted_at IS NULL AND ${REPORTED}`,
    [fromIso, toIso],
  );
  const cogs = sumSafeIntegers(
    items.map((i) => itemCost(i.qty_milli, i.unit_cost)),
    'COGS total',
  );
  return {
    total,
    subtotal,
    discountTotal,
    taxTotal,
    count,
    cogs,
    grossProfit: sumSafeIntegers([total, -taxTotal, -cogs], 'Gross profit'),
    avgBasket: count > 0 ? roundDiv(total, count) : 0,
  };
}

export interface DayBucket {
  day: string;
  total: number;
  count: number;
}

export interface HourBucket {
  hour: number;
  total: number;
  count: number;
}

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0');
}

/** Day and hour buckets by the local clock of the machine running the report. */
export async function salesCalendarBuckets(
  fromIso: string,
  toIso: string,
): Promise<{ byDay: DayBucket[]; byHour: HourBucket[] }> {
  if (isStoreRegister()) {
    return (await storeCommand('sales.salesCalendarBuckets', [fromIso, toIso])) as {
      byDay: DayBucket[];
      byHour: HourBucket[];
    };
  }
  const db = await getDb();
  const rows = await db.select<{ created_at: string; total: unknown }>(
    `SELECT s.created_at, s.total FROM sales s WHERE ${REPORTED} ORDER BY s.created_at, s.id`,
    [fromIso, toIso],
  );
  const days = new Map<string, DayBucket>();
  const hours: HourBucket[] = Array.from({ length: 24 }, (_, hour) => ({ hour, total: 0, count: 0 }));
  for (const row of rows) {
    const when = new Date(String(row.created_at));
    if (Number.isNaN(when.getTime())) throw new Error('Sale time stamp is invalid');
    const key = `${pad(when.getFullYear(), 4)}-${pad(when.getMonth() + 1)}-${pad(when.getDate())}`;
    const amount = requireSafeMoney(row.total, 'Sale total');
    const day = days.get(key) ?? { day: key, total: 0, count: 0 };
    day.total = sumSafeIntegers([day.total, amount], 'Daily sales total');
    day.count += 1;
    days.set(key, day);
    const hour = hours[when.getHours()];
    hour.total = sumSafeIntegers([hour.total, amount], 'Hourly sales total');
    hour.count += 1;
  }
  const byDay = [...days.values()].sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0));
  return { byDay, byHour: hours };
}

export async function salesByDay(fromIso: string, toIso: string): Promise<DayBucket[]> {
  if (isStoreRegister()) return (await storeCommand('sales.salesByDay', [fromIso, toIso])) as DayBucket[];
  return (await salesCalendarBuckets(fromIso, toIso)).byDay;
}

export async function salesByHour(fromIso: string, toIso: string): Promise<HourBucket[]> {
  if (isStoreRegister()) return (await storeCommand('sales.salesByHour', [fromIso, toIso])) as HourBucket[];
  return (await salesCalendarBuckets(fromIso, toIso)).byHour;
}

export async function paymentsByMethod(fromIso: string, toIso: string): Promise<{ method: string; total: number }[]> {
  if (isStoreRegister()) {
    return (await storeCommand('sales.paymentsByMethod', [fromIso, toIso])) as { method: string; total: number }[];
  }
  const db = await getDb();
  const rows = await db.select<{ method: string; total: unknown }>(
    `SELECT p.method, SUM(p.amount) AS total FROM sale_payments p JOIN sales s ON s.id = p.sale_id
     WHERE p.deleted_at IS NULL AND ${REPORTED} GROUP BY p.method ORDER BY total DESC, p.method`,
    [fromIso, toIso],
  );
  return rows.map((r) => ({ method: String(r.method), total: requireSafeMoney(r.total, 'Payment method total') }));
}

// ---------------------------------------------------------------- audit and export

export type SaleIntegrityCheck = 'items_subtotal' | 'items_tax' | 'sale_total' | 'payments_total';

export interface SaleIntegrityIssue {
  saleId: string;
  receiptNo: number;
  checks: SaleIntegrityCheck[];
}

/** Sales of the ranges whose header, lines and tenders disagree; read-only. */
export async function auditSalesFinancialIntegrity(
  ranges: ReadonlyArray<readonly [string, string]>,
): Promise<SaleIntegrityIssue[]> {
  if (isStoreRegister())
    return (await storeCommand('sales.auditSalesFinancialIntegrity', [ranges])) as SaleIntegrityIssue[];
  if (!Array.isArray(ranges) || ranges.length === 0) return [];
  const values: unknown[] = [];
  const conditions = ranges.map(([from, to]) => {
    values.push(from, to);
    return `(s.created_at >= $${values.length - 1} AND s.created_at < $${values.length})`;
  });
  const db = await getDb();
  const rows = await db.select(
    `SELECT s.id, s.receipt_no, s.subtotal, s.discount_total, s.tax_total, s.total,
            (SELECT COUNT(*) FROM sale_items i WHERE i.sale_id = s.id AND i.deleted_at IS NULL) AS item_count,
            (SELECT COALESCE(SUM(i.line_total), 0) FROM sale_items i WHERE i.sale_id = s.id AND i.deleted_at IS NULL) AS item_subtotal,
            (SELECT COALESCE(SUM(i.line_discount), 0) FROM sale_items i WHERE i.sale_id = s.id AND i.deleted_at IS NULL) AS item_discount,
            (SELECT COALESCE(SUM(i.tax_amount), 0) FROM sale_items i WHERE i.sale_id = s.id AND i.deleted_at IS NULL) AS item_tax,
            (SELECT COALESCE(SUM(p.amount), 0) FROM sale_payments p WHERE p.sale_id = s.id AND p.deleted_at IS NULL) AS payment_total
     FROM sales s
     WHERE s.deleted_at IS NULL AND s.status IN ('completed', 'refunded') AND (${conditions.join(' OR ')})
     ORDER BY s.created_at, s.id`,
    values,
  );
  const issues: SaleIntegrityIssue[] = [];
  for (const row of rows) {
    const subtotal = requireSafeMoney(row.subtotal, 'Sale subtotal');
    const discountTotal = requireSafeMoney(row.discount_total, 'Sale discount total');
    const taxTotal = requireSafeMoney(row.tax_total, 'Sale tax total');
    const total = requireSafeMoney(row.total, 'Sale total');
    const count = row.item_count;
    if (typeof count !== 'number' || !Number.isSafeInteger(count) || count < 0)
      throw new Error('Sale item count is invalid');
    const itemSubtotal = requireSafeMoney(row.item_subtotal, 'Sale item subtotal');
    const itemDiscount = requireSafeMoney(row.item_discount, 'Sale item discounts');
    const itemTax = requireSafeMoney(row.item_tax, 'Sale item tax');
    const paymentTotal = requireSafeMoney(row.payment_total, 'Sale payments total');
    const checks: SaleIntegrityCheck[] = [];
    if (count === 0 || itemSubtotal !== subtotal) checks.push('items_subtotal');
    if (itemTax !== taxTotal) checks.push('items_tax');
    if (sumSafeIntegers([subtotal, -discountTotal, itemDiscount, taxTotal], 'Reconciled sale total') !== total) {
      checks.push('sale_total');
    }
    if (paymentTotal !== total) checks.push('payments_total');
    if (checks.length > 0) {
      issues.push({
        saleId: String(row.id),
        receiptNo: requireSafeInteger(row.receipt_no, 'Sale receipt number'),
        checks,
      });
    }
  }
  return issues;
}

export async function exportSalesDetailed(fromIso: string, toIso: string): Promise<DetailedSaleExportRow[]> {
  if (isStoreRegister())
    return (await storeCommand('sales.exportSalesDetailed', [fromIso, toIso])) as DetailedSaleExportRow[];
  const db = await getDb();
  const sales = await db.select(
    `SELECT s.id, s.receipt_no, s.created_at, COALESCE(e.full_name, '—') AS cashier_name,
            COALESCE(c.name, 'Walk-in') AS customer_name, s.subtotal, s.discount_total, s.tax_total, s.total, s.status
     FROM sales s LEFT JOIN employees e ON e.id = s.employee_id LEFT JOIN customers c ON c.id = s.customer_id
     WHERE ${REPORTED} ORDER BY s.created_at DESC, s.id DESC`,
    [fromIso, toIso],
  );
  const items = await db.select<{ sale_id: string; qty_milli: unknown; unit_cost: unknown }>(
    `SELECT si.sale_id, si.qty_milli, si.unit_cost FROM sale_items si JOIN sales s ON s.id = si.sale_id
     WHERE si.deleted_at IS NULL AND ${REPORTED}`,
    [fromIso, toIso],
  );
  const costs = new Map<string, number[]>();
  for (const item of items) {
    const list = costs.get(String(item.sale_id)) ?? [];
    list.push(itemCost(item.qty_milli, item.unit_cost));
    costs.set(String(item.sale_id), list);
  }
  return sales.map((s: Row) => {
    const total = requireSafeMoney(s.total, 'Sale total');
    const taxTotal = requireSafeMoney(s.tax_total, 'Sale tax total');
    const cogs = sumSafeIntegers(costs.get(String(s.id)) ?? [], 'Sale COGS total');
    const receiptNo = Number(s.receipt_no);
    return {
      receipt_no: Number.isFinite(receiptNo) ? receiptNo : 0,
      created_at: String(s.created_at),
      cashier_name: String(s.cashier_name),
      customer_name: String(s.customer_name),
      subtotal: requireSafeMoney(s.subtotal, 'Sale subtotal'),
      discount_total: requireSafeMoney(s.discount_total, 'Sale discount total'),
      tax_total: taxTotal,
      cogs,
      net_profit: sumSafeIntegers([total, -taxTotal, -cogs], 'Net profit'),
      total,
      status: String(s.status),
    };
  });
}

// The sales surface: the sale record's core, the returns and the reversals
// are reached through this module; none of them imports it back.
export * from './saleRecord';
export * from './returns.repo';
export { archiveSale, voidSale } from './saleReversal';
