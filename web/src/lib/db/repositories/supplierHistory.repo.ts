// Supplier history: one place per supplier identity for a manager: the
// directory with all-time totals, a paged activity list (invoices, payments,
// purchase returns, stock returns), the lines of an activity and the products
// bought. A supplier identity is a key: `supplier:` + the supplier id, or for
// purchases received without a supplier record, `legacy:` + the trimmed name
// they were typed with.
//
// The activity list pages by keyset (created_at desc, kind asc, id desc), so
// pages stay stable while new activity is recorded. Every read checks the
// reader before and after; on a register the checked, normalised arguments
// are what the store is sent.
import { getDb, isStoreRegister, session, storeCommand, type Row } from '../../runtime';
import { requireSafeInteger, requireSafeMoney, sumSafeIntegers } from '../../domain/money';

export type ActivityKind = 'invoice' | 'payment' | 'purchase_return' | 'stock_return';
export const ACTIVITY_KINDS: readonly ActivityKind[] = ['invoice', 'payment', 'purchase_return', 'stock_return'];

export interface SupplierDirectoryRow {
  key: string;
  supplierId: string | null;
  name: string;
  phone: string | null;
  address: string | null;
  notes: string | null;
  active: boolean;
  legacy: boolean;
  invoiceCount: number;
  productCount: number;
  lineCount: number;
  purchaseTotal: number;
  returnedTotal: number;
  paidTotal: number;
  balance: number;
  lastReceivedAt: string | null;
}

export interface ActivityEntry {
  id: string;
  kind: ActivityKind;
  number: number | null;
  purchaseNo: number | null;
  reference: string | null;
  note: string | null;
  status: string;
  amount: number;
  method: string | null;
  createdAt: string;
}

export interface HistoryCursor {
  id: string;
  kind: ActivityKind;
  createdAt: string;
}

export interface HistoryOptions {
  kind?: ActivityKind | 'all';
  term?: string;
  cursor?: HistoryCursor | null;
}

export interface HistoryPage {
  entries: ActivityEntry[];
  nextCursor: HistoryCursor | null;
}

export interface ActivityItem {
  title: string;
  unit: string;
  qtyMilli: number;
  lineTotal: number;
}

export interface SupplierProductRow {
  id: string;
  title: string;
  unit: string;
  qtyMilli: number;
  returnedQtyMilli: number;
  invoiceCount: number;
  total: number;
}

export const HISTORY_PAGE_SIZE = 50;

// SQLite's trim() takes only spaces unless told more: the typed names also lose tabs and line breaks.
const TRIM = "trim(p.supplier_name, ' ' || char(9, 10, 13))";
const PURCHASE_KEY = `CASE WHEN p.supplier_id IS NOT NULL THEN 'supplier:' || p.supplier_id ELSE 'legacy:' || ${TRIM} END`;

function currentReader(): () => void {
  const user = session.user;
  const shiftId = session.shiftId;
  const check = () => {
    if (
      user === null ||
      session.user !== user ||
      session.shiftId !== shiftId ||
      !session.can('page_receive_stock') ||
      !session.can('manage_inventory') ||
      !session.can('manage_supplier_payments')
    ) {
      throw new Error('Supplier history permission or session changed');
    }
  };
  check();
  return check;
}

/** Checks the reader, then runs the read here or at the store, then checks the reader again. */
async function read<T>(name: string, args: unknown[], check: () => void, local: () => Promise<T>): Promise<T> {
  const result = isStoreRegister() ? ((await storeCommand(`supplierHistory.${name}`, args)) as T) : await local();
  check();
  return result;
}

interface ParsedKey {
  key: string;
  supplierId: string | null;
  legacyName: string | null;
}

function parseKey(key: unknown): ParsedKey {
  if (typeof key !== 'string' || !/^(supplier|legacy):[\s\S]+/.test(key)) throw new Error('Invalid supplier identity');
  return key.startsWith('supplier:')
    ? { key, supplierId: key.slice('supplier:'.length), legacyName: null }
    : { key, supplierId: null, legacyName: key.slice('legacy:'.length) };
}

/**
 * The key's live purchases (any status) as the condition on a purchases
 * alias `p`: $1 the supplier id, $2 the walk-in name. Both are named in
 * either form (the other one is null): the SQL facility refuses a query
 * given more values than it names.
 */
function keyCondition(parsed: ParsedKey): string {
  return parsed.supplierId !== null
    ? 'p.deleted_at IS NULL AND p.supplier_id = $1 AND $2 IS NULL'
    : `p.deleted_at IS NULL AND p.supplier_id IS NULL AND $1 IS NULL AND ${TRIM} = $2`;
}

