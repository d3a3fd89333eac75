// Merchandise analysis: every sale, customer return, purchase, purchase
// return and supplier stock return of a period, with exactly allocated net
// amounts, summed per product, event kind, supplier and time bucket for the
// reports screen to group by product, category, supplier and time. The
// per-line events themselves come only when asked for (the event history and
// the search read lines). Read-only; everything comes from ONE select, so
// catalogue, headers, lines and payments describe one database version. A
// transaction whose header, lines or payments disagree aborts the whole
// read: no figure is ever built on a partly consistent record.
//
// Sales, by far the most lines, are summed by SQLite when they are plain: all
// amounts safe integers that reconcile, no cart discount to spread, sane
// quantities and costs. The few others (a cart discount, anything that does
// not reconcile) come as lines and take the same road as purchases and
// returns: checked, allocated and turned into events here, then summed. So
// the sums are those of the events to the piaster, and every refusal is the
// one the lines give. Which sales those are, the schema keeps as they are
// written, in the same transaction, so the load need not check every line.
import { getDb, isStoreRegister, session, storeCommand, type Row } from '../../runtime';
import { requireSafeInteger, roundMulDiv, sumSafeIntegers } from '../../domain/money';
import { SumTable } from './analysisSums';
import type { AnalysisEvent, AnalysisEventKind, AnalysisProduct, AnalysisResult, AnalysisSum } from './analysisRecords';

export { bucketOf, sumEvents } from './analysisSums';

export type { AnalysisEvent, AnalysisEventKind, AnalysisProduct, AnalysisResult, AnalysisSum } from './analysisRecords';

export interface AnalysisOptions {
  /** Strictly ascending canonical instants in [fromIso, toIso), at most MAX_ANALYSIS_SPLITS. */
  splits?: string[];
  /** Also return the per-line events. */
  events?: boolean;
}

/** Enough for a monthly trend of a custom range over centuries. */
export const MAX_ANALYSIS_SPLITS = 4000;

const NO_BASIS = 'Analysis amount has no allocation basis';
const UNLINKED = 'unlinked:';

/**
 * Splits an integer amount over integer weights by cumulative proration: the
 * target after each line is the rounded share of the cumulative weight (half
 * to even), the last line takes what is left, so the shares always add up.
 */
export function allocate(total: number, weights: readonly number[]): number[] {
  const denominator = sumSafeIntegers(weights, 'Analysis total');
  if (denominator === 0) {
    if (total !== 0) throw new Error(NO_BASIS);
    return weights.map(() => 0);
  }
  const shares: number[] = [];
  let cumulative = 0;
  let assigned = 0;
  weights.forEach((weight, i) => {
    cumulative += weight;
    const target = i === weights.length - 1 ? total : roundMulDiv(total, cumulative, denominator);
    shares.push(target - assigned);
    assigned = target;
  });
  return shares;
}

function canonicalIso(value: unknown): value is string {
  if (typeof value !== 'string' || !/^\d{4}-/.test(value)) return false;
  const date = new Date(value);
  return !Number.isNaN(date.getTime()) && date.toISOString() === value;
}

const int = (value: unknown, field: string) => requireSafeInteger(value, `Analysis ${field}`);
const text = (value: unknown) => (value === null || value === undefined ? '' : String(value));

/**
 * The scoped sales that SQLite may not sum, read line by line instead. The
 * schema keeps them (analysis_irregular_sales, kept by triggers on every
 * write to a sale, its lines or its payments): a sale is regular when its
 * events are its lines as they stand, every amount a safe integer, the lines
 * reconciling with the header and the payments, no cart discount to spread,
 * quantities and costs whose product stays exact in 64 bits. So the load
 * reads no line twice: the regular sales' lines only to be summed.
 */
const IRREGULAR_SALES = `irregular_sales AS MATERIALIZED (
  SELECT s.id FROM analysis_irregular_sales a JOIN sales s ON s.id = a.sale_id
  WHERE s.deleted_at IS NULL AND s.status IN ('completed', 'refunded') AND s.created_at >= $1 AND s.created_at < $2
)`;

