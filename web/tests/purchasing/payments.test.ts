import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  getRecordedSupplierPayment,
  listSupplierBalances,
  listSupplierPayments,
  receivePurchase,
  recordSupplierPayment,
  voidSupplierPayment,
  type SupplierPaymentRequest,
} from '../../src/lib/db/repositories/purchases.repo';
import { computeExpectedCash } from '../../src/lib/db/repositories/shifts.repo';
import {
  addSupplier,
  all,
  failureOf,
  MANAGER,
  one,
  openPurchasing,
  openShift,
  run,
  SHIFT,
  tableCounts,
  type PurchasingShop,
} from './fixture';

let shop: PurchasingShop;

beforeEach(() => {
  shop = openPurchasing([
    { id: 'soap', unit: 'piece' },
    { id: 'rice', unit: 'kg' },
  ]);
  addSupplier(shop.db, 'nile', 'Nile Foods');
});
afterEach(() => shop.close());

async function purchase(total: number, productId = 'soap'): Promise<string> {
  const receipt = await receivePurchase({
    employeeId: MANAGER,
    shiftId: SHIFT,
    supplierId: 'nile',
    lines: [{ productId, qtyMilli: 1_000, unitCost: total }],
  });
  return receipt.purchaseId;
}

function payment(amount: number, extra: Partial<SupplierPaymentRequest> = {}): SupplierPaymentRequest {
  return { supplierId: 'nile', employeeId: MANAGER, amount, method: 'bank_transfer', reference: 'TR-1', ...extra };
}

function stockReturnCredit(credit: number) {
  run(
    shop.db,
    `INSERT INTO supplier_returns (id, return_no, supplier_id, supplier_name, terminal_id, shift_id, employee_id, reason,
       inventory_value, supplier_credit, status, created_at, updated_at)
     VALUES (?, 1, 'nile', 'Nile Foods', 'till-1', ?, ?, 'damaged', ?, ?, 'completed', ?, ?)`,
    `sr-${credit}`,
    SHIFT,
    MANAGER,
    credit,
    credit,
    '2026-01-01T00:00:00.000Z',
    '2026-01-01T00:00:00.000Z',
  );
}

function allocations() {
  return all(shop.db, 'SELECT purchase_id, amount FROM supplier_payment_allocations ORDER BY created_at, id');
}

