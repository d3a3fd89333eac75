import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { addEmployee, addPackagedFamily, addProduct, all, line, one, openShop, totalsOf, type Shop } from './shop';
import { commitSale } from '../../src/lib/db/repositories/sales.repo';
import { closeShift, openShift } from '../../src/lib/db/repositories/shifts.repo';
import {
  commitInventoryWorkspace,
  inventoryWorkspaceOutcome,
  listStockCountProducts,
  loadInventoryWorkspaceDraft,
  saveInventoryWorkspaceDraft,
  StockCountChangedError,
  type CountLine,
  type InventoryWorkspaceDraft,
  type InventoryWorkspaceRequest,
  type StockCountItem,
} from '../../src/lib/db/repositories/products.repo';
import { snapshotOf } from '../../src/lib/inventory/workspace';

let shop: Shop;
const PERMISSIONS = ['page_checkout', 'close_shift', 'manage_inventory'];

function stockOf(id: string): number {
  return one<{ s: number }>(shop.db, 'SELECT stock_base_qty_milli AS s FROM products WHERE id = ?', id).s;
}

function itemOf(items: StockCountItem[], id: string): StockCountItem {
  const item = items.find((i) => i.product.id === id);
  if (!item) throw new Error(`${id} is not countable`);
  return item;
}

// The count of a product as the workspace sends it: what was expected when
// the count was taken, and the count.
function lineFor(item: StockCountItem, countedQtyMilli: number): CountLine {
  return { ...snapshotOf(item), countedQtyMilli };
}

async function sell(shiftId: string, productId: string, qtyMilli: number, price = 100) {
  const lines = [line(productId, qtyMilli, price)];
  const totals = totalsOf(lines);
  await commitSale({
    shiftId,
    employeeId: 'm1',
    lines,
    totals,
    payments: [{ method: 'cash', amount: totals.total, tendered: totals.total }],
  });
}

function countRequest(id: string, lines: CountLine[]): InventoryWorkspaceRequest {
  return { id, mode: 'count', lines };
}

