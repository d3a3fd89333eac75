// Writers under faults: a failing statement in the middle of a receipt, and
// a new sign-in of the same employee while an operation is running, must
// each leave nothing behind.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installRuntime } from '../../src/lib/runtime';
import type { Executor } from '../../src/lib/runtime/types';
import { sqliteRuntime } from '../support/db';
import { receivePurchase, recordSupplierPayment, returnPurchase } from '../../src/lib/db/repositories/purchases.repo';
import { createSupplier } from '../../src/lib/db/repositories/suppliers.repo';
import { recordSupplierStockReturn } from '../../src/lib/db/repositories/supplierReturns.repo';
import { retainReceiving } from '../../src/lib/db/repositories/receivingAttempts.repo';
import { recordExpense, retainExpenseAttempt } from '../../src/lib/db/repositories/expenses.repo';
import {
  addSupplier,
  failureOf,
  MANAGER,
  one,
  openPurchasing,
  run,
  SHIFT,
  tableCounts,
  type PurchasingShop,
} from './fixture';

let shop: PurchasingShop;

beforeEach(() => {
  shop = openPurchasing([{ id: 'soap', unit: 'piece', stock: 10_000, cost: 100 }]);
  addSupplier(shop.db, 'nile', 'Nile Foods');
});
afterEach(() => shop.close());

const soapDelivery = (extra = {}) => ({
  employeeId: MANAGER,
  shiftId: SHIFT,
  supplierId: 'nile',
  lines: [{ productId: 'soap', qtyMilli: 2_000, unitCost: 150 }],
  ...extra,
});

function settingsRows() {
  return one<{ n: number }>(shop.db, 'SELECT COUNT(*) AS n FROM settings').n;
}

it('a failing purchase outbox insert leaves no purchase, line, movement, payment, audit row or counter step', async () => {
  run(
    shop.db,
    `CREATE TRIGGER fail_purchase_outbox BEFORE INSERT ON sync_outbox WHEN NEW.entity = 'purchase'
     BEGIN SELECT RAISE(ABORT, 'outbox refused'); END`,
  );
  const before = tableCounts(shop.db);
  const stock = one(shop.db, "SELECT stock_qty_milli, cost_price FROM products WHERE id = 'soap'");
  const text = await failureOf(
    receivePurchase(soapDelivery({ purchaseId: 'p-1', initialPayment: { amount: 100, method: 'cash' } })),
  );
  expect(text).toMatch(/outbox refused/);
  expect(tableCounts(shop.db)).toEqual(before);
  expect(one(shop.db, "SELECT stock_qty_milli, cost_price FROM products WHERE id = 'soap'")).toEqual(stock);
  run(shop.db, 'DROP TRIGGER fail_purchase_outbox');
  // The same attempt goes through afterwards as a first receipt, numbered 1.
  expect(
    (await receivePurchase(soapDelivery({ purchaseId: 'p-1', initialPayment: { amount: 100, method: 'cash' } })))
      .purchaseNo,
  ).toBe(1);
});

describe('a new sign-in of the same employee in the middle of an operation rolls it back', () => {
  /** Signs the manager in afresh just before the operation's first write of a row. */
  function signInAgainAtFirstInsert() {
    const runtime = sqliteRuntime(shop.db);
    let fired = false;
    installRuntime({
      ...runtime,
      inNativeTransaction<T>(fn: (tx: Executor) => Promise<T>) {
        return runtime.inNativeTransaction((tx) =>
          fn({
            select: (q, v) => tx.select(q, v),
            async execute(query, values) {
              const result = await tx.execute(query, values);
              if (!fired && /^\s*INSERT/i.test(query)) {
                fired = true;
                shop.signInManager();
              }
              return result;
            },
          }),
        );
      },
    });
  }

  async function receivedSoap(): Promise<{ purchaseId: string; itemId: string }> {
    const { purchaseId } = await receivePurchase(soapDelivery());
    return {
      purchaseId,
      itemId: one<{ id: string }>(shop.db, 'SELECT id FROM purchase_items WHERE purchase_id = ?', purchaseId).id,
    };
  }

  it.each<[string, () => Promise<() => Promise<unknown>>, string]>([
    ['receiving', async () => () => receivePurchase(soapDelivery()), 'Cashier context changed before purchase action'],
    [
      'a purchase return',
      async () => {
        const { purchaseId, itemId } = await receivedSoap();
        return () =>
          returnPurchase({
            purchaseId,
            employeeId: MANAGER,
            shiftId: SHIFT,
            reason: 'x',
            lines: [{ purchaseItemId: itemId, qtyMilli: 1_000 }],
          });
      },
      'Cashier context changed before purchase action',
    ],
    [
      'a supplier payment',
      async () => {
        await receivedSoap();
        return () =>
          recordSupplierPayment({
            supplierId: 'nile',
            employeeId: MANAGER,
            amount: 100,
            method: 'cash',
            shiftId: SHIFT,
          });
      },
      'Cashier context changed before purchase action',
    ],
    [
      'a supplier stock return',
      async () => () =>
        recordSupplierStockReturn({
          supplierId: 'nile',
          employeeId: MANAGER,
          shiftId: SHIFT,
          reason: 'x',
          lines: [{ productId: 'soap', qtyMilli: 1_000 }],
        }),
      'Cashier context changed before supplier return',
    ],
    [
      'a new supplier',
      async () => () => createSupplier({ name: 'Delta' }),
      'Supplier management context changed or permission denied',
    ],
    [
      'a retained delivery',
      async () => () =>
        retainReceiving({
          version: 1,
          purchaseId: 'a',
          employeeId: MANAGER,
          shiftId: SHIFT,
          supplierId: null,
          supplierName: null,
          supplierReference: null,
          note: null,
          supplierDiscount: 0,
          lines: [{ productId: 'soap', qtyMilli: 1_000, unitCost: 1 }],
        }),
      'Receiving recovery must belong to the current cashier context',
    ],
    [
      'an expense',
      async () => {
        const request = {
          id: 'e-1',
          categoryId: 'eb6db6e0-932b-517e-91bf-f584ec22fb1e',
          amount: 500,
          occurredOn: '2026-01-05',
          description: 'Tea',
          payee: '',
          reference: '',
          source: 'drawer' as const,
          shiftId: SHIFT,
        };
        await retainExpenseAttempt(request);
        return () => recordExpense(request);
      },
      'Expense administrator permission required',
    ],
  ])('%s', async (_name, prepare, message) => {
    const act = await prepare();
    const before = tableCounts(shop.db);
    const settings = settingsRows();
    signInAgainAtFirstInsert();
    expect(await failureOf(act())).toBe(message);
    expect(tableCounts(shop.db)).toEqual(before);
    expect(settingsRows()).toBe(settings);
  });
});