/**
 * The time bucket of an instant column: how many of the splits ($3 on, in
 * ascending order) are at or before it, found by halving.
 */
function bucketSql(column: string, splits: number): string {
  const tree = (lo: number, hi: number): string => {
    if (lo === hi) return String(lo);
    const mid = (lo + hi + 1) >> 1;
    // Split mid - 1 begins bucket mid.
    return `CASE WHEN ${column} < $${mid + 2} THEN ${tree(lo, mid - 1)} ELSE ${tree(mid, hi)} END`;
  };
  return tree(0, splits);
}

/**
 * Up to this many buckets the sums of sales are one query a bucket: each
 * reads its own stretch of the date index, so no line works out its bucket
 * and each grouping sorts only its bucket's lines, by product first. Past it
 * the statement's text, and the time to prepare it, would outweigh that, and
 * one query buckets every line by halving. Far below SQLite's 500 terms of a
 * compound select.
 */
const MAX_BUCKET_QUERIES = 64;

/**
 * The magnitude of a line's cost of goods: |quantity| × unit cost / 1000
 * rounded half to even, as roundMulDiv does (half up, one less on a tie that
 * half up took to an odd result). The costs of the sales summed are never
 * negative, so a sale line's cost of goods is this and a return line's is its
 * negation: the sums are kept apart by that sign and negated once, in the
 * reader. The product fits in 64 bits for the sales summed.
 */
const LINE_COST = '(abs(i.qty_milli) * COALESCE(i.unit_cost, 0))';
const LINE_COGS = `((${LINE_COST} + 500) / 1000 - (${LINE_COST} % 2000 = 500))`;

/**
 * The one statement of a load: the rows of the catalogue, the lines of the
 * irregular sales and of the purchasing documents with their headers, each
 * as a kind and a JSON payload; then one row 'saleSums' whose payload is the
 * JSON array of the sums of the other sales, [bucket, product, refund, count,
 * qty, sales, tax, cogs] each, in the order saleSumsSql gives them (one row
 * for all: tens of thousands of sums cost far less as one text than as rows
 * of their own). perLine: every sale is read line by line (the events were
 * asked for).
 */
