// The Reports, Analysis and Dashboard flows apart from drawing them: what is
// dropped when the range, the employee or a permission changed while a load
// ran, what the exports and the printed summary refuse, the sales CSV's
// cells, and the attention badge's poll.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../support/deferred';
import { testSession, type TestSession } from '../support/session';
import {
  ReportsController,
  comparison,
  presetReportsView,
  reportFileName,
  salesCsv,
  type ReportsDeps,
} from '../../src/pages/reports/reportsLogic';
import { AnalysisController } from '../../src/pages/reports/analysisLogic';
import {
  DashboardController,
  chartBars,
  periodDays,
  stockPart,
  type DashboardDeps,
} from '../../src/pages/dashboard/dashboardLogic';
import { refreshAttention, clearAttention, type AttentionPollDeps } from '../../src/shell/attentionPoll';
import { createShellStore } from '../../src/shell/state';
import { singleFlight } from '../../src/shell/timers';
import type { SalesAggregate } from '../../src/lib/db/repositories/sales.repo';
import { salesAggregate } from './salesAggregate';
import type { AnalysisResult } from '../../src/lib/db/repositories/analysis.repo';
import type { Product } from '../../src/lib/db/repositories/stock';

const NOW = new Date(2026, 11, 16, 10, 0);

const aggregate = salesAggregate;

let session: TestSession;
// The session's per-employee page state, as the UI session keeps it.
let viewStates: Map<string, Map<string, unknown>>;
const views = {
  loadViewState: <T>(name: string) => viewStates.get(session.user?.id ?? '')?.get(name) as T | undefined,
  saveViewState: (name: string, value: unknown) => {
    const id = session.user?.id ?? '';
    if (!viewStates.has(id)) viewStates.set(id, new Map());
    viewStates.get(id)!.set(name, structuredClone(value));
  },
};

function reportsDeps(patch: Partial<ReportsDeps> = {}): ReportsDeps & { saved: string[]; calls: string[] } {
  const saved: string[] = [];
  const calls: string[] = [];
  return {
    salesBetween: vi.fn(async () => aggregate(1_000)),
    salesCalendarBuckets: vi.fn(async () => ({ byDay: [], byHour: [] })),
    paymentsByMethod: vi.fn(async () => [
      { method: 'card', total: 300 },
      { method: 'cash', total: 700 },
    ]),
    listRecentSalesBetween: vi.fn(async () => []),
    auditSalesFinancialIntegrity: vi.fn(async () => []),
    listLowStockProducts: vi.fn(async () => []),
    exportSalesDetailed: vi.fn(async () => [row()]),
    exportPurchasesDetailed: vi.fn(async () => [{} as never]),
    chooseSavePath: vi.fn(async (_kind, _title, name: string) => {
      calls.push(name);
      return `/tmp/${name}`;
    }),
    writeTextFile: vi.fn(async (_path: string, text: string) => {
      saved.push(text);
    }),
    exportSalesXlsx: vi.fn(async () => 1),
    exportPurchasesXlsx: vi.fn(async () => 1),
    printSummary: vi.fn(async () => true),
    session,
    views,
    now: () => NOW,
    saved,
    calls,
    ...patch,
  };
}

function row(patch: Record<string, unknown> = {}) {
  return {
    receipt_no: 7,
    created_at: '2026-12-16T08:00:00.000Z',
    cashier_name: 'Mona',
    customer_name: 'Walk-in',
    subtotal: 1_000,
    discount_total: 0,
    tax_total: 140,
    cogs: 600,
    net_profit: 260,
    total: 1_140,
    status: 'completed',
    ...patch,
  };
}

beforeEach(() => {
  session = testSession();
  session.signIn({ id: 'mgr' }, ['view_reports', 'refund_sale', 'void_item']);
  viewStates = new Map();
});

