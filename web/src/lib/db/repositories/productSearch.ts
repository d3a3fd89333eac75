// Product lookups of the checkout and inventory screens: an exact hit on a
// SKU or barcode first, then fuzzy text search over an in-memory index of the
// catalogue. The index is per process (per page, per store command run) and
// is rebuilt lazily after every catalogue or stock change clears it.
import { getDb, isStoreRegister, storeCommand, type Executor } from '../../runtime';
import { foldArabicLetters, searchTermOf } from '../../domain/util';
import {
  buildProductSearchIndex,
  indexSteps,
  nextTurn,
  type ProductSearchIndex,
} from '../../search/productSearchIndex';
import { attachBarcodes, COLS, mapRow, type Product } from './stock';

export {
  buildProductSearchIndex,
  PRODUCT_SEARCH_KEYS,
  PRODUCT_SEARCH_OPTIONS,
  type ProductSearchIndex,
  type SearchWork,
} from '../../search/productSearchIndex';

export type SearchIndexKey = 'active' | 'all';

type IdleDeadline = { timeRemaining(): number };
type IdleScheduler = (callback: (deadline: IdleDeadline) => void, options?: { timeout: number }) => number;

/** A turn's share of the page's time when it offers no idle periods of its own. */
const TURN_BUDGET_MS = 8;
/** An idle period is waited for at most this long, so a busy page still sees the build end. */
const IDLE_TIMEOUT_MS = 100;

/** Waits for the page's next idle period (or, without idle callbacks, its next turn) and tells how long it lasts. */
function idlePeriod(): Promise<IdleDeadline> {
  const idle = (globalThis as { requestIdleCallback?: IdleScheduler }).requestIdleCallback;
  if (typeof idle === 'function') {
    return new Promise((resolve) => idle((deadline) => resolve(deadline), { timeout: IDLE_TIMEOUT_MS }));
  }
  return nextTurn().then(() => {
    const end = performance.now() + TURN_BUDGET_MS;
    return { timeRemaining: () => end - performance.now() };
  });
}

/** A build that works in the page's idle time until someone waits for it. */
interface BuildInTurns {
  hurry: boolean;
}

/**
 * Runs the build's steps in the page's idle periods, so input (a PIN typed at
 * the lock screen) is handled between them. Once `hurry` is set, a search is
 * waiting: the rest runs at once.
 */
async function buildInTurns(list: readonly Product[], build: BuildInTurns): Promise<ProductSearchIndex> {
  const steps = indexSteps(list);
  for (;;) {
    const deadline = build.hurry ? null : await idlePeriod();
    // A timed-out idle callback has no time left: it still does one step.
    do {
      const step = steps.next();
      if (step.done) return step.value;
    } while (build.hurry || (deadline !== null && deadline.timeRemaining() > 1));
  }
}

const indexes: Record<SearchIndexKey, ProductSearchIndex | null> = { active: null, all: null };
const pendingBuilds: Record<SearchIndexKey, Promise<ProductSearchIndex> | null> = { active: null, all: null };
const pendingTurns: Record<SearchIndexKey, BuildInTurns | null> = { active: null, all: null };
const versions: Record<SearchIndexKey, number> = { active: 0, all: 0 };

/** Drops both indexes and any build in flight; the next search reads the catalogue again. */
export function clearProductSearchCache(): void {
  indexes.active = null;
  indexes.all = null;
  pendingBuilds.active = null;
  pendingBuilds.all = null;
  pendingTurns.active = null;
  pendingTurns.all = null;
  versions.active += 1;
  versions.all += 1;
}

async function readIndexedProducts(db: Executor, key: SearchIndexKey): Promise<Product[]> {
  const rows = await db.select(
    `SELECT ${COLS} FROM products WHERE deleted_at IS NULL${key === 'active' ? ' AND active = 1' : ''} ORDER BY title, id`,
  );
  return attachBarcodes(db, rows.map(mapRow));
}

/**
 * The cached index, or the build in flight, or a new build. `inTurns` (the
 * start-up warm-up) builds it in the page's idle time instead of in one
 * stretch; whoever asks without it while such a build runs makes it finish at
 * once.
 */
export function getSearchIndex(key: SearchIndexKey, options: { inTurns?: boolean } = {}): Promise<ProductSearchIndex> {
  const cached = indexes[key];
  if (cached) return Promise.resolve(cached);
  const running = pendingBuilds[key];
  if (running) {
    const turns = pendingTurns[key];
    if (turns && !options.inTurns) turns.hurry = true;
    return running;
  }
  const startedAt = versions[key];
  const turns: BuildInTurns | null = options.inTurns ? { hurry: false } : null;
  const build = (async () => {
    const db = await getDb();
    const list = await readIndexedProducts(db, key);
    const index = turns ? await buildInTurns(list, turns) : buildProductSearchIndex(list);
    // A clear while this build read the catalogue makes what it read stale.
    if (versions[key] === startedAt) indexes[key] = index;
    return index;
  })();
  pendingBuilds[key] = build;
  pendingTurns[key] = turns;
  const forget = () => {
    if (pendingBuilds[key] === build) {
      pendingBuilds[key] = null;
      pendingTurns[key] = null;
    }
  };
  build.then(forget, forget);
  return build;
}

const searchText = searchTermOf;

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
  const folded = foldArabicLetters(text);
  return signal ? index.searchInTurns(folded, max, signal) : index.search(folded, max);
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
