import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  getRecordedSupplierStockReturn,
  getSupplierStockReturn,
  listSupplierStockReturns,
  recordSupplierStockReturn,
  type SupplierStockReturnRequest,
} from '../../src/lib/db/repositories/supplierReturns.repo';
import { returnPurchase, receivePurchase, listSupplierBalances } from '../../src/lib/db/repositories/purchases.repo';
import { searchProducts } from '../../src/lib/db/repositories/productSearch';
import {
  addSupplier,
  addUnpostedSale,
  failureOf,
  MANAGER,
  one,
  openPurchasing,
  SHIFT,
  stockOf,
  tableCounts,
  type PurchasingShop,
} from './fixture';

let shop: PurchasingShop;

beforeEach(() => {
  shop = openPurchasing([
    { id: 'cheese', title: 'White cheese', unit: 'kg', stock: 5_000, cost: 4_000 },
    { id: 'soap', title: 'Soap bar', unit: 'piece', stock: 10_000, cost: 300 },
  ]);
  addSupplier(shop.db, 'nile', 'Nile Foods');
});
afterEach(() => shop.close());

function stockReturn(extra: Partial<SupplierStockReturnRequest> = {}): SupplierStockReturnRequest {
  return {
    supplierId: 'nile',
    employeeId: MANAGER,
    shiftId: SHIFT,
    reason: ' expired ',
    lines: [{ productId: 'cheese', qtyMilli: 2_500 }],
    ...extra,
  };
}

describe('supplier stock returns', () => {
  it('takes the goods out at their current cost, which stays, and credits the supplier by default with that value', async () => {
    const searchedBefore = await searchProducts('White cheese');
    expect(searchedBefore[0].stock_qty_milli).toBe(5_000);
    const result = await recordSupplierStockReturn(stockReturn({ supplierReference: ' RMA-3 ' }));
    // 2.5 kg at 40.00 a kg.
    expect(result).toEqual({
      returnId: expect.any(String),
      returnNo: 1,
      inventoryValue: 10_000,
      supplierCredit: 10_000,
    });
    expect(stockOf(shop.db, 'cheese')).toEqual({ stock: 2_500, cost: 4_000 });
    expect(one(shop.db, 'SELECT reason, supplier_reference, terminal_id FROM supplier_returns')).toEqual({
      reason: 'expired',
      supplier_reference: 'RMA-3',
      terminal_id: 'till-1',
    });
    const snapshot = JSON.parse(
      one<{ payload: string }>(shop.db, "SELECT payload FROM sync_outbox WHERE entity = 'supplier'").payload,
    );
    expect(snapshot.returns[0].items[0]).toMatchObject({ product_id: 'cheese', qty_milli: 2_500, line_total: 10_000 });
    expect((await searchProducts('White cheese'))[0].stock_qty_milli).toBe(2_500);
    expect(await listSupplierStockReturns()).toEqual([
      expect.objectContaining({ returnNo: 1, lineCount: 1, supplierCredit: 10_000 }),
    ]);
    expect((await getSupplierStockReturn(result.returnId))?.items).toEqual([
      { productId: 'cheese', title: 'White cheese', unit: 'kg', qtyMilli: 2_500, unitCost: 4_000, lineTotal: 10_000 },
    ]);
    expect((await listSupplierBalances())[0]).toMatchObject({ returned_total: 10_000, balance: -10_000 });
  });

  it('records an agreed credit, also 0', async () => {
    expect((await recordSupplierStockReturn(stockReturn({ supplierCredit: 0 }))).supplierCredit).toBe(0);
    expect((await recordSupplierStockReturn(stockReturn({ supplierCredit: 7_000 }))).supplierCredit).toBe(7_000);
  });

  it.each<[string, Partial<SupplierStockReturnRequest>, string]>([
    ['no lines', { lines: [] }, 'Select at least one product to return'],
    [
      'a product twice',
      {
        lines: [
          { productId: 'soap', qtyMilli: 1_000 },
          { productId: 'soap ', qtyMilli: 1_000 },
        ],
      },
      'A product may appear only once in a supplier return',
    ],
    [
      'a fractional quantity',
      { lines: [{ productId: 'soap', qtyMilli: 0.5 }] },
      'Return quantities must be positive integer milli-units',
    ],
    ['no supplier', { supplierId: ' ' }, 'Select a supplier'],
    ['no reason', { reason: '' }, 'Enter a supplier return reason'],
    ['a negative credit', { supplierCredit: -1 }, 'Supplier return credit cannot be negative'],
    [
      'part of a piece',
      { lines: [{ productId: 'soap', qtyMilli: 2_500 }] },
      'Piece return quantities must be whole units',
    ],
    ['more than in stock', { lines: [{ productId: 'soap', qtyMilli: 11_000 }] }, 'There is not enough stock to return'],
    ['an inactive supplier', { supplierId: 'old' }, 'Supplier is not available'],
    ['a missing product', { lines: [{ productId: 'ghost', qtyMilli: 1_000 }] }, 'Product is not available'],
    ['another shift', { shiftId: 'shift-9' }, 'Supplier return requires the active shift'],
  ])('refuses %s, the counter step included', async (_name, extra, message) => {
    addSupplier(shop.db, 'old', 'Old', 0, 0);
    const before = tableCounts(shop.db);
    expect(await failureOf(recordSupplierStockReturn(stockReturn(extra)))).toBe(message);
    expect(tableCounts(shop.db)).toEqual(before);
  });

  it('refuses stock promised to an unposted sale after taking a number, and rolls the number back', async () => {
    addUnpostedSale(shop.db, 'soap', 9000);
    const before = tableCounts(shop.db);
    expect(
      await failureOf(recordSupplierStockReturn(stockReturn({ lines: [{ productId: 'soap', qtyMilli: 2_000 }] }))),
    ).toBe('Stock is reserved for an unposted sale');
    expect(tableCounts(shop.db)).toEqual(before);
  });

  it('numbers after the last purchase return on the device', async () => {
    const purchase = await receivePurchase({
      employeeId: MANAGER,
      shiftId: SHIFT,
      supplierId: 'nile',
      lines: [{ productId: 'soap', qtyMilli: 1_000, unitCost: 300 }],
    });
    const item = one<{ id: string }>(shop.db, 'SELECT id FROM purchase_items').id;
    const returned = await returnPurchase({
      purchaseId: purchase.purchaseId,
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: 'broken',
      lines: [{ purchaseItemId: item, qtyMilli: 1_000 }],
    });
    expect(returned.returnNo).toBe(1);
    expect((await recordSupplierStockReturn(stockReturn())).returnNo).toBe(2);
  });

  it('returns the first result for a repeat and refuses other content under the same id', async () => {
    const request = stockReturn({ returnId: 'sr-attempt' });
    const first = await recordSupplierStockReturn(request);
    const after = tableCounts(shop.db);
    expect(await recordSupplierStockReturn(request)).toEqual(first);
    expect(await getRecordedSupplierStockReturn(request)).toEqual(first);
    expect(tableCounts(shop.db)).toEqual(after);
    expect(await failureOf(recordSupplierStockReturn({ ...request, supplierCredit: 1 }))).toBe(
      'This return submission was already used for a different or incomplete transaction',
    );
    expect(await getRecordedSupplierStockReturn({ ...request, returnId: 'other' })).toBeNull();
  });
});