/** The key's purchases as a table `kp`. */
const keyPurchases = (parsed: ParsedKey) => `kp AS (SELECT p.* FROM purchases p WHERE ${keyCondition(parsed)})`;

function money(value: unknown, label: string): number {
  return requireSafeMoney(value, label);
}

function count(value: unknown, label: string): number {
  const n = requireSafeInteger(value, label);
  if (n < 0) throw new Error(`${label} must be a safe integer`);
  return n;
}

function textOrNull(value: unknown): string | null {
  return value === null || value === undefined ? null : String(value);
}

// ---------------------------------------------------------------- directory

export async function listSupplierDirectory(): Promise<SupplierDirectoryRow[]> {
  const check = currentReader();
  return read('listSupplierDirectory', [], check, async () => {
    const db = await getDb();
    const rows = await db.select(
      `WITH hp AS (
         SELECT p.id, p.status, p.total, p.created_at, p.supplier_id, ${PURCHASE_KEY} AS key, ${TRIM} AS legacy_name
         FROM purchases p WHERE p.deleted_at IS NULL
       ),
       ep AS (SELECT * FROM hp WHERE status = 'received'),
       per_key AS (
         SELECT key, COUNT(*) AS invoice_count, SUM(total) AS purchase_total, MAX(created_at) AS last_received_at
         FROM ep GROUP BY key
       ),
       linked AS (
         SELECT ep.key, SUM(r.total) AS amount FROM purchase_returns r JOIN ep ON ep.id = r.purchase_id
         WHERE r.status = 'completed' AND r.deleted_at IS NULL GROUP BY ep.key
       ),
       allocated AS (
         SELECT ep.key, SUM(a.amount) AS amount FROM supplier_payment_allocations a
         JOIN supplier_payments sp ON sp.id = a.payment_id JOIN ep ON ep.id = a.purchase_id
         WHERE a.deleted_at IS NULL AND sp.status = 'completed' AND sp.deleted_at IS NULL GROUP BY ep.key
       ),
       lines AS (
         SELECT ep.key, COUNT(*) AS line_count, COUNT(DISTINCT i.product_id) AS product_count
         FROM purchase_items i JOIN ep ON ep.id = i.purchase_id WHERE i.deleted_at IS NULL GROUP BY ep.key
       ),
       direct AS (
         SELECT hp.key, SUM(m.amount) AS amount FROM cash_movements m JOIN hp ON hp.id = m.reference_id
         WHERE hp.supplier_id IS NULL AND m.kind = 'payout' AND m.reason = 'purchase_payment' GROUP BY hp.key
       ),
       credits AS (
         SELECT 'supplier:' || supplier_id AS key, SUM(supplier_credit) AS amount FROM supplier_returns
         WHERE status = 'completed' AND deleted_at IS NULL GROUP BY supplier_id
       ),
       identities AS (
         SELECT 'supplier:' || s.id AS key, s.id AS supplier_id, s.name, s.phone, s.address, s.notes,
                CASE WHEN s.deleted_at IS NULL AND s.active = 1 THEN 1 ELSE 0 END AS active, 0 AS legacy
         FROM suppliers s
         WHERE s.deleted_at IS NULL
            OR EXISTS (SELECT 1 FROM purchases p WHERE p.supplier_id = s.id AND p.deleted_at IS NULL)
            OR EXISTS (SELECT 1 FROM supplier_returns r WHERE r.supplier_id = s.id AND r.deleted_at IS NULL)
            OR EXISTS (SELECT 1 FROM supplier_payments sp WHERE sp.supplier_id = s.id AND sp.deleted_at IS NULL)
         UNION ALL
         SELECT key, NULL, MIN(legacy_name), NULL, NULL, NULL, 0, 1 FROM hp WHERE supplier_id IS NULL GROUP BY key
       )
       SELECT i.key, i.supplier_id, i.name, i.phone, i.address, i.notes, i.active, i.legacy,
              COALESCE(k.invoice_count, 0) AS invoice_count, COALESCE(l.product_count, 0) AS product_count,
              COALESCE(l.line_count, 0) AS line_count, COALESCE(k.purchase_total, 0) AS purchase_total,
              COALESCE(ln.amount, 0) AS linked, COALESCE(c.amount, 0) AS credit,
              COALESCE(a.amount, 0) AS allocated, COALESCE(d.amount, 0) AS direct, k.last_received_at
       FROM identities i
         LEFT JOIN per_key k ON k.key = i.key LEFT JOIN lines l ON l.key = i.key LEFT JOIN linked ln ON ln.key = i.key
         LEFT JOIN credits c ON c.key = i.key LEFT JOIN allocated a ON a.key = i.key LEFT JOIN direct d ON d.key = i.key
       ORDER BY i.active DESC, k.last_received_at IS NULL, k.last_received_at DESC, i.name, i.key`,
    );
    return rows.map((r) => {
      const purchaseTotal = money(r.purchase_total, 'Supplier purchase total');
      const returnedTotal = sumSafeIntegers(
        [money(r.linked, 'Supplier returns total'), money(r.credit, 'Supplier returns total')],
        'Supplier returns total',
      );
      const paidTotal = sumSafeIntegers(
        [money(r.allocated, 'Supplier payments total'), money(r.direct, 'Supplier payments total')],
        'Supplier payments total',
      );
      return {
        key: String(r.key),
        supplierId: textOrNull(r.supplier_id),
        name: String(r.name ?? ''),
        phone: textOrNull(r.phone),
        address: textOrNull(r.address),
        notes: textOrNull(r.notes),
        active: Number(r.active) === 1,
        legacy: Number(r.legacy) === 1,
        invoiceCount: count(r.invoice_count, 'Supplier invoice count'),
        productCount: count(r.product_count, 'Supplier product count'),
        lineCount: count(r.line_count, 'Supplier line count'),
        purchaseTotal,
        returnedTotal,
        paidTotal,
        balance: sumSafeIntegers([purchaseTotal, -returnedTotal, -paidTotal], 'Supplier balance'),
        lastReceivedAt: textOrNull(r.last_received_at),
      };
    });
  });
}

