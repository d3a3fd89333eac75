// The catalogue's product record and the stock arithmetic under it.
//
// A product may be a package of one child product (a box of 6 pieces, a
// carton of 4 boxes): the whole chain is one packaging family whose stock is
// held once, in thousandths of the base unit, on every node. A node's own
// stock is derived from that balance by flooring to complete packages, and
// its cost is the base unit's cost times its factor. Every stock change of
// the business operations goes through applyProductStockDelta, inside the
// caller's transaction and through the executor it is given.
import { uid, type Executor, type Row } from '../../runtime';
import { roundDiv, roundMulDiv, roundSumMulDiv, sumSafeIntegers } from '../../domain/money';
import { normalizeArabicDigits } from '../../domain/util';
import { enqueueSync } from './syncOutbox.repo';

export const COLS = [
  'id',
  'sku',
  'barcode',
  'scale_prefix',
  'scale_code',
  'title',
  'category_id',
  'cost_price',
  'selling_price',
  'tax_rate_bp',
  'stock_qty_milli',
  'stock_base_qty_milli',
  'base_cost_price',
  'low_stock_threshold',
  'unit',
  'is_scale_item',
  'active',
  'package_child_product_id',
  'package_child_qty_milli',
  'created_at',
  'updated_at',
  'deleted_at',
  'is_synced',
].join(', ');

export type ProductUnit = 'piece' | 'kg' | 'meter' | 'liter';

export interface Product {
  id: string;
  sku: string;
  barcode: string | null;
  scale_prefix: string | null;
  scale_code: string | null;
  title: string;
  category_id: string | null;
  cost_price: number;
  selling_price: number;
  tax_rate_bp: number;
  stock_qty_milli: number;
  stock_base_qty_milli: number;
  low_stock_threshold: number;
  unit: ProductUnit;
  is_scale_item: 0 | 1;
  active: 0 | 1;
  package_child_product_id: string | null;
  package_child_qty_milli: number | null;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  is_synced: 0 | 1;
  barcodes?: string[];
}

export type StockReason =
  | 'sale'
  | 'sale_void'
  | 'purchase'
  | 'purchase_void'
  | 'purchase_return'
  | 'manual_adjust'
  | 'stock_count'
  | 'shift_open';

export type CostMode = 'average' | 'remove' | 'none';

export interface StockNode {
  id: string;
  unit: string;
  packageChildProductId: string | null;
  packageChildQtyMilli: number | null;
  stockQtyMilli: number;
  stockBaseQtyMilli: number;
  costPrice: number;
  baseCostPrice: number;
}

export interface StockFamily {
  nodes: Map<string, StockNode>;
  factors: Map<string, number>;
  baseId: string;
}

export interface StockCatalog {
  byId: Map<string, Row>;
  parents: Map<string, Row[]>;
}

function textOrNull(value: unknown): string | null {
  return value === null || value === undefined ? null : String(value);
}

function digitsOrNull(value: unknown): string | null {
  return value === null || value === undefined ? null : normalizeArabicDigits(String(value));
}

function intOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isSafeInteger(value) ? value : fallback;
}

function flag(value: unknown): 0 | 1 {
  return Number(value) === 1 ? 1 : 0;
}