function snapshotSql(splits: number, perLine: boolean): string {
  const irregularSalesCte = perLine ? 'irregular_sales AS (SELECT id FROM scoped_sales)' : IRREGULAR_SALES;
  const ctes = `WITH
scoped_sales AS (
  SELECT s.id, s.receipt_no, s.created_at, s.subtotal, s.discount_total, s.tax_total, s.total,
         (SELECT COALESCE(SUM(p.amount), 0) FROM sale_payments p WHERE p.sale_id = s.id AND p.deleted_at IS NULL) AS paid
  FROM sales s
  WHERE s.deleted_at IS NULL AND s.status IN ('completed', 'refunded') AND s.created_at >= $1 AND s.created_at < $2
),
${irregularSalesCte},
scoped_purchases AS (
  SELECT p.id, p.purchase_no, p.created_at, p.subtotal, p.total, p.supplier_id, p.supplier_name, p.supplier_reference
  FROM purchases p
  WHERE p.deleted_at IS NULL AND p.status = 'received' AND p.created_at >= $1 AND p.created_at < $2
),
scoped_purchase_returns AS (
  SELECT r.id, r.return_no, r.created_at, r.total, p.supplier_id, p.supplier_name, p.supplier_reference
  FROM purchase_returns r JOIN purchases p ON p.id = r.purchase_id
  WHERE r.deleted_at IS NULL AND r.status = 'completed' AND p.deleted_at IS NULL AND p.status = 'received'
    AND r.created_at >= $1 AND r.created_at < $2
),
scoped_supplier_returns AS (
  SELECT r.id, r.return_no, r.created_at, r.supplier_id, r.supplier_name, r.supplier_reference, r.inventory_value,
         r.supplier_credit
  FROM supplier_returns r
  WHERE r.deleted_at IS NULL AND r.status = 'completed' AND r.created_at >= $1 AND r.created_at < $2
),
supplier_products AS (
  SELECT i.product_id,
         CASE WHEN p.supplier_id IS NOT NULL THEN 'id:' || p.supplier_id ELSE 'name:' || p.supplier_name END AS key,
         COALESCE(s.name, p.supplier_name) AS name
  FROM purchase_items i JOIN purchases p ON p.id = i.purchase_id LEFT JOIN suppliers s ON s.id = p.supplier_id
  WHERE i.deleted_at IS NULL AND p.deleted_at IS NULL AND p.status = 'received'
  GROUP BY i.product_id, p.supplier_id, CASE WHEN p.supplier_id IS NULL THEN p.supplier_name END
  UNION
  SELECT i.product_id, 'id:' || r.supplier_id, COALESCE(s.name, r.supplier_name)
  FROM supplier_return_items i JOIN supplier_returns r ON r.id = i.return_id LEFT JOIN suppliers s ON s.id = r.supplier_id
  WHERE i.deleted_at IS NULL AND r.deleted_at IS NULL AND r.status = 'completed'
  GROUP BY i.product_id, r.supplier_id
)`;
  // Rows of a kind and a JSON payload, in the columns of the sums.
  const rows = `SELECT 'product' AS kind,
       json_object('id', p.id, 'title', p.title, 'sku', p.sku, 'barcode', p.barcode, 'categoryId', COALESCE(p.category_id, ''),
                   'category', COALESCE(c.name, ''), 'unit', p.unit, 'active', p.active = 1 AND p.deleted_at IS NULL,
                   'extra', (SELECT json_group_array(b.barcode) FROM product_barcodes b
                             WHERE b.product_id = p.id AND b.deleted_at IS NULL)) AS payload
FROM products p LEFT JOIN categories c ON c.id = p.category_id
UNION ALL
SELECT 'category', json_object('id', c.id, 'name', c.name) FROM categories c WHERE c.deleted_at IS NULL
UNION ALL
SELECT 'supplierProduct', json_object('productId', product_id, 'key', key, 'name', name) FROM supplier_products
UNION ALL
SELECT 'saleHeader', json_object('id', s.id, 'number', s.receipt_no, 'date', s.created_at, 'subtotal', s.subtotal,
                                 'discount', s.discount_total, 'tax', s.tax_total, 'total', s.total, 'paid', s.paid)
FROM scoped_sales s WHERE s.id IN (SELECT id FROM irregular_sales)
UNION ALL
SELECT 'sale', json_object('id', i.id, 'transactionId', s.id, 'number', s.receipt_no, 'date', s.created_at,
                           'lineDate', i.created_at, 'productId', i.product_id, 'title', i.title_snapshot, 'qty', i.qty_milli,
                           'amount', i.line_total, 'discount', i.line_discount, 'tax', i.tax_amount, 'cost', i.unit_cost)
FROM scoped_sales s JOIN sale_items i ON i.sale_id = s.id
WHERE i.deleted_at IS NULL AND s.id IN (SELECT id FROM irregular_sales)
UNION ALL
SELECT 'purchaseHeader', json_object('id', p.id, 'subtotal', p.subtotal, 'total', p.total) FROM scoped_purchases p
UNION ALL
SELECT 'purchase', json_object('id', i.id, 'transactionId', p.id, 'number', p.purchase_no, 'date', p.created_at,
                               'lineDate', i.created_at, 'productId', i.product_id, 'title', i.title_snapshot,
                               'qty', i.qty_milli, 'amount', i.line_total,
                               'supplierKey', CASE WHEN p.supplier_id IS NOT NULL THEN 'id:' || p.supplier_id
                                                   ELSE 'name:' || p.supplier_name END,
                               'supplier', p.supplier_name, 'reference', p.supplier_reference)
FROM scoped_purchases p JOIN purchase_items i ON i.purchase_id = p.id WHERE i.deleted_at IS NULL
UNION ALL
SELECT 'purchaseReturnHeader', json_object('id', r.id, 'total', r.total) FROM scoped_purchase_returns r
UNION ALL
SELECT 'purchaseReturn', json_object('id', i.id, 'transactionId', r.id, 'number', r.return_no, 'date', r.created_at,
                                     'lineDate', i.created_at, 'productId', i.product_id, 'title', i.title_snapshot,
                                     'qty', i.qty_milli, 'amount', i.line_total,
                                     'supplierKey', CASE WHEN r.supplier_id IS NOT NULL THEN 'id:' || r.supplier_id
                                                         ELSE 'name:' || r.supplier_name END,
                                     'supplier', r.supplier_name, 'reference', r.supplier_reference)
FROM scoped_purchase_returns r JOIN purchase_return_items i ON i.return_id = r.id WHERE i.deleted_at IS NULL
UNION ALL
SELECT 'supplierReturnHeader', json_object('id', r.id, 'total', r.supplier_credit, 'inventoryValue', r.inventory_value)
FROM scoped_supplier_returns r
UNION ALL
SELECT 'supplierReturn', json_object('id', i.id, 'transactionId', r.id, 'number', r.return_no, 'date', r.created_at,
                                     'lineDate', i.created_at, 'productId', i.product_id, 'title', i.title_snapshot,
                                     'qty', i.qty_milli, 'amount', i.line_total, 'supplierKey', 'id:' || r.supplier_id,
                                     'supplier', r.supplier_name, 'reference', r.supplier_reference)
FROM scoped_supplier_returns r JOIN supplier_return_items i ON i.return_id = r.id WHERE i.deleted_at IS NULL`;
  const saleSums = perLine
    ? ''
    : `
UNION ALL
SELECT 'saleSums', json_group_array(json_array(bucket, product_id, refund, n, qty, amount, tax, cogs))
FROM (${saleSumsSql(splits)})`;
  return `/* merchandise_analysis_snapshot */
${ctes}
SELECT kind, payload
FROM (
${rows}
)${saleSums}`;
}

