// The Reports page's sales summary, apart from drawing it: the range and its
// previous equal period, the integrity audit that withholds every figure when
// one sale of either period does not reconcile, the loads that must all still
// belong to the same range and the same employee when they land, the sales
// CSV, both Excel exports and the printed summary. The page shows figures only
// from `state.kind === 'loaded'`.
import { dateInputValue, previousPeriodStart, reportRangeFor, type ReportPreset } from '../../lib/domain/reportDates';
import { CSV_BOM, csvMoney, csvText } from '../../lib/domain/csv';
import type {
  DayBucket,
  DetailedSaleExportRow,
  HourBucket,
  SaleIntegrityIssue,
  SalesAggregate,
  SaleSummary,
} from '../../lib/db/repositories/sales.repo';
import type { LowStockProduct } from '../../lib/db/repositories/products.repo';
import type { PurchaseExportRow } from '../../lib/db/repositories/purchases.repo';
import type { PeriodSummary } from '../../lib/printing/printing';

export const REPORTS_VIEW = 'reports';
export const RECENT_LIMIT = 20;
export const REPORT_PRESETS: readonly ReportPreset[] = ['today', '7d', '30d', 'custom'];

export interface ReportsView {
  preset: ReportPreset;
  customFrom: string;
  customTo: string;
}

export function defaultReportsView(now: Date): ReportsView {
  const today = dateInputValue(now);
  return { preset: 'today', customFrom: today, customTo: today };
}

/** The signed-in employee's in-memory page state (the session keeps it per employee). */
export interface ViewStates {
  loadViewState<T = unknown>(name: string): T | undefined;
  saveViewState(name: string, value: unknown): void;
}

/** The dashboard's "View reports": its period becomes this employee's preset, custom dates empty. */
export function presetReportsView(views: ViewStates, preset: ReportPreset): void {
  views.saveViewState(REPORTS_VIEW, { preset, customFrom: '', customTo: '' } satisfies ReportsView);
}

export interface ReportsDeps {
  salesBetween(from: string, to: string): Promise<SalesAggregate>;
  salesCalendarBuckets(from: string, to: string): Promise<{ byDay: DayBucket[]; byHour: HourBucket[] }>;
  paymentsByMethod(from: string, to: string): Promise<{ method: string; total: number }[]>;
  listRecentSalesBetween(from: string, to: string, limit: number): Promise<SaleSummary[]>;
  auditSalesFinancialIntegrity(ranges: ReadonlyArray<readonly [string, string]>): Promise<SaleIntegrityIssue[]>;
  listLowStockProducts(): Promise<LowStockProduct[]>;
  exportSalesDetailed(from: string, to: string): Promise<DetailedSaleExportRow[]>;
  exportPurchasesDetailed(from: string, to: string): Promise<PurchaseExportRow[]>;
  /** The chosen path, or null when the dialog was cancelled. */
  chooseSavePath(kind: 'csv' | 'xlsx', title: string, defaultName: string): Promise<string | null>;
  writeTextFile(path: string, contents: string): Promise<void>;
  exportSalesXlsx(path: string, rows: DetailedSaleExportRow[]): Promise<number>;
  exportPurchasesXlsx(path: string, rows: PurchaseExportRow[]): Promise<number>;
  printSummary(
    rangeLabel: string,
    summary: PeriodSummary,
    payments: readonly { method: string; total: number }[],
  ): Promise<boolean>;
  session: { readonly user: { id: string } | null; can(permission: string): boolean };
  views: ViewStates;
  now(): Date;
}

export interface SummaryData {
  range: [string, string];
  rangeKey: string;
  current: SalesAggregate;
  previous: SalesAggregate;
  byDay: DayBucket[];
  byHour: HourBucket[];
  payments: { method: string; total: number }[];
  recent: SaleSummary[];
}

export type SummaryState =
  | { kind: 'idle' }
  | { kind: 'invalidRange' }
  | { kind: 'loading' }
  | { kind: 'withheld'; count: number; receipts: number[] }
  | { kind: 'failed' }
  | { kind: 'loaded'; data: SummaryData };

export type LowStockState =
  { kind: 'loading' } | { kind: 'failed'; items: LowStockProduct[] } | { kind: 'loaded'; items: LowStockProduct[] };

/** A notice for the page: a dictionary key with values, and whether it reports a failure. */
export interface ReportsNotice {
  key: string;
  values?: Record<string, string | number>;
  error?: boolean;
}

export function rangeKeyOf(view: ReportsView): string {
  return JSON.stringify([view.preset, view.customFrom, view.customTo]);
}

/** "↑ 12% vs previous period" parts, or null when the previous total is 0. */
export function comparison(current: number, previous: number): { direction: '↑' | '↓' | '↔'; percent: number } | null {
  if (previous === 0) return null;
  const percent = Math.round(((current - previous) / Math.abs(previous)) * 100);
  return { direction: percent > 0 ? '↑' : percent < 0 ? '↓' : '↔', percent: Math.abs(percent) };
}