/** A products row as every catalogue read returns it. */
export function mapRow(row: Row): Product {
  const cost = row.cost_price;
  const selling = row.selling_price;
  if (typeof cost !== 'number' || !Number.isSafeInteger(cost)) {
    throw new Error('Product cost price is not a safe integer amount');
  }
  if (typeof selling !== 'number' || !Number.isSafeInteger(selling)) {
    throw new Error('Product selling price is not a safe integer amount');
  }
  if (cost < 0 || selling < 0) throw new Error('Product prices cannot be negative');
  const ownStock = intOr(row.stock_qty_milli, 0);
  const baseStock =
    row.stock_base_qty_milli === null || row.stock_base_qty_milli === undefined
      ? row.stock_qty_milli === null || row.stock_qty_milli === undefined
        ? 0
        : ownStock
      : intOr(row.stock_base_qty_milli, ownStock);
  return {
    id: String(row.id),
    sku: row.sku === null || row.sku === undefined ? '' : normalizeArabicDigits(String(row.sku)),
    barcode: digitsOrNull(row.barcode),
    scale_prefix: digitsOrNull(row.scale_prefix),
    scale_code: digitsOrNull(row.scale_code),
    title: String(row.title ?? ''),
    category_id: textOrNull(row.category_id),
    cost_price: cost,
    selling_price: selling,
    tax_rate_bp: intOr(row.tax_rate_bp, 0),
    stock_qty_milli: ownStock,
    stock_base_qty_milli: baseStock,
    low_stock_threshold: intOr(row.low_stock_threshold, 0),
    unit: String(row.unit ?? 'piece') as ProductUnit,
    is_scale_item: flag(row.is_scale_item),
    active: flag(row.active),
    package_child_product_id: textOrNull(row.package_child_product_id),
    package_child_qty_milli:
      row.package_child_qty_milli === null || row.package_child_qty_milli === undefined
        ? null
        : Number(row.package_child_qty_milli),
    created_at: String(row.created_at ?? ''),
    updated_at: String(row.updated_at ?? ''),
    deleted_at: textOrNull(row.deleted_at),
    is_synced: flag(row.is_synced),
  };
}

/** Lists of at most this many products name their ids in the query; longer ones read every live barcode once. */
const BARCODE_ID_CHUNK = 400;

/**
 * Attaches each product's live additional barcodes, oldest first. A short
 * list names its ids; a long one (the whole catalogue, for the search index)
 * reads every live barcode in one statement and keeps those of its products,
 * rather than one statement per few hundred ids.
 */
export async function attachBarcodes(db: Executor, products: Product[]): Promise<Product[]> {
  if (products.length === 0) return products;
  const byId = new Map<string, string[]>();
  for (const product of products) {
    product.barcodes = [];
    byId.set(product.id, product.barcodes);
  }
  const keep = (rows: { product_id: string; barcode: string }[]) => {
    for (const row of rows) byId.get(String(row.product_id))?.push(normalizeArabicDigits(String(row.barcode)));
  };
  if (byId.size > BARCODE_ID_CHUNK) {
    keep(
      await db.select<{ product_id: string; barcode: string }>(
        'SELECT product_id, barcode FROM product_barcodes WHERE deleted_at IS NULL ORDER BY created_at, id',
      ),
    );
    return products;
  }
  const ids = [...byId.keys()];
  const marks = ids.map((_, i) => `$${i + 1}`).join(', ');
  keep(
    await db.select<{ product_id: string; barcode: string }>(
      `SELECT product_id, barcode FROM product_barcodes
       WHERE product_id IN (${marks}) AND deleted_at IS NULL ORDER BY created_at, id`,
      ids,
    ),
  );
  return products;
}

export function hasPackagingColumns(row: Row | null | undefined): row is Row {
  return (
    row !== null &&
    row !== undefined &&
    'stock_base_qty_milli' in row &&
    'package_child_product_id' in row &&
    'package_child_qty_milli' in row
  );
}

export function mapStockNode(row: Row): StockNode {
  const stockQtyMilli = intOr(row.stock_qty_milli, 0);
  const costPrice = intOr(row.cost_price, 0);
  const child = row.package_child_qty_milli;
  return {
    id: String(row.id),
    unit: String(row.unit ?? 'piece'),
    packageChildProductId: textOrNull(row.package_child_product_id),
    packageChildQtyMilli: typeof child === 'number' && Number.isFinite(child) ? child : null,
    stockQtyMilli,
    stockBaseQtyMilli: intOr(row.stock_base_qty_milli, stockQtyMilli),
    costPrice,
    baseCostPrice: intOr(row.base_cost_price, costPrice),
  };
}

const NODE_COLS =
  'id, unit, package_child_product_id, package_child_qty_milli, stock_qty_milli, stock_base_qty_milli, cost_price, base_cost_price';

async function liveNodeRow(db: Executor, id: string, catalog?: StockCatalog): Promise<Row | null> {
  if (catalog) return catalog.byId.get(id) ?? null;
  const rows = await db.select(`SELECT ${NODE_COLS} FROM products WHERE id = $1 AND deleted_at IS NULL`, [id]);
  return rows[0] ?? null;
}

