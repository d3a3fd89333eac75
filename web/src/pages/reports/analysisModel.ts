// The analysis workspace's figures, computed in memory from one loaded
// analysis: the current and previous period, metrics of any set of events,
// product, category and supplier rows, ABC grades, filters, the trend, the
// event history, sorting, paging and the CSV of the view. The figures come
// from the per-bucket sums of the events (the buckets are the trend's local
// days or months of the range, and the previous period before it); the
// history and the search, which look at single lines, need the events
// themselves. Every sum is exact; shares are compared in integers, never
// through floating point.
import { sumSafeIntegers } from '../../lib/domain/money';
import { searchFold } from '../../lib/domain/util';
import { CSV_BOM, csvMoney, csvQuantity, csvText } from '../../lib/domain/csv';
import { dateInputValue, moveToDay } from '../../lib/domain/reportDates';
import {
  sumEvents,
  type AnalysisEvent,
  type AnalysisEventKind,
  type AnalysisProduct,
  type AnalysisResult,
  type AnalysisSum,
} from '../../lib/db/repositories/analysis.repo';

export type AnalysisView = 'categories' | 'products' | 'suppliers' | 'history';
export type Grade = 'A' | 'B' | 'C';
export type SortKey = 'sales' | 'profit' | 'spending' | 'sold' | 'change' | 'name';
export const UNCATEGORIZED = '__uncategorized__';
export const ANALYSIS_PAGE_SIZE = 50;
/** Ranges longer than 62 days are trended by month. */
export const MONTHLY_TREND_MS = 5_356_800_000;

export const VIEW_SORTS: Record<AnalysisView, readonly SortKey[]> = {
  categories: ['sales', 'profit', 'spending', 'change', 'name'],
  products: ['sales', 'profit', 'spending', 'sold', 'change', 'name'],
  suppliers: ['spending', 'name'],
  history: [],
};

export interface Metrics {
  sales: number;
  cogs: number;
  profit: number;
  tax: number;
  spending: number;
  purchased: number;
  supplierCredits: number;
  refunds: number;
}

export interface AnalysisFilters {
  search: string;
  category: string;
  supplier: string;
  status: 'all' | 'active' | 'archived';
  activity: 'all' | 'selling' | 'notSelling';
  grade: '' | Grade;
  product: string;
  eventKind: '' | AnalysisEventKind;
}

export const DEFAULT_FILTERS: AnalysisFilters = {
  search: '',
  category: '',
  supplier: '',
  status: 'all',
  activity: 'all',
  grade: '',
  product: '',
  eventKind: '',
};

export interface ProductRow extends Metrics {
  id: string;
  name: string;
  product: AnalysisProduct;
  sold: number;
  bought: number;
  previousSales: number;
  grade: Grade;
}

export interface GroupRow extends Metrics {
  id: string;
  name: string;
  products: number;
  previousSales: number;
}

export interface TrendBucket extends Metrics {
  key: string;
}

const sum = (values: Iterable<number>) => sumSafeIntegers(values, 'Analysis total');

/** The metrics of events or of their sums: every figure is a sum over events, so both give the same. */
export function metricsOf(events: readonly (AnalysisEvent | AnalysisSum)[]): Metrics {
  const sales = sum(events.map((e) => e.sales));
  const cogs = sum(events.map((e) => e.cogs));
  return {
    sales,
    cogs,
    profit: sum([sales, -cogs]),
    tax: sum(events.map((e) => e.tax)),
    spending: sum(events.map((e) => e.spending)),
    purchased: sum(events.filter((e) => e.kind === 'purchase').map((e) => e.spending)),
    supplierCredits: sum(
      events.filter((e) => e.kind === 'purchaseReturn' || e.kind === 'supplierReturn').map((e) => -e.spending),
    ),
    refunds: sum(events.filter((e) => e.kind === 'refund').map((e) => -e.sales)),
  };
}

const monthlyTrend = (from: string, to: string) => Date.parse(to) - Date.parse(from) > MONTHLY_TREND_MS;

/**
 * Where the sums of a load for the range [from, to) are cut: at `from`, which
 * ends the previous period, then at every local midnight (or, for a monthly
 * trend, every first of a month) inside the range. Each bucket after the
 * first is then one trend bucket.
 */
export function analysisSplits(from: string, to: string): string[] {
  const splits = [from];
  const monthly = monthlyTrend(from, to);
  let at = new Date(from);
  for (;;) {
    const next = monthly ? moveToDay(new Date(at.getFullYear(), at.getMonth() + 1, 1), 0) : moveToDay(at, 1);
    const iso = next.toISOString();
    if (!(iso < to) || !(iso > splits[splits.length - 1])) return splits;
    splits.push(iso);
    at = next;
  }
}

