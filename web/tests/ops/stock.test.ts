import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { sqliteExecutor } from '../support/db';
import { addPackagedFamily, addProduct, all, one, openShop, run, type Shop } from './shop';
import {
  applyProductStockDelta,
  costAfterBaseRemoval,
  derivedPieceStock,
  enqueueProductSnapshot,
  getAvailableStockMilli,
  getProduct,
  getProductsByIds,
  listLowStockProducts,
  listPackageProductOptions,
  listProductStockMovements,
  listProducts,
  loadStockFamily,
  mapRow,
  weightedAverageBaseCost,
} from '../../src/lib/db/repositories/products.repo';

let shop: Shop;
const TS = '2026-02-01T10:00:00.000Z';

function stock(id: string) {
  return one<{ stock_qty_milli: number; stock_base_qty_milli: number; cost_price: number; base_cost_price: number }>(
    shop.db,
    'SELECT stock_qty_milli, stock_base_qty_milli, cost_price, base_cost_price FROM products WHERE id = ?',
    id,
  );
}

function movements(ref: string) {
  return all<{ product_id: string; delta_milli: number; reason: string }>(
    shop.db,
    'SELECT product_id, delta_milli, reason FROM stock_movements WHERE reference_id = ? ORDER BY product_id',
    ref,
  );
}

async function delta(productId: string, deltaMilli: number, extra: Record<string, unknown> = {}) {
  return applyProductStockDelta({
    db: sqliteExecutor(shop.db),
    productId,
    deltaMilli,
    reason: 'purchase',
    referenceId: 'ref',
    employeeId: null,
    timestamp: TS,
    ...extra,
  });
}

describe('stock arithmetic helpers', () => {
  it.each([
    [18000, 6, 3000],
    [17500, 6, 2000],
    [-500, 6, -1000],
    [-6000, 6, -1000],
    [-6001, 6, -2000],
    [5000, 1, 5000],
    [Number.MAX_SAFE_INTEGER, 24, Math.floor(Math.floor(Number.MAX_SAFE_INTEGER / 1000) / 24) * 1000],
  ])('base %i at factor %i derives %i', (base, factor, own) => {
    expect(derivedPieceStock(base, factor)).toBe(own);
  });

  it('averages a receipt into existing stock and resets on empty stock', () => {
    expect(weightedAverageBaseCost(10000, 200, 10000, 100)).toBe(150);
    expect(weightedAverageBaseCost(0, 200, 10000, 100)).toBe(100);
    expect(weightedAverageBaseCost(-3000, 200, 10000, 100)).toBe(100);
    // Exact beyond 2^53 in the intermediate product: 9e15 × 3 would lose digits as a double.
    expect(weightedAverageBaseCost(3_000_000_000_000_000, 3, 1, 3)).toBe(3);
    expect(costAfterBaseRemoval(10000, 150, 10000, 100)).toBe(0);
    expect(costAfterBaseRemoval(10000, 150, 5000, 100)).toBe(200);
    expect(costAfterBaseRemoval(10000, 100, 5000, 300)).toBe(0);
  });
});

