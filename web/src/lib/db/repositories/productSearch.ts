// Product lookups of the checkout and inventory screens: an exact hit on a
// SKU or barcode first, then fuzzy text search over an in-memory index of the
// catalogue. The index is per process (per page, per store command run) and
// is rebuilt lazily after every catalogue or stock change clears it.
import Fuse, { type IFuseOptions } from 'fuse.js';
import { getDb, isStoreRegister, storeCommand, type Executor } from '../../runtime';
import { normalizeArabicDigits } from '../../domain/util';
import { attachBarcodes, COLS, mapRow, type Product } from './stock';

const THRESHOLD = 0.4;

export const PRODUCT_SEARCH_KEYS = [
  { name: 'title', weight: 0.55 },
  { name: 'sku', weight: 0.2 },
  { name: 'barcode', weight: 0.15 },
  { name: 'barcodes', weight: 0.1 },
] as const;

export const PRODUCT_SEARCH_OPTIONS: IFuseOptions<Product> = {
  keys: PRODUCT_SEARCH_KEYS.map((key) => ({ name: key.name, weight: key.weight })),
  threshold: THRESHOLD,
  ignoreLocation: true,
  minMatchCharLength: 1,
};

export type SearchIndexKey = 'active' | 'all';

const MAX_PATTERN = 32; // longer patterns are matched by Fuse.js in 32-character chunks
const MASK_WORDS = 8; // 256 buckets a field: characters (ASCII by code, the rest folded) or hashed pairs
const SLICE = 1024; // products scored between two turns of the page, and between two looks at the bound

type IndexField = { v: string; n: number } | { v: string; n: number }[];
type IndexRecord = { i: number; $: Record<number, IndexField> };
type Scored = { item: Product; refIndex: number; score?: number };

/**
 * A Fuse.js index over the catalogue plus, per product and searched field,
 * which characters and which pairs of adjacent characters the field holds and
 * how long its texts are. Fuse.js accepts a field when the pattern (m
 * characters) matches somewhere in it with e edits, e at most k, the most its
 * threshold allows, and scores the field max(0.001, e / m), 0 when the text
 * is the pattern itself. Two facts bound e from below without running it:
 * - the field holds at least m - e of the pattern's characters;
 * - cut the pattern into k + 1 pieces: an edit spoils at most one piece, so
 *   at least as many edits as pieces missing from the field (a piece of one
 *   character by that character, a longer one by all its pairs).
 * A field whose bound exceeds k cannot match and is left out, a product with
 * no field left is not scored. The bounds also give each product a least
 * score (Fuse.js multiplies its matching fields' scores, each raised to the
 * field's weight times its norm, all at most 1): products are scored in
 * order of that least score, and once the best `limit` found so far all beat
 * the next one's least score, none of the rest can enter. A product's score
 * comes from its matching fields alone, so scores and order are exactly
 * those of searching everything.
 */
export interface ProductSearchIndex {
  readonly fuse: Fuse<Product>;
  readonly products: readonly Product[];
  search(term: string, limit: number): Product[];
  /**
   * The same answer, scored a slice at a time with a turn for the page in
   * between; rejects with an AbortError once the signal is aborted.
   */
  searchInTurns(term: string, limit: number, signal: AbortSignal): Promise<Product[]>;
  /** How many products Fuse.js has to score for this term. */
  scoredCount(term: string, limit?: number): number;
}

function bucket(code: number): number {
  return code < 128 ? code : 128 + (code & 127);
}

function pairBucket(a: number, b: number): number {
  return Math.imul(Math.imul(a, 0x10001) ^ b, 0x9e3779b1) >>> 24;
}

/** The most errors Fuse.js accepts in an m-character pattern: its score, errors / m, stays within the threshold. */
function allowedErrors(m: number): number {
  let k = 0;
  while (k + 1 <= m && (k + 1) / m <= THRESHOLD) k += 1;
  return k;
}

/** A set of buckets to test against a field's mask: word index and bit per bucket. */
type Probe = { words: number[]; bits: number[] };

function probe(buckets: Iterable<number>): Probe {
  const words: number[] = [];
  const bits: number[] = [];
  for (const b of new Set(buckets)) {
    words.push(b >>> 5);
    bits.push(1 << (b & 31));
  }
  return { words, bits };
}

function holdsAll(masks: Uint32Array, base: number, p: Probe): boolean {
  for (let j = 0; j < p.words.length; j += 1) if (!(masks[base + p.words[j]] & p.bits[j])) return false;
  return true;
}

