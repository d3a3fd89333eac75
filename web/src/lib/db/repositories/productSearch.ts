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
const MASK_WORDS = 8; // 256 character buckets: ASCII by code, everything else folded into the upper 128

type IndexField = { v: string } | { v: string }[];
type IndexRecord = { i: number; $: Record<number, IndexField> };

/**
 * A Fuse.js index over the catalogue plus, per product and searched field,
 * which characters the field contains. A match of m characters with at most k
 * errors needs m - k of the pattern's characters in the one field it is found
 * in, so a field without them cannot match: Fuse.js is handed only the
 * products and fields that can. A product's score comes from its matching
 * fields alone, so scores and order are exactly those of searching everything.
 */
export interface ProductSearchIndex {
  readonly fuse: Fuse<Product>;
  readonly products: readonly Product[];
  search(term: string, limit: number): Product[];
  /** How many products Fuse.js has to score for this term. */
  scoredCount(term: string): number;
}

function bucket(code: number): number {
  return code < 128 ? code : 128 + (code & 127);
}

export function buildProductSearchIndex(list: readonly Product[]): ProductSearchIndex {
  const products = [...list];
  const fuse = new Fuse(products, PRODUCT_SEARCH_OPTIONS);
  const { keys, records } = fuse.getIndex().toJSON() as unknown as { keys: unknown[]; records: IndexRecord[] };
  const fieldCount = keys.length;
  const masks = new Uint32Array(records.length * fieldCount * MASK_WORDS);
  const present = new Uint8Array(records.length); // which fields a record has, one bit each
  records.forEach((record, r) => {
    for (const [key, value] of Object.entries(record.$)) {
      const field = Number(key);
      present[r] |= 1 << field;
      const base = (r * fieldCount + field) * MASK_WORDS;
      for (const { v } of Array.isArray(value) ? value : [value]) {
        // Fuse.js compares lower-cased text, one UTF-16 unit at a time.
        const text = v.toLowerCase();
        for (let i = 0; i < text.length; i += 1) {
          const b = bucket(text.charCodeAt(i));
          masks[base + (b >>> 5)] |= 1 << (b & 31);
        }
      }
    }
  });

  function candidates(term: string): IndexRecord[] | null {
    const pattern = term.toLowerCase();
    const m = pattern.length;
    if (m === 0 || m > MAX_PATTERN) return null;
    // The most errors Fuse.js accepts: its score is errors / length, kept at or under the threshold.
    let k = 0;
    while (k + 1 <= m && (k + 1) / m <= THRESHOLD) k += 1;
    const needed = m - k;
    const weights = new Map<number, number>();
    for (let i = 0; i < m; i += 1) {
      const b = bucket(pattern.charCodeAt(i));
      weights.set(b, (weights.get(b) ?? 0) + 1);
    }
    const words: number[] = [];
    const bits: number[] = [];
    const counts: number[] = [];
    for (const [b, w] of weights) {
      words.push(b >>> 5);
      bits.push(1 << (b & 31));
      counts.push(w);
    }
    const kept: IndexRecord[] = [];
    for (let r = 0; r < records.length; r += 1) {
      let passing = 0;
      for (let field = 0; field < fieldCount; field += 1) {
        if (!(present[r] & (1 << field))) continue;
        const base = (r * fieldCount + field) * MASK_WORDS;
        let found = 0;
        for (let j = 0; j < words.length; j += 1) if (masks[base + words[j]] & bits[j]) found += counts[j];
        if (found >= needed) passing |= 1 << field;
      }
      if (passing === 0) continue;
      if (passing === present[r]) {
        kept.push(records[r]);
        continue;
      }
      const $: Record<number, IndexField> = {};
      for (let field = 0; field < fieldCount; field += 1) if (passing & (1 << field)) $[field] = records[r].$[field];
      kept.push({ i: records[r].i, $ });
    }
    return kept;
  }

  return {
    fuse,
    products,
    search(term, limit) {
      const kept = candidates(term);
      if (kept === null) return fuse.search(term, { limit }).map((result) => result.item);
      // Records keep their positions in the full list, so ties break as they would there.
      const subset = Fuse.parseIndex<Product>({ keys, records: kept } as never);
      return new Fuse(products, PRODUCT_SEARCH_OPTIONS, subset).search(term, { limit }).map((result) => result.item);
    },
    scoredCount(term) {
      return candidates(term)?.length ?? records.length;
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

async function searchLocal(term: unknown, limit: unknown, includeInactive: boolean): Promise<Product[]> {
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
  return index.search(text, max);
}

/** Up to `limit` products for a typed or scanned text, best first. */
export async function searchProducts(term: string, limit = 20, includeInactive = false): Promise<Product[]> {
  if (isStoreRegister()) {
    return (await storeCommand('products.searchProducts', [term, limit, includeInactive])) as Product[];
  }
  return searchLocal(term, limit, includeInactive === true);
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