describe('catalogue model and stock changes', () => {
  beforeEach(() => {
    shop = openShop();
  });
  afterEach(() => shop.close());

  it('receiving one carton moves every node of the family, one movement each', async () => {
    addPackagedFamily(shop.db);
    const changed = await delta('carton', 1000, { unitCost: 4800, costMode: 'average' });
    expect(changed.sort()).toEqual(['box', 'carton', 'piece']);
    expect(stock('piece')).toMatchObject({
      stock_qty_milli: 24000,
      stock_base_qty_milli: 24000,
      base_cost_price: 200,
      cost_price: 200,
    });
    expect(stock('box')).toMatchObject({ stock_qty_milli: 4000, stock_base_qty_milli: 24000, cost_price: 1200 });
    expect(stock('carton')).toMatchObject({ stock_qty_milli: 1000, stock_base_qty_milli: 24000, cost_price: 4800 });
    expect(movements('ref')).toEqual([
      { product_id: 'box', delta_milli: 4000, reason: 'purchase' },
      { product_id: 'carton', delta_milli: 1000, reason: 'purchase' },
      { product_id: 'piece', delta_milli: 24000, reason: 'purchase' },
    ]);
  });

  it('selling loose pieces out of boxes floors the box stock and moves only changed nodes', async () => {
    addPackagedFamily(shop.db);
    await delta('box', 2000);
    run(shop.db, 'DELETE FROM stock_movements');
    await delta('piece', -7000, { reason: 'sale' });
    expect(stock('piece').stock_qty_milli).toBe(5000);
    expect(stock('box').stock_qty_milli).toBe(0);
    expect(stock('carton').stock_qty_milli).toBe(0);
    expect(movements('ref')).toEqual([
      { product_id: 'box', delta_milli: -2000, reason: 'sale' },
      { product_id: 'piece', delta_milli: -7000, reason: 'sale' },
    ]);
  });

  it('lets a posted sale go below zero but refuses every other removal', async () => {
    addProduct(shop.db, { id: 'milk', stock: 1000 });
    await delta('milk', -3000, { reason: 'sale' });
    expect(stock('milk').stock_qty_milli).toBe(-2000);
    for (const reason of ['purchase_void', 'purchase_return', 'manual_adjust', 'stock_count', 'sale_void'] as const) {
      await expect(delta('milk', -1000, { reason })).rejects.toThrow('There is not enough stock');
    }
    // Adding stock back while negative is fine.
    await delta('milk', 1000, { reason: 'manual_adjust' });
    expect(stock('milk').stock_qty_milli).toBe(-1000);
  });

  it('keeps, averages or clears the cost by mode', async () => {
    addProduct(shop.db, { id: 'oil', stock: 10000, cost: 200 });
    await delta('oil', 10000, { unitCost: 100, costMode: 'average' });
    expect(stock('oil').cost_price).toBe(150);
    await delta('oil', -20000, { unitCost: 150, costMode: 'remove', reason: 'purchase_return' });
    expect(stock('oil')).toMatchObject({ stock_qty_milli: 0, cost_price: 0 });

    addProduct(shop.db, { id: 'tea', stock: 5000, cost: 80 });
    await delta('tea', -5000, { costMode: 'average', reason: 'manual_adjust' });
    expect(stock('tea').cost_price).toBe(0);
    addProduct(shop.db, { id: 'rice', stock: 5000, cost: 80 });
    await delta('rice', -5000, { costMode: 'none', reason: 'manual_adjust' });
    expect(stock('rice').cost_price).toBe(80);
  });

  it('keeps a cost set on one product through movements that do not change the unit cost', async () => {
    addPackagedFamily(shop.db);
    await delta('carton', 1000, { unitCost: 2400, costMode: 'average' });
    // A box's cost written on its own, as a products CSV import does.
    run(shop.db, "UPDATE products SET cost_price = 650 WHERE id = 'box'");
    for (const extra of [
      { reason: 'manual_adjust' },
      { reason: 'stock_count' },
      { reason: 'sale' },
      { reason: 'purchase_return', unitCost: 100, costMode: 'remove', updateCost: true },
    ]) {
      await delta('piece', -1000, extra);
      expect([extra.reason, stock('box').cost_price, stock('piece').cost_price]).toEqual([extra.reason, 650, 100]);
    }
    // A receipt at another cost is a real cost change: the family is costed again from its base.
    await delta('piece', 1000, { unitCost: 160, costMode: 'average' });
    expect([stock('piece').cost_price, stock('box').cost_price]).toEqual([103, 618]);
  });

  it('converts a package unit cost to the base unit, rounding half to even', async () => {
    addPackagedFamily(shop.db, 0);
    // A box of 6 at 1,003 is 167.17 per piece → 167; the box then costs 1,002.
    await delta('box', 1000, { unitCost: 1003, costMode: 'average' });
    expect(stock('piece').base_cost_price).toBe(167);
    expect(stock('box').cost_price).toBe(1002);
  });

  it.each([
    ['bad delta', { deltaMilli: 1.5 }, 'Stock adjustment must be an integer quantity'],
    ['negative cost', { unitCost: -1 }, 'Stock unit cost must be a non-negative integer'],
    ['unknown product', { productId: 'nope' }, 'Product is unavailable'],
    ['overflowing base', { deltaMilli: Number.MAX_SAFE_INTEGER }, 'Base stock quantity is too large'],
  ])('refuses %s', async (_name, patch, message) => {
    addPackagedFamily(shop.db);
    await expect(delta('box', 1000, patch)).rejects.toThrow(message);
    expect(all(shop.db, 'SELECT * FROM stock_movements')).toEqual([]);
  });

  it.each([
    [
      'two live packages over one child',
      () => {
        run(shop.db, 'DROP INDEX idx_products_one_package_parent');
        addProduct(shop.db, { id: 'box2', child: 'piece', childQty: 6000 });
      },
      'A product can belong to only one live package',
    ],
    [
      'a fractional package',
      () => run(shop.db, "UPDATE products SET package_child_qty_milli = 1500 WHERE id = 'box'"),
      'Package quantities must be whole positive pieces',
    ],
    [
      'a weighed base',
      () => run(shop.db, "UPDATE products SET unit = 'kg' WHERE id = 'piece'"),
      'Packaged products must use the piece unit',
    ],
    [
      'a deleted child',
      () => run(shop.db, "UPDATE products SET deleted_at = 'x' WHERE id = 'piece'"),
      'The packaged child product is unavailable',
    ],
    [
      'a cycle',
      () =>
        run(
          shop.db,
          "UPDATE products SET package_child_product_id = 'carton', package_child_qty_milli = 2000 WHERE id = 'piece'",
        ),
      'Packaging relationships cannot contain a cycle',
    ],
  ])('refuses a family with %s', async (_name, breakIt, message) => {
    addPackagedFamily(shop.db);
    breakIt();
    await expect(delta('box', 1000)).rejects.toThrow(message);
  });

  it('loads a family in order: self, children down, packages up', async () => {
    addPackagedFamily(shop.db);
    const family = await loadStockFamily(sqliteExecutor(shop.db), 'box');
    expect([...family!.nodes.keys()]).toEqual(['box', 'piece', 'carton']);
    expect(Object.fromEntries(family!.factors)).toEqual({ box: 6, piece: 1, carton: 24 });
    expect(family!.baseId).toBe('piece');
    expect(await loadStockFamily(sqliteExecutor(shop.db), 'box', { id: 'box', unit: 'piece' })).toBeNull();
  });

  it('takes the simple path for a row without packaging columns', async () => {
    addProduct(shop.db, { id: 'flour', stock: 2000, cost: 50 });
    const ids = await delta('flour', 2000, {
      knownProduct: { id: 'flour', stock_qty_milli: 2000, cost_price: 50 },
      unitCost: 80,
      costMode: 'average',
      updateCost: true,
    });
    expect(ids).toEqual(['flour']);
    expect(stock('flour')).toMatchObject({ stock_qty_milli: 4000, cost_price: 65 });
  });

  it('queues a product snapshot with its barcodes, and nothing for a missing product', async () => {
    addProduct(shop.db, { id: 'soap', price: 1250 });
    run(
      shop.db,
      "INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at) VALUES ('b1', 'soap', '٦٢٢٠', ?, ?)",
      TS,
      TS,
    );
    await enqueueProductSnapshot(sqliteExecutor(shop.db), 'soap', TS);
    await enqueueProductSnapshot(sqliteExecutor(shop.db), 'ghost', TS);
    const rows = all<{ record_id: string; payload: string }>(
      shop.db,
      "SELECT record_id, payload FROM sync_outbox WHERE entity = 'product'",
    );
    expect(rows.map((r) => r.record_id)).toEqual(['soap']);
    expect(JSON.parse(rows[0].payload)).toMatchObject({ id: 'soap', selling_price: 1250, barcodes: ['6220'] });
  });
});