async function liveParentRows(db: Executor, id: string, catalog?: StockCatalog): Promise<Row[]> {
  if (catalog) return catalog.parents.get(id) ?? [];
  return db.select(
    `SELECT ${NODE_COLS} FROM products WHERE package_child_product_id = $1 AND deleted_at IS NULL LIMIT 2`,
    [id],
  );
}

/** The packaging family of a product, or null when its row lacks the packaging columns. */
export async function loadStockFamily(
  db: Executor,
  productId: string,
  knownProduct?: Row | null,
  catalog?: StockCatalog,
): Promise<StockFamily | null> {
  let start: Row | null;
  if (knownProduct !== undefined && knownProduct !== null) {
    if (!hasPackagingColumns(knownProduct)) return null;
    start = knownProduct;
  } else {
    start = await liveNodeRow(db, productId, catalog);
    if (!hasPackagingColumns(start)) return null;
  }
  const nodes = new Map<string, StockNode>();
  const first = mapStockNode(start);
  nodes.set(first.id, first);

  // Down the child chain to the base.
  let current = first;
  while (current.packageChildProductId !== null) {
    const childId = current.packageChildProductId;
    if (nodes.has(childId)) throw new Error('Packaging relationships cannot contain a cycle');
    const row = await liveNodeRow(db, childId, catalog);
    if (!row) throw new Error('The packaged child product is unavailable');
    // A second package over a node below the loaded product would share the
    // base stock without being updated with it.
    if ((await liveParentRows(db, childId, catalog)).length > 1) {
      throw new Error('A product can belong to only one live package');
    }
    current = mapStockNode(row);
    nodes.set(current.id, current);
  }

  // Up the package chain from the loaded product.
  let upFrom = first.id;
  for (;;) {
    const parents = await liveParentRows(db, upFrom, catalog);
    if (parents.length === 0) break;
    if (parents.length > 1) throw new Error('A product can belong to only one live package');
    const parent = mapStockNode(parents[0]);
    if (nodes.has(parent.id)) throw new Error('Packaging relationships cannot contain a cycle');
    nodes.set(parent.id, parent);
    upFrom = parent.id;
  }

  const factors = new Map<string, number>();
  const factorOf = (id: string, depth: number): number => {
    const known = factors.get(id);
    if (known !== undefined) return known;
    const node = nodes.get(id);
    if (!node || depth > nodes.size) throw new Error('Packaging relationship points to an unavailable product');
    let factor: number;
    if (node.packageChildProductId === null) {
      if (nodes.size > 1 && node.unit !== 'piece') throw new Error('Packaged products must use the piece unit');
      factor = 1;
    } else {
      const qty = node.packageChildQtyMilli;
      if (node.unit !== 'piece' || qty === null || !Number.isSafeInteger(qty) || qty <= 0 || qty % 1000 !== 0) {
        throw new Error('Package quantities must be whole positive pieces');
      }
      const childFactor = factorOf(node.packageChildProductId, depth + 1);
      try {
        factor = roundMulDiv(qty, childFactor, 1000);
      } catch {
        throw new Error('Packaging conversion is too large');
      }
      if (!Number.isSafeInteger(factor) || factor <= 0) throw new Error('Packaging conversion is too large');
    }
    factors.set(id, factor);
    return factor;
  };
  for (const id of nodes.keys()) factorOf(id, 0);

  const base = [...nodes.values()].find((node) => node.packageChildProductId === null);
  if (!base) throw new Error('Packaging family has no base product');
  return { nodes, factors, baseId: base.id };
}

function floorDiv(n: bigint, d: bigint): bigint {
  const q = n / d;
  return q * d > n ? q - 1n : q;
}

/**
 * A node's own stock from the base balance: only complete packages of whole
 * base units count (18 pieces make 3 boxes of 6; 17.5 make 2; −0.5 make −1).
 */
export function derivedPieceStock(baseQtyMilli: number, factor: number): number {
  if (factor === 1) return baseQtyMilli;
  const whole = floorDiv(BigInt(baseQtyMilli), 1000n);
  const packages = floorDiv(whole, BigInt(factor));
  const result = packages * 1000n;
  if (result > BigInt(Number.MAX_SAFE_INTEGER) || result < -BigInt(Number.MAX_SAFE_INTEGER)) {
    throw new Error('Derived stock quantity is too large');
  }
  return Number(result);
}