describe('sales summary', () => {
  it('withholds every figure when a sale of the range or its previous period fails the audit, naming the first five receipts', async () => {
    const issues = [1, 2, 3, 4, 5, 6].map((n) => ({
      saleId: `s${n}`,
      receiptNo: 100 + n,
      checks: ['payments_total' as const],
    }));
    const deps = reportsDeps({ auditSalesFinancialIntegrity: vi.fn(async () => issues) });
    const c = new ReportsController(deps);
    c.view = { preset: '7d', customFrom: '', customTo: '' };
    await c.load();
    expect(c.state).toEqual({ kind: 'withheld', count: 6, receipts: [101, 102, 103, 104, 105] });
    // Today's 7-day range and the seven local days before it.
    const [ranges] = (deps.auditSalesFinancialIntegrity as ReturnType<typeof vi.fn>).mock.calls[0];
    expect(ranges[0][0]).toBe(new Date(2026, 11, 10).toISOString());
    expect(ranges[1]).toEqual([new Date(2026, 11, 3).toISOString(), new Date(2026, 11, 10).toISOString()]);
    expect(deps.salesBetween).not.toHaveBeenCalled();
    // Sales exports and the summary refuse; purchases still export.
    expect(await c.exportCsv('x')).toBeNull();
    expect(await c.exportSalesXlsx('x')).toBeNull();
    expect(await c.printSummary('Last 7 days')).toBeNull();
    expect(deps.printSummary).not.toHaveBeenCalled();
    expect(await c.exportPurchasesXlsx('x')).toEqual({ key: 'reports.exportedPurchasesXlsx', values: { count: 1 } });
    expect(deps.calls).toEqual(['purchases_report_7d_2026-12-16.xlsx']);
  });

  it.each([
    ['the employee loses view_reports', () => session.grant([])],
    ['another employee signs in', () => session.signIn({ id: 'other' }, ['view_reports'])],
  ])('drops a load that lands after %s', async (_name, change) => {
    const held = deferred<SalesAggregate>();
    const deps = reportsDeps({ salesBetween: vi.fn(() => held.promise) });
    const c = new ReportsController(deps);
    const loading = c.load();
    await vi.waitFor(() => expect(deps.salesBetween).toHaveBeenCalled());
    change();
    held.resolve(aggregate(5_000));
    await loading;
    expect(c.state.kind).not.toBe('loaded');
    expect(c.current()).toBeNull();
  });

  it('drops a load whose range is no longer the one selected, and refuses an invalid custom range', async () => {
    const held = deferred<SalesAggregate>();
    const deps = reportsDeps({ salesBetween: vi.fn(() => held.promise) });
    const c = new ReportsController(deps);
    const first = c.load();
    await vi.waitFor(() => expect(deps.salesBetween).toHaveBeenCalled());
    c.view = { ...c.view, preset: '30d' };
    held.resolve(aggregate(5_000));
    await first;
    expect(c.state.kind).toBe('loading');
    c.setView({ preset: 'custom', customFrom: '2026-12-10', customTo: '2026-12-09' });
    expect(c.state.kind).toBe('invalidRange');
    expect(c.canExportPurchases()).toBe(false);
  });

  it('shows a failure without figures, and keeps the choices per employee', async () => {
    const c = new ReportsController(
      reportsDeps({ paymentsByMethod: vi.fn(async () => Promise.reject(new Error('disk'))) }),
    );
    await c.load();
    expect(c.state).toEqual({ kind: 'failed' });
    c.view = { preset: 'custom', customFrom: '2026-12-01', customTo: '2026-12-02' };
    c.leave();
    expect(new ReportsController(reportsDeps()).view).toEqual(c.view);
    session.signIn({ id: 'other' }, ['view_reports']);
    expect(new ReportsController(reportsDeps()).view).toEqual({
      preset: 'today',
      customFrom: '2026-12-16',
      customTo: '2026-12-16',
    });
    // The dashboard hands its period over with the custom dates empty; the page fills them with today.
    presetReportsView(views, '30d');
    expect(new ReportsController(reportsDeps()).view).toEqual({
      preset: '30d',
      customFrom: '2026-12-16',
      customTo: '2026-12-16',
    });
  });

  it('re-audits before a sales export, and a newly failing sale reloads into the withheld notice', async () => {
    const audit = vi.fn(async () => [] as { saleId: string; receiptNo: number; checks: [] }[]);
    const deps = reportsDeps({ auditSalesFinancialIntegrity: audit });
    const c = new ReportsController(deps);
    await c.load();
    expect(await c.exportCsv('Export CSV')).toEqual({ key: 'reports.exportedCsv', values: { count: 1 } });
    expect(deps.calls).toEqual(['sales_report_today_2026-12-16.csv']);
    audit.mockResolvedValue([{ saleId: 's', receiptNo: 9, checks: [] }]);
    expect(await c.exportSalesXlsx('x')).toBeNull();
    await vi.waitFor(() => expect(c.state).toEqual({ kind: 'withheld', count: 1, receipts: [9] }));
    expect(deps.exportSalesXlsx).not.toHaveBeenCalled();
  });

  it('reports an empty period, a missing printer and a failed write as notices', async () => {
    const c = new ReportsController(
      reportsDeps({
        exportSalesDetailed: vi.fn(async () => []),
        exportPurchasesDetailed: vi.fn(async () => []),
        printSummary: vi.fn(async () => false),
      }),
    );
    await c.load();
    expect(await c.exportCsv('x')).toEqual({ key: 'reports.noSales' });
    expect(await c.exportPurchasesXlsx('x')).toEqual({ key: 'reports.noPurchases' });
    expect(await c.printSummary('Today')).toEqual({ key: 'reports.summaryPrintFailed', error: true });
    const failing = new ReportsController(
      reportsDeps({ writeTextFile: vi.fn(async () => Promise.reject(new Error('EACCES'))) }),
    );
    await failing.load();
    expect(await failing.exportCsv('x')).toEqual({ key: 'reports.exportFailed', error: true });
  });

  it('prints the loaded totals with the payment totals largest first', async () => {
    const deps = reportsDeps();
    const c = new ReportsController(deps);
    await c.load();
    expect(await c.printSummary('Today')).toEqual({ key: 'reports.summaryPrinted' });
    expect(deps.printSummary).toHaveBeenCalledWith('Today', aggregate(1_000), [
      { method: 'cash', total: 700 },
      { method: 'card', total: 300 },
    ]);
  });

  it.each([
    [1_100, 1_000, { direction: '↑', percent: 10 }],
    [900, 1_000, { direction: '↓', percent: 10 }],
    [1_000, 1_000, { direction: '↔', percent: 0 }],
    [500, -1_000, { direction: '↑', percent: 150 }],
    [500, 0, null],
  ])('compares %i with a previous %i', (current, previous, expected) => {
    expect(comparison(current, previous)).toEqual(expected);
  });

  it('writes the sales CSV with quoted, formula-safe names, two-place money and LF lines', () => {
    const text = salesCsv([
      row({ customer_name: 'Omar "the regular"', cashier_name: '=HYPERLINK("x")', total: -1_140, net_profit: -5 }),
      row({ customer_name: '-12.50' }),
    ]);
    const lines = text.split('\n');
    expect(text.startsWith('\ufeffReceipt No,Date & Time,Cashier,Customer,Subtotal (EGP),')).toBe(true);
    expect(lines[1]).toBe(
      '7,"2026-12-16T08:00:00.000Z","\'=HYPERLINK(""x"")","Omar ""the regular""",10.00,0.00,1.40,6.00,-0.05,-11.40,completed',
    );
    expect(lines[2]).toContain(',"-12.50",');
    expect(reportFileName('sales', 'custom', NOW, 'xlsx')).toBe('sales_report_custom_2026-12-16.xlsx');
  });
});