// ---------------------------------------------------------------- history

function normalizeOptions(options: HistoryOptions | undefined): {
  kind: ActivityKind | 'all';
  term: string;
  cursor: HistoryCursor | null;
} {
  const kind = options?.kind ?? 'all';
  if (kind !== 'all' && !ACTIVITY_KINDS.includes(kind)) throw new Error('Invalid history filter');
  const raw = options?.cursor;
  let cursor: HistoryCursor | null = null;
  if (raw !== undefined && raw !== null) {
    if (
      typeof raw !== 'object' ||
      !ACTIVITY_KINDS.includes(raw.kind) ||
      typeof raw.id !== 'string' ||
      raw.id === '' ||
      typeof raw.createdAt !== 'string' ||
      raw.createdAt === ''
    ) {
      throw new Error('Invalid history cursor');
    }
    cursor = { id: raw.id, kind: raw.kind, createdAt: raw.createdAt };
  }
  const term = typeof options?.term === 'string' ? options.term.trim() : '';
  return { kind, term, cursor };
}

const titlesOf = (table: string, column: string, id: string) =>
  `(SELECT group_concat(x.title_snapshot, ' ') FROM ${table} x WHERE x.${column} = ${id} AND x.deleted_at IS NULL)`;

interface ActivitySource {
  kind: ActivityKind;
  /** The expressions of id, number, purchase_no, reference, note, status, amount, method, created_at, in that order. */
  columns: string[];
  from: string;
  titles: string | null;
}

/** What each kind of activity is read from, for a key; payments and stock returns belong to supplier records only. */
function activitySources(parsed: ParsedKey): ActivitySource[] {
  const key = keyCondition(parsed);
  const supplier = parsed.supplierId !== null;
  return [
    {
      kind: 'invoice',
      columns: [
        'p.id',
        'p.purchase_no',
        'NULL',
        'p.supplier_reference',
        'COALESCE(p.void_reason, p.note)',
        "CASE WHEN p.archived_at IS NOT NULL THEN 'archived' ELSE p.status END",
        'p.total',
        'NULL',
        'p.created_at',
      ],
      from: `purchases p WHERE ${key}`,
      titles: titlesOf('purchase_items', 'purchase_id', 'p.id'),
    },
    supplier
      ? {
          kind: 'payment',
          columns: [
            'sp.id',
            'NULL',
            'NULL',
            'sp.reference',
            'COALESCE(sp.void_reason, sp.note)',
            'sp.status',
            'sp.amount',
            'sp.method',
            'sp.created_at',
          ],
          from: 'supplier_payments sp WHERE sp.supplier_id = $1 AND sp.deleted_at IS NULL',
          titles: null,
        }
      : {
          // What was paid in cash at the door for purchases without a supplier record.
          kind: 'payment',
          columns: [
            "'cash:' || m.id",
            'NULL',
            'p.purchase_no',
            'p.supplier_reference',
            'p.note',
            "'completed'",
            'm.amount',
            "'cash'",
            'm.created_at',
          ],
          from: `purchases p JOIN cash_movements m ON m.reference_id = p.id
                 WHERE ${key} AND m.kind = 'payout' AND m.reason = 'purchase_payment'`,
          titles: null,
        },
    {
      kind: 'purchase_return',
      columns: [
        'r.id',
        'r.return_no',
        'p.purchase_no',
        'NULL',
        'r.reason',
        'r.status',
        'r.total',
        'NULL',
        'r.created_at',
      ],
      from: `purchase_returns r JOIN purchases p ON p.id = r.purchase_id WHERE ${key} AND r.deleted_at IS NULL`,
      titles: titlesOf('purchase_return_items', 'return_id', 'r.id'),
    },
    ...(supplier
      ? [
          {
            kind: 'stock_return' as const,
            columns: [
              'sr.id',
              'sr.return_no',
              'NULL',
              'sr.supplier_reference',
              'sr.reason',
              'sr.status',
              'sr.supplier_credit',
              'NULL',
              'sr.created_at',
            ],
            from: 'supplier_returns sr WHERE sr.supplier_id = $1 AND sr.deleted_at IS NULL',
            titles: titlesOf('supplier_return_items', 'return_id', 'sr.id'),
          },
        ]
      : []),
  ];
}