describe('catalogue reads', () => {
  beforeEach(() => {
    shop = openShop();
  });
  afterEach(() => shop.close());

  it('maps rows strictly and normalises digits', async () => {
    addProduct(shop.db, { id: 'a', title: 'Apple' });
    run(shop.db, "UPDATE products SET sku = '١٢٣', barcode = '۴۵' WHERE id = 'a'");
    const product = await getProduct('a');
    expect(product).toMatchObject({ sku: '123', barcode: '45', barcodes: [], stock_base_qty_milli: 0 });
    expect(() => mapRow({ id: 'x', cost_price: 1.5, selling_price: 0 })).toThrow(
      'Product cost price is not a safe integer amount',
    );
    expect(() => mapRow({ id: 'x', cost_price: 0, selling_price: '9' })).toThrow(
      'Product selling price is not a safe integer amount',
    );
    expect(() => mapRow({ id: 'x', cost_price: -1, selling_price: 0 })).toThrow('Product prices cannot be negative');
    expect(
      mapRow({ id: 'x', cost_price: 0, selling_price: 0, stock_qty_milli: 7000, stock_base_qty_milli: null })
        .stock_base_qty_milli,
    ).toBe(7000);
  });

  it('lists live products, options, low stock and batches of ids', async () => {
    addProduct(shop.db, { id: 'b', title: 'Banana', stock: 2000, threshold: 2 });
    addProduct(shop.db, { id: 'a', title: 'Apple', stock: 3000, threshold: 2 });
    addProduct(shop.db, { id: 'z', title: 'Zucchini' });
    run(shop.db, "UPDATE products SET deleted_at = 'x' WHERE id = 'z'");
    expect((await listProducts()).map((p) => p.id)).toEqual(['a', 'b']);
    expect(await listPackageProductOptions('a')).toEqual([{ id: 'b', sku: 'SKU-b', title: 'Banana' }]);
    expect(await listLowStockProducts()).toEqual([{ id: 'b', title: 'Banana', stock_qty_milli: 2000, unit: 'piece' }]);
    for (let i = 0; i < 450; i++) addProduct(shop.db, { id: `p${i}` });
    const ids = [...Array.from({ length: 450 }, (_, i) => `p${i}`), 'z', 'z'];
    const found = await getProductsByIds(ids);
    expect(found).toHaveLength(451);
    expect(await getProductsByIds([])).toEqual([]);
  });

  it('clamps the movement history to 1..100 rows, newest first, with employee names', async () => {
    addProduct(shop.db, { id: 'a' });
    run(
      shop.db,
      "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES ('e1', 'Mona', 'x', 'cashier', ?, ?)",
      TS,
      TS,
    );
    for (let i = 0; i < 120; i++) {
      run(
        shop.db,
        "INSERT INTO stock_movements (id, product_id, delta_milli, reason, employee_id, created_at) VALUES (?, 'a', 1000, 'manual_adjust', ?, ?)",
        `m${String(i).padStart(3, '0')}`,
        i === 119 ? 'e1' : null,
        TS,
      );
    }
    expect(await listProductStockMovements('a', 0)).toHaveLength(1);
    const newest = await listProductStockMovements('a', 500);
    expect(newest).toHaveLength(100);
    expect(newest[0]).toMatchObject({ id: 'm119', employee_name: 'Mona' });
    expect(newest[1].employee_name).toBe('');
  });
});