describe('analysis workspace', () => {
  const empty: AnalysisResult = { products: [], categories: [], suppliers: [], events: [] };

  it('loads from the start of the previous equal period, and drops a load for a range no longer selected', async () => {
    const first = deferred<AnalysisResult>();
    const loadAnalysis = vi.fn().mockReturnValueOnce(first.promise).mockResolvedValue(empty);
    const c = new AnalysisController({ loadAnalysis, session, now: () => NOW });
    const loading = c.reload();
    const [from, to] = loadAnalysis.mock.calls[0];
    // 30 local days ending today, and 30 before them.
    expect(to).toBe(new Date(2026, 11, 17).toISOString());
    expect(from).toBe(new Date(2026, 9, 18).toISOString());
    c.setPeriod({ preset: '7d' });
    first.resolve({ ...empty, categories: [{ id: 'stale', name: 'Stale' }] });
    await loading;
    await vi.waitFor(() => expect(c.load.kind).toBe('loaded'));
    expect(c.categories()).toEqual([]);
    expect(loadAnalysis.mock.calls[1][0]).toBe(new Date(2026, 11, 3).toISOString());
  });

  it('keeps figures and exports unavailable after a failure or when the employee loses the permission', async () => {
    const loadAnalysis = vi
      .fn()
      .mockRejectedValueOnce(new Error('Analysis sale totals do not reconcile'))
      .mockResolvedValue(empty);
    const c = new AnalysisController({ loadAnalysis, session, now: () => NOW });
    await c.reload();
    expect(c.load.kind).toBe('failed');
    expect(c.workspace()).toBeNull();
    expect(c.csv({} as never)).toBeNull();
    await c.reload();
    expect(c.workspace()).not.toBeNull();
    session.grant([]);
    expect(c.workspace()).toBeNull();
  });

  it('drills from a category to its products, from a supplier to its products by spend, from a product to its history', () => {
    const c = new AnalysisController({ loadAnalysis: vi.fn(), session, now: () => NOW });
    c.setPage(3);
    c.drill('category', 'drinks');
    expect([c.view, c.filters.category, c.sort, c.page]).toEqual(['products', 'drinks', 'sales', 0]);
    c.drill('supplier', 'id:nile');
    expect([c.view, c.filters.supplier, c.sort]).toEqual(['products', 'id:nile', 'spending']);
    c.drill('product', 'tea');
    expect([c.view, c.filters.product]).toEqual(['history', 'tea']);
  });
});

