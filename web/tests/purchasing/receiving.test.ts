import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  exportPurchasesDetailed,
  getLatestPurchaseCost,
  getLatestPurchaseCosts,
  getRecordedPurchase,
  listPurchases,
  receivePurchase,
  voidPurchase,
  type ReceivePurchaseInput,
} from '../../src/lib/db/repositories/purchases.repo';
import {
  addProduct,
  addSupplier,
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
    { id: 'rice', unit: 'kg', stock: 2_000, cost: 1_000 },
    { id: 'soap', unit: 'piece', stock: 0, cost: 0 },
    { id: 'oil', unit: 'piece', stock: 3_000, cost: 400 },
  ]);
  addSupplier(shop.db, 'nile', 'Nile Foods', 30);
});
afterEach(() => shop.close());

function delivery(extra: Partial<ReceivePurchaseInput> = {}): ReceivePurchaseInput {
  return {
    employeeId: MANAGER,
    shiftId: SHIFT,
    supplierId: 'nile',
    lines: [
      { productId: 'rice', qtyMilli: 1_500, unitCost: 1_200 },
      { productId: 'soap', qtyMilli: 3_000, unitCost: 333, lineTotal: 1_000 },
    ],
    ...extra,
  };
}

describe('receiving a delivery', () => {
  it('records the purchase, raises stock, averages cost at the unit cost and leaves a supplier balance due later', async () => {
    const receipt = await receivePurchase(delivery({ supplierReference: ' INV-7 ', note: '  ' }));
    // 1.5 kg at 12.00 is 18.00; the typed line total of the soap wins for the purchase.
    expect(receipt).toEqual({ purchaseId: expect.any(String), purchaseNo: 1, total: 1_800 + 1_000 });
    const purchase = one<Record<string, unknown>>(shop.db, 'SELECT * FROM purchases WHERE id = ?', receipt.purchaseId);
    expect(purchase).toMatchObject({
      supplier_name: 'Nile Foods',
      supplier_reference: 'INV-7',
      note: null,
      status: 'received',
    });
    // Due 30 days after the receipt time.
    expect(Date.parse(String(purchase.due_at)) - Date.parse(String(purchase.created_at))).toBe(30 * 86_400_000);
    // (2 kg × 10.00 + 1.5 kg × 12.00) / 3.5 kg = 10.857… → 10.86; the soap at 3.33 although its line total says 1,000 for 3.
    expect(stockOf(shop.db, 'rice')).toEqual({ stock: 3_500, cost: 1_086 });
    expect(stockOf(shop.db, 'soap')).toEqual({ stock: 3_000, cost: 333 });
    const movements = all(
      shop.db,
      "SELECT product_id, delta_milli FROM stock_movements WHERE reason = 'purchase' ORDER BY product_id",
    );
    expect(movements).toEqual([
      { product_id: 'rice', delta_milli: 1_500 },
      { product_id: 'soap', delta_milli: 3_000 },
    ]);
    const outbox = JSON.parse(
      one<{ payload: string }>(shop.db, "SELECT payload FROM sync_outbox WHERE entity = 'purchase'").payload,
    );
    expect(outbox.items).toHaveLength(2);
    expect(all(shop.db, "SELECT record_id FROM sync_outbox WHERE entity = 'product' ORDER BY record_id")).toEqual([
      { record_id: 'rice' },
      { record_id: 'soap' },
    ]);
  });

  it.each<[string, Partial<ReceivePurchaseInput>, string]>([
    ['no lines', { lines: [] }, 'Purchase must contain at least one line'],
    [
      'a repeated product',
      {
        lines: [
          { productId: 'oil', qtyMilli: 1000, unitCost: 1 },
          { productId: ' oil', qtyMilli: 1000, unitCost: 1 },
        ],
      },
      'Duplicate product in purchase: oil',
    ],
    [
      'a zero quantity',
      { lines: [{ productId: 'oil', qtyMilli: 0, unitCost: 1 }] },
      'Purchase quantities must be positive',
    ],
    [
      'a fractional cost',
      { lines: [{ productId: 'oil', qtyMilli: 1000, unitCost: 1.5 }] },
      'Purchase costs must be non-negative integers',
    ],
    [
      'a negative line total',
      { lines: [{ productId: 'oil', qtyMilli: 1000, unitCost: 1, lineTotal: -1 }] },
      'Purchase line totals must be non-negative integer amounts',
    ],
    ['a blank attempt id', { purchaseId: '  ' }, 'Purchase attempt ID is required'],
    [
      'a discount above the subtotal',
      { supplierDiscount: 2_801 },
      'Supplier discount cannot exceed the purchase subtotal',
    ],
    ['a fractional discount', { supplierDiscount: 0.5 }, 'Supplier discount must be a non-negative integer amount'],
    [
      'a payment above the total',
      { initialPayment: { amount: 2_801, method: 'cash' } },
      'Invalid initial supplier payment',
    ],
    [
      'a transfer without reference',
      { initialPayment: { amount: 100, method: 'bank_transfer' } },
      'A reference is required for non-cash supplier payments',
    ],
    ['an inactive supplier', { supplierId: 'old' }, 'Supplier is not available'],
    ['a missing product', { lines: [{ productId: 'ghost', qtyMilli: 1000, unitCost: 1 }] }, 'Product not found: ghost'],
    [
      'part of a piece',
      { lines: [{ productId: 'soap', qtyMilli: 1_500, unitCost: 1 }] },
      'Piece quantities must be whole units',
    ],
    [
      'no supplier and nothing paid',
      { supplierId: null, supplierName: 'Walk-in' },
      'Supplier is required for an unpaid purchase',
    ],
    [
      'no supplier and paid by transfer',
      { supplierId: null, initialPayment: { amount: 2_800, method: 'bank_transfer', reference: 'T1' } },
      'Supplier is required for a non-cash purchase payment',
    ],
    ['another shift', { shiftId: 'other' }, 'Purchase action must use the active shift'],
    ['another employee', { employeeId: 'someone' }, 'Purchase action must be performed by the signed-in employee'],
  ])('refuses %s and writes nothing', async (_name, extra, message) => {
    addSupplier(shop.db, 'old', 'Old Supplier', 0, 0);
    const before = tableCounts(shop.db);
    expect(await failureOf(receivePurchase(delivery(extra)))).toBe(message);
    expect(tableCounts(shop.db)).toEqual(before);
  });

  it('refuses a closed shift and a missing payment permission', async () => {
    shop.signInManager(['manage_inventory']);
    expect(await failureOf(receivePurchase(delivery({ initialPayment: { amount: 0, method: 'cash' } })))).toBe(
      'Permission required: manage_supplier_payments',
    );
    shop.signInManager();
    run(shop.db, "UPDATE shifts SET status = 'closed' WHERE id = ?", SHIFT);
    expect(await failureOf(receivePurchase(delivery()))).toBe('Cannot receive a purchase on a closed shift');
  });

  it('takes a discount equal to the subtotal as a total of 0', async () => {
    const receipt = await receivePurchase(delivery({ supplierDiscount: 2_800 }));
    expect(receipt.total).toBe(0);
    expect(one(shop.db, 'SELECT due_at FROM purchases')).toEqual({ due_at: null });
  });

  it('pays a walk-in supplier in cash from the drawer as one purchase payout', async () => {
    const receipt = await receivePurchase(
      delivery({ supplierId: null, supplierName: '  Corner shop ', initialPayment: { amount: 2_800, method: 'cash' } }),
    );
    expect(all(shop.db, 'SELECT amount, kind, reason, reference_id FROM cash_movements')).toEqual([
      { amount: 2_800, kind: 'payout', reason: 'purchase_payment', reference_id: receipt.purchaseId },
    ]);
    expect(one(shop.db, 'SELECT supplier_name, due_at FROM purchases')).toEqual({
      supplier_name: 'Corner shop',
      due_at: null,
    });
    expect(one(shop.db, 'SELECT COUNT(*) AS n FROM supplier_payments')).toEqual({ n: 0 });
    const snapshot = JSON.parse(
      one<{ payload: string }>(shop.db, "SELECT payload FROM sync_outbox WHERE entity = 'purchase'").payload,
    );
    expect(snapshot.cash_movements).toHaveLength(1);
  });

  it('allocates the payment at receipt to the new purchase first, even with older ones open', async () => {
    const older = await receivePurchase(delivery({ lines: [{ productId: 'oil', qtyMilli: 1_000, unitCost: 500 }] }));
    const newer = await receivePurchase(
      delivery({ initialPayment: { amount: 1_000, method: 'cash', reference: ' R1 ' } }),
    );
    expect(all(shop.db, 'SELECT purchase_id, amount FROM supplier_payment_allocations')).toEqual([
      { purchase_id: newer.purchaseId, amount: 1_000 },
    ]);
    expect(one(shop.db, 'SELECT reference FROM supplier_payments')).toEqual({ reference: 'R1' });
    expect(older.purchaseNo).toBe(1);
    expect(newer.purchaseNo).toBe(2);
  });

  it('pays a delivery in full at the door although the supplier holds credit from a stock return', async () => {
    // A credit of 200 and nothing else open: the whole-supplier cap would be 0.
    run(
      shop.db,
      `INSERT INTO supplier_returns (id, return_no, supplier_id, supplier_name, terminal_id, shift_id, employee_id, reason,
         inventory_value, supplier_credit, status, created_at, updated_at)
       VALUES ('sr1', 1, 'nile', 'Nile Foods', 'till-1', ?, ?, 'damaged', 200, 200, 'completed', ?, ?)`,
      SHIFT,
      MANAGER,
      '2026-01-01T00:00:00.000Z',
      '2026-01-01T00:00:00.000Z',
    );
    const receipt = await receivePurchase(
      delivery({
        lines: [{ productId: 'oil', qtyMilli: 2_000, unitCost: 500 }],
        initialPayment: { amount: 1_000, method: 'cash' },
      }),
    );
    expect(receipt.total).toBe(1_000);
    expect(one(shop.db, 'SELECT amount FROM supplier_payments')).toEqual({ amount: 1_000 });
  });
});