/**
 * The sums of the regular sales per bucket, product and kind (refund 1 for a
 * return line), in the order of bucket, product and kind. The lines summed
 * are taken in a query of their own (the limit keeps it from being merged
 * into the grouping): the rows sorted for the grouping then hold only the
 * keys and the figures, not every column the figures are worked out from.
 */
function saleSumsSql(splits: number): string {
  const lines = (
    range: string,
    bucket: string,
  ) => `SELECT ${bucket}COALESCE(i.product_id, 'unlinked:' || COALESCE(i.title_snapshot, '')) AS product_id,
         i.qty_milli < 0 AS refund, i.qty_milli AS qty, i.line_total AS amount, i.tax_amount AS tax, ${LINE_COGS} AS cogs
  FROM sales s JOIN sale_items i ON i.sale_id = s.id
  WHERE s.deleted_at IS NULL AND s.status IN ('completed', 'refunded') AND ${range}
    AND i.deleted_at IS NULL AND s.id NOT IN (SELECT id FROM irregular_sales)
  LIMIT -1`;
  const sums = 'COUNT(*) AS n, SUM(qty) AS qty, SUM(amount) AS amount, SUM(tax) AS tax, SUM(cogs) AS cogs';
  if (splits + 1 > MAX_BUCKET_QUERIES) {
    return `SELECT bucket, product_id, refund, ${sums}
FROM (${lines('s.created_at >= $1 AND s.created_at < $2', `${bucketSql('s.created_at', splits)} AS bucket, `)})
GROUP BY 1, 2, 3`;
  }
  // Bucket b runs from split b - 1 ($b+2; the range's start for the first) to split b ($b+3; the range's end for the last).
  const arms: string[] = [];
  for (let b = 0; b <= splits; b += 1) {
    const from = b === 0 ? '$1' : `$${b + 2}`;
    const to = b === splits ? '$2' : `$${b + 3}`;
    arms.push(`SELECT ${b} AS bucket, product_id, refund, ${sums}
FROM (${lines(`s.created_at >= ${from} AND s.created_at < ${to}`, '')})
GROUP BY 2, 3`);
  }
  return arms.join('\nUNION ALL\n');
}