describe('supplier payments', () => {
  it('allocates oldest first, or to a purchase served first', async () => {
    const a = await purchase(300);
    const b = await purchase(500, 'rice');
    await recordSupplierPayment(payment(400));
    expect(allocations()).toEqual([
      { purchase_id: a, amount: 300 },
      { purchase_id: b, amount: 100 },
    ]);
    const balances = await listSupplierBalances();
    expect(balances[0]).toMatchObject({ purchase_total: 800, paid_total: 400, balance: 400 });
  });

  it('caps a payment by the net balance, return credit included', async () => {
    await purchase(1_000);
    stockReturnCredit(200);
    const before = tableCounts(shop.db);
    expect(await failureOf(recordSupplierPayment(payment(801)))).toBe(
      'Payment exceeds the outstanding supplier balance',
    );
    expect(tableCounts(shop.db)).toEqual(before);
    await recordSupplierPayment(payment(800));
    expect((await listSupplierBalances())[0]).toMatchObject({ returned_total: 200, paid_total: 800, balance: 0 });
  });

  it.each<[string, Partial<SupplierPaymentRequest>, string]>([
    ['a zero amount', { amount: 0 }, 'Supplier payment must be a positive integer amount'],
    ['an unknown method', { method: 'card' as never }, 'Unsupported supplier payment method'],
    ['a transfer without reference', { reference: ' ' }, 'A reference is required for non-cash supplier payments'],
    ['cash without a shift', { method: 'cash', reference: null }, 'Purchase action must use the active shift'],
    ['an unknown supplier', { supplierId: 'ghost' }, 'Supplier not found'],
    ['a blank attempt id', { paymentId: ' ' }, 'Payment attempt ID is required'],
  ])('refuses %s', async (_name, extra, message) => {
    await purchase(1_000);
    expect(await failureOf(recordSupplierPayment(payment(100, extra)))).toBe(message);
  });

  it('pays cash out of the drawer, keeps a cash reference, and voids only in that shift back into it', async () => {
    await purchase(1_000);
    const before = await computeExpectedCash(SHIFT);
    const paid = await recordSupplierPayment(
      payment(400, { method: 'cash', shiftId: SHIFT, reference: ' receipt 12 ' }),
    );
    expect(one(shop.db, 'SELECT reference FROM supplier_payments')).toEqual({ reference: 'receipt 12' });
    expect(await computeExpectedCash(SHIFT)).toBe(before - 400);

    // Another shift of this register cannot void it.
    run(shop.db, "UPDATE shifts SET status = 'closed' WHERE id = ?", SHIFT);
    openShift(shop.db, 'shift-2');
    shop.session.setShift('shift-2');
    const other = await failureOf(voidSupplierPayment(paid.paymentId, MANAGER, 'typo', 'shift-2'));
    expect(other).toBe('Cash supplier payment must be voided in its original shift');

    run(shop.db, "UPDATE shifts SET status = 'open' WHERE id = ?", SHIFT);
    run(shop.db, "UPDATE shifts SET status = 'closed' WHERE id = 'shift-2'");
    shop.session.setShift(SHIFT);
    await voidSupplierPayment(paid.paymentId, MANAGER, 'typo', SHIFT);
    expect(await computeExpectedCash(SHIFT)).toBe(before);
    expect(await failureOf(voidSupplierPayment(paid.paymentId, MANAGER, 'typo', SHIFT))).toBe(
      'Supplier payment is already voided',
    );
    expect((await listSupplierBalances())[0]).toMatchObject({ paid_total: 0, balance: 1_000 });
    const [row] = await listSupplierPayments('nile');
    expect(row).toMatchObject({ status: 'voided', void_reason: 'typo', employee_name: 'Mona Manager', method: 'cash' });
  });

  it('voids a transfer in any shift without touching the drawer', async () => {
    await purchase(1_000);
    const paid = await recordSupplierPayment(payment(300));
    shop.session.setShift(null);
    const cashBefore = all(shop.db, 'SELECT * FROM cash_movements');
    await voidSupplierPayment(paid.paymentId, MANAGER, 'bounced', null);
    expect(all(shop.db, 'SELECT * FROM cash_movements')).toEqual(cashBefore);
    expect(await failureOf(voidSupplierPayment(paid.paymentId, MANAGER, ' ', null))).toBe(
      'Supplier payment void requires a reason',
    );
  });

  it('returns the first result for a repeat and refuses other content under the same id', async () => {
    await purchase(1_000);
    const request = payment(400, { paymentId: 'pay-1', note: ' first ' });
    const first = await recordSupplierPayment(request);
    const after = tableCounts(shop.db);
    expect(await recordSupplierPayment(request)).toEqual(first);
    expect(await getRecordedSupplierPayment(request)).toEqual({ paymentId: 'pay-1', amount: 400 });
    expect(tableCounts(shop.db)).toEqual(after);
    expect(await failureOf(recordSupplierPayment({ ...request, amount: 401 }))).toBe(
      'Payment attempt ID belongs to a different or incomplete transaction',
    );
    expect(await getRecordedSupplierPayment({ ...request, paymentId: 'pay-2' })).toBeNull();
  });
});

describe('supplier balances', () => {
  it.each([
    ['a credit below the overdue amount', 200, 300, true],
    ['a credit above it', 600, 0, false],
  ])('an overdue purchase of 500 less %s', async (_name, credit, overdue, hasDueTime) => {
    const id = await purchase(500);
    run(shop.db, "UPDATE purchases SET due_at = '2026-01-01T00:00:00.000Z' WHERE id = ?", id);
    stockReturnCredit(credit);
    const [row] = await listSupplierBalances();
    expect(row.overdue_balance).toBe(overdue);
    expect(row.oldest_due_at).toBe(hasDueTime ? '2026-01-01T00:00:00.000Z' : null);
    expect(row.balance).toBe(500 - credit);
  });

  it('lists inactive suppliers after active ones', async () => {
    addSupplier(shop.db, 'aaa', 'Alpha (old)', 0, 0);
    addSupplier(shop.db, 'zzz', 'Zulu');
    expect((await listSupplierBalances()).map((r) => r.name)).toEqual(['Nile Foods', 'Zulu', 'Alpha (old)']);
  });
});