export const SALES_CSV_HEADER = [
  'Receipt No',
  'Date & Time',
  'Cashier',
  'Customer',
  'Subtotal (EGP)',
  'Discount (EGP)',
  'Tax (EGP)',
  'COGS (EGP)',
  'Net Profit (EGP)',
  'Total (EGP)',
  'Status',
];

/** The sales CSV: a byte-order mark, LF lines, names quoted and kept from being evaluated. */
export function salesCsv(rows: readonly DetailedSaleExportRow[]): string {
  const lines = [SALES_CSV_HEADER.join(',')];
  for (const r of rows) {
    lines.push(
      [
        String(r.receipt_no),
        `"${r.created_at.replace(/"/g, '""')}"`,
        csvText(r.cashier_name),
        csvText(r.customer_name),
        csvMoney(r.subtotal),
        csvMoney(r.discount_total),
        csvMoney(r.tax_total),
        csvMoney(r.cogs),
        csvMoney(r.net_profit),
        csvMoney(r.total),
        r.status,
      ].join(','),
    );
  }
  return CSV_BOM + lines.join('\n');
}

export function reportFileName(
  kind: 'sales' | 'purchases',
  preset: ReportPreset,
  now: Date,
  extension: 'csv' | 'xlsx',
): string {
  return `${kind}_report_${preset}_${dateInputValue(now)}.${extension}`;
}

/** Receipts of the failing sales, first five, as "#123, #124". */
export function withheldReceipts(issues: readonly SaleIntegrityIssue[]): number[] {
  return issues.slice(0, 5).map((i) => i.receiptNo);
}

export class ReportsController {
  view: ReportsView;
  state: SummaryState = { kind: 'idle' };
  lowStock: LowStockState = { kind: 'loading' };
  private seq = 0;
  private lowStockSeq = 0;
  private csvRunning = false;
  private xlsxRunning = false;
  printing = false;
  reprinting = false;
  private readonly openedBy: string | null;

  constructor(
    private readonly deps: ReportsDeps,
    private readonly onChange: () => void = () => undefined,
  ) {
    this.openedBy = deps.session.user?.id ?? null;
    this.view = deps.views.loadViewState<ReportsView>(REPORTS_VIEW) ?? defaultReportsView(deps.now());
    if (this.view.customFrom === '' || this.view.customTo === '') {
      const today = dateInputValue(deps.now());
      this.view = { ...this.view, customFrom: this.view.customFrom || today, customTo: this.view.customTo || today };
    }
  }

  /** The employee who opened the page is still signed in and may see reports. */
  hasAccess(): boolean {
    return (
      this.openedBy !== null && this.deps.session.user?.id === this.openedBy && this.deps.session.can('view_reports')
    );
  }

  can(permission: string): boolean {
    return this.hasAccess() && this.deps.session.can(permission);
  }

  range(): [string, string] | null {
    return reportRangeFor(this.view.preset, this.view.customFrom, this.view.customTo, this.deps.now());
  }

  loaded(): SummaryData | null {
    return this.state.kind === 'loaded' ? this.state.data : null;
  }

  /** Loaded figures that belong to the range now selected: the list's actions and the exports need them. */
  current(): SummaryData | null {
    const data = this.loaded();
    return data && data.rangeKey === rangeKeyOf(this.view) && this.hasAccess() ? data : null;
  }

  setView(patch: Partial<ReportsView>): void {
    this.view = { ...this.view, ...patch };
    this.save();
    void this.load();
  }

  save(): void {
    if (this.hasAccess()) this.deps.views.saveViewState(REPORTS_VIEW, this.view);
  }

  /** Leaving the page: keeps the choices, drops every pending result. */
  leave(): void {
    this.save();
    this.seq += 1;
    this.lowStockSeq += 1;
  }

  private set(state: SummaryState): void {
    this.state = state;
    this.onChange();
  }

  async load(): Promise<void> {
    const seq = ++this.seq;
    const key = rangeKeyOf(this.view);
    this.state = { kind: 'idle' };
    if (!this.hasAccess()) return this.set({ kind: 'idle' });
    const range = this.range();
    if (!range) return this.set({ kind: 'invalidRange' });
    this.set({ kind: 'loading' });
    const stale = () => seq !== this.seq || key !== rangeKeyOf(this.view) || !this.hasAccess();
    const [from, to] = range;
    const previousFrom = previousPeriodStart(from, to);
    try {
      const issues = await this.deps.auditSalesFinancialIntegrity([
        [from, to],
        [previousFrom, from],
      ]);
      if (stale()) return;
      if (issues.length > 0)
        return this.set({ kind: 'withheld', count: issues.length, receipts: withheldReceipts(issues) });
      const [current, buckets, payments, recent, previous] = await Promise.all([
        this.deps.salesBetween(from, to),
        this.deps.salesCalendarBuckets(from, to),
        this.deps.paymentsByMethod(from, to),
        this.deps.listRecentSalesBetween(from, to, RECENT_LIMIT),
        this.deps.salesBetween(previousFrom, from),
      ]);
      if (stale()) return;
      this.set({
        kind: 'loaded',
        data: {
          range,
          rangeKey: key,
          current,
          previous,
          byDay: buckets.byDay,
          byHour: buckets.byHour,
          payments: [...payments].sort((a, b) => b.total - a.total),
          recent,
        },
      });
    } catch {
      if (!stale()) this.set({ kind: 'failed' });
    }
  }