const LINE_KINDS = ['sale', 'purchase', 'purchaseReturn', 'supplierReturn'] as const;
type LineKind = (typeof LINE_KINDS)[number];

interface Transaction {
  kind: LineKind;
  id: string;
  lines: Row[];
}

function byLineOrder(a: Row, b: Row): number {
  const da = String(a.lineDate);
  const db = String(b.lineDate);
  if (da !== db) return da < db ? -1 : 1;
  const ia = String(a.id);
  const ib = String(b.id);
  return ia < ib ? -1 : ia > ib ? 1 : 0;
}

/** The events of one transaction, after its header, lines and payments are reconciled. */
function transactionEvents(t: Transaction, header: Row): AnalysisEvent[] {
  const amounts = t.lines.map((l) => int(l.amount, 'amount'));
  const quantities = t.lines.map((l) => int(l.qty, 'qty'));
  const sum = (values: readonly number[]) => sumSafeIntegers(values, 'Analysis total');
  let salesShares: number[] = amounts.map(() => 0);
  let spending: number[] = amounts.map(() => 0);
  if (t.kind === 'sale') {
    const subtotal = int(header.subtotal, 'subtotal');
    const discount = int(header.discount, 'discount');
    const tax = int(header.tax, 'tax');
    const total = int(header.total, 'total');
    const paid = int(header.paid, 'paid');
    const lineDiscounts = sum(t.lines.map((l) => int(l.discount, 'discount')));
    const lineTax = sum(t.lines.map((l) => int(l.tax, 'tax')));
    if (
      sum(amounts) !== subtotal ||
      lineTax !== tax ||
      sum([subtotal, -discount, lineDiscounts, tax]) !== total ||
      paid !== total
    ) {
      throw new Error('Analysis sale totals do not reconcile');
    }
    const cartDiscount = sum([subtotal, tax, -total]);
    const shares = allocate(
      cartDiscount,
      amounts.map((a) => Math.max(0, a)),
    );
    salesShares = amounts.map((a, i) => a - shares[i]);
  } else if (t.kind === 'purchase') {
    const subtotal = int(header.subtotal, 'subtotal');
    const total = int(header.total, 'total');
    if (sum(amounts) !== subtotal || total < 0 || total > subtotal)
      throw new Error('Analysis purchase totals do not reconcile');
    const shares = allocate(subtotal - total, amounts);
    spending = amounts.map((a, i) => a - shares[i]);
  } else if (t.kind === 'purchaseReturn') {
    const total = int(header.total, 'total');
    if (sum(amounts) !== total || total < 0) throw new Error('Analysis supplier return totals do not reconcile');
    spending = amounts.map((a) => -a);
  } else {
    const credit = int(header.total, 'total');
    const inventoryValue = int(header.inventoryValue, 'inventoryValue');
    if (sum(amounts) !== inventoryValue || credit < 0)
      throw new Error('Analysis supplier return totals do not reconcile');
    const basis = amounts.every((a) => a === 0) ? quantities : amounts;
    spending = allocate(credit, basis).map((share) => -share);
  }
  return t.lines.map((line, i) => {
    const qty = quantities[i];
    if (qty === 0 || (t.kind !== 'sale' && (qty < 0 || amounts[i] < 0)))
      throw new Error('Invalid analysis line quantity or amount');
    const kind: AnalysisEventKind = t.kind === 'sale' ? (qty < 0 ? 'refund' : 'sale') : t.kind;
    let cogs = 0;
    if (t.kind === 'sale') {
      const cost = line.cost === null || line.cost === undefined ? 0 : int(line.cost, 'cost');
      if (cost < 0) throw new Error('Invalid analysis cost');
      cogs = roundMulDiv(qty, cost, 1000);
    }
    const transactionId = `${t.kind}:${t.id}`;
    const productId =
      line.productId === null || line.productId === undefined
        ? `${UNLINKED}${text(line.title)}`
        : String(line.productId);
    const supplierSide = t.kind !== 'sale';
    return {
      id: `${transactionId}:${String(line.id)}`,
      transactionId,
      kind,
      number: int(line.number, 'number'),
      date: String(line.date),
      productId,
      title: text(line.title),
      supplierKey: supplierSide ? text(line.supplierKey) : '',
      supplier: supplierSide ? text(line.supplier) : '',
      reference: supplierSide ? text(line.reference) : '',
      qty: supplierSide && t.kind !== 'purchase' ? -qty : qty,
      sales: t.kind === 'sale' ? salesShares[i] : 0,
      tax: t.kind === 'sale' ? int(line.tax, 'tax') : 0,
      cogs,
      spending: spending[i],
    };
  });
}