describe('a repeated receipt', () => {
  it('returns the recorded purchase for the same content in any line order, and refuses other content', async () => {
    const request = delivery({ purchaseId: 'attempt-1', initialPayment: { amount: 500, method: 'cash' } });
    const first = await receivePurchase(request);
    const after = tableCounts(shop.db);
    const reordered = { ...request, lines: [...request.lines].reverse() };
    expect(await receivePurchase(reordered)).toEqual(first);
    expect(await getRecordedPurchase(reordered)).toEqual(first);
    expect(tableCounts(shop.db)).toEqual(after);
    const changed = { ...request, lines: [{ ...request.lines[0], qtyMilli: 2_000 }, request.lines[1]] };
    expect(await failureOf(receivePurchase(changed))).toBe(
      'Purchase attempt ID belongs to a different or incomplete transaction',
    );
    expect(await failureOf(getRecordedPurchase({ ...request, note: 'other' }))).toBe(
      'Purchase attempt ID belongs to a different or incomplete transaction',
    );
    expect(await getRecordedPurchase({ ...request, purchaseId: 'never-sent' })).toBeNull();
    expect(tableCounts(shop.db)).toEqual(after);
  });

  it('no longer passes once the purchase was voided, and answers after its shift closed', async () => {
    const request = delivery({ purchaseId: 'attempt-2' });
    await receivePurchase(request);
    run(shop.db, "UPDATE shifts SET status = 'closed' WHERE id = ?", SHIFT);
    expect(await getRecordedPurchase(request)).toMatchObject({ purchaseNo: 1 });
    run(shop.db, "UPDATE shifts SET status = 'open' WHERE id = ?", SHIFT);
    await voidPurchase('attempt-2', MANAGER, 'wrong delivery');
    expect(await failureOf(getRecordedPurchase(request))).toBe(
      'Purchase attempt ID belongs to a different or incomplete transaction',
    );
  });
});