describe('dashboard', () => {
  const product = (patch: Partial<Product>): Product =>
    ({
      id: 'p',
      title: 'P',
      active: 1,
      deleted_at: null,
      stock_qty_milli: 5_000,
      low_stock_threshold: 0,
      unit: 'piece',
      ...patch,
    }) as Product;

  function dashboardDeps(patch: Partial<DashboardDeps> = {}): DashboardDeps {
    return {
      salesBetween: vi.fn(async () => aggregate(2_000, 2)),
      salesCalendarBuckets: vi.fn(async () => ({ byDay: [{ day: '2026-12-15', total: -300, count: 1 }], byHour: [] })),
      listProducts: vi.fn(async () => [product({})]),
      getAdminAttentionSnapshot: vi.fn(
        async () => ({ items: [{}], archiveItems: [{}, {}], negativeStockItems: [] }) as never,
      ),
      session,
      now: () => NOW,
      ...patch,
    };
  }

  it('orders restock needs by stock, then title; skips inactive products and unusable thresholds', () => {
    const part = stockPart([
      product({ id: 'a', title: 'Beans', stock_qty_milli: 2_000, low_stock_threshold: 2 }),
      product({ id: 'b', title: 'Apples', stock_qty_milli: 2_000, low_stock_threshold: 3 }),
      product({ id: 'c', title: 'Cola', stock_qty_milli: -1_000 }),
      product({ id: 'd', title: 'Dates', stock_qty_milli: 0, active: 0 }),
      product({ id: 'e', title: 'Eggs', stock_qty_milli: 1, low_stock_threshold: Number.MAX_SAFE_INTEGER }),
      product({ id: 'f', title: 'Figs', stock_qty_milli: 2_001, low_stock_threshold: 2 }),
    ]);
    expect(part.needsStock.map((p) => p.id)).toEqual(['c', 'b', 'a']);
    expect([part.active, part.out, part.low]).toEqual([5, 1, 2]);
  });

  it('loads stock and attention only with their permissions; one failing part leaves the others', async () => {
    session.grant(['view_reports']);
    const deps = dashboardDeps();
    const c = new DashboardController(deps);
    await c.load();
    expect(deps.listProducts).not.toHaveBeenCalled();
    expect(c.data).toMatchObject({ stock: null, attention: null, sales: { ok: true } });
    expect(c.allClear()).toBe(true);
    session.grant(['view_reports', 'manage_inventory', 'view_admin_attention']);
    const failing = new DashboardController(
      dashboardDeps({ listProducts: vi.fn(async () => Promise.reject(new Error('x'))) }),
    );
    await failing.load();
    expect(failing.data).toMatchObject({
      stock: { ok: false },
      attention: { ok: true, value: { count: 3 } },
      sales: { ok: true },
    });
    expect(failing.allClear()).toBe(false);
  });

  it('drops a result when a noted permission changed meanwhile, and refuses without view_reports', async () => {
    const held = deferred<Product[]>();
    session.grant(['view_reports', 'manage_inventory']);
    const c = new DashboardController(dashboardDeps({ listProducts: vi.fn(() => held.promise) }));
    const loading = c.load();
    session.grant(['view_reports']);
    held.resolve([]);
    await loading;
    expect([c.data, c.failure]).toEqual([null, 'Dashboard context changed']);
    session.grant([]);
    await c.load();
    expect(c.failure).toBe('Dashboard permission required');
  });

  it('charts 24 hours for today and every day of a longer period, net-return days below zero', async () => {
    const c = new DashboardController(dashboardDeps());
    c.period = '7d';
    await c.load();
    const sales = c.data!.sales.ok ? c.data!.sales.value : null;
    const bars = chartBars('7d', sales!);
    expect(bars.map((b) => b.key)).toEqual(periodDays('7d', NOW));
    expect(bars.map((b) => b.total)).toEqual([0, 0, 0, 0, 0, -300, 0]);
    const hours = chartBars('today', {
      ...sales!,
      byHour: Array.from({ length: 24 }, (_, hour) => ({ hour, total: hour, count: 1 })),
    });
    expect([hours.length, hours[0].label, hours[23].label]).toEqual([24, '00:00', '23:00']);
  });
});

