// Catalogue reads and the sellable quantity at the checkout. The product
// record and the stock arithmetic live in ./stock, product writes in
// ./productOps, search in ./productSearch and stock counts with the inventory
// workspace in ./stockCounts; the whole `products` area is reached here.
import { getDb, isStoreRegister, storeCommand, storePublic, type Executor, type Row } from '../../runtime';
import { normalizeArabicDigits } from '../../domain/util';
import { attachBarcodes, COLS, loadStockFamily, mapRow, type Product } from './stock';

export {
  applyProductStockDelta,
  attachBarcodes,
  COLS,
  costAfterBaseRemoval,
  derivedPieceStock,
  enqueueProductSnapshot,
  enqueueProductSnapshots,
  loadStockFamily,
  mapRow,
  mapStockNode,
  weightedAverageBaseCost,
} from './stock';
export type { CostMode, Product, StockDeltaOptions, StockFamily, StockNode, StockReason } from './stock';

function clampLimit(limit: unknown, fallback: number, max: number): number {
  const n = typeof limit === 'number' && Number.isFinite(limit) ? Math.floor(limit) : fallback;
  return Math.min(max, Math.max(1, n));
}

export async function listProducts(): Promise<Product[]> {
  if (isStoreRegister()) return (await storeCommand('products.listProducts', [])) as Product[];
  const db = await getDb();
  const rows = await db.select(`SELECT ${COLS} FROM products WHERE deleted_at IS NULL ORDER BY title, id`);
  return attachBarcodes(db, rows.map(mapRow));
}

/** A product as the scan catalogue holds it: what a scan is resolved by. */
export interface ScanProduct {
  id: string;
  sku: string;
  barcode: string | null;
  scale_prefix: string | null;
  scale_code: string | null;
  title: string;
  cost_price: number;
  selling_price: number;
  tax_rate_bp: number;
  stock_qty_milli: number;
  unit: string;
  is_scale_item: 0 | 1;
}

/** The live, active products and the live additional barcodes, as the store's public catalogue serves them. */
export interface ScanCatalogue {
  products: ScanProduct[];
  aliases: { product_id: string; barcode: string }[];
}

const SCAN_COLS =
  'id, sku, barcode, scale_prefix, scale_code, title, cost_price, selling_price, tax_rate_bp, stock_qty_milli, unit, is_scale_item';

const textOf = (value: unknown): string | null =>
  value === null || value === undefined ? null : normalizeArabicDigits(String(value));
const numberOf = (value: unknown): number => (typeof value === 'number' && Number.isSafeInteger(value) ? value : 0);

function scanCatalogueOf(reply: unknown): ScanCatalogue {
  const { products, aliases } = (reply ?? {}) as { products?: unknown; aliases?: unknown };
  if (!Array.isArray(products) || !Array.isArray(aliases)) throw new Error('The scan catalogue could not be read');
  const rows = (list: unknown[]) =>
    list.filter((r): r is Row => r !== null && typeof r === 'object' && typeof (r as Row).id === 'string');
  return {
    products: rows(products).map((r) => ({
      id: String(r.id),
      sku: textOf(r.sku) ?? '',
      barcode: textOf(r.barcode),
      scale_prefix: textOf(r.scale_prefix),
      scale_code: textOf(r.scale_code),
      title: String(r.title ?? ''),
      cost_price: numberOf(r.cost_price),
      selling_price: numberOf(r.selling_price),
      tax_rate_bp: numberOf(r.tax_rate_bp),
      stock_qty_milli: numberOf(r.stock_qty_milli),
      unit: String(r.unit ?? 'piece'),
      is_scale_item: Number(r.is_scale_item) === 1 ? 1 : 0,
    })),
    aliases: aliases.flatMap((a) => {
      const productId = (a as Row | null)?.product_id;
      const barcode = textOf((a as Row | null)?.barcode);
      return typeof productId === 'string' && barcode ? [{ product_id: productId, barcode }] : [];
    }),
  };
}

/**
 * What the scanner matches against. On a register it is the store's public
 * catalogue, which the register's own credential reads before any cashier
 * signs in; standalone, the same two lists from the local database.
 */
export async function listScanCatalogue(): Promise<ScanCatalogue> {
  if (isStoreRegister()) return scanCatalogueOf(await storePublic('catalog'));
  const db = await getDb();
  const products = await db.select(`SELECT ${SCAN_COLS} FROM products WHERE deleted_at IS NULL AND active = 1`);
  const aliases = await db.select('SELECT product_id, barcode FROM product_barcodes WHERE deleted_at IS NULL');
  return scanCatalogueOf({ products, aliases });
}

