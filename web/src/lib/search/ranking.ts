// One search from the cheap bound to the best `limit`: the cheap bound over
// the catalogue, then candidates taken best bound first (then by position):
// from the groups, by bound, each in list order, and from the heap of those
// with the exact bound. A candidate from a group gets the exact bound and
// goes to the heap if it can still enter the best; one from the heap joins
// the next slice Fuse.js scores. The best `limit` scored so far are kept;
// once they all beat the next bound, or tie it from an earlier position, none
// of the rest can enter. Ties are told apart by position as Fuse.js tells
// them, since its records keep their positions in the full list.
import Fuse from 'fuse.js';
import type { Product } from '../db/repositories/stock';
import type { Candidates } from './candidates';
import { scanWords } from './cheapBound';
import { bindExactly, clearPattern, setPattern } from './exactBound';
import { byScore, PRODUCT_SEARCH_OPTIONS, type IndexField, type IndexRecord, type Scored } from './fuseRules';
import type { Query } from './query';
import type { SearchTables } from './tables';

const SCAN_STEP = 8192; // products bounded between two turns of the page
const BOUND_STEP = 2048; // exact bounds worked out between two turns of the page
const SLICE = 1024; // most products Fuse.js scores at once

/** What a search cost: products that passed the cheap bound, that got the exact bound, that Fuse.js scored. */
export type SearchWork = { matchable: number; bounded: number; scored: number };

const scoring = { ...PRODUCT_SEARCH_OPTIONS, includeScore: true };

/** Fuse.js's own scores of the records in the slice, its best `limit`. */
function scoreSlice(tables: SearchTables, term: string, slice: IndexRecord[], limit: number): Scored[] {
  const subset = Fuse.parseIndex<Product>({ keys: tables.keys, records: slice } as never);
  return new Fuse(tables.products, scoring, subset).search(term, { limit });
}

/** The candidate's index record, cut to its matching fields so Fuse.js spends nothing on the others. */
function recordOf(tables: SearchTables, c: Candidates, at: number): IndexRecord {
  const { present, fieldCount } = tables;
  const record = tables.recordOf(c.record[at]);
  const fields = c.fields[at];
  if (fields === present[c.record[at]]) return record;
  const $: Record<number, IndexField> = {};
  for (let field = 0; field < fieldCount; field += 1) if (fields & (1 << field)) $[field] = record.$[field];
  return { i: record.i, $ };
}

export class Search {
  best: Scored[] = [];
  scored = 0;
  private scannedWords = 0;
  private slice: number[] = [];
  private sliceSize = 0;
  /** The groups by bound; those of the bound being taken; the next of `byBound` after them. */
  private byBound: number[] = [];
  private level: number[] = [];
  private nextLevel = 0;
  /** Per group, its word holding the next of its records to take, and the bits of that word not yet taken. */
  private taken = new Int32Array(0);
  private rest = new Int32Array(0);
  /** The group whose next record is the next to take from the groups, or -1 once all are taken. */
  private head = -1;

  /** What the search took, as it stood when it finished. */
  work: SearchWork = { matchable: 0, bounded: 0, scored: 0 };

  /** `c` is the search's own until it finishes: it is reset then, for the next search. */
  constructor(
    private readonly tables: SearchTables,
    readonly q: Query,
    private readonly term: string,
    private readonly limit: number,
    readonly c: Candidates,
  ) {
    this.c.groups.prepare(2 * (q.k + 2) ** tables.fieldCount * tables.shapeCount);
  }

  /** Notes what the search took and resets its candidates; call once, when it is over. */
  finish(): void {
    this.work = { matchable: this.c.groups.count, bounded: this.c.bounded, scored: this.scored };
    this.c.reset();
  }

  /** Bounds the next stretch of the catalogue; false once all is bounded. */
  scan(): boolean {
    const { words } = this.tables;
    if (this.scannedWords >= words) return false;
    const to = Math.min(words, this.scannedWords + SCAN_STEP / 32);
    scanWords(this.tables, this.q, this.c.groups, this.scannedWords, to);
    this.scannedWords = to;
    if (this.scannedWords < words) return true;
    const { groups } = this.c;
    this.byBound = groups.order();
    this.taken = groups.start.slice(0, this.byBound.length);
    this.rest = new Int32Array(this.byBound.length);
    for (let g = 0; g < this.byBound.length; g += 1) this.rest[g] = groups.orderedMask[this.taken[g]];
    this.advance();
    return false;
  }