describe('stock counts and the inventory workspace', () => {
  let shiftId: string;
  beforeEach(async () => {
    shop = openShop();
    addEmployee(shop.db, 'm1', 'Mona', 'manager');
    addEmployee(shop.db, 'm2', 'Omar', 'manager');
    shop.signIn('m1', PERMISSIONS);
    shiftId = await openShift('m1', 0);
    shop.session.setShift(shiftId);
  });
  afterEach(() => shop.close());

  it('expects the base stock less what unposted sales of the family took, in base units', async () => {
    addPackagedFamily(shop.db);
    shop.db
      .prepare("UPDATE products SET stock_base_qty_milli = 24000, stock_qty_milli = 24000 WHERE id = 'piece'")
      .run();
    shop.db.prepare("UPDATE products SET stock_base_qty_milli = 24000, stock_qty_milli = 4000 WHERE id = 'box'").run();
    shop.db
      .prepare("UPDATE products SET stock_base_qty_milli = 24000, stock_qty_milli = 1000 WHERE id = 'carton'")
      .run();
    addProduct(shop.db, { id: 'tea', stock: 5000 });
    addProduct(shop.db, { id: 'old', stock: 1000 });
    shop.db.prepare("UPDATE products SET active = 0 WHERE id = 'old'").run();
    await sell(shiftId, 'box', 1000);
    await sell(shiftId, 'piece', 2000);
    await sell(shiftId, 'tea', 1500);

    const items = await listStockCountProducts();
    // Packages are counted through their base; inactive products not at all.
    expect(items.map((i) => i.product.id).sort()).toEqual(['piece', 'tea']);
    expect(itemOf(items, 'piece')).toMatchObject({ pendingQtyMilli: 8000, expectedQtyMilli: 16000 });
    expect(itemOf(items, 'tea')).toMatchObject({ pendingQtyMilli: 1500, expectedQtyMilli: 3500 });

    // Counting 10 pieces with the box of 6 still unposted: the stored base
    // becomes counted + pending.
    const result = await commitInventoryWorkspace(countRequest('req-1', [lineFor(itemOf(items, 'piece'), 10000)]));
    expect(result.changed).toBe(1);
    expect(result.productIds.sort()).toEqual(['box', 'carton', 'piece']);
    expect(stockOf('piece')).toBe(18000);
    expect(
      all(shop.db, 'SELECT product_id, delta_milli, reason, reference_id FROM stock_movements ORDER BY product_id'),
    ).toEqual([
      { product_id: 'box', delta_milli: -1000, reason: 'stock_count', reference_id: 'req-1' },
      { product_id: 'carton', delta_milli: -1000, reason: 'stock_count', reference_id: 'req-1' },
      { product_id: 'piece', delta_milli: -6000, reason: 'stock_count', reference_id: 'req-1' },
    ]);
  });

  it('refuses a count made stale by a shift close and posts nothing', async () => {
    addProduct(shop.db, { id: 'tea', stock: 5000 });
    await sell(shiftId, 'tea', 1000);
    const typed = lineFor(itemOf(await listStockCountProducts(), 'tea'), 4000);
    expect(typed).toMatchObject({ expectedQtyMilli: 4000, pendingQtyMilli: 1000 });

    await closeShift(shiftId, 100);
    const movements = all(shop.db, 'SELECT * FROM stock_movements');
    await expect(commitInventoryWorkspace(countRequest('req-stale', [typed]))).rejects.toBeInstanceOf(
      StockCountChangedError,
    );
    await expect(commitInventoryWorkspace(countRequest('req-stale', [typed]))).rejects.toThrow(
      'Stock changed; recount the affected products',
    );
    expect(all(shop.db, 'SELECT * FROM stock_movements')).toEqual(movements);
    expect(all(shop.db, "SELECT id FROM audit_log WHERE action = 'inventory_workspace_saved'")).toEqual([]);
    // Counted again after the close: the same 4 pieces now match.
    const fresh = lineFor(itemOf(await listStockCountProducts(), 'tea'), 4000);
    expect(await commitInventoryWorkspace(countRequest('req-fresh', [fresh]))).toEqual({ productIds: [], changed: 0 });
  });

  it('applies a retried commit once and refuses the same id with other content', async () => {
    addProduct(shop.db, { id: 'tea', stock: 5000 });
    addProduct(shop.db, { id: 'rice', unit: 'kg', stock: 2500 });
    const items = await listStockCountProducts();
    const request = countRequest('req-2', [lineFor(itemOf(items, 'tea'), 3000), lineFor(itemOf(items, 'rice'), 2500)]);
    const draft: InventoryWorkspaceDraft = { mode: 'count', rows: [], counts: {}, pending: request };
    await saveInventoryWorkspaceDraft(draft);

    const first = await commitInventoryWorkspace(request);
    // A count equal to the expectation changes nothing and is not counted.
    expect(first).toEqual({ productIds: ['tea'], changed: 1 });
    expect(await loadInventoryWorkspaceDraft()).toBeNull();
    // The reply was lost; the retry returns the first result and posts nothing more.
    expect(await commitInventoryWorkspace(request)).toEqual(first);
    expect(await inventoryWorkspaceOutcome(request)).toEqual(first);
    expect(stockOf('tea')).toBe(3000);
    expect(all(shop.db, "SELECT delta_milli FROM stock_movements WHERE product_id = 'tea'")).toEqual([
      { delta_milli: -2000 },
    ]);

    const changed = countRequest('req-2', [{ ...request.lines![0], countedQtyMilli: 1000 }, request.lines![1]]);
    await expect(commitInventoryWorkspace(changed)).rejects.toThrow(
      'Inventory retry does not match the original request',
    );
    await expect(inventoryWorkspaceOutcome(changed)).rejects.toThrow('Inventory retry mismatch');
    expect(await inventoryWorkspaceOutcome(countRequest('req-none', request.lines!))).toBeNull();
    // Another employee's request id is not theirs to replay.
    shop.signIn('m2', PERMISSIONS);
    shop.session.setShift(shiftId);
    await expect(commitInventoryWorkspace(request)).rejects.toThrow(
      'Inventory retry does not match the original request',
    );
  });

  it('checks every count line before writing any', async () => {
    addProduct(shop.db, { id: 'tea', stock: 5000 });
    addProduct(shop.db, { id: 'rice', unit: 'kg', stock: 2500 });
    const items = await listStockCountProducts();
    const tea = itemOf(items, 'tea');
    const rice = itemOf(items, 'rice');
    const cases: [string, CountLine[], string][] = [
      ['no lines', [], 'Invalid stock count lines'],
      ['a product twice', [lineFor(tea, 1000), lineFor(tea, 2000)], 'Invalid stock count lines'],
      ['half a piece', [lineFor(rice, 100), lineFor(tea, 1500)], 'Count whole pieces'],
      [
        'a negative count',
        [lineFor(rice, 100), lineFor(tea, -1000)],
        'Counted quantity must be a non-negative integer',
      ],
      ['a fraction of a thousandth', [lineFor(rice, 0.5)], 'Counted quantity must be a non-negative integer'],
      [
        'an unknown product',
        [{ ...lineFor(tea, 1000), productId: 'nope' }],
        'Stock changed; recount the affected products',
      ],
      [
        'an old expectation',
        [lineFor(rice, 100), { ...lineFor(tea, 1000), expectedQtyMilli: 4000 }],
        'Stock changed; recount the affected products',
      ],
    ];
    for (const [name, lines, message] of cases) {
      await expect(commitInventoryWorkspace(countRequest(`req-${name}`, lines)), name).rejects.toThrow(message);
    }
    expect(stockOf('rice')).toBe(2500);
    expect(all(shop.db, 'SELECT * FROM stock_movements')).toEqual([]);
    await expect(commitInventoryWorkspace({ id: ' ', mode: 'count', lines: [lineFor(tea, 1000)] })).rejects.toThrow(
      'Inventory request identity is required',
    );
    // Unposted returns larger than the count would leave the base negative.
    const returned = { ...lineFor(tea, 0), pendingQtyMilli: -2000, expectedQtyMilli: 7000 };
    shop.db
      .prepare(
        `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, created_at, updated_at)
       VALUES ('ret', 9, 'till-1', ?, 'm1', -200, -200, 'refunded', '2026-01-05T09:00:00.000Z', '2026-01-05T09:00:00.000Z')`,
      )
      .run(shiftId);
    shop.db
      .prepare(
        `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
       VALUES ('ret-i', 'ret', 'tea', 'x', -2000, 100, -200, '2026-01-05T09:00:00.000Z', '2026-01-05T09:00:00.000Z')`,
      )
      .run();
    expect(itemOf(await listStockCountProducts(), 'tea')).toMatchObject({
      pendingQtyMilli: -2000,
      expectedQtyMilli: 7000,
    });
    await expect(
      commitInventoryWorkspace(countRequest('req-neg', [{ ...returned, countedQtyMilli: 1000 }])),
    ).rejects.toThrow('Close the pending return shift before applying this count');
  });

  it('creates a setup batch whole or not at all, and keeps the counts of the draft', async () => {
    addProduct(shop.db, { id: 'tea', stock: 5000 });
    const product = (sku: string, stockQtyMilli = 0) => ({
      sku,
      title: `Item ${sku}`,
      costPrice: 0,
      sellingPrice: 150,
      taxRateBp: 0,
      stockQtyMilli,
    });
    const big = Array.from({ length: 501 }, (_, i) => product(`B-${i}`));
    await expect(commitInventoryWorkspace({ id: 'big', mode: 'setup', products: big })).rejects.toThrow(
      'Invalid product batch size',
    );
    await expect(commitInventoryWorkspace({ id: 'none', mode: 'setup', products: [] })).rejects.toThrow(
      'Invalid product batch size',
    );
    await expect(
      commitInventoryWorkspace({ id: 'blank', mode: 'setup', products: [{ ...product('X'), title: ' ' }] }),
    ).rejects.toThrow('Product name and SKU are required');
    await expect(
      commitInventoryWorkspace({ id: 'dup', mode: 'setup', products: [product('D-1', 2000), product('D-1')] }),
    ).rejects.toMatchObject({ name: 'ProductIdentifierConflictError', kind: 'sku' });
    expect(all(shop.db, "SELECT id FROM products WHERE sku LIKE 'D-%'")).toEqual([]);

    const tea = itemOf(await listStockCountProducts(), 'tea');
    const request: InventoryWorkspaceRequest = {
      id: 'setup-1',
      mode: 'setup',
      products: [product('N-1', 3000), product('N-2')],
    };
    await saveInventoryWorkspaceDraft({
      mode: 'setup',
      rows: [
        {
          id: 'r1',
          title: 'Item N-1',
          barcode: '',
          price: '1.50',
          cost: '0',
          stock: '3',
          unit: 'piece',
          categoryId: '',
        },
      ],
      counts: { tea: { value: '4', snapshot: lineFor(tea, 0) } },
      pending: request,
    });
    const result = await commitInventoryWorkspace(request);
    expect(result.changed).toBe(2);
    expect(all(shop.db, "SELECT sku, stock_qty_milli FROM products WHERE sku LIKE 'N-%' ORDER BY sku")).toEqual([
      { sku: 'N-1', stock_qty_milli: 3000 },
      { sku: 'N-2', stock_qty_milli: 0 },
    ]);
    // The typed count survives; the committed rows and the pending request are gone.
    expect(await loadInventoryWorkspaceDraft()).toEqual({
      mode: 'setup',
      rows: [],
      counts: { tea: { value: '4', snapshot: lineFor(tea, 0) } },
      pending: null,
    });
  });

  it('keeps each employee their own draft and refuses without the permission', async () => {
    await saveInventoryWorkspaceDraft({ mode: 'count', rows: [], counts: {}, pending: null });
    shop.signIn('m2', PERMISSIONS);
    shop.session.setShift(shiftId);
    expect(await loadInventoryWorkspaceDraft()).toBeNull();
    shop.signIn('m1', ['page_checkout']);
    await expect(listStockCountProducts()).rejects.toThrow('Inventory permission required');
    await expect(saveInventoryWorkspaceDraft(null)).rejects.toThrow('Inventory permission required');
    shop.signIn('m1', PERMISSIONS);
    shop.session.setShift(shiftId);
    expect(await loadInventoryWorkspaceDraft()).toEqual({ mode: 'count', rows: [], counts: {}, pending: null });
    await saveInventoryWorkspaceDraft(null);
    expect(await loadInventoryWorkspaceDraft()).toBeNull();
    // Drafts stay on this PC: nothing is queued for synchronisation.
    expect(all(shop.db, "SELECT * FROM sync_outbox WHERE payload LIKE '%inventory_workspace%'")).toEqual([]);
  });
});