const ACTIVITY_COLUMNS = [
  'id',
  'number',
  'purchase_no',
  'reference',
  'note',
  'status',
  'amount',
  'method',
  'created_at',
];

/**
 * One page of the identity's activity, newest first. Each kind is read in
 * the page's order and cut at a page and one row before the kinds are
 * merged: the first rows of the whole order are always among the first rows
 * of their own kind, so a page reads a few rows per kind, not the history.
 */
export async function getSupplierHistory(key: string, options?: HistoryOptions): Promise<HistoryPage> {
  const check = currentReader();
  const parsed = parseKey(key);
  const normalized = normalizeOptions(options);
  return read('getSupplierHistory', [parsed.key, normalized], check, async () => {
    const { term, kind, cursor } = normalized;
    const values: unknown[] = [parsed.supplierId, parsed.legacyName];
    const conditions: string[] = [];
    if (term !== '') {
      values.push(term);
      conditions.push(
        `instr(lower(COALESCE(reference, '') || ' ' || COALESCE(note, '') || ' ' || COALESCE(CAST(number AS TEXT), '') || ' ' ||
           COALESCE(CAST(purchase_no AS TEXT), '') || ' ' || COALESCE(titles, '')), lower($${values.length})) > 0`,
      );
    }
    if (cursor) {
      values.push(cursor.createdAt, cursor.kind, cursor.id);
      const [c, k, i] = [values.length - 2, values.length - 1, values.length];
      conditions.push(
        `(created_at < $${c} OR (created_at = $${c} AND kind > $${k}) OR (created_at = $${c} AND kind = $${k} AND id < $${i}))`,
      );
    }
    const where = conditions.length ? `WHERE ${conditions.join(' AND ')}` : '';
    const limit = HISTORY_PAGE_SIZE + 1;
    const parts = activitySources(parsed)
      .filter((source) => kind === 'all' || source.kind === kind)
      .map((source) => {
        const titles = term !== '' && source.titles ? source.titles : 'NULL';
        const named = source.columns.map((expr, n) => `${expr} AS ${ACTIVITY_COLUMNS[n]}`).join(', ');
        return `SELECT * FROM (
                  SELECT * FROM (SELECT ${named}, '${source.kind}' AS kind, ${titles} AS titles FROM ${source.from})
                  ${where} ORDER BY created_at DESC, id DESC LIMIT ${limit})`;
      });
    const db = await getDb();
    const rows = await db.select(
      `SELECT id, kind, number, purchase_no, reference, note, status, amount, method, created_at
       FROM (${parts.join(' UNION ALL ')})
       ORDER BY created_at DESC, kind ASC, id DESC LIMIT ${limit}`,
      values,
    );
    const entries: ActivityEntry[] = rows.slice(0, HISTORY_PAGE_SIZE).map((r: Row) => ({
      id: String(r.id),
      kind: r.kind as ActivityKind,
      number: r.number === null || r.number === undefined ? null : requireSafeInteger(r.number, 'Activity number'),
      purchaseNo:
        r.purchase_no === null || r.purchase_no === undefined
          ? null
          : requireSafeInteger(r.purchase_no, 'Activity purchase number'),
      reference: textOrNull(r.reference),
      note: textOrNull(r.note),
      status: String(r.status ?? ''),
      amount: money(r.amount, 'Activity amount'),
      method: textOrNull(r.method),
      createdAt: String(r.created_at),
    }));
    const last = entries[entries.length - 1];
    return {
      entries,
      nextCursor:
        rows.length > HISTORY_PAGE_SIZE && last ? { id: last.id, kind: last.kind, createdAt: last.createdAt } : null,
    };
  });
}