/** Gives the page a turn: input events queued meanwhile run before this resolves. */
function nextTurn(): Promise<void> {
  if (typeof MessageChannel === 'function') {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function abortError(): Error {
  const error = new Error('The search was replaced by a newer one');
  error.name = 'AbortError';
  return error;
}

/** Fuse.js's order: score, then position in the list. */
function byScore(a: Scored, b: Scored): number {
  return (a.score ?? 0) - (b.score ?? 0) || a.refIndex - b.refIndex;
}

// Least scores are products of powers, as Fuse.js's are, but taken in another
// order: a product is passed over only when its least score is clearly worse.
const ROUNDING_SLACK = 1 + 1e-9;

type Candidate = { record: IndexRecord; least: number };

export function buildProductSearchIndex(list: readonly Product[]): ProductSearchIndex {
  const products = [...list];
  const fuse = new Fuse(products, PRODUCT_SEARCH_OPTIONS);
  const { keys, records } = fuse.getIndex().toJSON() as unknown as { keys: unknown[]; records: IndexRecord[] };
  const fieldCount = keys.length;
  // Fuse.js divides the weights by their sum.
  let totalWeight = 0;
  for (const key of PRODUCT_SEARCH_KEYS) totalWeight += key.weight;
  const weights = PRODUCT_SEARCH_KEYS.map((key) => key.weight / totalWeight);
  const chars = new Uint32Array(records.length * fieldCount * MASK_WORDS);
  const pairs = new Uint32Array(records.length * fieldCount * MASK_WORDS);
  const lengths = new Uint32Array(records.length * fieldCount); // bit n - 1: a text of n units (n <= 32)
  const present = new Uint8Array(records.length); // which fields a record has, one bit each
  records.forEach((record, r) => {
    for (const [key, value] of Object.entries(record.$)) {
      const field = Number(key);
      present[r] |= 1 << field;
      const base = (r * fieldCount + field) * MASK_WORDS;
      for (const { v } of Array.isArray(value) ? value : [value]) {
        // Fuse.js compares lower-cased text, one UTF-16 unit at a time.
        const text = v.toLowerCase();
        if (text.length >= 1 && text.length <= MAX_PATTERN) lengths[r * fieldCount + field] |= 1 << (text.length - 1);
        let previous = -1;
        for (let i = 0; i < text.length; i += 1) {
          const code = text.charCodeAt(i);
          const b = bucket(code);
          chars[base + (b >>> 5)] |= 1 << (b & 31);
          if (previous >= 0) {
            const pb = pairBucket(previous, code);
            pairs[base + (pb >>> 5)] |= 1 << (pb & 31);
          }
          previous = code;
        }
      }
    }
  });

  /** The products that can match, least score first; null when the pattern is too long to bound. */
  function candidates(term: string): Candidate[] | null {
    const pattern = term.toLowerCase();
    const m = pattern.length;
    if (m === 0 || m > MAX_PATTERN) return null;
    const k = allowedErrors(m);
    const counts = new Map<number, number>();
    for (let i = 0; i < m; i += 1) {
      const b = bucket(pattern.charCodeAt(i));
      counts.set(b, (counts.get(b) ?? 0) + 1);
    }
    const words: number[] = [];
    const bits: number[] = [];
    const times: number[] = [];
    for (const [b, w] of counts) {
      words.push(b >>> 5);
      bits.push(1 << (b & 31));
      times.push(w);
    }
    // k + 1 pieces as even as they come.
    const pieces: { masks: Uint32Array; probe: Probe }[] = [];
    for (let p = 0, at = 0; p <= k; p += 1) {
      const end = Math.round(((p + 1) * m) / (k + 1));
      const piece = pattern.slice(at, end);
      at = end;
      if (piece.length === 1) pieces.push({ masks: chars, probe: probe([bucket(piece.charCodeAt(0))]) });
      else {
        const inside: number[] = [];
        for (let i = 1; i < piece.length; i += 1) inside.push(pairBucket(piece.charCodeAt(i - 1), piece.charCodeAt(i)));
        pieces.push({ masks: pairs, probe: probe(inside) });
      }
    }
    const lengthBit = 1 << (m - 1);
    const kept: Candidate[] = [];
    for (let r = 0; r < records.length; r += 1) {
      let passing = 0;
      let bound = 1;
      for (let field = 0; field < fieldCount; field += 1) {
        if (!(present[r] & (1 << field))) continue;
        const base = (r * fieldCount + field) * MASK_WORDS;
        let found = 0;
        for (let j = 0; j < words.length; j += 1) if (chars[base + words[j]] & bits[j]) found += times[j];
        let errors = m - found;
        if (errors > k) continue;
        let missing = 0;
        for (const piece of pieces) if (!holdsAll(piece.masks, base, piece.probe)) missing += 1;
        if (missing > k) continue;
        errors = Math.max(errors, missing);
        passing |= 1 << field;
        // The field's best possible score and so its least factor, one for each text it holds.
        const best = errors === 0 ? (lengths[r * fieldCount + field] & lengthBit ? Number.EPSILON : 0.001) : Math.max(0.001, errors / m);
        const value = records[r].$[field];
        for (const { n } of Array.isArray(value) ? value : [value]) bound *= Math.pow(best, weights[field] * n);
      }
      if (passing === 0) continue;
      if (passing === present[r]) {
        kept.push({ record: records[r], least: bound });
        continue;
      }
      const $: Record<number, IndexField> = {};
      for (let field = 0; field < fieldCount; field += 1) if (passing & (1 << field)) $[field] = records[r].$[field];
      kept.push({ record: { i: records[r].i, $ }, least: bound });
    }
    return kept.sort((a, b) => a.least - b.least || a.record.i - b.record.i);
  }

  const scoring = { ...PRODUCT_SEARCH_OPTIONS, includeScore: true };
  // Records keep their positions in the full list, so ties break as they would there.
  function scoreSlice(term: string, slice: Candidate[], limit: number): Scored[] {
    const subset = Fuse.parseIndex<Product>({ keys, records: slice.map((c) => c.record) } as never);
    return new Fuse(products, scoring, subset).search(term, { limit });
  }

  /**
   * Scores the candidates slice by slice in their order, keeping the best
   * `limit` found, until none left can enter.
   */
  class Ranking {
    best: Scored[] = [];
    scored = 0;
    private size = 0;
    constructor(
      private readonly term: string,
      private readonly kept: Candidate[],
      private readonly limit: number,
    ) {}
    get done(): boolean {
      const { best, kept, limit, scored } = this;
      if (scored >= kept.length) return true;
      return best.length >= limit && kept[scored].least > (best[limit - 1].score ?? 0) * ROUNDING_SLACK;
    }
    step(): void {
      // Small first, for the best are usually among the first; then larger, up to a page turn's worth.
      this.size = Math.min(SLICE, this.size === 0 ? Math.max(32, 2 * this.limit) : 2 * this.size);
      const slice = this.kept.slice(this.scored, this.scored + this.size);
      this.scored += slice.length;
      this.best = [...this.best, ...scoreSlice(this.term, slice, this.limit)].sort(byScore).slice(0, this.limit);
    }
    products(): Product[] {
      return this.best.map((result) => result.item);
    }
  }

  function rankNow(term: string, kept: Candidate[], limit: number): Ranking {
    const ranking = new Ranking(term, kept, limit);
    while (!ranking.done) ranking.step();
    return ranking;
  }

  return {
    fuse,
    products,
    search(term, limit) {
      const kept = candidates(term);
      if (kept === null) return fuse.search(term, { limit }).map((result) => result.item);
      return rankNow(term, kept, limit).products();
    },
    async searchInTurns(term, limit, signal) {
      if (signal.aborted) throw abortError();
      const kept = candidates(term);
      if (kept === null) return fuse.search(term, { limit }).map((result) => result.item);
      const ranking = new Ranking(term, kept, limit);
      while (!ranking.done) {
        if (ranking.scored > 0) {
          await nextTurn();
          if (signal.aborted) throw abortError();
        }
        ranking.step();
      }
      return ranking.products();
    },
    scoredCount(term, limit) {
      const kept = candidates(term);
      if (kept === null) return records.length;
      return limit === undefined ? kept.length : rankNow(term, kept, limit).scored;
    },
  };
}

const indexes: Record<SearchIndexKey, ProductSearchIndex | null> = { active: null, all: null };
const pendingBuilds: Record<SearchIndexKey, Promise<ProductSearchIndex> | null> = { active: null, all: null };
const versions: Record<SearchIndexKey, number> = { active: 0, all: 0 };

/** Drops both indexes and any build in flight; the next search reads the catalogue again. */
export function clearProductSearchCache(): void {
  indexes.active = null;
  indexes.all = null;
  pendingBuilds.active = null;
  pendingBuilds.all = null;
  versions.active += 1;
  versions.all += 1;
}

async function readIndexedProducts(db: Executor, key: SearchIndexKey): Promise<Product[]> {
  const rows = await db.select(
    `SELECT ${COLS} FROM products WHERE deleted_at IS NULL${key === 'active' ? ' AND active = 1' : ''} ORDER BY title, id`,
  );
  return attachBarcodes(db, rows.map(mapRow));
}

export function getSearchIndex(key: SearchIndexKey): Promise<ProductSearchIndex> {
  const cached = indexes[key];
  if (cached) return Promise.resolve(cached);
  const running = pendingBuilds[key];
  if (running) return running;
  const startedAt = versions[key];
  const build = (async () => {
    const db = await getDb();
    const index = buildProductSearchIndex(await readIndexedProducts(db, key));
    // A clear while this build read the catalogue makes what it read stale.
    if (versions[key] === startedAt) indexes[key] = index;
    return index;
  })();
  pendingBuilds[key] = build;
  const forget = () => {
    if (pendingBuilds[key] === build) pendingBuilds[key] = null;
  };
  build.then(forget, forget);
  return build;
}

function searchText(value: unknown): string {
  return typeof value === 'string' ? normalizeArabicDigits(value.trim()) : '';
}

function clampSearchLimit(limit: unknown): number {
  const n = typeof limit === 'number' && Number.isFinite(limit) ? Math.floor(limit) : 20;
  return Math.max(1, n);
}

const PREFIXED_COLS = COLS.split(',')
  .map((column) => `p.${column.trim()}`)
  .join(', ');

/** The one live product whose SKU, primary barcode or a live additional barcode is exactly the code. */
async function exactProduct(db: Executor, code: string, includeInactive: boolean): Promise<Product | null> {
  // Three indexed lookups rather than one OR over columns, which would scan the table.
  const rows = await db.select(
    `SELECT ${PREFIXED_COLS}
     FROM (SELECT id AS hit, 0 AS rank FROM products WHERE sku = $1
           UNION ALL SELECT id, 1 FROM products WHERE barcode = $1
           UNION ALL SELECT product_id, 2 FROM product_barcodes WHERE barcode = $1 AND deleted_at IS NULL) h
     JOIN products p ON p.id = h.hit
     WHERE p.deleted_at IS NULL AND ($2 = 1 OR p.active = 1)
     ORDER BY h.rank
     LIMIT 1`,
    [code, includeInactive ? 1 : 0],
  );
  if (rows.length === 0) return null;
  const [product] = await attachBarcodes(db, [mapRow(rows[0])]);
  return product;
}

async function searchLocal(
  term: unknown,
  limit: unknown,
  includeInactive: boolean,
  signal?: AbortSignal,
): Promise<Product[]> {
  const text = searchText(term);
  if (text === '') return [];
  const max = clampSearchLimit(limit);
  if (!/\s/.test(text)) {
    try {
      const hit = await exactProduct(await getDb(), text, includeInactive);
      if (hit) return [hit];
    } catch {
      // The fuzzy search below still answers.
    }
  }
  const index = await getSearchIndex(includeInactive ? 'all' : 'active');
  return signal ? index.searchInTurns(text, max, signal) : index.search(text, max);
}

/**
 * Up to `limit` products for a typed or scanned text, best first. With a
 * signal the fuzzy search gives the page a turn between slices of its work
 * and stops (rejects with an AbortError) once the signal is aborted, as a
 * newer keystroke does.
 */
export async function searchProducts(
  term: string,
  limit = 20,
  includeInactive = false,
  signal?: AbortSignal,
): Promise<Product[]> {
  if (isStoreRegister()) {
    return (await storeCommand('products.searchProducts', [term, limit, includeInactive])) as Product[];
  }
  // Only a real signal: a store command's arguments come from outside.
  const turns = typeof AbortSignal === 'function' && signal instanceof AbortSignal ? signal : undefined;
  return searchLocal(term, limit, includeInactive === true, turns);
}

/** The live, active product sold under this barcode (primary or additional), or null. */
export async function findByBarcode(barcode: string): Promise<Product | null> {
  if (isStoreRegister()) return (await storeCommand('products.findByBarcode', [barcode])) as Product | null;
  const code = searchText(barcode);
  if (code === '') return null;
  const db = await getDb();
  const rows = await db.select(
    `SELECT ${COLS} FROM products
     WHERE deleted_at IS NULL AND active = 1
       AND id IN (SELECT id FROM products WHERE barcode = $1
                  UNION ALL SELECT product_id FROM product_barcodes WHERE barcode = $1 AND deleted_at IS NULL)
     LIMIT 1`,
    [code],
  );
  if (rows.length > 0) {
    const [product] = await attachBarcodes(db, [mapRow(rows[0])]);
    return product;
  }
  // Products stored with Arabic-Indic digits: the index holds normalised records.
  const found = await searchLocal(code, 20, false);
  return found.find((product) => product.barcode === code || (product.barcodes ?? []).includes(code)) ?? null;
}

/** The live, active product with this SKU, or null. */
export async function findBySku(sku: string): Promise<Product | null> {
  if (isStoreRegister()) return (await storeCommand('products.findBySku', [sku])) as Product | null;
  const code = searchText(sku);
  if (code === '') return null;
  const db = await getDb();
  const rows = await db.select(
    `SELECT ${COLS} FROM products WHERE sku = $1 AND deleted_at IS NULL AND active = 1 LIMIT 1`,
    [code],
  );
  if (rows.length > 0) {
    const [product] = await attachBarcodes(db, [mapRow(rows[0])]);
    return product;
  }
  const found = await searchLocal(code, 20, false);
  return found.find((product) => product.sku === code) ?? null;
}
