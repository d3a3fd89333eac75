// Catalogue writes: creating, editing, archiving, replacing and reactivating
// products, their packaging definition, their primary and additional
// barcodes, SKU uniqueness and manual stock adjustments.
//
// Every write captures who is acting (and the shift) before its first step and
// re-checks it around each statement, so a sign-out or a new sign-in in the
// middle of an operation rolls the whole operation back.
import { isStoreRegister, session, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { inMutation, type MutationCheck } from '../../domain/mutation';
import { roundDiv, roundMulDiv } from '../../domain/money';
import { normalizeArabicDigits, nowIso } from '../../domain/util';
import {
  applyProductStockDelta,
  COLS,
  enqueueProductSnapshot,
  hasPackagingColumns,
  loadStockFamily,
  type ProductUnit,
  type StockReason,
} from './stock';
import { clearProductSearchCache } from './productSearch';
import { writeAudit } from './auditLog';
import { ProductIdentifierConflictError } from '../../domain/failures';

export const PRODUCT_CHANGED = 'Product changed; review it before continuing';

export interface ProductInput {
  sku: string;
  title: string;
  barcode?: string | null;
  additionalBarcodes?: readonly string[];
  scalePrefix?: string | null;
  scaleCode?: string | null;
  categoryId?: string | null;
  costPrice: number;
  sellingPrice: number;
  taxRateBp: number;
  stockQtyMilli?: number;
  lowStockThreshold?: number;
  unit?: ProductUnit;
  packageChildProductId?: string | null;
  packageChildQtyMilli?: number | null;
}

/** Any subset of the editable fields; a key whose value is null still counts. */
export type ProductPatch = Partial<Omit<ProductInput, 'stockQtyMilli'>>;

export { ProductIdentifierConflictError, type ProductIdentifierKind } from '../../domain/failures';

// ---------------------------------------------------------------------------
// Acting context

export interface ProductContext {
  check: MutationCheck;
  /** The signed-in employee at capture. */
  employeeId: string | null;
}

/**
 * The acting context of the catalogue operations: without a named employee
 * the permission manage_inventory ("Inventory permission required"), with
 * lifecycle the named employee's manage_product_lifecycle; the same signed-in
 * employee object and shift throughout ("Product management context changed").
 */
export function productAction(employeeId: string | null | undefined, lifecycle: boolean): ProductContext {
  const user = session.user;
  const shiftId = session.shiftId;
  const named = employeeId === undefined || employeeId === null ? null : String(employeeId);
  const check: MutationCheck = () => {
    if (lifecycle) {
      if (!session.can('manage_product_lifecycle') || named === null || session.user?.id !== named) {
        throw new Error('Product lifecycle permission required');
      }
    } else if (!session.can('manage_inventory')) {
      throw new Error('Inventory permission required');
    }
    if (
      user === null ||
      session.user !== user ||
      session.shiftId !== shiftId ||
      (named !== null && named !== user.id)
    ) {
      throw new Error('Product management context changed');
    }
  };
  check();
  return { check, employeeId: user?.id ?? null };
}

export function productTransaction<T>(context: ProductContext, fn: (tx: Executor) => Promise<T>): Promise<T> {
  return inMutation(context.check, fn);
}

// ---------------------------------------------------------------------------
// Input shape

export function assertNonNegativeInteger(value: unknown, label: string): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0) {
    throw new Error(`${label} must be a non-negative integer`);
  }
  return value;
}

function assertTaxRate(value: unknown): number {
  const rate = assertNonNegativeInteger(value, 'Tax rate');
  if (rate > 10000) throw new Error('Tax rate cannot exceed 100%');
  return rate;
}

interface FinancialShape {
  costPrice: number;
  sellingPrice: number;
  taxRateBp: number;
  stockQtyMilli: number;
  lowStockThreshold: number;
}

function financialShape(input: ProductInput): FinancialShape {
  return {
    costPrice: assertNonNegativeInteger(input.costPrice, 'Cost price'),
    sellingPrice: assertNonNegativeInteger(input.sellingPrice, 'Selling price'),
    taxRateBp: assertTaxRate(input.taxRateBp),
    stockQtyMilli: assertNonNegativeInteger(input.stockQtyMilli ?? 0, 'Stock quantity'),
    lowStockThreshold: assertNonNegativeInteger(input.lowStockThreshold ?? 0, 'Low-stock threshold'),
  };
}

