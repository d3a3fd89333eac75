// Stock counts and the inventory workspace: the products to count with the
// stock expected on the shelf, each employee's draft kept in the database,
// and the exactly-once commit of a batch (new products with their opening
// stock, or counted quantities applied as differences).
//
// The expected shelf stock is the base balance less what sales not yet posted
// to stock (of every shift and register) took from the packaging family, in
// base units. A count line carries the expectation the counter saw; the
// commit refuses every line whose product, stock or unposted demand moved
// since (StockCountChangedError), so a count typed before a shift close is
// never applied against the new balance.
import { getDb, isStoreRegister, storeCommand, type Executor, type Row } from '../../runtime';
import { nowIso } from '../../domain/util';
import {
  deleteDraftIfPending,
  recordedRequestOutcome,
  recordRequest,
  settingText,
} from '../../domain/recordedRequests';
import {
  applyProductStockDelta,
  attachBarcodes,
  COLS,
  enqueueProductSnapshot,
  loadStockFamily,
  mapRow,
  type Product,
  type StockCatalog,
  type StockFamily,
} from './stock';
import {
  assertNonNegativeInteger,
  createProductInTransaction,
  productAction,
  productTransaction,
  type ProductInput,
} from './productOps';
import { clearProductSearchCache } from './productSearch';
import { StockCountChangedError } from '../../domain/failures';

export interface StockCountItem {
  product: Product;
  /** Base-unit thousandths sold but not yet posted to stock. */
  pendingQtyMilli: number;
  /** The physical stock expected on the shelf. */
  expectedQtyMilli: number;
}

export interface CountSnapshot {
  productId: string;
  expectedUpdatedAt: string;
  expectedStockQtyMilli: number;
  expectedQtyMilli: number;
  pendingQtyMilli: number;
}

export interface CountLine extends CountSnapshot {
  countedQtyMilli: number;
}

export interface SetupRowDraft {
  id: string;
  title: string;
  barcode: string;
  price: string;
  cost: string;
  stock: string;
  unit: Product['unit'];
  categoryId: string;
}

export interface CountEntry {
  value: string;
  snapshot: CountSnapshot;
}

export interface InventoryWorkspaceRequest {
  id: string;
  mode: 'setup' | 'count';
  products?: (ProductInput & { stockQtyMilli: number })[];
  lines?: CountLine[];
}

export interface InventoryWorkspaceDraft {
  mode: 'setup' | 'count';
  rows: SetupRowDraft[];
  counts: Record<string, CountEntry>;
  pending: InventoryWorkspaceRequest | null;
}

export interface InventoryWorkspaceResult {
  productIds: string[];
  changed: number;
}

export { STOCK_COUNT_CHANGED, StockCountChangedError } from '../../domain/failures';
export const MAX_SETUP_PRODUCTS = 500;
const SAVED_ACTION = 'inventory_workspace_saved';
const RETRY_MISMATCH = 'Inventory retry does not match the original request';

function draftKey(employeeId: string | null): string {
  return `inventory_workspace:${employeeId ?? ''}`;
}

const MAX = BigInt(Number.MAX_SAFE_INTEGER);

function safe(value: bigint, message: string): number {
  if (value > MAX || value < -MAX) throw new Error(message);
  return Number(value);
}

/** The stock-count items on the caller's transaction, in product title order. */
export async function stockCountProductsOn(db: Executor): Promise<StockCountItem[]> {
  const rows = await db.select(`SELECT ${COLS} FROM products WHERE deleted_at IS NULL ORDER BY title, id`);
  const products = await attachBarcodes(db, rows.map(mapRow));
  // Only items from the oldest unposted sale's id on, as the sellable
  // quantity reads them: the sum is the same and the read stays short.
  const demandRows = await db.select<{ product_id: string; qty: unknown }>(
    `SELECT si.product_id, SUM(si.qty_milli) AS qty
     FROM sale_items si JOIN sales s ON s.id = si.sale_id
     WHERE si.deleted_at IS NULL AND s.deleted_at IS NULL AND si.product_id IS NOT NULL
       AND si.sale_id >= (SELECT MIN(u.id) FROM sales u
                          WHERE u.stock_posted = 0 AND u.deleted_at IS NULL
                            AND u.status IN ('completed', 'refunded'))
       AND s.status IN ('completed', 'refunded') AND s.stock_posted = 0
     GROUP BY si.product_id`,
  );

  const catalog: StockCatalog = { byId: new Map(), parents: new Map() };
  for (const row of rows) catalog.byId.set(String(row.id), row);
  for (const row of rows) {
    const child = row.package_child_product_id;
    if (child === null || child === undefined) continue;
    const list = catalog.parents.get(String(child)) ?? [];
    list.push(row);
    catalog.parents.set(String(child), list);
  }

  // One family per product, shared by its members; no further queries.
  const families = new Map<string, StockFamily | null>();
  const demand = new Map<string, bigint>();
  for (const entry of demandRows) {
    const id = String(entry.product_id);
    const row: Row | undefined = catalog.byId.get(id);
    if (!row) continue;
    const qty = entry.qty;
    if (typeof qty !== 'number' || !Number.isSafeInteger(qty)) throw new Error('Pending stock is not a safe integer');
    let family = families.get(id);
    if (family === undefined) {
      family = await loadStockFamily(db, id, row, catalog);
      if (family) for (const member of family.nodes.keys()) families.set(member, family);
      else families.set(id, null);
    }
    const baseId = family ? family.baseId : id;
    const factor = family ? family.factors.get(id)! : 1;
    const sum = (demand.get(baseId) ?? 0n) + BigInt(qty) * BigInt(factor);
    safe(sum, 'Pending stock is too large');
    demand.set(baseId, sum);
  }

  const items: StockCountItem[] = [];
  for (const product of products) {
    if (product.active !== 1 || product.package_child_product_id !== null) continue;
    const pending = demand.get(product.id) ?? 0n;
    items.push({
      product,
      pendingQtyMilli: Number(pending),
      expectedQtyMilli: safe(BigInt(product.stock_base_qty_milli) - pending, 'Expected stock is too large'),
    });
  }
  return items;
}

