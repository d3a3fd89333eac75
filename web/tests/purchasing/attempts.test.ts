import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  cancelReceiving,
  getPendingReceiving,
  receiveRetainedPurchase,
  resolveReceiving,
  retainReceiving,
  type PendingReceiving,
} from '../../src/lib/db/repositories/receivingAttempts.repo';
import {
  cancelPurchaseReturn,
  getPendingPurchaseReturn,
  resolvePurchaseReturn,
  retainPurchaseReturn,
  type PendingPurchaseReturn,
} from '../../src/lib/db/repositories/purchaseReturnAttempts.repo';
import {
  cancelSupplierPayment,
  getPendingSupplierPayment,
  resolveSupplierPayment,
  retainSupplierPayment,
  type PendingSupplierPayment,
} from '../../src/lib/db/repositories/supplierPaymentAttempts.repo';
import {
  cancelSupplierStockReturn,
  getPendingSupplierStockReturn,
  retainSupplierStockReturn,
  type PendingSupplierStockReturn,
} from '../../src/lib/db/repositories/supplierStockReturnAttempts.repo';
import { receivePurchase, recordSupplierPayment, returnPurchase } from '../../src/lib/db/repositories/purchases.repo';
import { recordSupplierStockReturn } from '../../src/lib/db/repositories/supplierReturns.repo';
import {
  addSupplier,
  all,
  failureOf,
  MANAGER,
  one,
  openPurchasing,
  receivingRequest,
  SHIFT,
  tableCounts,
  type PurchasingShop,
} from './fixture';

let shop: PurchasingShop;

beforeEach(() => {
  shop = openPurchasing([
    { id: 'soap', unit: 'piece', stock: 10_000, cost: 100 },
    { id: 'rice', unit: 'kg', stock: 10_000, cost: 100 },
  ]);
  addSupplier(shop.db, 'nile', 'Nile Foods');
});
afterEach(() => shop.close());

function delivery(extra: Partial<PendingReceiving> = {}): PendingReceiving {
  return receivingRequest({
    lines: [
      { productId: 'soap', qtyMilli: 2_000, unitCost: 300 },
      { productId: 'rice', qtyMilli: 500, unitCost: 900 },
    ],
    ...extra,
  });
}

function pendingRows() {
  return all<{ key: string; value: string }>(
    shop.db,
    "SELECT key, value FROM settings WHERE key LIKE 'pending_%' ORDER BY key",
  );
}

describe('receiving attempts', () => {
  it('retains one text per delivery, keeps the caller line order, posts only while retained, and resolves', async () => {
    const request = delivery({ supplierReference: ' INV-1 ' });
    await retainReceiving(request);
    await retainReceiving(request);
    expect(pendingRows()).toEqual([
      {
        key: `pending_receiving:${MANAGER}`,
        value:
          '{"version":1,"purchaseId":"attempt-1","employeeId":"mgr","shiftId":"shift-1","supplierId":"nile","supplierName":null,' +
          '"supplierReference":"INV-1","note":null,"supplierDiscount":0,"lines":[{"productId":"soap","qtyMilli":2000,"unitCost":300},' +
          '{"productId":"rice","qtyMilli":500,"unitCost":900}]}',
      },
    ]);
    expect(await failureOf(retainReceiving({ ...request, lines: [...request.lines].reverse() }))).toBe(
      'Resolve the pending delivery first',
    );
    expect(await failureOf(resolveReceiving(request))).toBe('Delivery has not been recorded');
    const receipt = await receiveRetainedPurchase(request);
    expect(await getPendingReceiving(MANAGER)).toEqual(JSON.parse(pendingRows()[0].value));
    await resolveReceiving(request);
    expect(pendingRows()).toEqual([]);
    expect(receipt.purchaseNo).toBe(1);
  });

  it('refuses to post once the pending row was cancelled, and cancel answers with the recorded receipt', async () => {
    const request = delivery();
    await retainReceiving(request);
    expect(await cancelReceiving(request)).toBeNull();
    expect(pendingRows()).toEqual([]);
    expect(await failureOf(receiveRetainedPurchase(request))).toBe('Delivery request is no longer retained');

    const second = delivery({ purchaseId: 'attempt-2' });
    await retainReceiving(second);
    const receipt = await receiveRetainedPurchase(second);
    expect(await cancelReceiving(second)).toEqual(receipt);
    expect(pendingRows()).toEqual([]);
  });

  it('shows a pending delivery that pays only to someone who may pay', async () => {
    await retainReceiving(delivery({ initialPayment: { amount: 100, method: 'cash', reference: null, note: null } }));
    shop.signInManager(['manage_inventory']);
    expect(await failureOf(getPendingReceiving(MANAGER))).toBe('Receiving permission required');
    shop.signInManager();
    expect((await getPendingReceiving(MANAGER))?.initialPayment).toEqual({
      amount: 100,
      method: 'cash',
      reference: null,
      note: null,
    });
  });

  it.each<[string, Partial<PendingReceiving>, string]>([
    ['another shift', { shiftId: 'shift-2' }, 'Receiving must use the active shift'],
    ['another employee', { employeeId: 'other' }, 'Receiving recovery must belong to the current cashier context'],
    ['no lines', { lines: [] }, 'Invalid pending receiving request'],
    ['a discount above the subtotal', { supplierDiscount: 1_051 }, 'Invalid pending receiving request'],
    [
      'a transfer without reference',
      { initialPayment: { amount: 1, method: 'bank_transfer', reference: ' ', note: null } },
      'Invalid pending receiving request',
    ],
  ])('refuses to retain %s', async (_name, extra, message) => {
    expect(await failureOf(retainReceiving(delivery(extra)))).toBe(message);
    expect(pendingRows()).toEqual([]);
  });
});