/** Base cost after receiving a quantity at a cost, weighted by quantity and rounded half to even. */
export function weightedAverageBaseCost(
  existingQty: number,
  currentCost: number,
  receivedQty: number,
  receivedCost: number,
): number {
  const newQty = sumSafeIntegers([existingQty, receivedQty], 'Base stock quantity');
  if (existingQty <= 0 || newQty <= 0) return receivedCost;
  return roundSumMulDiv(
    [
      [existingQty, currentCost],
      [receivedQty, receivedCost],
    ],
    newQty,
  );
}

/** Base cost of what remains after removing a quantity at a known cost; 0 when nothing remains. */
export function costAfterBaseRemoval(stockQty: number, cost: number, removedQty: number, removedCost: number): number {
  const remaining = sumSafeIntegers([stockQty, -removedQty], 'Base stock quantity');
  if (remaining <= 0) return 0;
  return Math.max(
    0,
    roundSumMulDiv(
      [
        [stockQty, cost],
        [-removedQty, removedCost],
      ],
      remaining,
    ),
  );
}

export interface StockDeltaOptions {
  db: Executor;
  productId: string;
  deltaMilli: number;
  reason: StockReason;
  referenceId?: string | null;
  employeeId?: string | null;
  timestamp: string;
  knownProduct?: Row | null;
  unitCost?: number | null;
  costMode?: CostMode;
  /** Only for rows without the packaging columns. */
  updateCost?: boolean;
}

const INSERT_MOVEMENT = `INSERT INTO stock_movements (id, product_id, delta_milli, reason, reference_id, employee_id, created_at, is_synced)
  VALUES ($1, $2, $3, $4, $5, $6, $7, 0)`;

function safeProduct(a: number, b: number, tooLarge: string): number {
  const value = BigInt(a) * BigInt(b);
  if (value > BigInt(Number.MAX_SAFE_INTEGER) || value < -BigInt(Number.MAX_SAFE_INTEGER)) throw new Error(tooLarge);
  return Number(value);
}

/**
 * The one stock-change primitive: writes one movement per family node whose
 * own quantity changed and the new balances of every node; returns the ids of
 * all rewritten products (the caller queues their snapshots).
 */
export async function applyProductStockDelta(options: StockDeltaOptions): Promise<string[]> {
  const { db, productId, deltaMilli, reason, timestamp } = options;
  const referenceId = options.referenceId ?? null;
  const employeeId = options.employeeId ?? null;
  const costMode: CostMode = options.costMode ?? 'none';
  const unitCost = options.unitCost ?? null;
  if (typeof deltaMilli !== 'number' || !Number.isSafeInteger(deltaMilli)) {
    throw new Error('Stock adjustment must be an integer quantity');
  }
  if (unitCost !== null && (typeof unitCost !== 'number' || !Number.isSafeInteger(unitCost) || unitCost < 0)) {
    throw new Error('Stock unit cost must be a non-negative integer');
  }

  // Always start from the committed row inside this transaction: the caller's
  // copy may be stale, and a missing product must not get an orphan movement.
  let known: Row | null = null;
  if (
    options.knownProduct === undefined ||
    options.knownProduct === null ||
    hasPackagingColumns(options.knownProduct)
  ) {
    const rows = await db.select(`SELECT ${NODE_COLS} FROM products WHERE id = $1`, [productId]);
    if (rows.length === 0) throw new Error('Product is unavailable');
    known = rows[0];
  } else {
    known = options.knownProduct;
  }

  const family = await loadStockFamily(db, productId, known);
  if (!family) return simpleStockDelta(options, known, costMode, unitCost);

  const factor = family.factors.get(productId);
  if (!family.nodes.has(productId) || factor === undefined) {
    throw new Error('Product is not part of its packaging family');
  }
  const base = family.nodes.get(family.baseId)!;
  const before = base.stockBaseQtyMilli;
  const baseDelta = safeProduct(deltaMilli, factor, 'Base stock quantity is too large');
  const after = sumSafeIntegers([before, baseDelta], 'Base stock quantity');

  // Sales posted at shift close may drive stock below zero; nothing else may.
  if (after < 0 && baseDelta < 0 && reason !== 'sale') throw new Error('There is not enough stock');

  let baseCost = base.baseCostPrice;
  if (costMode === 'average' && unitCost !== null && baseDelta > 0) {
    baseCost = weightedAverageBaseCost(before, baseCost, baseDelta, roundDiv(unitCost, factor));
  } else if (costMode === 'remove' && unitCost !== null && baseDelta < 0) {
    baseCost = costAfterBaseRemoval(before, baseCost, -baseDelta, roundDiv(unitCost, factor));
  } else if (after === 0 && costMode !== 'none') {
    baseCost = 0;
  }

  // A movement that leaves the unit cost as it was keeps every node's own
  // cost: a cost set on one product (an import, an edit) stays until the next
  // real cost change instead of being rebuilt from the base cost.
  const costChanged = baseCost !== base.baseCostPrice;
  const changed: string[] = [];
  for (const [id, node] of family.nodes) {
    const g = family.factors.get(id)!;
    const oldOwn = derivedPieceStock(before, g);
    const newOwn = derivedPieceStock(after, g);
    const movement = sumSafeIntegers([newOwn, -oldOwn], 'Stock movement quantity');
    if (movement !== 0) {
      await db.execute(INSERT_MOVEMENT, [uid(), id, movement, reason, referenceId, employeeId, timestamp]);
    }
    const cost = costChanged
      ? safeProduct(baseCost, g, 'Product cost price is not a safe integer amount')
      : node.costPrice;
    await db.execute(
      `UPDATE products SET stock_qty_milli = $1, stock_base_qty_milli = $2, base_cost_price = $3, cost_price = $4,
         updated_at = $5, is_synced = 0 WHERE id = $6`,
      [newOwn, after, baseCost, cost, timestamp, id],
    );
    changed.push(id);
  }
  return changed;
}