/** Trimmed text, or null for a missing or blank value. */
function trimmedOrNull(value: unknown): string | null {
  if (value === null || value === undefined) return null;
  const text = String(value).trim();
  return text === '' ? null : text;
}

function trimmedText(value: unknown): unknown {
  return typeof value === 'string' ? value.trim() : value;
}

/** Trimmed, blanks dropped, first of duplicates kept, the primary barcode left out. */
export function normalizeAdditionalBarcodes(list: unknown, primary: string | null | undefined): string[] {
  if (!Array.isArray(list)) return [];
  const main = trimmedOrNull(primary);
  const seen = new Set<string>();
  const out: string[] = [];
  for (const item of list) {
    const code = trimmedOrNull(item);
    if (code === null || code === main || seen.has(code)) continue;
    seen.add(code);
    out.push(code);
  }
  return out;
}

function marks(count: number, from: number): string {
  return Array.from({ length: count }, (_, i) => `$${from + i}`).join(', ');
}

async function snapshotAll(db: Executor, ids: Iterable<string>, ts: string): Promise<void> {
  for (const id of new Set(ids)) await enqueueProductSnapshot(db, id, ts);
}

// ---------------------------------------------------------------------------
// Identifiers

/**
 * Frees a SKU and barcodes still held by soft-deleted products or deleted
 * alias rows: the table-level UNIQUE constraints count deleted rows too.
 * Returns the products it rewrote (already queued for synchronisation).
 */
export async function releaseDeletedIdentifiers(
  db: Executor,
  sku: string | null,
  barcodes: readonly string[],
  ts: string,
): Promise<string[]> {
  const codes = [...new Set(barcodes.filter((code) => typeof code === 'string' && code !== ''))];
  if (sku === null && codes.length === 0) return [];
  const touched = new Set<string>();

  const held = (from: number) => (codes.length > 0 ? `barcode IN (${marks(codes.length, from)})` : '0');
  // Indexed lookups of the SKU and each barcode; an OR across columns would scan the table.
  const holders = (from: number) =>
    `id IN (SELECT id FROM products WHERE sku = $1${
      codes.length > 0 ? ` UNION ALL SELECT id FROM products WHERE ${held(from)}` : ''
    })`;
  const products = await db.select<{ id: string }>(
    `SELECT id FROM products WHERE deleted_at IS NOT NULL AND ${holders(2)}`,
    [sku, ...codes],
  );
  if (products.length > 0) {
    await db.execute(
      `UPDATE products SET
         sku = CASE WHEN $1 IS NOT NULL AND sku = $1 THEN '__deleted__' || id ELSE sku END,
         barcode = CASE WHEN ${held(3)} THEN NULL ELSE barcode END,
         updated_at = $2, is_synced = 0
       WHERE deleted_at IS NOT NULL AND ${holders(3)}`,
      [sku, ts, ...codes],
    );
    for (const row of products) touched.add(String(row.id));
  }

  if (codes.length > 0) {
    const stale = `barcode IN (${marks(codes.length, 1)})
       AND (deleted_at IS NOT NULL OR EXISTS (SELECT 1 FROM products p
                                              WHERE p.id = product_barcodes.product_id AND p.deleted_at IS NOT NULL))`;
    const aliases = await db.select<{ product_id: string }>(
      `SELECT DISTINCT product_id FROM product_barcodes WHERE ${stale}`,
      codes,
    );
    if (aliases.length > 0) {
      await db.execute(`DELETE FROM product_barcodes WHERE ${stale}`, codes);
      for (const row of aliases) touched.add(String(row.product_id));
    }
  }

  await snapshotAll(db, touched, ts);
  return [...touched];
}