describe('the other attempt areas', () => {
  it('purchase returns: lines of one item added and sorted, so any order is one pending text', async () => {
    const receipt = await receivePurchase({
      employeeId: MANAGER,
      shiftId: SHIFT,
      supplierId: 'nile',
      lines: delivery().lines,
    });
    const items = all<{ id: string; product_id: string }>(
      shop.db,
      'SELECT id, product_id FROM purchase_items ORDER BY id',
    );
    const request: PendingPurchaseReturn = {
      version: 1,
      returnId: 'ret-1',
      purchaseId: receipt.purchaseId,
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: ' wet ',
      lines: [
        { purchaseItemId: items[1].id, qtyMilli: 100 },
        { purchaseItemId: items[0].id, qtyMilli: 1_000 },
        { purchaseItemId: items[1].id, qtyMilli: 100 },
      ],
    };
    await retainPurchaseReturn(request);
    await retainPurchaseReturn({ ...request, lines: [...request.lines].reverse() });
    const pending = await getPendingPurchaseReturn(receipt.purchaseId, MANAGER);
    expect(pending?.reason).toBe('wet');
    expect(pending?.lines.map((l) => l.qtyMilli)).toEqual(items[0].id < items[1].id ? [1_000, 200] : [200, 1_000]);
    expect(await failureOf(resolvePurchaseReturn(request))).toBe('Purchase return has not been recorded');
    const result = await returnPurchase(request);
    expect(await cancelPurchaseReturn(request)).toEqual(result);
    expect(pendingRows()).toEqual([]);
  });

  it('supplier payments: a transfer needs no shift, cash does', async () => {
    await receivePurchase({ employeeId: MANAGER, shiftId: SHIFT, supplierId: 'nile', lines: delivery().lines });
    const transfer: PendingSupplierPayment = {
      version: 1,
      paymentId: 'pay-1',
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: null,
      amount: 500,
      method: 'bank_transfer',
      reference: 'TR-9',
      note: null,
    };
    shop.session.setShift(null);
    shop.signInManager();
    shop.session.setShift(null);
    await retainSupplierPayment(transfer);
    expect(await getPendingSupplierPayment('nile', MANAGER)).toEqual(transfer);
    expect(
      await failureOf(
        retainSupplierPayment({ ...transfer, paymentId: 'pay-2', supplierId: 'nile', method: 'cash', reference: null }),
      ),
    ).toBe('Invalid pending supplier payment');
    const paid = await recordSupplierPayment(transfer);
    await resolveSupplierPayment(transfer);
    expect(await cancelSupplierPayment(transfer)).toEqual(paid);
    expect(pendingRows()).toEqual([]);
  });

  it('supplier stock returns: sorted lines, an absent credit left out of the text', async () => {
    const request: PendingSupplierStockReturn = {
      version: 1,
      returnId: ' sr-1 ',
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: 'old',
      supplierReference: null,
      lines: [
        { productId: 'soap', qtyMilli: 1_000 },
        { productId: 'rice', qtyMilli: 1_000 },
      ],
    };
    await retainSupplierStockReturn(request);
    expect(pendingRows()[0].value).toBe(
      '{"version":1,"returnId":"sr-1","supplierId":"nile","employeeId":"mgr","shiftId":"shift-1","reason":"old",' +
        '"supplierReference":null,"lines":[{"productId":"rice","qtyMilli":1000},{"productId":"soap","qtyMilli":1000}]}',
    );
    const pending = (await getPendingSupplierStockReturn(MANAGER))!;
    const before = tableCounts(shop.db);
    expect(await cancelSupplierStockReturn(pending)).toBeNull();
    expect(tableCounts(shop.db)).toEqual(before);
    await retainSupplierStockReturn(pending);
    const recorded = await recordSupplierStockReturn(pending);
    expect(await cancelSupplierStockReturn(pending)).toEqual(recorded);
    expect(one(shop.db, "SELECT COUNT(*) AS n FROM settings WHERE key LIKE 'pending_%'")).toEqual({ n: 0 });
  });
});