describe('attention badge', () => {
  function poll(fetch: AttentionPollDeps['fetchSnapshot']) {
    const store = createShellStore();
    return { store, deps: { session, fetchSnapshot: fetch, store } satisfies AttentionPollDeps };
  }
  const snapshot = (n: number) => ({ items: Array(n).fill({}), archiveItems: [{}], negativeStockItems: [{}] });

  it('counts items, archives and negative stock, and advances the revision each time', async () => {
    session.grant(['view_admin_attention']);
    const { store, deps } = poll(async () => snapshot(2));
    await refreshAttention(deps);
    await refreshAttention(deps);
    expect([store.get().attentionCount, store.get().attentionRevision]).toEqual([4, 2]);
    // Without the permission, or signed out, the badge reads 0 at once.
    session.grant([]);
    expect(clearAttention(deps)).toBe(true);
    expect(store.get().attentionCount).toBe(0);
  });

  it('applies a snapshot only for the employee who asked for it; a failure changes nothing', async () => {
    session.grant(['view_admin_attention']);
    const held = deferred<ReturnType<typeof snapshot>>();
    const { store, deps } = poll(() => held.promise);
    const running = refreshAttention(deps);
    session.signIn({ id: 'cashier' }, ['view_admin_attention']);
    held.resolve(snapshot(5));
    await running;
    expect([store.get().attentionCount, store.get().attentionRevision]).toEqual([0, 0]);
    const failing = poll(async () => Promise.reject(new Error('offline')));
    failing.store.update({ attentionCount: 2 });
    await expect(refreshAttention(failing.deps)).rejects.toThrow('offline');
    expect(failing.store.get().attentionCount).toBe(2);
  });

  it('two ticks while a snapshot hangs lead to exactly one more request', async () => {
    session.grant(['view_admin_attention']);
    const gates = [deferred<ReturnType<typeof snapshot>>(), deferred<ReturnType<typeof snapshot>>()];
    let calls = 0;
    const { deps } = poll(() => gates[calls++].promise);
    const run = singleFlight(() => refreshAttention(deps));
    const first = run();
    void run();
    void run();
    gates[0].resolve(snapshot(1));
    await vi.waitFor(() => expect(calls).toBe(2));
    gates[1].resolve(snapshot(1));
    await first;
    expect(calls).toBe(2);
  });
});
