// The in-memory product search index: Fuse.js with the product keys and
// options, plus what it takes to answer a search without asking Fuse.js to
// score the whole catalogue. Results are exactly those of Fuse.js's own
// search of the same list: the same products, scores and order.
//
// Fuse.js accepts a text when the pattern (m characters) matches a stretch of
// it with e edits, e at most k (the most its threshold allows), and scores the
// text max(0.001, e / m) (0 when the text is the pattern itself, which counts
// as EPSILON). Its matcher only ever finds real alignments, so e is never
// below the edit distance from the pattern to the closest stretch of the text.
// A product's score is the product, over its matching texts in key order, of
// each text's score raised to its key's weight times the text's norm; every
// factor is at most 1. Fuse.js ranks by score, then by position in the list.
//
// A search has three levels of work per product, each a lower bound of the
// score the next one gives, and does the costlier ones only for products
// still able to enter the best `limit` (the stages, each in a file of its own:
// buildIndex.ts and tables.ts, query.ts, cheapBound.ts with groups.ts,
// exactBound.ts, ranking.ts):
// 1. the cheap bound, for every product, from facts kept per field at build
//    time: which characters and which adjacent pairs it holds, and how often
//    it holds each digit. At least m - e of the pattern's characters lie in a
//    matching stretch (for a digit, no more times than the field holds it),
//    and of k + 1 pieces of the pattern at least k + 1 - e lie in it
//    untouched. The facts are kept as rows of bits, a bit per product, so
//    32 products are bounded at once, and a product's bound, which depends
//    only on its per-field errors and the exponents of its texts, is worked
//    out once for all products alike (a group).
// 2. the exact bound: per text the true edit distance to its closest stretch
//    (Myers' bit-parallel scan).
// 3. Fuse.js's own score, for the few the exact bound cannot rule out.
// Both bounds multiply the same factors (the same powers, taken from one
// table) in the order Fuse.js multiplies them, so a bound equals Fuse.js's
// score exactly when its errors are Fuse.js's, and ties are told apart by
// position as Fuse.js tells them. Products are taken best bound first, then
// by position (the groups by bound, each in list order); once the best
// `limit` scored all beat the next bound, or tie it from an earlier position,
// none of the rest can enter.
import type { Product } from '../db/repositories/stock';
import { tableSteps } from './buildIndex';
import { Candidates } from './candidates';
import { queryOf } from './query';
import { Search, type SearchWork } from './ranking';
import type { SearchTables } from './tables';
import { abortError, nextTurn } from './turns';

export { PRODUCT_SEARCH_KEYS, PRODUCT_SEARCH_OPTIONS } from './fuseRules';
export { nextTurn } from './turns';
export type { SearchWork } from './ranking';

export interface ProductSearchIndex {
  readonly products: readonly Product[];
  search(term: string, limit: number): Product[];
  /**
   * The same answer, worked out a stretch at a time with a turn for the page
   * in between; rejects with an AbortError once the signal is aborted.
   */
  searchInTurns(term: string, limit: number, signal: AbortSignal): Promise<Product[]>;
  /** What searching the term for its best `limit` (20 unless given) takes. */
  work(term: string, limit?: number): SearchWork;
}

/**
 * The index, built a step of products at a time: each `yield` is a point
 * where the builder may give the page a turn. Running it to the end without
 * pausing is the plain synchronous build.
 */
export function* indexSteps(list: readonly Product[]): Generator<void, ProductSearchIndex, void> {
  return searchesOver(yield* tableSteps(list));
}

export function buildProductSearchIndex(list: readonly Product[]): ProductSearchIndex {
  const steps = indexSteps(list);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/** The searches over built tables; terms the bounds cannot serve go to Fuse.js whole. */
function searchesOver(tables: SearchTables): ProductSearchIndex {
  const { products, recordCount, fieldCount } = tables;
  const wholeSearch = (term: string, limit: number) =>
    tables
      .wholeFuse()
      .search(term, { limit })
      .map((result) => result.item);
  // The arrays of one search, kept for the next: a search at a time is the rule, two at once (in turns) the exception.
  let spare: Candidates | null = null;
  function begin(term: string, limit: number): Search | null {
    const q = queryOf(tables, term);
    if (q === null) return null;
    const c = spare ?? new Candidates(recordCount, fieldCount);
    spare = null;
    return new Search(tables, q, term, limit, c);
  }
  /** Hands the search's candidates back for the next one; call once, when it is over. */
  function end(s: Search): void {
    s.finish();
    spare = s.c;
  }
  function runNow(term: string, limit: number): Search | null {
    const s = begin(term, limit);
    if (s === null) return null;
    try {
      while (s.scan());
      while (s.rank());
    } finally {
      end(s);
    }
    return s;
  }

  return {
    products,
    search(term, limit) {
      const s = runNow(term, limit);
      if (s === null) return wholeSearch(term, limit);
      return s.products();
    },
    async searchInTurns(term, limit, signal) {
      if (signal.aborted) throw abortError();
      const s = begin(term, limit);
      if (s === null) return wholeSearch(term, limit);
      try {
        while (s.scan()) {
          await nextTurn();
          if (signal.aborted) throw abortError();
        }
        while (s.rank()) {
          await nextTurn();
          if (signal.aborted) throw abortError();
        }
      } finally {
        end(s);
      }
      return s.products();
    },
    work(term, limit = 20) {
      const s = runNow(term, limit);
      if (s === null) return { matchable: recordCount, bounded: 0, scored: recordCount };
      return s.work;
    },
  };
}