export interface PackageProductOption {
  id: string;
  sku: string;
  title: string;
}

export async function listPackageProductOptions(
  excludeProductId: string | null = null,
): Promise<PackageProductOption[]> {
  if (isStoreRegister()) {
    return (await storeCommand('products.listPackageProductOptions', [excludeProductId])) as PackageProductOption[];
  }
  const db = await getDb();
  const rows = await db.select<{ id: string; sku: unknown; title: unknown }>(
    `SELECT id, sku, title FROM products WHERE deleted_at IS NULL AND ($1 IS NULL OR id <> $1) ORDER BY title, id`,
    [excludeProductId],
  );
  return rows.map((r) => ({
    id: String(r.id),
    sku: r.sku === null || r.sku === undefined ? '' : normalizeArabicDigits(String(r.sku)),
    title: String(r.title ?? ''),
  }));
}

export interface LowStockProduct {
  id: string;
  title: string;
  stock_qty_milli: number;
  unit: string;
}

export async function listLowStockProducts(): Promise<LowStockProduct[]> {
  if (isStoreRegister()) return (await storeCommand('products.listLowStockProducts', [])) as LowStockProduct[];
  const db = await getDb();
  const rows = await db.select<LowStockProduct>(
    `SELECT id, title, stock_qty_milli, unit FROM products
     WHERE deleted_at IS NULL AND low_stock_threshold > 0 AND stock_qty_milli <= low_stock_threshold * 1000
     ORDER BY title, id`,
  );
  return rows.map((r) => ({
    id: String(r.id),
    title: String(r.title),
    stock_qty_milli: Number(r.stock_qty_milli),
    unit: String(r.unit),
  }));
}

export async function getProduct(id: string): Promise<Product | null> {
  if (isStoreRegister()) return (await storeCommand('products.getProduct', [id])) as Product | null;
  const db = await getDb();
  const rows = await db.select(`SELECT ${COLS} FROM products WHERE id = $1`, [id]);
  if (rows.length === 0) return null;
  const [product] = await attachBarcodes(db, [mapRow(rows[0])]);
  return product;
}

export async function getProductsByIds(productIds: readonly string[]): Promise<Product[]> {
  if (isStoreRegister()) return (await storeCommand('products.getProductsByIds', [productIds])) as Product[];
  const ids = [...new Set(productIds)];
  if (ids.length === 0) return [];
  const db = await getDb();
  const products: Product[] = [];
  for (let start = 0; start < ids.length; start += 400) {
    const chunk = ids.slice(start, start + 400);
    const marks = chunk.map((_, i) => `$${i + 1}`).join(', ');
    const rows = await db.select(`SELECT ${COLS} FROM products WHERE id IN (${marks})`, chunk);
    products.push(...rows.map(mapRow));
  }
  return attachBarcodes(db, products);
}

export interface ProductStockMovement {
  id: string;
  delta_milli: number;
  reason: string;
  reference_id: string | null;
  employee_name: string;
  created_at: string;
}

export async function listProductStockMovements(productId: string, limit = 30): Promise<ProductStockMovement[]> {
  if (isStoreRegister()) {
    return (await storeCommand('products.listProductStockMovements', [productId, limit])) as ProductStockMovement[];
  }
  const db = await getDb();
  return db.select<ProductStockMovement>(
    `SELECT m.id, m.delta_milli, m.reason, m.reference_id, COALESCE(e.full_name, '') AS employee_name, m.created_at
     FROM stock_movements m LEFT JOIN employees e ON e.id = m.employee_id
     WHERE m.product_id = $1 ORDER BY m.created_at DESC, m.id DESC LIMIT $2`,
    [productId, clampLimit(limit, 30, 100)],
  );
}

export interface CartStockLine {
  productId: string | null;
  qtyMilli: number;
  isReturn?: boolean;
}

async function localTerminalId(db: Executor): Promise<string> {
  const rows = await db.select<{ value: unknown }>("SELECT value FROM settings WHERE key = 'terminal_id'");
  const value = rows[0]?.value;
  return value === null || value === undefined ? 'legacy' : String(value);
}

const MAX = BigInt(Number.MAX_SAFE_INTEGER);
function checkSafe(value: bigint, message: string): bigint {
  if (value > MAX || value < -MAX) throw new Error(message);
  return value;
}

/**
 * The sellable quantity in thousandths of the product's own unit, never below
 * 0: the family's base balance less what unposted sales of this shift and of
 * other registers, and the cart itself, already claim.
 */
