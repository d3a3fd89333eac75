// Per-bucket sums of the analysis: the events of one product, kind, supplier
// and time bucket added up, and SQLite's sums of the regular sales taken
// alongside them, so that the sums are those of the events to the piaster.
//
// A sum's key is its bucket, product, kind, supplier key and supplier. The
// sums come in the order their keys first came, a later part of a key added
// into the first; every figure stays a safe integer at each addition, or the
// addition throws.
import { sumSafeIntegers } from '../../domain/money';
import type { AnalysisEvent, AnalysisSum } from './analysisRecords';

/** The bucket of an instant: how many splits are at or before it. */
export function bucketOf(date: string, splits: readonly string[]): number {
  let lo = 0;
  let hi = splits.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (splits[mid] <= date) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The key of a sum: its bucket, kind, supplier key, supplier and product, the
 * two free texts after their lengths so that no two keys read alike.
 */
const sumKey = (s: AnalysisSum) =>
  `${s.bucket} ${s.kind} ${s.supplierKey.length} ${s.supplierKey} ${s.supplier.length} ${s.supplier} ${s.productId}`;

/**
 * Adds events or SQLite's sums of sales into per-bucket sums, exactly. The
 * sums stay in the order their keys first came, a later part of a key added
 * into the first.
 *
 * SQLite's sums come first, each of a group of its own, so they are taken as
 * they are, and the index of the keys is built when the first event comes, if
 * one does. Two groups can share a key only where their products' texts held
 * bytes that are not UTF-8, which read as U+FFFD: then the index is built at
 * once, adding up the groups that share a key as any two parts of one.
 */
export class SumTable {
  sums: AnalysisSum[] = [];
  private index: Map<string, AnalysisSum> | null = null;

  /** SQLite's sums of sales, before anything else is added. */
  takeSql(sums: AnalysisSum[]): void {
    if (this.index || this.sums.length > 0) throw new Error('Analysis sums taken twice');
    this.sums = sums;
    if (sums.some((sum) => sum.productId.includes('\uFFFD'))) this.indexed();
  }

  addEvent(event: AnalysisEvent, splits: readonly string[]): void {
    this.merge(this.index ?? this.indexed(), {
      bucket: bucketOf(event.date, splits),
      productId: event.productId,
      kind: event.kind,
      supplierKey: event.supplierKey,
      supplier: event.supplier,
      title: event.title,
      count: 1,
      qty: event.qty,
      sales: event.sales,
      tax: event.tax,
      cogs: event.cogs,
      spending: event.spending,
    });
  }

  /** Indexes the sums so far, adding up any that share a key. */
  private indexed(): Map<string, AnalysisSum> {
    const sums = this.sums;
    const index = new Map<string, AnalysisSum>();
    this.sums = [];
    this.index = index;
    for (const sum of sums) this.merge(index, sum);
    return index;
  }

  /** A part into the sum of its key, or as the first of its key (the part itself, which the table then owns). */
  private merge(index: Map<string, AnalysisSum>, part: AnalysisSum): void {
    const key = sumKey(part);
    const into = index.get(key);
    if (!into) {
      index.set(key, part);
      this.sums.push(part);
      return;
    }
    const both = (a: number, b: number) => sumSafeIntegers([a, b], 'Analysis total');
    into.count += part.count;
    into.qty = both(into.qty, part.qty);
    into.sales = both(into.sales, part.sales);
    into.tax = both(into.tax, part.tax);
    into.cogs = both(into.cogs, part.cogs);
    into.spending = both(into.spending, part.spending);
  }
}

/** Sums events per bucket of the splits, product, kind and supplier. */
export function sumEvents(events: readonly AnalysisEvent[], splits: readonly string[]): AnalysisSum[] {
  const table = new SumTable();
  for (const event of events) table.addEvent(event, splits);
  return table.sums;
}