export async function getSupplierActivityItems(key: string, kind: ActivityKind, id: string): Promise<ActivityItem[]> {
  const check = currentReader();
  const parsed = parseKey(key);
  if (!ACTIVITY_KINDS.includes(kind) || typeof id !== 'string' || id === '') throw new Error('Invalid history entry');
  return read('getSupplierActivityItems', [parsed.key, kind, id], check, async () => {
    if (kind === 'payment') return [];
    const db = await getDb();
    const values = [parsed.supplierId, parsed.legacyName, id];
    const sql =
      kind === 'invoice'
        ? `WITH ${keyPurchases(parsed)}
           SELECT i.id, i.title_snapshot AS title, COALESCE(pr.unit, 'piece') AS unit, i.qty_milli, i.line_total
           FROM purchase_items i JOIN kp ON kp.id = i.purchase_id LEFT JOIN products pr ON pr.id = i.product_id
           WHERE i.purchase_id = $3 AND i.deleted_at IS NULL ORDER BY i.id`
        : kind === 'purchase_return'
          ? `WITH ${keyPurchases(parsed)}
             SELECT ri.id, ri.title_snapshot AS title, COALESCE(pr.unit, 'piece') AS unit, ri.qty_milli, ri.line_total
             FROM purchase_return_items ri JOIN purchase_returns r ON r.id = ri.return_id JOIN kp ON kp.id = r.purchase_id
               LEFT JOIN products pr ON pr.id = ri.product_id
             WHERE ri.return_id = $3 AND ri.deleted_at IS NULL AND r.deleted_at IS NULL ORDER BY ri.id`
          : `SELECT i.id, i.title_snapshot AS title, i.unit, i.qty_milli, i.line_total
             FROM supplier_return_items i JOIN supplier_returns r ON r.id = i.return_id
             WHERE i.return_id = $2 AND i.deleted_at IS NULL AND r.deleted_at IS NULL
               AND $1 IS NOT NULL AND r.supplier_id = $1 ORDER BY i.id`;
    const rows = await db.select(sql, kind === 'stock_return' ? [parsed.supplierId, id] : values);
    return rows.map((r) => ({
      title: String(r.title ?? ''),
      unit: String(r.unit ?? 'piece'),
      qtyMilli: requireSafeInteger(r.qty_milli, 'Activity quantity'),
      lineTotal: money(r.line_total, 'Activity line total'),
    }));
  });
}

export async function listSupplierProducts(key: string): Promise<SupplierProductRow[]> {
  const check = currentReader();
  const parsed = parseKey(key);
  return read('listSupplierProducts', [parsed.key], check, async () => {
    const db = await getDb();
    const rows = await db.select(
      `WITH ${keyPurchases(parsed)},
       items AS (
         SELECT i.id, i.product_id, i.purchase_id, i.title_snapshot, i.qty_milli, i.line_total FROM purchase_items i
         JOIN kp ON kp.id = i.purchase_id WHERE kp.status = 'received' AND i.deleted_at IS NULL
       )
       SELECT it.product_id AS id, COALESCE(pr.title, MAX(it.title_snapshot)) AS title, COALESCE(pr.unit, 'piece') AS unit,
              SUM(it.qty_milli) AS qty_milli,
              COALESCE(SUM((SELECT SUM(ri.qty_milli) FROM purchase_return_items ri JOIN purchase_returns r ON r.id = ri.return_id
                             WHERE ri.purchase_item_id = it.id AND ri.deleted_at IS NULL AND r.status = 'completed'
                               AND r.deleted_at IS NULL)), 0) AS returned_qty_milli,
              COUNT(DISTINCT it.purchase_id) AS invoice_count, SUM(it.line_total) AS total
       FROM items it LEFT JOIN products pr ON pr.id = it.product_id
       GROUP BY it.product_id ORDER BY total DESC, it.product_id`,
      [parsed.supplierId, parsed.legacyName],
    );
    return rows.map((r) => ({
      id: String(r.id),
      title: String(r.title ?? ''),
      unit: String(r.unit ?? 'piece'),
      qtyMilli: requireSafeInteger(r.qty_milli, 'Supplier product quantity'),
      returnedQtyMilli: requireSafeInteger(r.returned_qty_milli, 'Supplier product returned quantity'),
      invoiceCount: count(r.invoice_count, 'Supplier product invoice count'),
      total: money(r.total, 'Supplier product total'),
    }));
  });
}