  async loadLowStock(): Promise<void> {
    const seq = ++this.lowStockSeq;
    if (!this.hasAccess()) return;
    const previous = this.lowStock.kind === 'loading' ? [] : this.lowStock.items;
    try {
      const items = await this.deps.listLowStockProducts();
      if (seq !== this.lowStockSeq || !this.hasAccess()) return;
      this.lowStock = { kind: 'loaded', items };
    } catch {
      if (seq !== this.lowStockSeq) return;
      this.lowStock = { kind: 'failed', items: previous };
    }
    this.onChange();
  }

  /** True when the current range's sales still reconcile; otherwise the page reloads into the withheld notice. */
  private async stillReconciles(range: [string, string]): Promise<boolean> {
    const issues = await this.deps.auditSalesFinancialIntegrity([range]);
    if (issues.length === 0) return true;
    void this.load();
    return false;
  }

  async exportCsv(title: string): Promise<ReportsNotice | null> {
    const data = this.current();
    if (!data || this.csvRunning) return null;
    this.csvRunning = true;
    try {
      if (!(await this.stillReconciles(data.range))) return null;
      const rows = await this.deps.exportSalesDetailed(...data.range);
      if (!this.hasAccess()) return null;
      if (rows.length === 0) return { key: 'reports.noSales' };
      const path = await this.deps.chooseSavePath(
        'csv',
        title,
        reportFileName('sales', this.view.preset, this.deps.now(), 'csv'),
      );
      if (!path) return null;
      await this.deps.writeTextFile(path, salesCsv(rows));
      return { key: 'reports.exportedCsv', values: { count: rows.length } };
    } catch {
      return { key: 'reports.exportFailed', error: true };
    } finally {
      this.csvRunning = false;
    }
  }

  async exportSalesXlsx(title: string): Promise<ReportsNotice | null> {
    const data = this.current();
    if (!data || this.xlsxRunning) return null;
    this.xlsxRunning = true;
    try {
      if (!(await this.stillReconciles(data.range))) return null;
      const rows = await this.deps.exportSalesDetailed(...data.range);
      if (!this.hasAccess()) return null;
      if (rows.length === 0) return { key: 'reports.noSales' };
      const path = await this.deps.chooseSavePath(
        'xlsx',
        title,
        reportFileName('sales', this.view.preset, this.deps.now(), 'xlsx'),
      );
      if (!path) return null;
      const count = await this.deps.exportSalesXlsx(path, rows);
      return { key: 'reports.exportedXlsx', values: { count } };
    } catch {
      return { key: 'reports.exportFailed', error: true };
    } finally {
      this.xlsxRunning = false;
    }
  }

  /** Purchases export: needs only a valid range, not reconciled sales. */
  canExportPurchases(): boolean {
    return this.hasAccess() && this.state.kind !== 'loading' && this.range() !== null;
  }

  async exportPurchasesXlsx(title: string): Promise<ReportsNotice | null> {
    const range = this.range();
    if (!range || !this.canExportPurchases() || this.xlsxRunning) return null;
    this.xlsxRunning = true;
    try {
      const rows = await this.deps.exportPurchasesDetailed(...range);
      if (!this.hasAccess()) return null;
      if (rows.length === 0) return { key: 'reports.noPurchases' };
      const path = await this.deps.chooseSavePath(
        'xlsx',
        title,
        reportFileName('purchases', this.view.preset, this.deps.now(), 'xlsx'),
      );
      if (!path) return null;
      const count = await this.deps.exportPurchasesXlsx(path, rows);
      return { key: 'reports.exportedPurchasesXlsx', values: { count } };
    } catch {
      return { key: 'reports.exportFailed', error: true };
    } finally {
      this.xlsxRunning = false;
    }
  }

  async printSummary(rangeLabel: string): Promise<ReportsNotice | null> {
    const data = this.current();
    if (!data || this.printing) return null;
    this.printing = true;
    this.onChange();
    try {
      const printed = await this.deps.printSummary(rangeLabel, data.current, data.payments);
      return printed ? { key: 'reports.summaryPrinted' } : { key: 'reports.summaryPrintFailed', error: true };
    } catch {
      return { key: 'reports.summaryPrintFailed', error: true };
    } finally {
      this.printing = false;
      this.onChange();
    }
  }
}