  /**
   * Does a stretch of the ranking: exact bounds (at most BOUND_STEP) until a
   * slice is ready, then scores it. False once the best are known.
   */
  rank(): boolean {
    const { c, q, tables } = this;
    setPattern(q);
    try {
      let bounds = 0;
      if (this.sliceSize === 0) this.sliceSize = this.limit;
      while (this.slice.length < this.sliceSize && bounds < BOUND_STEP && !this.closed()) {
        if (this.groupFirst()) {
          const g = this.head;
          const at = c.add(this.take(g), g);
          this.advance();
          bounds += 1;
          if (bindExactly(tables, q, c, at, this.entry())) c.push(at);
        } else this.slice.push(c.pop());
      }
    } finally {
      clearPattern(q);
    }
    if (this.slice.length > 0 && (this.slice.length >= this.sliceSize || this.closed())) {
      this.scoreSlice(this.slice);
      this.slice = [];
      // The bounds are mostly the scores themselves, so the first `limit` are usually the answer.
      this.sliceSize = Math.min(SLICE, 2 * this.sliceSize);
    }
    return !(this.slice.length === 0 && this.closed());
  }

  products(): Product[] {
    return this.best.map((result) => result.item);
  }

  /** Group g's next record to take; the group must have one left. */
  private nextOf(g: number): number {
    const rest = this.rest[g];
    return (this.c.groups.orderedWord[this.taken[g]] << 5) + 31 - Math.clz32(rest & -rest);
  }

  /** Takes group g's next record. */
  private take(g: number): number {
    const r = this.nextOf(g);
    const rest = this.rest[g];
    this.rest[g] = rest & (rest - 1);
    if (this.rest[g] === 0) {
      this.taken[g] += 1;
      if (this.taken[g] < this.c.groups.start[g + 1]) this.rest[g] = this.c.groups.orderedMask[this.taken[g]];
    }
    return r;
  }

  /** Finds the group holding the next record to take: the least position among the groups of the least bound left. */
  private advance(): void {
    const { bound } = this.c.groups;
    for (;;) {
      let head = -1;
      let first = 0;
      for (const g of this.level) {
        if (this.rest[g] === 0) continue;
        const r = this.nextOf(g);
        if (head < 0 || r < first) {
          head = g;
          first = r;
        }
      }
      if (head >= 0 || this.nextLevel === this.byBound.length) {
        this.head = head;
        return;
      }
      const level = bound[this.byBound[this.nextLevel]];
      this.level = [];
      while (this.nextLevel < this.byBound.length && bound[this.byBound[this.nextLevel]] === level) {
        this.level.push(this.byBound[this.nextLevel]);
        this.nextLevel += 1;
      }
    }
  }

  /** Whether the next candidate comes from the groups rather than the heap. */
  private groupFirst(): boolean {
    const { c, head } = this;
    if (head < 0) return false;
    if (c.size === 0) return true;
    const { groups } = c;
    const x = groups.bound[head];
    const y = c.bound[c.top];
    return x < y || (x === y && this.nextOf(head) < c.record[c.top]);
  }

  private scoreSlice(slice: readonly number[]): void {
    if (slice.length === 0) return;
    const records = slice.map((at) => recordOf(this.tables, this.c, at));
    this.scored += records.length;
    this.best = [...this.best, ...scoreSlice(this.tables, this.term, records, this.limit)]
      .sort(byScore)
      .slice(0, this.limit);
  }

  /** The score a candidate must reach to enter the best: the worst of them once there are `limit`. */
  private entry(): number {
    return this.best.length < this.limit ? Infinity : (this.best[this.limit - 1].score ?? 0);
  }

  /** Whether the next candidate, and so every one after it, cannot enter the best. */
  private closed(): boolean {
    const { c, best, limit } = this;
    if (this.head < 0 && c.size === 0) return true;
    if (best.length < limit) return false;
    let bound: number;
    let record: number;
    if (this.groupFirst()) {
      bound = c.groups.bound[this.head];
      record = this.nextOf(this.head);
    } else {
      bound = c.bound[c.top];
      record = c.record[c.top];
    }
    const worst = best[limit - 1];
    const score = worst.score ?? 0;
    return bound > score || (bound === score && record > worst.refIndex);
  }
}
