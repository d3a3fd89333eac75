// The administrator's attention snapshot: whether today's customer returns
// stand out against the daily average of the days before, which checkouts
// were archived today, and which products have been below zero for more than
// twelve hours. Days are local calendar days.
import { getDb, isStoreRegister, session, storeCommand } from '../../runtime';
import { requireSafeMoney, roundDiv, sumSafeIntegers } from '../../domain/money';
import { dateInputValue, moveToDay } from '../../domain/reportDates';

export interface AttentionReturn {
  saleId: string;
  receiptNo: number;
  amount: number;
  createdAt: string;
  employeeName: string;
  originalSaleId: string | null;
}

export interface AttentionArchive {
  saleId: string;
  receiptNo: number;
  amount: number;
  createdAt: string;
  employeeName: string;
}

export interface AttentionNegativeStock {
  productId: string;
  title: string;
  sku: string;
  unit: string;
  qtyMilli: number;
  negativeSince: string;
}

export interface AttentionSnapshot {
  today: string;
  todayAmount: number;
  todayCount: number;
  historicalTotal: number;
  historicalDays: number;
  averageDailyAmount: number;
  thresholdExceeded: boolean;
  items: AttentionReturn[];
  archiveItems: AttentionArchive[];
  negativeStockItems: AttentionNegativeStock[];
}

export const NEGATIVE_STOCK_NOTICE_MS = 43_200_000;

/** A finite number floored and held to 1..90; anything else is 30. */
export function attentionWindowDays(days: unknown): number {
  if (typeof days !== 'number' || !Number.isFinite(days)) return 30;
  return Math.min(90, Math.max(1, Math.floor(days)));
}

function receiptNumber(value: unknown): number {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

export async function getAdminAttentionSnapshot(
  historyDays: unknown = 30,
  now: Date = new Date(),
): Promise<AttentionSnapshot> {
  if (isStoreRegister())
    return (await storeCommand('attention.getAdminAttentionSnapshot', [historyDays])) as AttentionSnapshot;
  if (!session.can('view_admin_attention')) throw new Error('Admin attention permission required');
  const days = attentionWindowDays(historyDays);
  const todayStart = moveToDay(now, 0);
  const from = moveToDay(todayStart, -days).toISOString();
  const tomorrow = moveToDay(todayStart, 1).toISOString();
  const negativeBefore = new Date(now.getTime() - NEGATIVE_STOCK_NOTICE_MS).toISOString();
  const db = await getDb();
  const [returns, archives, negatives] = await Promise.all([
    db.select(
      `SELECT s.id, s.receipt_no, ABS(s.total) AS amount, s.created_at, COALESCE(e.full_name, '') AS employee_name,
              s.refund_of_sale_id
       FROM sales s LEFT JOIN employees e ON e.id = s.employee_id
       WHERE s.deleted_at IS NULL AND s.status = 'refunded' AND s.created_at >= $1 AND s.created_at < $2
       ORDER BY s.created_at DESC, s.id DESC`,
      [from, tomorrow],
    ),
    db.select(
      `SELECT s.id, s.receipt_no, ABS(s.total) AS amount, s.updated_at, COALESCE(e.full_name, '') AS employee_name
       FROM sales s LEFT JOIN employees e ON e.id = s.employee_id
       WHERE s.deleted_at IS NULL AND s.status = 'voided' AND s.note = '__checkout_archive__'
         AND s.updated_at >= $1 AND s.updated_at < $2
       ORDER BY s.updated_at DESC, s.id DESC`,
      [todayStart.toISOString(), tomorrow],
    ),
    db.select(
      `SELECT b.product_id, b.title, b.sku, b.unit, b.qty_milli, n.negative_since
       FROM negative_stock_episodes n JOIN effective_stock_balances b ON b.product_id = n.product_id
       WHERE b.qty_milli < 0 AND n.negative_since <= $1
       ORDER BY n.negative_since, b.title, b.product_id`,
      [negativeBefore],
    ),
  ]);
  const today = dateInputValue(todayStart);
  const mapped = returns.map((r) => ({
    saleId: String(r.id),
    receiptNo: receiptNumber(r.receipt_no),
    amount: requireSafeMoney(r.amount, 'Returned sale total'),
    createdAt: String(r.created_at),
    employeeName: String(r.employee_name ?? '').trim(),
    originalSaleId:
      r.refund_of_sale_id === null || r.refund_of_sale_id === undefined ? null : String(r.refund_of_sale_id),
  }));
  const isToday = (r: AttentionReturn) => dateInputValue(new Date(r.createdAt)) === today;
  const todays = mapped.filter(isToday);
  const history = mapped.filter((r) => !isToday(r));
  const todayAmount = sumSafeIntegers(
    todays.map((r) => r.amount),
    'Today returns total',
  );
  const historicalTotal = sumSafeIntegers(
    history.map((r) => r.amount),
    'Historical returns total',
  );
  // Every day of the window counts, days without returns too.
  const averageDailyAmount = roundDiv(historicalTotal, days);
  const thresholdExceeded = todays.length > 0 && todayAmount > averageDailyAmount;
  return {
    today,
    todayAmount,
    todayCount: todays.length,
    historicalTotal,
    historicalDays: days,
    averageDailyAmount,
    thresholdExceeded,
    items: thresholdExceeded ? todays : [],
    archiveItems: archives.map((r) => ({
      saleId: String(r.id),
      receiptNo: receiptNumber(r.receipt_no),
      amount: requireSafeMoney(r.amount, 'Archived sale total'),
      createdAt: String(r.updated_at),
      employeeName: String(r.employee_name ?? '').trim(),
    })),
    negativeStockItems: negatives.map((r) => ({
      productId: String(r.product_id),
      title: String(r.title ?? ''),
      sku: String(r.sku ?? ''),
      unit: String(r.unit ?? 'piece'),
      qtyMilli: Number(r.qty_milli),
      negativeSince: String(r.negative_since),
    })),
  };
}