/** The trend key of the events from this instant on: its local date, or its month. */
function trendKey(date: string, monthly: boolean): string {
  const day = dateInputValue(new Date(date));
  return monthly ? day.slice(0, day.length - 3) : day;
}

/**
 * A before C: a row is A while the positive sales of the rows ranked above it
 * are under 80% of all positive sales, B under 95%, else C; a row without
 * positive sales is C. R / N < 0.8 is tested as 5R < 4N, R / N < 0.95 as
 * 20R < 19N, in BigInt.
 */
export function abcGrades(rows: readonly { id: string; sales: number }[]): Map<string, Grade> {
  const ranked = [...rows].sort((a, b) => b.sales - a.sales || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const total = ranked.reduce((n, r) => n + BigInt(Math.max(0, r.sales)), 0n);
  const grades = new Map<string, Grade>();
  let before = 0n;
  for (const row of ranked) {
    let grade: Grade = 'C';
    if (row.sales > 0 && total > 0n) {
      if (5n * before < 4n * total) grade = 'A';
      else if (20n * before < 19n * total) grade = 'B';
    }
    grades.set(row.id, grade);
    before += BigInt(Math.max(0, row.sales));
  }
  return grades;
}

const lower = (text: string) => searchFold(text);

function eventMatches(event: AnalysisEvent, term: string): boolean {
  return [event.title, event.reference, event.supplier, String(event.number)].some((t) => lower(t).includes(term));
}

export interface Workspace {
  from: string;
  to: string;
  products: ProductRow[];
  categories: GroupRow[];
  suppliers: GroupRow[];
  trend: TrendBucket[];
  /** The kept current events, newest first; empty when the result holds no events. */
  history: AnalysisEvent[];
  totals: Metrics;
  previousTotals: Metrics;
}

/** Whether the view and the filters look at single events, which a load then has to bring. */
export function needsEvents(view: AnalysisView, filters: AnalysisFilters): boolean {
  return view === 'history' || filters.search.trim() !== '';
}

/**
 * Everything the workspace shows for a loaded result, a range and filters.
 * The result's sums must be cut at analysisSplits(from, to); a result of
 * events alone is summed here. A search needs the events.
 */
export function buildWorkspace(result: AnalysisResult, from: string, to: string, filters: AnalysisFilters): Workspace {
  const splits = analysisSplits(from, to);
  let sums: readonly AnalysisSum[];
  if (result.sums) {
    const cut = result.splits ?? [];
    if (cut.length !== splits.length || cut.some((split, i) => split !== splits[i]))
      throw new Error('Analysis buckets do not match the range');
    sums = result.sums;
  } else {
    sums = sumEvents(result.events ?? [], splits);
  }
  const term = lower(filters.search.trim());
  const events = result.events;
  if (term && !events) throw new Error('Analysis search needs the events');
  // Bucket 0 is the previous period; the rest lie in [from, to).
  const current = sums.filter((e) => e.bucket > 0);
  const previous = sums.filter((e) => e.bucket === 0);
  const productById = new Map(result.products.map((p) => [p.id, p]));
  const byProduct = <T extends { productId: string }>(list: readonly T[]) => {
    const map = new Map<string, T[]>();
    for (const e of list) (map.get(e.productId) ?? map.set(e.productId, []).get(e.productId)!).push(e);
    return map;
  };
  const currentByProduct = byProduct(current);
  const previousByProduct = byProduct(previous);
  const isSale = (e: AnalysisSum) => e.kind === 'sale' || e.kind === 'refund';
  const productRow = (
    product: AnalysisProduct,
    own: readonly AnalysisSum[],
    prior: readonly AnalysisSum[],
    grade: Grade,
  ): ProductRow => ({
    ...metricsOf(own),
    id: product.id,
    name: product.title,
    product,
    sold: sum(own.filter(isSale).map((e) => e.qty)),
    bought: sum(own.filter((e) => !isSale(e)).map((e) => e.qty)),
    previousSales: sum(prior.map((e) => e.sales)),
    grade,
  });

  // Grades over every product before any filter.
  const unfiltered = result.products.map((p) =>
    productRow(p, currentByProduct.get(p.id) ?? [], previousByProduct.get(p.id) ?? [], 'C'),
  );
  const grades = abcGrades(unfiltered);
  const soldOf = new Map(unfiltered.map((r) => [r.id, r.sold]));

  // The products some event of the loaded range names the term in (title, reference, supplier or number).
  const namedInEvents = new Set<string>();
  if (term && events) for (const e of events) if (e.date < to && eventMatches(e, term)) namedInEvents.add(e.productId);
  const supplierProducts = filters.supplier
    ? new Set(result.suppliers.find((s) => s.key === filters.supplier)?.productIds ?? [])
    : null;
  const keptProducts = result.products.filter((p) => {
    if (
      filters.category === UNCATEGORIZED ? p.categoryId !== '' : filters.category && p.categoryId !== filters.category
    )
      return false;
    if (supplierProducts && !supplierProducts.has(p.id)) return false;
    if (filters.status === 'active' && !p.active) return false;
    if (filters.status === 'archived' && p.active) return false;
    const sold = soldOf.get(p.id) ?? 0;
    if (filters.activity === 'selling' && !(sold > 0)) return false;
    if (filters.activity === 'notSelling' && sold > 0) return false;
    if (filters.grade && grades.get(p.id) !== filters.grade) return false;
    if (filters.product && p.id !== filters.product) return false;
    if (term) {
      const own = [p.title, p.sku, ...p.barcodes].some((t) => lower(t).includes(term));
      if (!own && !namedInEvents.has(p.id)) return false;
    }
    return true;
  });
  const kept = new Set(keptProducts.map((p) => p.id));
  const keep = (e: { productId: string; supplierKey: string }) =>
    kept.has(e.productId) && (!filters.supplier || !e.supplierKey || e.supplierKey === filters.supplier);
  const keptCurrent = current.filter(keep);
  const keptPrevious = previous.filter(keep);
  const keptCurrentBy = byProduct(keptCurrent);
  const keptPreviousBy = byProduct(keptPrevious);

  const products = keptProducts.map((p) =>
    productRow(p, keptCurrentBy.get(p.id) ?? [], keptPreviousBy.get(p.id) ?? [], grades.get(p.id) ?? 'C'),
  );

  // Categories: those of the kept products; with no filter but the category, every live one too.
  const categoryOf = (productId: string) => productById.get(productId)?.categoryId ?? '';
  const categoryIds = new Set(keptProducts.map((p) => p.categoryId));
  const onlyCategoryFilter =
    !filters.search.trim() &&
    !filters.supplier &&
    filters.status === 'all' &&
    filters.activity === 'all' &&
    !filters.grade &&
    !filters.product;
  if (onlyCategoryFilter) {
    for (const c of result.categories) if (!filters.category || filters.category === c.id) categoryIds.add(c.id);
    if (filters.category === UNCATEGORIZED) categoryIds.add('');
  }
  const categoryName = new Map(result.categories.map((c) => [c.id, c.name]));
  const byCategory = (list: readonly AnalysisSum[]) => {
    const map = new Map<string, AnalysisSum[]>();
    for (const e of list) {
      const id = categoryOf(e.productId);
      (map.get(id) ?? map.set(id, []).get(id)!).push(e);
    }
    return map;
  };
  const currentByCategory = byCategory(keptCurrent);
  const previousByCategory = byCategory(keptPrevious);
  const productsByCategory = new Map<string, number>();
  for (const p of keptProducts) productsByCategory.set(p.categoryId, (productsByCategory.get(p.categoryId) ?? 0) + 1);
  const categories: GroupRow[] = [...categoryIds].map((id) => ({
    ...metricsOf(currentByCategory.get(id) ?? []),
    id: id === '' ? UNCATEGORIZED : id,
    name: id === '' ? '' : (categoryName.get(id) ?? keptProducts.find((p) => p.categoryId === id)?.category ?? ''),
    products: productsByCategory.get(id) ?? 0,
    previousSales: sum((previousByCategory.get(id) ?? []).map((e) => e.sales)),
  }));

  const supplierKeys = new Set(
    [...keptCurrent, ...keptPrevious].filter((e) => e.supplierKey).map((e) => e.supplierKey),
  );
  const supplierName = new Map(result.suppliers.map((s) => [s.key, s.name]));
  const suppliers: GroupRow[] = [...supplierKeys].map((key) => {
    const own = keptCurrent.filter((e) => e.supplierKey === key);
    return {
      ...metricsOf(own),
      id: key,
      name:
        supplierName.get(key) ?? own[0]?.supplier ?? keptPrevious.find((e) => e.supplierKey === key)?.supplier ?? '',
      products: new Set(own.map((e) => e.productId)).size,
      previousSales: sum(keptPrevious.filter((e) => e.supplierKey === key).map((e) => e.sales)),
    };
  });

  const monthly = monthlyTrend(from, to);
  const buckets = new Map<string, AnalysisSum[]>();
  for (const e of keptCurrent) {
    const key = trendKey(splits[e.bucket - 1], monthly);
    (buckets.get(key) ?? buckets.set(key, []).get(key)!).push(e);
  }
  const trend = [...buckets.entries()]
    .map(([key, own]) => ({ key, ...metricsOf(own) }))
    .sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));

  const history = (events ?? [])
    .filter((e) => e.date >= from && e.date < to && keep(e))
    .filter((e) => !filters.eventKind || e.kind === filters.eventKind)
    .filter((e) => {
      if (!term) return true;
      const p = productById.get(e.productId);
      return eventMatches(e, term) || (!!p && [p.title, p.sku, ...p.barcodes].some((t) => lower(t).includes(term)));
    })
    .sort((a, b) => (a.date !== b.date ? (a.date < b.date ? 1 : -1) : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));

  return {
    from,
    to,
    products,
    categories,
    suppliers,
    trend,
    history,
    totals: metricsOf(keptCurrent),
    previousTotals: metricsOf(keptPrevious),
  };
}