/** Refuses a SKU or barcode used by a live product other than the excluded one. */
export async function assertIdentifiersAvailable(
  db: Executor,
  sku: string | null,
  barcodes: readonly string[],
  excludeProductId: string | null,
): Promise<void> {
  const exclude = excludeProductId ?? '';
  if (sku !== null) {
    const rows = await db.select('SELECT id FROM products WHERE sku = $1 AND deleted_at IS NULL AND id <> $2 LIMIT 1', [
      sku,
      exclude,
    ]);
    if (rows.length > 0) throw new ProductIdentifierConflictError('sku', sku);
  }
  for (const code of new Set(barcodes)) {
    if (code === '') continue;
    const rows = await db.select(
      `SELECT id FROM products
       WHERE deleted_at IS NULL AND id <> $2
         AND id IN (SELECT id FROM products WHERE barcode = $1
                    UNION ALL SELECT product_id FROM product_barcodes WHERE barcode = $1 AND deleted_at IS NULL)
       LIMIT 1`,
      [code, exclude],
    );
    if (rows.length > 0) throw new ProductIdentifierConflictError('barcode', code);
  }
}

// ---------------------------------------------------------------------------
// Packaging

function assertPackageQuantity(qty: unknown): number {
  if (typeof qty !== 'number' || !Number.isSafeInteger(qty) || qty <= 0 || qty % 1000 !== 0) {
    throw new Error('Package quantities must be whole positive pieces');
  }
  return qty;
}

export async function assertPackageDefinitionAvailable(
  db: Executor,
  parentId: string,
  childId: string,
  qty: unknown,
): Promise<void> {
  if (parentId === childId) throw new Error('A product cannot package itself');
  assertPackageQuantity(qty);
  const child = await db.select<{ unit: string }>('SELECT unit FROM products WHERE id = $1 AND deleted_at IS NULL', [
    childId,
  ]);
  if (child.length === 0) throw new Error('The packaged child product is unavailable');
  if (child[0].unit !== 'piece') throw new Error('Packaged products must use the piece unit');
  const others = await db.select(
    'SELECT id FROM products WHERE package_child_product_id = $1 AND deleted_at IS NULL AND id <> $2 LIMIT 1',
    [childId, parentId],
  );
  if (others.length > 0) throw new Error('A product can belong to only one package');
  const seen = new Set<string>();
  let current: string | null = childId;
  while (current !== null) {
    if (current === parentId || seen.has(current)) throw new Error('Packaging relationships cannot contain a cycle');
    seen.add(current);
    const rows: { next: unknown }[] = await db.select<{ next: unknown }>(
      'SELECT package_child_product_id AS next FROM products WHERE id = $1 AND deleted_at IS NULL',
      [current],
    );
    current = rows.length === 0 || rows[0].next === null || rows[0].next === undefined ? null : String(rows[0].next);
  }
}

export async function assertFamilyHasNoStock(db: Executor, productId: string): Promise<void> {
  const family = await loadStockFamily(db, productId);
  if (!family) return;
  for (const node of family.nodes.values()) {
    if (node.stockBaseQtyMilli !== 0 || node.stockQtyMilli !== 0) {
      throw new Error('Packaging relationships can only change when the related stock is empty');
    }
  }
}

/**
 * Spreads one cost over the product's family: the base unit's cost is the
 * source cost over the product's factor, and every node costs that times its
 * own factor. Returns the nodes it rewrote.
 */
export async function synchronizePackagingCosts(
  db: Executor,
  productId: string,
  ts: string,
  sourceCost?: number,
): Promise<string[]> {
  const family = await loadStockFamily(db, productId);
  if (!family) return [];
  const own = family.nodes.get(productId);
  const factor = family.factors.get(productId);
  if (!own || factor === undefined) return [];
  const baseCost = roundDiv(sourceCost ?? own.costPrice, factor);
  const changed: string[] = [];
  for (const [id, node] of family.nodes) {
    const cost = roundMulDiv(baseCost, family.factors.get(id)!, 1);
    if (node.baseCostPrice === baseCost && node.costPrice === cost) continue;
    await db.execute(
      'UPDATE products SET base_cost_price = $1, cost_price = $2, updated_at = $3, is_synced = 0 WHERE id = $4',
      [baseCost, cost, ts, id],
    );
    changed.push(id);
  }
  return changed;
}