describe('sellable quantity', () => {
  beforeEach(() => {
    shop = openShop();
  });
  afterEach(() => shop.close());

  function sale(
    id: string,
    shiftId: string,
    terminal: string,
    productId: string,
    qtyMilli: number,
    status = 'completed',
    posted = 0,
  ) {
    run(
      shop.db,
      `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, stock_posted, created_at, updated_at)
       VALUES (?, ?, ?, ?, 'e', 0, 0, ?, ?, ?, ?)`,
      id,
      Math.floor(Math.random() * 1e9),
      terminal,
      shiftId,
      status,
      posted,
      TS,
      TS,
    );
    run(
      shop.db,
      `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
       VALUES (?, ?, ?, 'x', ?, 0, 0, ?, ?)`,
      `${id}-i`,
      id,
      productId,
      qtyMilli,
      TS,
      TS,
    );
  }

  beforeEach(() => {
    run(
      shop.db,
      "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES ('e', 'E', 'x', 'cashier', ?, ?)",
      TS,
      TS,
    );
    run(
      shop.db,
      "INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at) VALUES ('s1', 'till-1', 'e', ?, 0, 'open', ?, ?)",
      TS,
      TS,
      TS,
    );
    run(
      shop.db,
      "INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at) VALUES ('s0', 'till-1', 'e', ?, 0, 'closed', ?, ?)",
      TS,
      TS,
      TS,
    );
    run(
      shop.db,
      "INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at) VALUES ('s9', 'till-2', 'e', ?, 0, 'open', ?, ?)",
      TS,
      TS,
      TS,
    );
  });

  it('gives a box of 6 from 18 pieces less 5 in the cart as 2,166 thousandths', async () => {
    addPackagedFamily(shop.db);
    await delta('piece', 18000);
    expect(await getAvailableStockMilli('box', 's1', [{ productId: 'piece', qtyMilli: 5000 }])).toBe(2166);
    expect(
      await getAvailableStockMilli('piece', 's1', [
        { productId: 'box', qtyMilli: 1000 },
        { productId: 'piece', qtyMilli: 2000, isReturn: true },
      ]),
    ).toBe(14000);
  });

  it('reserves unposted sales of this shift and of other registers, not of this register’s other shifts', async () => {
    addProduct(shop.db, { id: 'a', stock: 10000 });
    sale('x1', 's1', 'till-1', 'a', 2000);
    sale('x2', 's9', 'till-2', 'a', 3000);
    sale('x3', 's0', 'till-1', 'a', 4000);
    sale('x4', 's1', 'till-1', 'a', 1000, 'voided');
    sale('x5', 's1', 'till-1', 'a', 1000, 'completed', 1);
    sale('x6', 's1', 'till-1', 'a', -500, 'refunded');
    expect(await getAvailableStockMilli('a', 's1')).toBe(5500);
    expect(await getAvailableStockMilli('a', 's1', [{ productId: 'a', qtyMilli: 9000 }])).toBe(0);
  });

  it('sums the same as every unposted item when sale ids are not in time order', async () => {
    addPackagedFamily(shop.db);
    await delta('piece', 900_000);
    const factors: Record<string, number> = { piece: 1, box: 6, carton: 24 };
    const shifts = [
      ['s1', 'till-1'],
      ['s0', 'till-1'],
      ['s9', 'till-2'],
    ];
    // A fixed pseudo-random shop: unposted, posted, voided and deleted sales and
    // deleted lines, their ids random so posted and unposted ones interleave.
    let seed = 7;
    const next = (n: number) => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), seed | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) % n;
    };
    const hex = () => Array.from({ length: 12 }, () => '0123456789abcdef'[next(16)]).join('');
    for (let n = 0; n < 81; n++) {
      // The last sale, a return, carries the smallest id of all.
      const id = n === 80 ? '000000000000' : hex();
      const [shiftId, terminal] = shifts[next(3)];
      const status = n === 80 ? 'refunded' : ['completed', 'completed', 'refunded', 'voided'][next(4)];
      const posted = n === 80 ? 0 : next(2);
      const deleted = n === 80 || next(8) !== 0 ? null : TS;
      run(
        shop.db,
        `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, stock_posted, deleted_at, created_at, updated_at)
         VALUES (?, ?, ?, ?, 'e', 0, 0, ?, ?, ?, ?, ?)`,
        id,
        n + 1,
        terminal,
        shiftId,
        status,
        posted,
        deleted,
        TS,
        TS,
      );
      for (let l = 0, lines = 1 + next(3); l < lines; l++) {
        const qty = (1 + next(3000)) * (status === 'refunded' ? -1 : 1);
        run(
          shop.db,
          `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, deleted_at, created_at, updated_at)
           VALUES (?, ?, ?, 'x', ?, 0, 0, ?, ?, ?)`,
          `${id}-${l}`,
          id,
          ['piece', 'box', 'carton'][next(3)],
          qty,
          n < 80 && next(10) === 0 ? TS : null,
          TS,
          TS,
        );
      }
    }
    // The oldest unposted sale must not be the one with the smallest id.
    const unposted = all<{ id: string }>(
      shop.db,
      "SELECT id FROM sales WHERE stock_posted = 0 AND deleted_at IS NULL AND status IN ('completed', 'refunded') ORDER BY receipt_no",
    ).map((r) => r.id);
    expect(unposted[0]).not.toBe([...unposted].sort()[0]);

    for (const [shiftId, terminal] of shifts.filter(([, t]) => t === 'till-1')) {
      const { pending } = one<{ pending: number }>(
        shop.db,
        `SELECT COALESCE(SUM(si.qty_milli * CASE si.product_id WHEN 'box' THEN 6 WHEN 'carton' THEN 24 ELSE 1 END), 0) AS pending
         FROM sale_items si JOIN sales s ON s.id = si.sale_id
         WHERE si.deleted_at IS NULL AND s.deleted_at IS NULL AND s.stock_posted = 0
           AND s.status IN ('completed', 'refunded') AND (s.shift_id = ? OR s.terminal_id <> ?)`,
        shiftId,
        terminal,
      );
      expect(pending).not.toBe(0);
      for (const product of Object.keys(factors)) {
        const expected = Math.max(0, Math.floor((900_000 - pending) / factors[product]));
        expect([shiftId, product, await getAvailableStockMilli(product, shiftId)]).toEqual([
          shiftId,
          product,
          expected,
        ]);
      }
    }
  });

  it('returns 0 for missing or deleted products unless asked, and refuses a bad cart quantity', async () => {
    addProduct(shop.db, { id: 'a', stock: 4000 });
    run(shop.db, "UPDATE products SET deleted_at = 'x' WHERE id = 'a'");
    expect(await getAvailableStockMilli('ghost', 's1')).toBe(0);
    expect(await getAvailableStockMilli('a', 's1')).toBe(0);
    expect(await getAvailableStockMilli('a', 's1', [], undefined, { includeDeleted: true })).toBe(4000);
    await expect(
      getAvailableStockMilli('a', 's1', [{ productId: 'a', qtyMilli: -1 }], undefined, { includeDeleted: true }),
    ).rejects.toThrow('Cart quantity is invalid');
  });

  it('forwards to the store on a register', async () => {
    shop.close();
    const calls: unknown[] = [];
    shop = openShop({ register: true, storeCommand: async (name, args) => (calls.push([name, args]), 42) });
    expect(await getAvailableStockMilli('a', 's1', [])).toBe(42);
    expect(calls).toEqual([['products.getAvailableStockMilli', ['a', 's1', [], null, {}]]]);
  });
});