export async function getAvailableStockMilli(
  productId: string,
  shiftId: string | null,
  cartLines: readonly CartStockLine[] = [],
  transactionDb?: Executor,
  options: { includeDeleted?: boolean } = {},
): Promise<number> {
  if (isStoreRegister() && !transactionDb) {
    return (await storeCommand('products.getAvailableStockMilli', [
      productId,
      shiftId,
      cartLines,
      null,
      options,
    ])) as number;
  }
  const db = transactionDb ?? (await getDb());
  const rows = await db.select(
    `SELECT id, unit, package_child_product_id, package_child_qty_milli, stock_qty_milli, stock_base_qty_milli,
            cost_price, base_cost_price
     FROM products WHERE id = $1${options.includeDeleted ? '' : ' AND deleted_at IS NULL'}`,
    [productId],
  );
  if (rows.length === 0) return 0;
  const family = await loadStockFamily(db, productId, rows[0] as Row);
  if (!family) return 0;

  const ids = [...family.nodes.keys()];
  const terminalId = await localTerminalId(db);
  const marks = ids.map((_, i) => `$${i + 3}`).join(', ');
  // Only items from the oldest unposted sale's id on: every unposted sale's id
  // is at or above it, so the sum is the same, but the read no longer grows
  // with every item the product ever sold (posting closes whole shifts, so the
  // range holds only the recent ones). The partial index on unposted sales
  // makes the bound cheap.
  const pendingRows = await db.select<{ product_id: string; qty: unknown }>(
    `SELECT si.product_id, SUM(si.qty_milli) AS qty
     FROM sale_items si JOIN sales s ON s.id = si.sale_id
     WHERE si.deleted_at IS NULL AND s.deleted_at IS NULL AND si.product_id IN (${marks})
       AND si.sale_id >= (SELECT MIN(u.id) FROM sales u
                          WHERE u.stock_posted = 0 AND u.deleted_at IS NULL
                            AND u.status IN ('completed', 'refunded'))
       AND s.status IN ('completed', 'refunded') AND s.stock_posted = 0
       AND (s.shift_id = $1 OR s.terminal_id <> $2)
     GROUP BY si.product_id`,
    [shiftId, terminalId, ...ids],
  );
  let pending = 0n;
  for (const row of pendingRows) {
    const qty = row.qty;
    if (typeof qty !== 'number' || !Number.isSafeInteger(qty)) {
      throw new Error('Pending shift quantity exceeds the safe integer range');
    }
    const factor = family.factors.get(String(row.product_id)) ?? 1;
    pending = checkSafe(pending + BigInt(qty) * BigInt(factor), 'Pending shift stock reservation is too large');
  }

  let cart = 0n;
  for (const line of cartLines) {
    if (!line.productId || !family.nodes.has(line.productId)) continue;
    const qty = line.qtyMilli;
    if (typeof qty !== 'number' || !Number.isSafeInteger(qty) || qty < 0) throw new Error('Cart quantity is invalid');
    const inBase = BigInt(qty) * BigInt(family.factors.get(line.productId)!);
    cart = checkSafe(line.isReturn ? cart - inBase : cart + inBase, 'Cart stock reservation is too large');
  }

  const base = BigInt(family.nodes.get(family.baseId)!.stockBaseQtyMilli);
  const available = checkSafe(base - pending - cart, 'Available stock is too large');
  if (available <= 0n) return 0;
  return Number(available / BigInt(family.factors.get(productId)!));
}

// Product writes and lookups (./productOps, ./productSearch), so that the
// whole `products` area is reached through this one module.
export {
  addAdditionalBarcode,
  adjustStock,
  archiveProduct,
  archiveProductInTransaction,
  assertIdentifiersAvailable,
  assertNonNegativeInteger,
  createProduct,
  createProductInTransaction,
  normalizeAdditionalBarcodes,
  PRODUCT_CHANGED,
  ProductIdentifierConflictError,
  reactivateProduct,
  releaseDeletedIdentifiers,
  replaceAdditionalBarcodesInTransaction,
  replaceProduct,
  setPackageDefinitionInTransaction,
  synchronizePackagingCosts,
  updateProduct,
} from './productOps';
export type {
  AdjustStockOptions,
  ArchiveDisposition,
  ArchiveProductInput,
  ProductIdentifierKind,
  ProductInput,
  ProductPatch,
  ReplaceProductInput,
} from './productOps';
export * from './stockCounts';
export {
  clearProductSearchCache,
  findByBarcode,
  findBySku,
  PRODUCT_SEARCH_KEYS,
  searchProducts,
} from './productSearch';