/** Sets or removes a product's package child; returns the product and every node whose cost changed. */
export async function setPackageDefinitionInTransaction(
  db: Executor,
  productId: string,
  childId: string | null,
  qty: number | null,
  ts: string,
): Promise<string[]> {
  const rows = await db.select('SELECT * FROM products WHERE id = $1 AND deleted_at IS NULL', [productId]);
  if (rows.length === 0) throw new Error('Product not found');
  const row = rows[0];
  if (!hasPackagingColumns(row)) throw new Error('Product packaging is unavailable until the database is migrated');
  const storedChild = row.package_child_product_id === null ? null : String(row.package_child_product_id);
  const nextQty = childId === null ? null : qty;
  if (storedChild === childId && (childId === null || row.package_child_qty_milli === nextQty)) return [];

  await assertFamilyHasNoStock(db, productId);
  if (childId !== null) {
    if (row.unit !== 'piece') throw new Error('Packaged products must use the piece unit');
    await assertPackageDefinitionAvailable(db, productId, childId, nextQty);
    await assertFamilyHasNoStock(db, childId);
  }
  await db.execute(
    `UPDATE products SET package_child_product_id = $1, package_child_qty_milli = $2, stock_base_qty_milli = 0,
       stock_qty_milli = 0, updated_at = $3, is_synced = 0 WHERE id = $4`,
    [childId, nextQty, ts, productId],
  );
  if (childId !== null) {
    const changed = await synchronizePackagingCosts(db, productId, ts);
    return [productId, ...changed.filter((id) => id !== productId)];
  }
  await db.execute('UPDATE products SET base_cost_price = cost_price WHERE id = $1', [productId]);
  return [productId];
}

// ---------------------------------------------------------------------------
// Creating

/** Creates one product inside the caller's transaction; returns its id. */
export async function createProductInTransaction(
  db: Executor,
  input: ProductInput,
  active: boolean,
  ts: string,
): Promise<string> {
  const shape = financialShape(input);
  const id = uid();
  const unit = input.unit ?? 'piece';
  const sku = typeof input.sku === 'string' ? input.sku.trim() : input.sku;
  const barcode = trimmedOrNull(input.barcode);
  const aliases = normalizeAdditionalBarcodes(input.additionalBarcodes, barcode);
  const codes = barcode === null ? aliases : [barcode, ...aliases];
  const childId = trimmedOrNull(input.packageChildProductId);
  const childQty = childId === null ? null : assertPackageQuantity(input.packageChildQtyMilli);
  const scalePrefix = trimmedOrNull(input.scalePrefix);

  if (childId !== null && shape.stockQtyMilli !== 0) {
    throw new Error('Packaged products must start with empty stock; receive them after saving');
  }
  if (childId !== null && unit !== 'piece') throw new Error('Packaged products must use the piece unit');
  if (unit === 'piece' && shape.stockQtyMilli % 1000 !== 0) throw new Error('Piece stock must be a whole quantity');

  await releaseDeletedIdentifiers(db, typeof sku === 'string' ? sku : null, codes, ts);
  await assertIdentifiersAvailable(db, typeof sku === 'string' ? sku : null, codes, null);
  if (childId !== null) {
    await assertPackageDefinitionAvailable(db, id, childId, childQty);
    await assertFamilyHasNoStock(db, childId);
  }

  await db.execute(
    `INSERT INTO products (id, sku, barcode, scale_prefix, scale_code, title, category_id, cost_price, selling_price,
       tax_rate_bp, stock_qty_milli, stock_base_qty_milli, base_cost_price, low_stock_threshold, unit, is_scale_item,
       active, package_child_product_id, package_child_qty_milli, created_at, updated_at, is_synced)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 0, 0, $11, $12, $13, $14, $15, $16, $17, $18, $18, 0)`,
    [
      id,
      sku,
      barcode,
      scalePrefix,
      trimmedOrNull(input.scaleCode),
      input.title,
      trimmedOrNull(input.categoryId),
      shape.costPrice,
      shape.sellingPrice,
      shape.taxRateBp,
      shape.costPrice,
      shape.lowStockThreshold,
      unit,
      scalePrefix === null ? 0 : 1,
      active ? 1 : 0,
      childId,
      childQty,
      ts,
    ],
  );
  for (const code of aliases) {
    await db.execute(
      `INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at, is_synced) VALUES ($1, $2, $3, $4, $4, 0)`,
      [uid(), id, code, ts],
    );
  }
  const changed = new Set<string>([id]);
  if (childId !== null) {
    for (const other of await synchronizePackagingCosts(db, id, ts, shape.costPrice)) changed.add(other);
  }
  if (shape.stockQtyMilli > 0) {
    // Peers must know the product before its first movement arrives.
    await enqueueProductSnapshot(db, id, ts);
    const moved = await applyProductStockDelta({
      db,
      productId: id,
      deltaMilli: shape.stockQtyMilli,
      reason: 'stock_count',
      referenceId: null,
      employeeId: session.user?.id ?? null,
      timestamp: ts,
    });
    for (const other of moved) changed.add(other);
  }
  await snapshotAll(db, changed, ts);
  return id;
}