/** Rows of a view in the chosen order (descending by default); names by locale rules, ties by id. */
export function sortRows<T extends Metrics & { id: string; name: string; previousSales: number; sold?: number }>(
  rows: readonly T[],
  key: SortKey,
  ascending: boolean,
): T[] {
  const value = (r: T): number | string =>
    key === 'name' ? r.name : key === 'change' ? r.sales - r.previousSales : key === 'sold' ? (r.sold ?? 0) : r[key];
  const sign = ascending ? 1 : -1;
  return [...rows].sort((a, b) => {
    const va = value(a);
    const vb = value(b);
    const order = typeof va === 'string' ? va.localeCompare(vb as string) : va - (vb as number);
    if (order !== 0) return sign * order;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
}

export function pageOf<T>(rows: readonly T[], page: number): T[] {
  return rows.slice(page * ANALYSIS_PAGE_SIZE, (page + 1) * ANALYSIS_PAGE_SIZE);
}

/** "+12%" / "-3%" against the previous value, or null when there was none. */
export function changePercent(value: number, previous: number): string | null {
  if (previous === 0) return null;
  const percent = Math.round(((value - previous) / Math.abs(previous)) * 100);
  return `${percent > 0 ? '+' : ''}${percent}%`;
}

/** A tenth of a percent: round(part / whole × 1000) / 10, or null without a positive whole. */
export function shareOf(part: number, whole: number): number | null {
  return whole > 0 ? Math.round((part / whole) * 1000) / 10 : null;
}

export interface CsvLabels {
  from: string;
  to: string;
  sales: string;
  spending: string;
  netProfit: string;
  uncategorized: string;
  headers: Record<AnalysisView, string[]>;
  kind(kind: AnalysisEventKind): string;
}

/** The current view as CSV: a UTF-8 byte-order mark, CR LF rows, numbers bare, texts quoted. */
export function analysisCsv(
  workspace: Workspace,
  view: AnalysisView,
  rows: readonly (ProductRow | GroupRow | AnalysisEvent)[],
  labels: CsvLabels,
  productOf: (id: string) => AnalysisProduct | undefined,
): string {
  const lines: string[] = [];
  lines.push([csvText(labels.from), csvText(workspace.from), csvText(labels.to), csvText(workspace.to)].join(','));
  const t = workspace.totals;
  lines.push(
    [
      csvText(labels.sales),
      csvMoney(t.sales),
      csvText(labels.spending),
      csvMoney(t.spending),
      csvText(labels.netProfit),
      csvMoney(t.profit),
    ].join(','),
  );
  lines.push(labels.headers[view].map(csvText).join(','));
  for (const row of rows) {
    if (view === 'history') {
      const e = row as AnalysisEvent;
      const product = productOf(e.productId);
      lines.push(
        [
          csvText(e.date),
          csvText(labels.kind(e.kind)),
          String(e.number),
          csvText(e.title),
          csvText(product?.category || labels.uncategorized),
          csvText(e.supplier),
          csvText(e.reference),
          csvQuantity(e.qty),
          csvText(product?.unit ?? 'piece'),
          csvMoney(e.sales),
          csvMoney(e.spending),
          csvMoney(e.sales - e.cogs),
        ].join(','),
      );
    } else if (view === 'suppliers') {
      const r = row as GroupRow;
      lines.push(
        [
          csvText(r.name),
          csvMoney(r.spending),
          csvMoney(r.purchased),
          csvMoney(r.supplierCredits),
          String(r.products),
        ].join(','),
      );
    } else {
      const r = row as ProductRow | GroupRow;
      const product = view === 'products' ? (r as ProductRow).product : null;
      const name = view === 'categories' && r.id === UNCATEGORIZED ? labels.uncategorized : r.name;
      lines.push(
        [
          csvText(name),
          product ? csvText(product.category || labels.uncategorized) : '',
          product ? csvText(product.sku) : '',
          product ? csvText(product.unit) : '',
          product ? csvQuantity((r as ProductRow).sold) : '',
          product ? csvQuantity((r as ProductRow).bought) : '',
          csvMoney(r.sales),
          csvMoney(r.spending),
          csvMoney(r.cogs),
          csvMoney(r.profit),
          csvMoney(r.previousSales),
          product ? csvText((r as ProductRow).grade) : '',
        ].join(','),
      );
    }
  }
  return CSV_BOM + lines.join('\r\n');
}
