import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  allocatePurchaseReturnAmount,
  archivePurchase,
  getPurchaseForReturn,
  getRecordedPurchaseReturn,
  listPurchases,
  listSupplierBalances,
  receivePurchase,
  recordSupplierPayment,
  returnPurchase,
  unarchivePurchase,
  voidPurchase,
  type PurchaseReturnRequest,
} from '../../src/lib/db/repositories/purchases.repo';
import { recordSupplierStockReturn } from '../../src/lib/db/repositories/supplierReturns.repo';
import {
  addSupplier,
  addUnpostedSale,
  all,
  failureOf,
  MANAGER,
  one,
  openPurchasing,
  run,
  SHIFT,
  stockOf,
  tableCounts,
  type PurchasingShop,
} from './fixture';

let shop: PurchasingShop;

beforeEach(() => {
  shop = openPurchasing([
    { id: 'soap', unit: 'piece', stock: 0, cost: 0 },
    { id: 'rice', unit: 'kg', stock: 0, cost: 0 },
  ]);
  addSupplier(shop.db, 'nile', 'Nile Foods');
});
afterEach(() => shop.close());

async function receiveSoap(qtyMilli = 3_000, lineTotal = 1_000) {
  return receivePurchase({
    employeeId: MANAGER,
    shiftId: SHIFT,
    supplierId: 'nile',
    lines: [{ productId: 'soap', qtyMilli, unitCost: 500, lineTotal }],
  });
}

function itemOf(purchaseId: string): string {
  return one<{ id: string }>(shop.db, 'SELECT id FROM purchase_items WHERE purchase_id = ?', purchaseId).id;
}

function returnRequest(
  purchaseId: string,
  qtyMilli: number,
  extra: Partial<PurchaseReturnRequest> = {},
): PurchaseReturnRequest {
  return {
    purchaseId,
    employeeId: MANAGER,
    shiftId: SHIFT,
    reason: 'damaged',
    lines: [{ purchaseItemId: itemOf(purchaseId), qtyMilli }],
    ...extra,
  };
}

describe('the prorated return amount', () => {
  const line = { qty_milli: 3_000, net_total: 1_000 };
  it.each([
    ['one piece three times', [1_000, 1_000, 1_000], [333, 334, 333]],
    ['two then one', [2_000, 1_000], [667, 333]],
    ['all at once', [3_000], [1_000]],
  ])('%s adds up to the line total', (_name, quantities, expected) => {
    let returnedQty = 0;
    let returnedTotal = 0;
    const amounts = quantities.map((qty) => {
      const amount = allocatePurchaseReturnAmount(
        { ...line, returned_qty_milli: returnedQty, returned_total: returnedTotal },
        qty,
      );
      returnedQty += qty;
      returnedTotal += amount;
      return amount;
    });
    expect(amounts).toEqual(expected);
  });

  it.each([
    [
      { qty_milli: 0, net_total: 0, returned_qty_milli: 0, returned_total: 0 },
      1,
      'Original purchase quantity is invalid',
    ],
    [{ ...line, returned_qty_milli: 2_500, returned_total: 0 }, 1_000, 'Return quantity exceeds available quantity'],
    [{ ...line, returned_qty_milli: 0, returned_total: -1 }, 1_000, 'Purchase return totals cannot be negative'],
  ])('refuses %o returning %d', (item, qty, message) => {
    expect(() => allocatePurchaseReturnAmount(item, qty)).toThrow(message);
  });
});