/** Creates a product (active unless told otherwise); returns its id. */
export async function createProduct(input: ProductInput, active = true): Promise<string> {
  if (isStoreRegister()) return (await storeCommand('products.createProduct', [input, active])) as string;
  const context = productAction(undefined, false);
  const ts = nowIso();
  const id = await productTransaction(context, async (tx) => {
    const created = await createProductInTransaction(tx, input, active !== false, ts);
    await writeAudit(
      tx,
      context.employeeId,
      'product_created',
      { productId: created, initialStockMilli: input.stockQtyMilli ?? 0 },
      ts,
    );
    return created;
  });
  clearProductSearchCache();
  return id;
}

// ---------------------------------------------------------------------------
// Editing

function present(patch: ProductPatch, key: keyof ProductPatch): boolean {
  return (patch as Record<string, unknown>)[key] !== undefined;
}

/** Replaces all of a product's additional barcodes; returns the products rewritten to free identifiers. */
export async function replaceAdditionalBarcodesInTransaction(
  db: Executor,
  productId: string,
  barcodes: readonly string[],
  ts: string,
): Promise<string[]> {
  const released = await releaseDeletedIdentifiers(db, null, barcodes, ts);
  await assertIdentifiersAvailable(db, null, barcodes, productId);
  await db.execute('DELETE FROM product_barcodes WHERE product_id = $1', [productId]);
  for (const code of barcodes) {
    await db.execute(
      `INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at, is_synced) VALUES ($1, $2, $3, $4, $4, 0)`,
      [uid(), productId, code, ts],
    );
  }
  await db.execute('UPDATE products SET updated_at = $1, is_synced = 0 WHERE id = $2', [ts, productId]);
  return released;
}

/**
 * Applies the keys present in the patch. With `expectedUpdatedAt` the row
 * must still be the version the user saw.
 */