// The reads below take no transaction of their own: the screen loads the items
// and the draft together, and the desktop holds one frontend transaction at a
// time. The commit computes the items again inside its transaction and
// refuses any line whose expectation moved.
export async function listStockCountProducts(): Promise<StockCountItem[]> {
  if (isStoreRegister()) return (await storeCommand('products.listStockCountProducts', [])) as StockCountItem[];
  const context = productAction(undefined, false);
  const items = await stockCountProductsOn(await getDb());
  context.check();
  return items;
}

function parseDraft(text: string | null): InventoryWorkspaceDraft | null {
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as unknown;
    return value !== null && typeof value === 'object' ? (value as InventoryWorkspaceDraft) : null;
  } catch {
    // A draft that no longer reads is of no use to anyone; the next save replaces it.
    return null;
  }
}

export async function loadInventoryWorkspaceDraft(): Promise<InventoryWorkspaceDraft | null> {
  if (isStoreRegister()) {
    return (await storeCommand('products.loadInventoryWorkspaceDraft', [])) as InventoryWorkspaceDraft | null;
  }
  const context = productAction(undefined, false);
  const text = await settingText(await getDb(), draftKey(context.employeeId));
  context.check();
  return parseDraft(text);
}

/** Writes the whole draft (replacing the stored one), or deletes it for null. Never synchronised. */
export async function saveInventoryWorkspaceDraft(value: InventoryWorkspaceDraft | null): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('products.saveInventoryWorkspaceDraft', [value]);
    return;
  }
  const context = productAction(undefined, false);
  const key = draftKey(context.employeeId);
  await productTransaction(context, async (tx) => {
    if (value === null || value === undefined) {
      await tx.execute('DELETE FROM settings WHERE key = $1', [key]);
      return;
    }
    await tx.execute(
      'INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value',
      [key, JSON.stringify(value)],
    );
  });
}

/**
 * Keeps the part of the employee's draft the committed request did not
 * cover, or deletes the draft; only a draft still waiting for this request.
 */
async function finishWorkspaceDraft(tx: Executor, employeeId: string | null, request: InventoryWorkspaceRequest) {
  const key = draftKey(employeeId);
  const text = await settingText(tx, key);
  const draft = parseDraft(text);
  if (!draft || draft.pending?.id !== request.id) return;
  const blank = (value: unknown) => typeof value !== 'string' || value.trim() === '';
  let kept: InventoryWorkspaceDraft | null = null;
  if (request.mode === 'setup' && Object.keys(draft.counts ?? {}).length > 0) {
    kept = { ...draft, pending: null, rows: [] };
  } else if (
    request.mode === 'count' &&
    (draft.rows ?? []).some((row) => !blank(row?.title) || !blank(row?.barcode) || !blank(row?.price))
  ) {
    kept = { ...draft, pending: null, counts: {} };
  }
  if (kept) {
    await tx.execute('UPDATE settings SET value = $1 WHERE key = $2 AND value = $3', [JSON.stringify(kept), key, text]);
  } else {
    await deleteDraftIfPending(tx, key, request.id);
  }
}

