// The inventory list over the loaded products: what is low or out of stock,
// the four filter counts, the rows a filter shows, the per-category numbers,
// the sort, and the low-stock panel. Stock is compared in thousandths of the
// product's own unit against a threshold in whole units.
import type { Product } from '../db/repositories/products.repo';
import { MAX_USABLE_THRESHOLD } from './productForm';

export type StockFilter = 'all' | 'low' | 'out' | 'inactive';
export type StockSort = 'name' | 'stock-asc' | 'stock-desc';
export const STOCK_FILTERS: readonly StockFilter[] = ['all', 'low', 'out', 'inactive'];

/** The threshold in whole units when it can be compared safely, else null. */
export function usableThreshold(p: Product): number | null {
  const t = p.low_stock_threshold;
  return Number.isSafeInteger(t) && t > 0 && t <= MAX_USABLE_THRESHOLD ? t : null;
}

export function isLowStock(p: Product): boolean {
  const t = usableThreshold(p);
  return t !== null && p.stock_qty_milli > 0 && p.stock_qty_milli <= t * 1000;
}

const active = (p: Product) => p.active === 1;

function passes(p: Product, filter: StockFilter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'low':
      return active(p) && isLowStock(p);
    case 'out':
      return active(p) && p.stock_qty_milli <= 0;
    case 'inactive':
      return !active(p);
  }
}

function inScope(p: Product, categoryId: string | null): boolean {
  return categoryId === null || p.category_id === categoryId;
}

export function filterCounts(products: readonly Product[], categoryId: string | null): Record<StockFilter, number> {
  const counts: Record<StockFilter, number> = { all: 0, low: 0, out: 0, inactive: 0 };
  for (const p of products) {
    if (!inScope(p, categoryId)) continue;
    for (const filter of STOCK_FILTERS) if (passes(p, filter)) counts[filter] += 1;
  }
  return counts;
}

/** How many loaded products of each category pass the stock filter (every category, whatever is selected). */
export function categoryCounts(products: readonly Product[], filter: StockFilter): Map<string, number> {
  const counts = new Map<string, number>();
  for (const p of products) {
    if (p.category_id === null || !passes(p, filter)) continue;
    counts.set(p.category_id, (counts.get(p.category_id) ?? 0) + 1);
  }
  return counts;
}

export function visibleProducts(
  products: readonly Product[],
  view: { categoryId: string | null; filter: StockFilter; sort: StockSort },
  locale: string,
): Product[] {
  const collator = new Intl.Collator(locale === 'ar' ? 'ar-EG' : 'en', { numeric: true, sensitivity: 'base' });
  const byTitle = (a: Product, b: Product) => collator.compare(a.title, b.title);
  const rows = products.filter((p) => inScope(p, view.categoryId) && passes(p, view.filter));
  if (view.sort === 'name') return rows.sort(byTitle);
  const direction = view.sort === 'stock-asc' ? 1 : -1;
  return rows.sort((a, b) => direction * (a.stock_qty_milli - b.stock_qty_milli) || byTitle(a, b));
}

export function stockBadge(p: Product): 'out' | 'low' | null {
  if (p.stock_qty_milli <= 0) return 'out';
  return isLowStock(p) ? 'low' : null;
}

/** Active products at or below their usable threshold, the largest shortfall first, ties by title. */
export function lowStockPanel(
  products: readonly Product[],
  locale: string,
): { product: Product; shortfallMilli: number }[] {
  const collator = new Intl.Collator(locale === 'ar' ? 'ar-EG' : 'en', { numeric: true, sensitivity: 'base' });
  const out: { product: Product; shortfallMilli: number }[] = [];
  for (const p of products) {
    const t = usableThreshold(p);
    if (!active(p) || t === null || p.stock_qty_milli > t * 1000) continue;
    out.push({ product: p, shortfallMilli: t * 1000 - p.stock_qty_milli });
  }
  return out.sort((a, b) => b.shortfallMilli - a.shortfallMilli || collator.compare(a.product.title, b.product.title));
}