export async function updateProduct(id: string, patch: ProductPatch, expectedUpdatedAt?: string | null): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('products.updateProduct', [id, patch, expectedUpdatedAt ?? null]);
    return;
  }
  const p: ProductPatch = patch ?? {};
  const assignments: [string, unknown][] = [];
  if (present(p, 'sku')) assignments.push(['sku', trimmedText(p.sku)]);
  if (present(p, 'barcode')) assignments.push(['barcode', trimmedOrNull(p.barcode)]);
  if (present(p, 'scalePrefix')) {
    const prefix = trimmedOrNull(p.scalePrefix);
    assignments.push(['scale_prefix', prefix]);
    // A product is a scale item exactly while it has a scale prefix.
    assignments.push(['is_scale_item', prefix === null ? 0 : 1]);
  }
  if (present(p, 'scaleCode')) assignments.push(['scale_code', trimmedOrNull(p.scaleCode)]);
  if (present(p, 'title')) assignments.push(['title', p.title]);
  if (present(p, 'categoryId')) assignments.push(['category_id', trimmedOrNull(p.categoryId)]);
  if (present(p, 'costPrice')) assignments.push(['cost_price', assertNonNegativeInteger(p.costPrice, 'Cost price')]);
  if (present(p, 'sellingPrice')) {
    assignments.push(['selling_price', assertNonNegativeInteger(p.sellingPrice, 'Selling price')]);
  }
  if (present(p, 'taxRateBp')) assignments.push(['tax_rate_bp', assertTaxRate(p.taxRateBp)]);
  if (present(p, 'lowStockThreshold')) {
    assignments.push(['low_stock_threshold', assertNonNegativeInteger(p.lowStockThreshold, 'Low-stock threshold')]);
  }
  if (present(p, 'unit')) assignments.push(['unit', p.unit]);
  const hasAliases = present(p, 'additionalBarcodes');
  const hasPackaging = present(p, 'packageChildProductId') || present(p, 'packageChildQtyMilli');
  if (assignments.length === 0 && !hasAliases && !hasPackaging) return;

  const expected = typeof expectedUpdatedAt === 'string' ? expectedUpdatedAt : null;
  const context = productAction(undefined, false);
  const ts = nowIso();
  await productTransaction(context, async (tx) => {
    const changed = new Set<string>([id]);
    const sku = typeof p.sku === 'string' ? p.sku.trim() : null;
    const barcode = typeof p.barcode === 'string' ? trimmedOrNull(p.barcode) : null;
    if (sku !== null || barcode !== null) {
      const codes = barcode === null ? [] : [barcode];
      for (const other of await releaseDeletedIdentifiers(tx, sku, codes, ts)) changed.add(other);
      await assertIdentifiersAvailable(tx, sku, codes, id);
    }

    if (assignments.length > 0) {
      const values = assignments.map(([, value]) => value);
      const sets = assignments.map(([column], i) => `${column} = $${i + 1}`).join(', ');
      const n = values.length;
      const result = await tx.execute(
        `UPDATE products SET ${sets}, updated_at = $${n + 1}, is_synced = 0
         WHERE id = $${n + 2} AND deleted_at IS NULL${expected === null ? '' : ` AND updated_at = $${n + 3}`}`,
        expected === null ? [...values, ts, id] : [...values, ts, id, expected],
      );
      if (result.rowsAffected !== 1) throw new Error(PRODUCT_CHANGED);
    }

    const rows = await tx.select<Row>(
      'SELECT barcode, unit, package_child_product_id, package_child_qty_milli, updated_at FROM products WHERE id = $1 AND deleted_at IS NULL',
      [id],
    );
    // Barcodes or packaging alone still honour the version the user saw.
    if (rows.length === 0 || (assignments.length === 0 && expected !== null && rows[0].updated_at !== expected)) {
      throw new Error(PRODUCT_CHANGED);
    }
    const stored = rows[0];

    if (hasAliases) {
      const primary = present(p, 'barcode') ? trimmedOrNull(p.barcode) : trimmedOrNull(stored.barcode);
      const list = normalizeAdditionalBarcodes(p.additionalBarcodes, primary);
      for (const other of await replaceAdditionalBarcodesInTransaction(tx, id, list, ts)) changed.add(other);
    }

    if (hasPackaging) {
      const child = present(p, 'packageChildProductId')
        ? trimmedOrNull(p.packageChildProductId)
        : trimmedOrNull(stored.package_child_product_id);
      const qtyValue = present(p, 'packageChildQtyMilli') ? p.packageChildQtyMilli : stored.package_child_qty_milli;
      const qty = child === null ? null : ((qtyValue ?? null) as number | null);
      for (const other of await setPackageDefinitionInTransaction(tx, id, child, qty, ts)) changed.add(other);
    }

    if (present(p, 'unit') && p.unit !== 'piece') {
      // A family is counted in whole pieces; a weighed member would break every stock operation on it.
      const family = await loadStockFamily(tx, id);
      if (family && family.nodes.size > 1) throw new Error('Packaged products must use the piece unit');
    }

    if (present(p, 'costPrice')) {
      for (const other of await synchronizePackagingCosts(tx, id, ts, p.costPrice as number)) changed.add(other);
    }
    await snapshotAll(tx, changed, ts);
  });
  clearProductSearchCache();
}

// ---------------------------------------------------------------------------
// Stock adjustment

export interface AdjustStockOptions {
  productId: string;
  deltaMilli: number;
  reason: StockReason;
  referenceId?: string | null;
  employeeId?: string | null;
  expectedUpdatedAt?: string | null;
}