describe('purchase returns', () => {
  it('returns in parts, each valued cumulatively, with one number counter shared with stock returns', async () => {
    const purchase = await receiveSoap();
    run(shop.db, "INSERT INTO settings (key, value) VALUES ('purchase_return_no', '6')");
    const first = await returnPurchase(returnRequest(purchase.purchaseId, 1_000));
    const second = await returnPurchase({
      ...returnRequest(purchase.purchaseId, 0),
      lines: [
        { purchaseItemId: itemOf(purchase.purchaseId), qtyMilli: 500 * 2 },
        { purchaseItemId: itemOf(purchase.purchaseId), qtyMilli: 1_000 },
      ],
    });
    expect([first.returnNo, first.total, second.returnNo, second.total]).toEqual([7, 333, 8, 667]);
    expect(all(shop.db, 'SELECT qty_milli FROM purchase_return_items ORDER BY created_at, id')).toEqual([
      { qty_milli: 1_000 },
      { qty_milli: 2_000 },
    ]);
    const stockReturn = await recordSupplierStockReturn({
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: 'expired',
      lines: [{ productId: 'rice', qtyMilli: 1 }],
    }).catch((e: Error) => e.message);
    expect(stockReturn).toBe('There is not enough stock to return');
    expect(stockOf(shop.db, 'soap').stock).toBe(0);
    expect((await getPurchaseForReturn(purchase.purchaseId))?.returned_total).toBe(1_000);
    const [row] = await listPurchases();
    expect([row.returned_total, row.balance_due, row.payment_status]).toEqual([1_000, 0, 'paid']);
  });

  it.each<[string, (purchaseId: string) => Partial<PurchaseReturnRequest>, string]>([
    ['no reason', () => ({ reason: '  ' }), 'Return requires a reason'],
    ['no lines', () => ({ lines: [] }), 'Select at least one item to return'],
    [
      'a blank item',
      () => ({ lines: [{ purchaseItemId: ' ', qtyMilli: 1_000 }] }),
      'Return quantities must be positive',
    ],
    ['more than was received', () => ({}), 'Return quantity exceeds available quantity'],
    [
      'an item of another purchase',
      () => ({ lines: [{ purchaseItemId: 'elsewhere', qtyMilli: 1_000 }] }),
      'Return quantity exceeds available quantity',
    ],
    ['a blank attempt id', () => ({ returnId: ' ' }), 'Return attempt ID is required'],
  ])('refuses %s', async (_name, extra, message) => {
    const purchase = await receiveSoap();
    const before = tableCounts(shop.db);
    expect(
      await failureOf(returnPurchase({ ...returnRequest(purchase.purchaseId, 4_000), ...extra(purchase.purchaseId) })),
    ).toBe(message);
    expect(tableCounts(shop.db)).toEqual(before);
  });

  it('refuses an archived purchase, part of a piece, stock promised to unposted sales and stock already sold', async () => {
    const other = await receiveSoap(1_000, 500);
    await archivePurchase(other.purchaseId, MANAGER);
    expect(await failureOf(returnPurchase(returnRequest(other.purchaseId, 1_000)))).toBe(
      'Purchase is not available for return',
    );
    const purchase = await receiveSoap();
    expect(await failureOf(returnPurchase(returnRequest(purchase.purchaseId, 1_500)))).toBe(
      'Piece return quantities must be whole units',
    );
    addUnpostedSale(shop.db, 'soap', 2_000);
    expect(await failureOf(returnPurchase(returnRequest(purchase.purchaseId, 2_000)))).toBe(
      'There is not enough stock; some is reserved for unposted sales',
    );
    run(shop.db, "UPDATE products SET stock_qty_milli = 1000, stock_base_qty_milli = 1000 WHERE id = 'soap'");
    expect(await failureOf(returnPurchase(returnRequest(purchase.purchaseId, 2_000)))).toBe(
      'There is not enough stock to return this quantity',
    );
  });

  it('returns the first result for a repeat and refuses other content under the same id', async () => {
    const purchase = await receiveSoap();
    const request = returnRequest(purchase.purchaseId, 1_000, { returnId: 'ret-1' });
    const first = await returnPurchase(request);
    const after = tableCounts(shop.db);
    expect(await returnPurchase(request)).toEqual(first);
    expect(await getRecordedPurchaseReturn(request)).toEqual(first);
    expect(tableCounts(shop.db)).toEqual(after);
    expect(await failureOf(returnPurchase({ ...request, reason: 'other' }))).toBe(
      'Return attempt ID belongs to a different or incomplete transaction',
    );
    expect(await getRecordedPurchaseReturn({ ...request, returnId: 'ret-2' })).toBeNull();
  });

  it('credits the supplier only what the purchase booked after its discount', async () => {
    const owed = async () => (await listSupplierBalances()).find((b) => b.id === 'nile')!.balance;
    // 1,000.00 of soap less a 100.00 discount, beside another purchase still owed.
    const other = await receiveSoap(1_000, 50_000);
    const discounted = await receivePurchase({
      employeeId: MANAGER,
      shiftId: SHIFT,
      supplierId: 'nile',
      supplierDiscount: 10_000,
      lines: [{ productId: 'soap', qtyMilli: 4_000, unitCost: 25_000 }],
    });
    expect([other.total, discounted.total, await owed()]).toEqual([50_000, 90_000, 140_000]);
    const returned = await returnPurchase(returnRequest(discounted.purchaseId, 4_000));
    expect([returned.total, await owed()]).toEqual([90_000, 50_000]);
    const [row] = (await listPurchases()).filter((p) => p.id === discounted.purchaseId);
    expect([row.returned_total, row.balance_due]).toEqual([90_000, 0]);
  });

  it('splits an odd discount over the lines so that piecemeal returns add up to the purchase total', async () => {
    const purchase = await receivePurchase({
      employeeId: MANAGER,
      shiftId: SHIFT,
      supplierId: 'nile',
      supplierDiscount: 101,
      lines: [
        { productId: 'soap', qtyMilli: 3_000, unitCost: 0, lineTotal: 1_000 },
        { productId: 'rice', qtyMilli: 7_001, unitCost: 0, lineTotal: 333 },
      ],
    });
    expect(purchase.total).toBe(1_232);
    const lines = (await getPurchaseForReturn(purchase.purchaseId))!.items;
    const byProduct = new Map(lines.map((l) => [l.product_id, l.id]));
    const amounts: number[] = [];
    for (const [productId, qtyMilli] of [
      ['soap', 1_000],
      ['rice', 2_500],
      ['soap', 1_000],
      ['rice', 4_501],
      ['soap', 1_000],
    ] as const) {
      const result = await returnPurchase({
        ...returnRequest(purchase.purchaseId, 0),
        lines: [{ purchaseItemId: byProduct.get(productId)!, qtyMilli }],
      });
      amounts.push(result.total);
    }
    expect(amounts.every((a) => a >= 0)).toBe(true);
    expect(amounts.reduce((s, a) => s + a, 0)).toBe(1_232);
    const [row] = await listPurchases();
    expect([row.returned_total, row.balance_due]).toEqual([1_232, 0]);
  });
});