async function simpleStockDelta(
  options: StockDeltaOptions,
  row: Row | null,
  costMode: CostMode,
  unitCost: number | null,
): Promise<string[]> {
  const { db, productId, deltaMilli, reason, timestamp } = options;
  const own = intOr(row?.stock_qty_milli, 0);
  const cost = intOr(row?.cost_price, 0);
  let newCost = cost;
  if (options.updateCost && unitCost !== null) {
    if (costMode === 'average' && deltaMilli > 0) newCost = weightedAverageBaseCost(own, cost, deltaMilli, unitCost);
    else if (costMode === 'remove' && deltaMilli < 0) newCost = costAfterBaseRemoval(own, cost, -deltaMilli, unitCost);
  }
  sumSafeIntegers([own, deltaMilli], 'Stock quantity');
  await db.execute(INSERT_MOVEMENT, [
    uid(),
    productId,
    deltaMilli,
    reason,
    options.referenceId ?? null,
    options.employeeId ?? null,
    timestamp,
  ]);
  if (options.updateCost) {
    await db.execute(
      'UPDATE products SET stock_qty_milli = stock_qty_milli + $1, cost_price = $2, updated_at = $3, is_synced = 0 WHERE id = $4',
      [deltaMilli, newCost, timestamp, productId],
    );
  } else {
    await db.execute(
      'UPDATE products SET stock_qty_milli = stock_qty_milli + $1, updated_at = $2, is_synced = 0 WHERE id = $3',
      [deltaMilli, timestamp, productId],
    );
  }
  return [productId];
}

/** Queues the product's current record (with its barcodes) for synchronisation; a missing product is skipped. */
export async function enqueueProductSnapshot(db: Executor, productId: string, enqueuedAt: string): Promise<void> {
  await enqueueProductSnapshots(db, [productId], enqueuedAt);
}

/** The same for many products, read 400 at a time. */
export async function enqueueProductSnapshots(
  db: Executor,
  productIds: Iterable<string>,
  enqueuedAt: string,
): Promise<void> {
  const ids = [...new Set(productIds)];
  for (let start = 0; start < ids.length; start += 400) {
    const chunk = ids.slice(start, start + 400);
    const marks = chunk.map((_, i) => `$${i + 1}`).join(', ');
    const rows = await db.select(`SELECT ${COLS} FROM products WHERE id IN (${marks})`, chunk);
    const byId = new Map((await attachBarcodes(db, rows.map(mapRow))).map((p) => [p.id, p]));
    for (const id of chunk) {
      const product = byId.get(id);
      if (product) await enqueueSync(db, 'product', id, product, enqueuedAt);
    }
  }
}