export async function adjustStock(opts: AdjustStockOptions): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('products.adjustStock', [opts]);
    return;
  }
  const context = productAction(opts.employeeId, false);
  const delta = opts.deltaMilli;
  if (typeof delta !== 'number' || !Number.isSafeInteger(delta) || delta === 0) {
    throw new Error('Stock adjustment must be an integer quantity');
  }
  const ts = nowIso();
  await productTransaction(context, async (tx) => {
    const rows = await tx.select(`SELECT ${COLS} FROM products WHERE id = $1 AND deleted_at IS NULL`, [opts.productId]);
    if (rows.length === 0) throw new Error('Product not found');
    const row = rows[0];
    if (typeof opts.expectedUpdatedAt === 'string' && row.updated_at !== opts.expectedUpdatedAt) {
      throw new Error(PRODUCT_CHANGED);
    }
    if (row.unit === 'piece' && delta % 1000 !== 0) throw new Error('Piece stock must be a whole quantity');
    const changed = await applyProductStockDelta({
      db: tx,
      productId: opts.productId,
      deltaMilli: delta,
      reason: opts.reason,
      referenceId: opts.referenceId ?? null,
      employeeId: opts.employeeId ?? null,
      timestamp: ts,
      knownProduct: row,
    });
    await snapshotAll(tx, changed, ts);
  });
  clearProductSearchCache();
}

// ---------------------------------------------------------------------------
// Life cycle

export type ArchiveDisposition = 'keep' | 'write_off';

export interface ArchiveProductInput {
  productId: string;
  employeeId: string;
  expectedUpdatedAt: string;
  disposition: ArchiveDisposition;
  reason: string;
}

export interface ReplaceProductInput extends ArchiveProductInput {
  replacement: ProductInput;
}

/** Archives one product inside the caller's transaction; returns the quantity written off (0 when kept). */
export async function archiveProductInTransaction(
  db: Executor,
  input: ArchiveProductInput,
  ts: string,
): Promise<number> {
  if (input.disposition !== 'keep' && input.disposition !== 'write_off') {
    throw new Error('Choose how to handle the remaining stock');
  }
  const rows = await db.select(`SELECT ${COLS} FROM products WHERE id = $1`, [input.productId]);
  const row = rows[0];
  if (!row || row.deleted_at !== null || Number(row.active) !== 1) throw new Error('Product is no longer active');
  if (row.updated_at !== input.expectedUpdatedAt) throw new Error(PRODUCT_CHANGED);
  const parents = await db.select(
    'SELECT id FROM products WHERE package_child_product_id = $1 AND deleted_at IS NULL LIMIT 1',
    [input.productId],
  );
  if (row.package_child_product_id !== null || parents.length > 0) {
    throw new Error('Unlink this product from its packaging family before archiving it');
  }

  let writtenOff = 0;
  if (input.disposition === 'write_off') {
    const stock = row.stock_qty_milli;
    if (typeof stock !== 'number' || !Number.isSafeInteger(stock) || stock < 0) {
      throw new Error('Product stock is invalid for a write-off');
    }
    if (stock > 0) {
      const open = await db.select("SELECT id FROM shifts WHERE status = 'open' AND deleted_at IS NULL LIMIT 1");
      const unposted = await db.select(
        `SELECT si.id FROM sale_items si JOIN sales s ON s.id = si.sale_id
         WHERE si.product_id = $1 AND si.deleted_at IS NULL AND s.deleted_at IS NULL
           AND s.status IN ('completed', 'refunded') AND s.stock_posted = 0
         LIMIT 1`,
        [input.productId],
      );
      if (open.length > 0 || unposted.length > 0) {
        throw new Error('Close open shifts and post pending sales before writing off this stock');
      }
      await applyProductStockDelta({
        db,
        productId: input.productId,
        deltaMilli: -stock,
        reason: 'manual_adjust',
        referenceId: null,
        employeeId: input.employeeId,
        timestamp: ts,
        knownProduct: row,
      });
      writtenOff = stock;
    }
  }

  // The write-off rewrote the row at ts; otherwise it must still be the version the user saw.
  const result = await db.execute(
    `UPDATE products SET active = 0, updated_at = $1, is_synced = 0
     WHERE id = $2 AND deleted_at IS NULL AND active = 1 AND updated_at = $3`,
    [ts, input.productId, writtenOff > 0 ? ts : input.expectedUpdatedAt],
  );
  if (result.rowsAffected !== 1) throw new Error(PRODUCT_CHANGED);
  await enqueueProductSnapshot(db, input.productId, ts);
  return writtenOff;
}

