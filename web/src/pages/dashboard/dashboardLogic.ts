// The dashboard's load: the period's sales, the restock list and the count
// of items to review, each failing on its own. A load is applied only when it
// is the latest one and the employee who started it still holds the same
// permissions; otherwise it is dropped ("Dashboard context changed").
import { dateInputValue, moveToDay, reportRangeFor } from '../../lib/domain/reportDates';
import type { DayBucket, HourBucket, SalesAggregate } from '../../lib/db/repositories/sales.repo';
import type { Product } from '../../lib/db/repositories/stock';
import type { AttentionSnapshot } from '../../lib/db/repositories/attention.repo';
import { MAX_USABLE_THRESHOLD } from '../../lib/inventory/productForm';
import { attentionCount } from '../../shell/attentionPoll';

export type DashboardPeriod = 'today' | '7d' | '30d';
export const DASHBOARD_PERIODS: readonly DashboardPeriod[] = ['today', '7d', '30d'];
export const RESTOCK_SHOWN = 5;

export type Part<T> = { ok: true; value: T } | { ok: false };

export interface SalesPart {
  totals: SalesAggregate;
  byDay: DayBucket[];
  byHour: HourBucket[];
  days: string[];
  range: [string, string];
}

export interface StockPart {
  active: number;
  out: number;
  low: number;
  needsStock: Product[];
}

export interface DashboardData {
  sales: Part<SalesPart>;
  stock: Part<StockPart> | null;
  attention: Part<{ count: number }> | null;
  loadedAt: Date;
}

export interface DashboardDeps {
  salesBetween(from: string, to: string): Promise<SalesAggregate>;
  salesCalendarBuckets(from: string, to: string): Promise<{ byDay: DayBucket[]; byHour: HourBucket[] }>;
  listProducts(): Promise<Product[]>;
  getAdminAttentionSnapshot(): Promise<AttentionSnapshot>;
  session: { readonly user: { id: string } | null; can(permission: string): boolean };
  now(): Date;
}

const part = async <T>(work: () => Promise<T>): Promise<Part<T>> => {
  try {
    return { ok: true, value: await work() };
  } catch {
    return { ok: false };
  }
};

/** Active products at or below zero, or at or below a usable threshold; lowest stock first, then title. */
export function stockPart(products: readonly Product[]): StockPart {
  const active = products.filter((p) => p.active === 1 && p.deleted_at === null);
  const isOut = (p: Product) => p.stock_qty_milli <= 0;
  const isLow = (p: Product) =>
    p.low_stock_threshold > 0 &&
    p.low_stock_threshold <= MAX_USABLE_THRESHOLD &&
    p.stock_qty_milli <= p.low_stock_threshold * 1000;
  const needsStock = active
    .filter((p) => isOut(p) || isLow(p))
    .sort((a, b) => a.stock_qty_milli - b.stock_qty_milli || a.title.localeCompare(b.title));
  return { active: active.length, out: active.filter(isOut).length, low: active.filter(isLow).length, needsStock };
}

/** The local dates of the period: 1, 7 or 30 days ending today. */
export function periodDays(period: DashboardPeriod, now: Date): string[] {
  const n = period === 'today' ? 1 : period === '7d' ? 7 : 30;
  return Array.from({ length: n }, (_, i) => dateInputValue(moveToDay(now, i - n + 1)));
}

export interface ChartBar {
  key: string;
  label: string;
  total: number;
}

/** 24 hour bars for today, else one bar per day of the period (0 where nothing sold). */
export function chartBars(period: DashboardPeriod, sales: SalesPart): ChartBar[] {
  if (period === 'today') {
    return sales.byHour.map((h) => ({
      key: String(h.hour),
      label: `${String(h.hour).padStart(2, '0')}:00`,
      total: h.total,
    }));
  }
  const byDay = new Map(sales.byDay.map((d) => [d.day, d.total]));
  return sales.days.map((day) => ({ key: day, label: day.slice(5), total: byDay.get(day) ?? 0 }));
}

export class DashboardController {
  period: DashboardPeriod = 'today';
  data: DashboardData | null = null;
  loading = false;
  failure: string | null = null;
  private seq = 0;

  constructor(
    private readonly deps: DashboardDeps,
    private readonly onChange: () => void = () => undefined,
  ) {}

  setPeriod(period: DashboardPeriod): void {
    this.period = period;
    void this.load();
  }

  leave(): void {
    this.seq += 1;
  }

  async load(): Promise<void> {
    const seq = ++this.seq;
    const { session } = this.deps;
    const user = session.user;
    if (!user || !session.can('view_reports')) {
      this.failure = 'Dashboard permission required';
      return this.onChange();
    }
    const inventory = session.can('manage_inventory');
    const attention = session.can('view_admin_attention');
    const now = this.deps.now();
    const range = reportRangeFor(this.period, '', '', now);
    this.loading = true;
    this.onChange();
    const [sales, stock, attentionPart] = await Promise.all([
      part(async () => {
        if (!range) throw new Error('Invalid dashboard range');
        const [totals, buckets] = await Promise.all([
          this.deps.salesBetween(...range),
          this.deps.salesCalendarBuckets(...range),
        ]);
        return { totals, byDay: buckets.byDay, byHour: buckets.byHour, days: periodDays(this.period, now), range };
      }),
      inventory ? part(async () => stockPart(await this.deps.listProducts())) : Promise.resolve(null),
      attention
        ? part(async () => ({ count: attentionCount(await this.deps.getAdminAttentionSnapshot()) }))
        : Promise.resolve(null),
    ]);
    if (seq !== this.seq) return;
    this.loading = false;
    const same =
      session.user?.id === user.id &&
      session.can('view_reports') &&
      session.can('manage_inventory') === inventory &&
      session.can('view_admin_attention') === attention;
    if (!same) {
      this.failure = 'Dashboard context changed';
      return this.onChange();
    }
    this.failure = null;
    this.data = { sales, stock, attention: attentionPart, loadedAt: now };
    this.onChange();
  }

  /** "No stock or review alerts right now": nothing to restock, and nothing to review or no right to see it. */
  allClear(): boolean {
    const d = this.data;
    if (!d) return false;
    if (d.stock && (!d.stock.ok || d.stock.value.needsStock.length > 0)) return false;
    return d.attention === null || (d.attention.ok && d.attention.value.count === 0);
  }
}
