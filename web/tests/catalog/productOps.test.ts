import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  adjustStock,
  archiveProduct,
  createProduct,
  normalizeAdditionalBarcodes,
  ProductIdentifierConflictError,
  reactivateProduct,
  replaceProduct,
  updateProduct,
} from '../../src/lib/db/repositories/productOps';
import {
  aliases,
  audits,
  closeCatalog,
  input,
  MANAGER,
  movements,
  openCatalog,
  openShift,
  outboxIds,
  productRow,
  setOnStatement,
  type Catalog,
} from './fixture';

const CHANGED = 'Product changed; review it before continuing';
let c: Catalog;

async function conflictOf(promise: Promise<unknown>): Promise<ProductIdentifierConflictError> {
  const error = await promise.then(
    () => null,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(ProductIdentifierConflictError);
  return error as ProductIdentifierConflictError;
}

/** A piece and a box of 6 of it, both empty. */
async function pieceAndBox(): Promise<{ piece: string; box: string }> {
  const piece = await createProduct(input({ sku: 'PC', title: 'Biscuit', costPrice: 10 }));
  const box = await createProduct(
    input({ sku: 'BX', title: 'Biscuit box', costPrice: 60, packageChildProductId: piece, packageChildQtyMilli: 6000 }),
  );
  return { piece, box };
}

describe('product operations', () => {
  beforeEach(() => {
    c = openCatalog();
  });
  afterEach(() => closeCatalog(c));

  describe('creating', () => {
    it('writes the row, its additional barcodes, opening stock, audit and snapshots', async () => {
      const id = await createProduct(
        input({
          sku: ' A-17 ',
          barcode: ' 622100 ',
          additionalBarcodes: ['111', ' 111 ', '', '622100', '222'],
          scalePrefix: '20',
          unit: 'kg',
          stockQtyMilli: 1500,
        }),
      );
      const row = productRow(c.db, id);
      expect(row).toMatchObject({
        sku: 'A-17',
        barcode: '622100',
        base_cost_price: 100,
        is_scale_item: 1,
        active: 1,
        stock_qty_milli: 1500,
        stock_base_qty_milli: 1500,
        is_synced: 0,
      });
      expect(row.created_at).toBe(row.updated_at);
      expect(aliases(c.db, id)).toEqual(['111', '222']);
      expect(movements(c.db, id)).toEqual([{ delta_milli: 1500, reason: 'stock_count', employee_id: MANAGER }]);
      expect(audits(c.db, 'product_created')).toEqual([
        { employee_id: MANAGER, details: { productId: id, initialStockMilli: 1500 }, created_at: row.created_at },
      ]);
      const payload = JSON.parse(
        (
          c.db.prepare("SELECT payload FROM sync_outbox WHERE entity = 'product' AND record_id = ?").get(id) as {
            payload: string;
          }
        ).payload,
      );
      expect(payload).toMatchObject({ id, stock_qty_milli: 1500, barcodes: ['111', '222'] });
    });

    it('normalises additional barcodes against the primary one', () => {
      expect(normalizeAdditionalBarcodes([' 123 ', '123', ''], '123')).toEqual([]);
      expect(normalizeAdditionalBarcodes(['9', ' 8', '9 '], null)).toEqual(['9', '8']);
      expect(normalizeAdditionalBarcodes(undefined, '1')).toEqual([]);
    });

    it.each([
      [{ costPrice: -1 }, 'Cost price must be a non-negative integer'],
      [{ sellingPrice: 1.5 }, 'Selling price must be a non-negative integer'],
      [{ taxRateBp: 10001 }, 'Tax rate cannot exceed 100%'],
      [{ taxRateBp: undefined }, 'Tax rate must be a non-negative integer'],
      [{ stockQtyMilli: -1000 }, 'Stock quantity must be a non-negative integer'],
      [{ lowStockThreshold: Number.MAX_SAFE_INTEGER + 1 }, 'Low-stock threshold must be a non-negative integer'],
      [{ stockQtyMilli: 1500 }, 'Piece stock must be a whole quantity'],
    ])('refuses %o', async (overrides, message) => {
      await expect(createProduct(input(overrides as never))).rejects.toThrow(message);
      expect(c.db.prepare('SELECT COUNT(*) AS n FROM products').get()).toEqual({ n: 0 });
      expect(outboxIds(c.db, 'product')).toEqual([]);
    });

    it('refuses a package with opening stock or a non-piece unit, and a cycle-free child check', async () => {
      const piece = await createProduct(input({ sku: 'PC' }));
      await expect(
        createProduct(
          input({ sku: 'BX', packageChildProductId: piece, packageChildQtyMilli: 6000, stockQtyMilli: 1000 }),
        ),
      ).rejects.toThrow('Packaged products must start with empty stock; receive them after saving');
      await expect(
        createProduct(input({ sku: 'BX', unit: 'kg', packageChildProductId: piece, packageChildQtyMilli: 6000 })),
      ).rejects.toThrow('Packaged products must use the piece unit');
      await expect(
        createProduct(input({ sku: 'BX', packageChildProductId: piece, packageChildQtyMilli: 1500 })),
      ).rejects.toThrow('Package quantities must be whole positive pieces');
      await createProduct(input({ sku: 'BX', packageChildProductId: piece, packageChildQtyMilli: 6000 }));
      await expect(
        createProduct(input({ sku: 'BX2', packageChildProductId: piece, packageChildQtyMilli: 12000 })),
      ).rejects.toThrow('A product can belong to only one package');
    });

    it('spreads a package cost over its family', async () => {
      const { piece, box } = await pieceAndBox();
      const carton = await createProduct(
        input({ sku: 'CT', costPrice: 1000, packageChildProductId: box, packageChildQtyMilli: 4000 }),
      );
      // 1000 over 24 pieces rounds to 42 a piece.
      expect(productRow(c.db, piece)).toMatchObject({ base_cost_price: 42, cost_price: 42 });
      expect(productRow(c.db, box)).toMatchObject({ base_cost_price: 42, cost_price: 252 });
      expect(productRow(c.db, carton)).toMatchObject({ base_cost_price: 42, cost_price: 1008 });
    });
  });

  describe('identifiers', () => {
    it('names the conflicting SKU', async () => {
      await createProduct(input({ sku: 'A-17' }));
      const error = await conflictOf(createProduct(input({ sku: 'A-17', title: 'Other' })));
      expect(error).toMatchObject({ name: 'ProductIdentifierConflictError', kind: 'sku', value: 'A-17' });
      expect(error.message).toBe('Product sku is already in use: A-17');
    });

    it('keeps barcodes unique across primary and additional barcodes of live products, inactive ones included', async () => {
      const first = await createProduct(input({ sku: 'A', barcode: '100', additionalBarcodes: ['200'] }));
      c.db.prepare('UPDATE products SET active = 0 WHERE id = ?').run(first);
      const cases: [Partial<Parameters<typeof input>[0]>, string][] = [
        [{ barcode: '200' }, '200'],
        [{ additionalBarcodes: ['100'] }, '100'],
        [{ barcode: '300', additionalBarcodes: ['200'] }, '200'],
      ];
      for (const [overrides, value] of cases) {
        const error = await conflictOf(createProduct(input({ sku: 'B', ...overrides })));
        expect(error).toMatchObject({ kind: 'barcode', value });
      }
      // A blank barcode is no barcode, so any number of products can leave it empty.
      const blankA = await createProduct(input({ sku: 'E1', barcode: '' }));
      await createProduct(input({ sku: 'E2', barcode: '  ' }));
      expect(productRow(c.db, blankA).barcode).toBeNull();
      const second = await createProduct(input({ sku: 'B', barcode: '300' }));
      await expect(updateProduct(second, { barcode: '200' })).rejects.toThrow('Product barcode is already in use: 200');
      await expect(updateProduct(second, { additionalBarcodes: ['100'] })).rejects.toThrow(
        'Product barcode is already in use: 100',
      );
      await expect(updateProduct(second, { sku: 'A' })).rejects.toThrow('Product sku is already in use: A');
      await updateProduct(second, { sku: 'B', barcode: '300', additionalBarcodes: ['300', '301'] });
      expect(aliases(c.db, second)).toEqual(['301']);
    });

    it('takes a SKU and barcodes back from soft-deleted products', async () => {
      const old = await createProduct(input({ sku: 'A-17', barcode: '100', additionalBarcodes: ['200'] }));
      const keeper = await createProduct(input({ sku: 'K', additionalBarcodes: ['300'] }));
      c.db.prepare("UPDATE products SET deleted_at = '2026-02-01T00:00:00.000Z' WHERE id = ?").run(old);
      c.db.prepare("UPDATE product_barcodes SET deleted_at = '2026-02-01T00:00:00.000Z' WHERE barcode = '300'").run();
      c.db.prepare('DELETE FROM sync_outbox').run();

      const fresh = await createProduct(input({ sku: 'A-17', barcode: '100', additionalBarcodes: ['200', '300'] }));
      expect(productRow(c.db, old)).toMatchObject({ sku: `__deleted__${old}`, barcode: null, is_synced: 0 });
      expect(aliases(c.db, old)).toEqual([]);
      expect(aliases(c.db, keeper)).toEqual([]);
      expect(aliases(c.db, fresh)).toEqual(['200', '300']);
      expect(outboxIds(c.db, 'product').sort()).toEqual([fresh, keeper, old].sort());
    });
  });

  describe('updating', () => {
    it('is optimistic about the version the user saw', async () => {
      const id = await createProduct(input());
      const seen = String(productRow(c.db, id).updated_at);
      c.db.prepare("UPDATE products SET updated_at = '2099-01-01T00:00:00.000Z' WHERE id = ?").run(id);
      await expect(updateProduct(id, { title: 'Green tea' }, seen)).rejects.toThrow(CHANGED);
      // Barcodes or packaging alone are held to the same version.
      await expect(updateProduct(id, { additionalBarcodes: ['9'] }, seen)).rejects.toThrow(CHANGED);
      expect(productRow(c.db, id).title).toBe('Tea');
      expect(aliases(c.db, id)).toEqual([]);

      await updateProduct(id, { title: 'Green tea' }, '2099-01-01T00:00:00.000Z');
      expect(productRow(c.db, id).title).toBe('Green tea');
      await expect(updateProduct('missing', { title: 'x' })).rejects.toThrow(CHANGED);
    });

    it('does nothing for an empty patch, even with a stale version', async () => {
      const id = await createProduct(input());
      const before = productRow(c.db, id);
      c.queries.length = 0;
      await updateProduct(id, {}, 'stale');
      await updateProduct(id, { title: undefined }, 'stale');
      expect(c.queries).toEqual([]);
      expect(productRow(c.db, id)).toEqual(before);
    });

    it('keeps the scale flag true to the scale prefix', async () => {
      const id = await createProduct(input());
      await updateProduct(id, { scalePrefix: '21', scaleCode: '00042' });
      expect(productRow(c.db, id)).toMatchObject({ scale_prefix: '21', scale_code: '00042', is_scale_item: 1 });
      await updateProduct(id, { scalePrefix: ' ' });
      expect(productRow(c.db, id)).toMatchObject({ scale_prefix: null, is_scale_item: 0 });
    });

    it('spreads a new cost over the family and refuses a weighed family member', async () => {
      const { piece, box } = await pieceAndBox();
      await updateProduct(box, { costPrice: 600 });
      expect(productRow(c.db, piece)).toMatchObject({ cost_price: 100, base_cost_price: 100 });
      expect(productRow(c.db, box)).toMatchObject({ cost_price: 600, base_cost_price: 100 });
      expect(outboxIds(c.db, 'product')).toContain(piece);
      await expect(updateProduct(piece, { unit: 'kg' })).rejects.toThrow('Packaged products must use the piece unit');
      expect(productRow(c.db, piece).unit).toBe('piece');
    });

    it('changes packaging only while the family is empty, and not at all for the same definition', async () => {
      const { piece, box } = await pieceAndBox();
      const before = productRow(c.db, box);
      await updateProduct(box, { packageChildProductId: piece, packageChildQtyMilli: 6000 });
      expect(productRow(c.db, box)).toEqual(before);

      await adjustStock({ productId: piece, deltaMilli: 12000, reason: 'manual_adjust', employeeId: MANAGER });
      await expect(updateProduct(box, { packageChildQtyMilli: 12000 })).rejects.toThrow(
        'Packaging relationships can only change when the related stock is empty',
      );
      await adjustStock({ productId: piece, deltaMilli: -12000, reason: 'manual_adjust', employeeId: MANAGER });

      await updateProduct(box, { packageChildQtyMilli: 12000 });
      expect(productRow(c.db, box)).toMatchObject({ package_child_qty_milli: 12000, cost_price: 60 });
      expect(productRow(c.db, piece)).toMatchObject({ base_cost_price: 5, cost_price: 5 });

      await updateProduct(box, { packageChildProductId: '' });
      expect(productRow(c.db, box)).toMatchObject({
        package_child_product_id: null,
        package_child_qty_milli: null,
        base_cost_price: 60,
      });

      await expect(
        updateProduct(piece, { packageChildProductId: box, packageChildQtyMilli: 1000 }),
      ).resolves.toBeUndefined();
      await expect(updateProduct(box, { packageChildProductId: piece, packageChildQtyMilli: 1000 })).rejects.toThrow(
        'Packaging relationships cannot contain a cycle',
      );
      await expect(updateProduct(box, { packageChildProductId: box, packageChildQtyMilli: 1000 })).rejects.toThrow(
        'A product cannot package itself',
      );
    });
  });

  describe('stock adjustment', () => {
    it('moves the whole family from one package', async () => {
      const { piece, box } = await pieceAndBox();
      await adjustStock({ productId: box, deltaMilli: 2000, reason: 'purchase', employeeId: MANAGER });
      expect(productRow(c.db, piece)).toMatchObject({ stock_qty_milli: 12000, stock_base_qty_milli: 12000 });
      expect(productRow(c.db, box)).toMatchObject({ stock_qty_milli: 2000, stock_base_qty_milli: 12000 });
      await adjustStock({ productId: piece, deltaMilli: -7000, reason: 'manual_adjust', employeeId: MANAGER });
      expect(movements(c.db, box).map((m) => m.delta_milli)).toEqual([2000, -2000]);
      expect(movements(c.db, piece).map((m) => m.delta_milli)).toEqual([12000, -7000]);
      await expect(
        adjustStock({ productId: piece, deltaMilli: -6000, reason: 'manual_adjust', employeeId: MANAGER }),
      ).rejects.toThrow('There is not enough stock');
    });

    it('refuses bad quantities, missing products, stale versions and another employee', async () => {
      const id = await createProduct(input());
      const kg = await createProduct(input({ sku: 'KG', unit: 'kg' }));
      const cases: [Parameters<typeof adjustStock>[0], string][] = [
        [{ productId: id, deltaMilli: 0, reason: 'manual_adjust' }, 'Stock adjustment must be an integer quantity'],
        [{ productId: id, deltaMilli: 0.5, reason: 'manual_adjust' }, 'Stock adjustment must be an integer quantity'],
        [{ productId: id, deltaMilli: 1500, reason: 'manual_adjust' }, 'Piece stock must be a whole quantity'],
        [{ productId: 'nope', deltaMilli: 1000, reason: 'manual_adjust' }, 'Product not found'],
        [{ productId: id, deltaMilli: 1000, reason: 'manual_adjust', expectedUpdatedAt: 'old' }, CHANGED],
        [
          { productId: id, deltaMilli: 1000, reason: 'manual_adjust', employeeId: 'someone-else' },
          'Product management context changed',
        ],
      ];
      for (const [opts, message] of cases) await expect(adjustStock(opts)).rejects.toThrow(message);
      expect(movements(c.db, id)).toEqual([]);
      await adjustStock({ productId: kg, deltaMilli: 1500, reason: 'manual_adjust' });
      expect(productRow(c.db, kg).stock_qty_milli).toBe(1500);
    });
  });

  describe('acting context', () => {
    it('needs the inventory permission', async () => {
      c.session.grant([]);
      await expect(createProduct(input())).rejects.toThrow('Inventory permission required');
    });

    it('rolls everything back when the session changes in the middle', async () => {
      let count = 0;
      setOnStatement((query) => {
        if (query.startsWith('INSERT INTO products') && ++count === 1) {
          c.session.signIn({ id: MANAGER, role: 'manager' }, ['manage_inventory']);
        }
      });
      await expect(createProduct(input({ stockQtyMilli: 2000 }))).rejects.toThrow('Product management context changed');
      expect(c.db.prepare('SELECT COUNT(*) AS n FROM products').get()).toEqual({ n: 0 });
      expect(c.db.prepare('SELECT COUNT(*) AS n FROM audit_log').get()).toEqual({ n: 0 });
    });
  });

  describe('life cycle', () => {
    const archive = (productId: string, expectedUpdatedAt: string, extra: Record<string, unknown> = {}) =>
      archiveProduct({
        productId,
        employeeId: MANAGER,
        expectedUpdatedAt,
        disposition: 'keep',
        reason: 'Discontinued',
        ...extra,
      });

    it('archives and reactivates with audit rows and version checks', async () => {
      const id = await createProduct(input());
      const seen = String(productRow(c.db, id).updated_at);
      await expect(archive(id, seen, { reason: '  ' })).rejects.toThrow('Archive reason is required');
      await expect(archive(id, seen, { disposition: 'burn' })).rejects.toThrow(
        'Choose how to handle the remaining stock',
      );
      await expect(archive(id, 'old')).rejects.toThrow(CHANGED);
      await expect(archive(id, seen, { employeeId: 'other' })).rejects.toThrow('Product lifecycle permission required');
      c.session.grant(['manage_inventory']);
      await expect(archive(id, seen)).rejects.toThrow('Product lifecycle permission required');
      c.session.grant(['manage_product_lifecycle']);

      await archive(id, seen, { reason: ' Discontinued ' });
      const archived = productRow(c.db, id);
      expect(archived.active).toBe(0);
      expect(audits(c.db, 'product_archived')[0].details).toEqual({
        productId: id,
        disposition: 'keep',
        writtenOffMilli: 0,
        reason: 'Discontinued',
      });
      await expect(archive(id, String(archived.updated_at))).rejects.toThrow('Product is no longer active');

      await expect(reactivateProduct(id, seen, MANAGER)).rejects.toThrow(CHANGED);
      await reactivateProduct(id, String(archived.updated_at), MANAGER);
      expect(productRow(c.db, id).active).toBe(1);
      expect(audits(c.db, 'product_reactivated')).toHaveLength(1);
    });

    it('writes off remaining stock only with no open shift and no unposted sale', async () => {
      const id = await createProduct(input({ stockQtyMilli: 5000 }));
      const seen = String(productRow(c.db, id).updated_at);
      const blocked = 'Close open shifts and post pending sales before writing off this stock';
      openShift(c.db);
      await expect(archive(id, seen, { disposition: 'write_off' })).rejects.toThrow(blocked);
      c.db.prepare("UPDATE shifts SET status = 'closed' WHERE id = 'shift-1'").run();
      c.db
        .prepare(
          `INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, created_at, updated_at)
         VALUES ('sale-1', 1, 'shift-1', ?, 150, 150, 'x', 'x')`,
        )
        .run(MANAGER);
      c.db
        .prepare(
          `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
         VALUES ('item-1', 'sale-1', ?, 'Tea', 1000, 150, 150, 'x', 'x')`,
        )
        .run(id);
      await expect(archive(id, seen, { disposition: 'write_off' })).rejects.toThrow(blocked);
      c.db.prepare("UPDATE sales SET stock_posted = 1 WHERE id = 'sale-1'").run();

      await archive(id, seen, { disposition: 'write_off' });
      const row = productRow(c.db, id);
      expect(row).toMatchObject({ active: 0, stock_qty_milli: 0 });
      const [audit] = audits(c.db, 'product_archived');
      expect(row.updated_at).toBe(audit.created_at);
      expect(audit.details).toMatchObject({ disposition: 'write_off', writtenOffMilli: 5000 });
      expect(movements(c.db, id).at(-1)).toEqual({ delta_milli: -5000, reason: 'manual_adjust', employee_id: MANAGER });
    });

    it('refuses to archive a member of a packaging family', async () => {
      const { piece, box } = await pieceAndBox();
      for (const id of [piece, box]) {
        await expect(archive(id, String(productRow(c.db, id).updated_at))).rejects.toThrow(
          'Unlink this product from its packaging family before archiving it',
        );
      }
    });

    it('replaces a product in one transaction', async () => {
      const old = await createProduct(input({ sku: 'OLD', barcode: '100' }));
      const seen = String(productRow(c.db, old).updated_at);
      const replace = (replacement: Parameters<typeof input>[0], reason = 'New supplier') =>
        replaceProduct({
          productId: old,
          employeeId: MANAGER,
          expectedUpdatedAt: seen,
          disposition: 'keep',
          reason,
          replacement: input(replacement),
        });

      await expect(replace({ sku: 'NEW' }, '')).rejects.toThrow('Replacement reason is required');
      // The archived product keeps its barcode, so the replacement needs its own.
      await expect(replace({ sku: 'NEW', barcode: '100' })).rejects.toThrow('Product barcode is already in use: 100');
      expect(productRow(c.db, old).active).toBe(1);

      const fresh = await replace({ sku: 'NEW', barcode: '101', stockQtyMilli: 3000 });
      expect(productRow(c.db, old).active).toBe(0);
      expect(productRow(c.db, fresh)).toMatchObject({ active: 1, stock_qty_milli: 3000 });
      expect(audits(c.db, 'product_replaced')[0].details).toEqual({
        oldProductId: old,
        newProductId: fresh,
        disposition: 'keep',
        writtenOffMilli: 0,
        initialStockMilli: 3000,
        reason: 'New supplier',
      });
    });
  });
});