/** The options as the range allows them, or null when they are not such. */
function readOptions(options: unknown, fromIso: string, toIso: string): { splits: string[]; events: boolean } | null {
  if (options === undefined || options === null) return { splits: [], events: false };
  if (typeof options !== 'object' || Array.isArray(options)) return null;
  const { splits = [], events = false } = options as { splits?: unknown; events?: unknown };
  if (typeof events !== 'boolean' || !Array.isArray(splits) || splits.length > MAX_ANALYSIS_SPLITS) return null;
  // The first split may be the range's start: its previous period is then empty.
  let previous: string | null = null;
  for (const split of splits) {
    if (!canonicalIso(split) || !(previous === null ? fromIso <= split : previous < split) || !(split < toIso))
      return null;
    previous = split;
  }
  return { splits: [...(splits as string[])], events };
}

type SnapshotRow = { kind: string; payload: string | null };

/** SQLite's sums of the regular sales, as the statement's 'saleSums' payload holds them. */
function readSaleSums(payload: string | null): AnalysisSum[] {
  const sum = (value: unknown) => requireSafeInteger(value, 'Analysis total');
  return (JSON.parse(String(payload)) as unknown[][]).map(
    ([bucket, productId, refund, count, qty, sales, tax, cogs]) => {
      const isRefund = Number(refund) === 1;
      return {
        bucket: Number(bucket),
        productId: String(productId),
        kind: isRefund ? 'refund' : 'sale',
        supplierKey: '',
        supplier: '',
        title: '',
        count: Number(count),
        qty: sum(qty),
        sales: sum(sales),
        tax: sum(tax),
        cogs: isRefund ? 0 - sum(cogs) : sum(cogs),
        spending: 0,
      };
    },
  );
}

/**
 * The analysis of [fromIso, toIso): products, categories, suppliers and the
 * sums of the events per bucket of `options.splits`; with `options.events`
 * also the per-line events.
 */