export async function archiveProduct(input: ArchiveProductInput): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('products.archiveProduct', [input]);
    return;
  }
  const context = productAction(input?.employeeId, true);
  const reason = typeof input.reason === 'string' ? input.reason.trim() : '';
  if (reason === '') throw new Error('Archive reason is required');
  const ts = nowIso();
  await productTransaction(context, async (tx) => {
    const writtenOffMilli = await archiveProductInTransaction(tx, input, ts);
    await writeAudit(
      tx,
      input.employeeId,
      'product_archived',
      { productId: input.productId, disposition: input.disposition, writtenOffMilli, reason },
      ts,
    );
  });
  clearProductSearchCache();
}

/** Archives a product and creates its replacement in one transaction; returns the replacement's id. */
export async function replaceProduct(input: ReplaceProductInput): Promise<string> {
  if (isStoreRegister()) return (await storeCommand('products.replaceProduct', [input])) as string;
  const context = productAction(input?.employeeId, true);
  const reason = typeof input.reason === 'string' ? input.reason.trim() : '';
  if (reason === '') throw new Error('Replacement reason is required');
  const ts = nowIso();
  const newId = await productTransaction(context, async (tx) => {
    const writtenOffMilli = await archiveProductInTransaction(tx, input, ts);
    const created = await createProductInTransaction(tx, input.replacement, true, ts);
    await writeAudit(
      tx,
      input.employeeId,
      'product_replaced',
      {
        oldProductId: input.productId,
        newProductId: created,
        disposition: input.disposition,
        writtenOffMilli,
        initialStockMilli: input.replacement?.stockQtyMilli ?? 0,
        reason,
      },
      ts,
    );
    return created;
  });
  clearProductSearchCache();
  return newId;
}

export async function reactivateProduct(
  productId: string,
  expectedUpdatedAt: string,
  employeeId: string,
): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('products.reactivateProduct', [productId, expectedUpdatedAt, employeeId]);
    return;
  }
  const context = productAction(employeeId, true);
  const ts = nowIso();
  await productTransaction(context, async (tx) => {
    const result = await tx.execute(
      `UPDATE products SET active = 1, updated_at = $1, is_synced = 0
       WHERE id = $2 AND deleted_at IS NULL AND active = 0 AND updated_at = $3`,
      [ts, productId, expectedUpdatedAt],
    );
    if (result.rowsAffected !== 1) throw new Error(PRODUCT_CHANGED);
    await enqueueProductSnapshot(tx, productId, ts);
    await writeAudit(tx, employeeId, 'product_reactivated', { productId }, ts);
  });
  clearProductSearchCache();
}

// ---------------------------------------------------------------------------
// One more barcode

/**
 * Adds one sellable barcode to a live, active product. `afterLink` runs in the
 * same transaction once the barcode is in place (or already the primary one).
 */
export async function addAdditionalBarcode(
  productId: string,
  rawBarcode: string,
  afterLink?: (tx: Executor) => Promise<void>,
): Promise<void> {
  const code = normalizeArabicDigits(String(rawBarcode ?? '').trim());
  if (code === '') throw new Error('Barcode is required');
  const context = productAction(undefined, false);
  const ts = nowIso();
  await productTransaction(context, async (tx) => {
    const rows = await tx.select<{ barcode: unknown }>(
      'SELECT barcode FROM products WHERE id = $1 AND deleted_at IS NULL AND active = 1',
      [productId],
    );
    if (rows.length === 0) throw new Error('Product unavailable');
    const primary = rows[0].barcode === null || rows[0].barcode === undefined ? null : String(rows[0].barcode);
    if (primary !== null && (primary === code || normalizeArabicDigits(primary.trim()) === code)) {
      if (afterLink) await afterLink(tx);
      return;
    }
    await releaseDeletedIdentifiers(tx, null, [code], ts);
    await assertIdentifiersAvailable(tx, null, [code], productId);
    await tx.execute(
      `INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $4, 0) ON CONFLICT (barcode) DO NOTHING`,
      [uid(), productId, code, ts],
    );
    await tx.execute('UPDATE products SET updated_at = $1, is_synced = 0 WHERE id = $2', [ts, productId]);
    await enqueueProductSnapshot(tx, productId, ts);
    if (afterLink) await afterLink(tx);
  });
  clearProductSearchCache();
}