describe('purchase reads', () => {
  it('lists purchases with what is returned, paid and due, bounded to 1..200 rows', async () => {
    await receivePurchase(delivery({ initialPayment: { amount: 800, method: 'cash' } }));
    await receivePurchase(delivery({ supplierDiscount: 2_800 }));
    const rows = await listPurchases();
    expect(rows.map((r) => [r.total, r.paid_total, r.balance_due, r.payment_status, r.employee_name])).toEqual([
      [0, 0, 0, 'paid', 'Mona Manager'],
      [2_800, 800, 2_000, 'partial', 'Mona Manager'],
    ]);
    expect(await listPurchases(0)).toHaveLength(1);
    expect(await listPurchases(50, { archived: true })).toEqual([]);
  });

  it('finds the latest received cost per product in batches, ignoring voided purchases', async () => {
    const ids = Array.from({ length: 900 }, (_, i) => `p${String(i).padStart(3, '0')}`);
    for (const id of ids) addProduct(shop.db, { id, unit: 'piece' });
    await receivePurchase(
      delivery({ lines: ids.slice(0, 450).map((productId) => ({ productId, qtyMilli: 1_000, unitCost: 100 })) }),
    );
    await receivePurchase(
      delivery({ lines: ids.slice(400).map((productId) => ({ productId, qtyMilli: 1_000, unitCost: 200 })) }),
    );
    const voided = await receivePurchase(delivery({ lines: [{ productId: 'p000', qtyMilli: 1_000, unitCost: 999 }] }));
    await voidPurchase(voided.purchaseId, MANAGER, 'mistake');
    const costs = await getLatestPurchaseCosts([...ids, ...ids, 'rice']);
    expect(costs.size).toBe(900);
    expect([costs.get('p000'), costs.get('p420'), costs.get('p899')]).toEqual([100, 200, 200]);
    expect(await getLatestPurchaseCost('p000')).toBe(100);
    expect(await getLatestPurchaseCost('rice')).toBeNull();
  });

  it('exports one row per line with the purchase figures repeated on each', async () => {
    await receivePurchase(delivery({ initialPayment: { amount: 800, method: 'cash' }, supplierReference: 'INV-9' }));
    const rows = await exportPurchasesDetailed('2000-01-01T00:00:00.000Z', '2100-01-01T00:00:00.000Z');
    expect(rows.map((r) => Object.keys(r))[0]).toEqual([
      'purchase_no',
      'created_at',
      'supplier_name',
      'employee_name',
      'product_title',
      'qty_milli',
      'unit',
      'unit_cost',
      'line_total',
      'returned_qty_milli',
      'returned_total',
      'paid_total',
      'balance_due',
      'status',
      'payment_status',
      'due_at',
      'supplier_reference',
      'void_reason',
    ]);
    expect(
      rows.map((r) => [
        r.product_title,
        r.unit,
        r.line_total,
        r.paid_total,
        r.balance_due,
        r.payment_status,
        r.void_reason,
      ]),
    ).toEqual([
      ['rice', 'kg', 1_800, 800, 2_000, 'partial', ''],
      ['soap', 'piece', 1_000, 800, 2_000, 'partial', ''],
    ]);
    expect(await exportPurchasesDetailed('2000-01-01T00:00:00.000Z', '2000-01-02T00:00:00.000Z')).toEqual([]);
  });
});