export async function loadAnalysis(fromIso: string, toIso: string, options?: AnalysisOptions): Promise<AnalysisResult> {
  const user = session.user;
  const check = () => {
    if (user === null || session.user !== user || !session.can('view_reports')) {
      throw new Error('Analysis permission or session changed');
    }
  };
  check();
  if (!canonicalIso(fromIso) || !canonicalIso(toIso) || !(fromIso < toIso)) throw new Error('Invalid analysis range');
  const wanted = readOptions(options, fromIso, toIso);
  if (!wanted) throw new Error('Invalid analysis range');
  if (isStoreRegister()) {
    const result = (await storeCommand('analysis.loadAnalysis', [fromIso, toIso, wanted])) as AnalysisResult;
    check();
    return result;
  }
  const { splits } = wanted;
  const db = await getDb();
  check();
  // Line by line, the events are bucketed here; the sums of sales are bucketed by SQLite.
  const values = wanted.events ? [fromIso, toIso] : [fromIso, toIso, ...splits];
  let rows = await db.select<SnapshotRow>(snapshotSql(splits.length, wanted.events), values);
  check();

  const products: AnalysisProduct[] = [];
  const categories: { id: string; name: string }[] = [];
  const suppliers = new Map<string, { key: string; name: string; productIds: string[] }>();
  const headers = new Map<string, Row>();
  const transactions = new Map<string, Transaction>();
  const table = new SumTable();
  for (const row of rows) {
    if (row.kind === 'saleSums') {
      table.takeSql(readSaleSums(row.payload));
      continue;
    }
    const payload = JSON.parse(String(row.payload)) as Row;
    switch (row.kind) {
      case 'product': {
        // The extra barcodes arrive as a JSON array or as its text, depending on whether SQLite kept the value's JSON subtype.
        const extra = (
          Array.isArray(payload.extra) ? payload.extra : JSON.parse(String(payload.extra ?? '[]'))
        ) as unknown[];
        products.push({
          id: String(payload.id),
          title: text(payload.title),
          sku: text(payload.sku),
          barcodes: [payload.barcode, ...extra].filter((b): b is string => typeof b === 'string' && b !== ''),
          categoryId: text(payload.categoryId),
          category: text(payload.category),
          unit: text(payload.unit) || 'piece',
          active: payload.active === 1 || payload.active === true,
        });
        break;
      }
      case 'category':
        categories.push({ id: String(payload.id), name: text(payload.name) });
        break;
      case 'supplierProduct': {
        const key = String(payload.key);
        const entry = suppliers.get(key) ?? { key, name: text(payload.name), productIds: [] };
        const productId = String(payload.productId);
        if (!entry.productIds.includes(productId)) entry.productIds.push(productId);
        suppliers.set(key, entry);
        break;
      }
      default:
        if (row.kind.endsWith('Header')) {
          headers.set(`${row.kind.slice(0, -'Header'.length)}:${String(payload.id)}`, payload);
        } else if ((LINE_KINDS as readonly string[]).includes(row.kind)) {
          const kind = row.kind as LineKind;
          const key = `${kind}:${String(payload.transactionId)}`;
          const t = transactions.get(key) ?? { kind, id: String(payload.transactionId), lines: [] };
          t.lines.push(payload);
          transactions.set(key, t);
        }
    }
  }
  // Let the big text of the rows go before the events are built.
  rows = [];

  const events: AnalysisEvent[] = [];
  for (const [key, t] of transactions) {
    const header = headers.get(key);
    if (!header) throw new Error('Analysis transaction header missing');
    headers.delete(key);
    t.lines.sort(byLineOrder);
    events.push(...transactionEvents(t, header));
  }
  if (headers.size > 0) throw new Error('Analysis transaction has no line records');

  for (const event of events) table.addEvent(event, splits);
  const sums = table.sums;

  // Placeholders for the event products the catalogue lacks, in the order of their ids.
  const known = new Set(products.map((p) => p.id));
  const placeholders = new Map<string, AnalysisProduct>();
  for (const sum of sums) {
    if (known.has(sum.productId) || placeholders.has(sum.productId)) continue;
    // An unlinked line's title is in its id; SQLite's sums carry no title otherwise (every other sale line names a product).
    const title = sum.title || (sum.productId.startsWith(UNLINKED) ? sum.productId.slice(UNLINKED.length) : '');
    placeholders.set(sum.productId, {
      id: sum.productId,
      title,
      sku: '',
      barcodes: [],
      categoryId: '',
      category: '',
      unit: 'piece',
      active: false,
    });
  }
  products.push(...[...placeholders.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)));
  const result: AnalysisResult = { products, categories, suppliers: [...suppliers.values()], splits, sums };
  if (wanted.events) result.events = events;
  return result;
}