describe('void, archive and restore', () => {
  it('archives and restores: stock out and back, the cost taken out and averaged in again at the line cost', async () => {
    run(
      shop.db,
      "UPDATE products SET stock_qty_milli = 1000, stock_base_qty_milli = 1000, cost_price = 200, base_cost_price = 200 WHERE id = 'soap'",
    );
    const purchase = await receiveSoap(3_000, 1_500);
    expect(stockOf(shop.db, 'soap')).toEqual({ stock: 4_000, cost: 425 });
    await archivePurchase(purchase.purchaseId, MANAGER);
    expect(stockOf(shop.db, 'soap')).toEqual({ stock: 1_000, cost: 200 });
    expect(await listPurchases()).toEqual([]);
    expect((await listPurchases(50, { archived: true }))[0]).toMatchObject({ status: 'voided', archived_by: MANAGER });
    await unarchivePurchase(purchase.purchaseId, MANAGER);
    expect(stockOf(shop.db, 'soap')).toEqual({ stock: 4_000, cost: 425 });
    expect(
      all(shop.db, "SELECT reason, delta_milli FROM stock_movements WHERE product_id = 'soap' ORDER BY created_at, id"),
    ).toEqual([
      { reason: 'purchase', delta_milli: 3_000 },
      { reason: 'purchase_void', delta_milli: -3_000 },
      { reason: 'purchase', delta_milli: 3_000 },
    ]);
    expect(all(shop.db, "SELECT action FROM audit_log WHERE action LIKE 'purchase_%' ORDER BY id")).toEqual([
      { action: 'purchase_received' },
      { action: 'purchase_archived' },
      { action: 'purchase_unarchived' },
    ]);
  });

  it.each<[string, (id: string) => Promise<unknown>, string]>([
    ['a void without reason', (id) => voidPurchase(id, MANAGER, ' '), 'Void requires a reason'],
    [
      'a restore of a voided purchase',
      async (id) => {
        await voidPurchase(id, MANAGER, 'wrong');
        return unarchivePurchase(id, MANAGER);
      },
      'Purchase is not archived',
    ],
    [
      'a second void',
      async (id) => {
        await voidPurchase(id, MANAGER, 'wrong');
        return voidPurchase(id, MANAGER, 'wrong');
      },
      'Purchase is not available for voiding',
    ],
    [
      'a void after goods were sold',
      (id) => {
        run(shop.db, "UPDATE products SET stock_qty_milli = 2000, stock_base_qty_milli = 2000 WHERE id = 'soap'");
        return voidPurchase(id, MANAGER, 'wrong');
      },
      'There is not enough stock to void this purchase',
    ],
    [
      'an archive of goods promised to an unposted sale',
      (id) => {
        addUnpostedSale(shop.db, 'soap', 1_000);
        return archivePurchase(id, MANAGER);
      },
      'There is not enough stock; some is reserved for unposted sales',
    ],
    [
      'a void after a payment',
      async (id) => {
        await recordSupplierPayment({
          supplierId: 'nile',
          employeeId: MANAGER,
          amount: 100,
          method: 'other',
          reference: 'x',
        });
        return voidPurchase(id, MANAGER, 'wrong');
      },
      'Purchase has payment activity and cannot be voided',
    ],
    [
      'an archive after a return',
      async (id) => {
        await returnPurchase(returnRequest(id, 1_000));
        return archivePurchase(id, MANAGER);
      },
      'Purchase has payment activity and cannot be archived',
    ],
    [
      'a void by someone else',
      (id) => voidPurchase(id, 'other', 'wrong'),
      'Purchase action must be performed by the signed-in employee',
    ],
  ])('refuses %s', async (_name, act, message) => {
    const purchase = await receiveSoap();
    expect(await failureOf(act(purchase.purchaseId))).toBe(message);
  });
});