async function applySetup(
  tx: Executor,
  request: InventoryWorkspaceRequest,
  ts: string,
): Promise<InventoryWorkspaceResult> {
  const list = request.products;
  if (!Array.isArray(list) || list.length < 1 || list.length > MAX_SETUP_PRODUCTS) {
    throw new Error('Invalid product batch size');
  }
  const productIds: string[] = [];
  for (const input of list) {
    const sku = typeof input?.sku === 'string' ? input.sku.trim() : '';
    const title = typeof input?.title === 'string' ? input.title.trim() : '';
    if (sku === '' || title === '') throw new Error('Product name and SKU are required');
    productIds.push(await createProductInTransaction(tx, { ...input, title }, true, ts));
  }
  return { productIds, changed: productIds.length };
}

async function applyCount(
  tx: Executor,
  request: InventoryWorkspaceRequest,
  employeeId: string | null,
  ts: string,
): Promise<InventoryWorkspaceResult> {
  const lines = request.lines;
  if (
    !Array.isArray(lines) ||
    lines.length === 0 ||
    new Set(lines.map((line) => line?.productId)).size !== lines.length
  ) {
    throw new Error('Invalid stock count lines');
  }
  const items = new Map((await stockCountProductsOn(tx)).map((item) => [item.product.id, item]));
  // Every line is checked before anything is written.
  for (const line of lines) {
    const item = items.get(line.productId);
    if (
      !item ||
      item.product.updated_at !== line.expectedUpdatedAt ||
      item.product.stock_base_qty_milli !== line.expectedStockQtyMilli ||
      item.expectedQtyMilli !== line.expectedQtyMilli ||
      item.pendingQtyMilli !== line.pendingQtyMilli
    ) {
      throw new StockCountChangedError();
    }
    const counted = assertNonNegativeInteger(line.countedQtyMilli, 'Counted quantity');
    if (item.product.unit === 'piece' && counted % 1000 !== 0) throw new Error('Count whole pieces');
    if (counted + item.pendingQtyMilli < 0)
      throw new Error('Close the pending return shift before applying this count');
  }
  const changedIds = new Set<string>();
  let changed = 0;
  for (const line of lines) {
    const item = items.get(line.productId)!;
    const difference = line.countedQtyMilli - item.expectedQtyMilli;
    if (difference === 0) continue;
    const rewritten = await applyProductStockDelta({
      db: tx,
      productId: line.productId,
      deltaMilli: difference,
      reason: 'stock_count',
      referenceId: request.id,
      employeeId,
      timestamp: ts,
    });
    for (const id of rewritten) changedIds.add(id);
    changed += 1;
  }
  for (const id of changedIds) await enqueueProductSnapshot(tx, id, ts);
  return { productIds: [...changedIds], changed };
}

/** Commits a workspace batch exactly once: a retry of the same request returns the first result. */
export async function commitInventoryWorkspace(request: InventoryWorkspaceRequest): Promise<InventoryWorkspaceResult> {
  if (isStoreRegister()) {
    return (await storeCommand('products.commitInventoryWorkspace', [request])) as InventoryWorkspaceResult;
  }
  const context = productAction(undefined, false);
  const copy = JSON.parse(JSON.stringify(request ?? null)) as InventoryWorkspaceRequest | null;
  if (!copy || typeof copy.id !== 'string' || copy.id.trim() === '') {
    throw new Error('Inventory request identity is required');
  }
  const employeeId = context.employeeId;
  const ts = nowIso();
  const result = await productTransaction(context, async (tx) => {
    const recorded = await recordedRequestOutcome<InventoryWorkspaceResult>(
      tx,
      SAVED_ACTION,
      copy,
      employeeId,
      RETRY_MISMATCH,
    );
    if (recorded !== null) {
      await finishWorkspaceDraft(tx, employeeId, copy);
      return recorded;
    }
    let outcome: InventoryWorkspaceResult;
    if (copy.mode === 'setup') outcome = await applySetup(tx, copy, ts);
    else if (copy.mode === 'count') outcome = await applyCount(tx, copy, employeeId, ts);
    else throw new Error('Invalid inventory workspace mode');
    await recordRequest(tx, SAVED_ACTION, employeeId, copy, outcome, ts);
    await finishWorkspaceDraft(tx, employeeId, copy);
    return outcome;
  });
  clearProductSearchCache();
  return result;
}

/** The recorded result of a request whose commit is in doubt, or null when it was never recorded. */
export async function inventoryWorkspaceOutcome(
  request: InventoryWorkspaceRequest,
): Promise<InventoryWorkspaceResult | null> {
  if (isStoreRegister()) {
    return (await storeCommand('products.inventoryWorkspaceOutcome', [request])) as InventoryWorkspaceResult | null;
  }
  const context = productAction(undefined, false);
  const copy = JSON.parse(JSON.stringify(request ?? null)) as InventoryWorkspaceRequest;
  return productTransaction(context, (tx) =>
    recordedRequestOutcome<InventoryWorkspaceResult>(
      tx,
      SAVED_ACTION,
      copy,
      context.employeeId,
      'Inventory retry mismatch',
    ),
  );
}
