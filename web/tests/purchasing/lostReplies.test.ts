// Each money-moving writer through the desktop's own database access (the SQL
// facility and the native frontend transaction, here the stand-in of
// support/native.ts on a real database file), with the reply of its commit
// lost: the page sees a failure, the recovery flow finds the recorded effect,
// and nothing is written twice.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { join } from 'node:path';
import { openTestDb, type SqliteDb } from '../support/db';
import { fakeNative, type FakeNative } from '../support/native';
import { tempDir } from '../support/tempdir';
import { testSession, type TestSession } from '../support/session';
import { setInvoke } from '../../src/lib/native/invoke';
import { installSession } from '../../src/lib/runtime';
import { installDesktopRuntime } from '../../src/lib/runtime/desktop';
import { resetDatabaseAccess } from '../../src/lib/db/standalone';
import { resetStoreMode } from '../../src/lib/store/callPath';
import {
  getRecordedPurchaseReturn,
  getRecordedSupplierPayment,
  receivePurchase,
  recordSupplierPayment,
  returnPurchase,
} from '../../src/lib/db/repositories/purchases.repo';
import {
  getPendingReceiving,
  receiveRetainedPurchase,
  resolveReceiving,
  retainReceiving,
} from '../../src/lib/db/repositories/receivingAttempts.repo';
import {
  getPendingPurchaseReturn,
  resolvePurchaseReturn,
  retainPurchaseReturn,
} from '../../src/lib/db/repositories/purchaseReturnAttempts.repo';
import {
  getPendingSupplierPayment,
  resolveSupplierPayment,
  retainSupplierPayment,
} from '../../src/lib/db/repositories/supplierPaymentAttempts.repo';
import {
  cancelSupplierStockReturn,
  getPendingSupplierStockReturn,
  retainSupplierStockReturn,
} from '../../src/lib/db/repositories/supplierStockReturnAttempts.repo';
import { recordSupplierStockReturn } from '../../src/lib/db/repositories/supplierReturns.repo';
import {
  cancelExpenseAttempt,
  cancelExpenseCategoryAttempt,
  createExpenseCategory,
  getPendingExpense,
  getPendingExpenseCategory,
  recordExpense,
  retainExpenseAttempt,
  retainExpenseCategoryAttempt,
} from '../../src/lib/db/repositories/expenses.repo';
import { addEmployee, addProduct, setSettingRow } from '../ops/shop';
import {
  addSupplier,
  failureOf,
  MANAGER,
  MANAGER_PERMISSIONS,
  one,
  openShift,
  receivingRequest,
  SHIFT,
  tableCounts,
} from './fixture';

let dir: ReturnType<typeof tempDir>;
let db: SqliteDb;
let native: FakeNative;
let session: TestSession;

beforeEach(() => {
  dir = tempDir();
  const path = join(dir.path, 'pos.db');
  db = openTestDb(path);
  setSettingRow(db, 'terminal_id', 'till-1');
  addEmployee(db, MANAGER, 'Mona Manager', 'manager');
  openShift(db, SHIFT, MANAGER, 10_000);
  addProduct(db, { id: 'soap', unit: 'piece', stock: 10_000, cost: 100 });
  addSupplier(db, 'nile', 'Nile Foods');
  native = fakeNative(path);
  setInvoke(native.invoke);
  resetDatabaseAccess();
  resetStoreMode();
  installDesktopRuntime();
  session = testSession();
  installSession(session);
  const user = session.signIn({ id: MANAGER }, MANAGER_PERMISSIONS);
  native.grantToken = user.session_token!;
  session.setShift(SHIFT);
});

afterEach(() => {
  native.close();
  setInvoke(null);
  installSession(null);
  db.close();
  dir.remove();
});

/** Runs the post with its commit reply lost: it fails to the page, though it committed. */
async function postWithLostReply(post: () => Promise<unknown>): Promise<Record<string, unknown>> {
  native.dropNextReply('commit_transaction');
  expect(await failureOf(post())).toBe('commit_transaction: reply lost');
  return tableCounts(db);
}

function pendingKeys(): string[] {
  return (db.prepare("SELECT key FROM settings WHERE key LIKE 'pending_%'").all() as { key: string }[]).map(
    (r) => r.key,
  );
}

describe('a lost commit reply is finished by the recovery flow without a second write', () => {
  it('receiving', async () => {
    const request = receivingRequest({ initialPayment: { amount: 100, method: 'cash', reference: null, note: null } });
    await retainReceiving(request);
    const after = await postWithLostReply(() => receiveRetainedPurchase(request));
    expect(after.purchases).toBe(1);
    // The screen opens again: the pending delivery is there, and it was recorded.
    const pending = (await getPendingReceiving(MANAGER))!;
    expect(await receiveRetainedPurchase(pending)).toMatchObject({
      purchaseId: 'attempt-1',
      purchaseNo: 1,
      total: 300,
    });
    await resolveReceiving(pending);
    expect(tableCounts(db)).toEqual(after);
    expect(pendingKeys()).toEqual([]);
  });

  it('a purchase return and a supplier payment', async () => {
    const { purchaseId } = await receivePurchase({
      employeeId: MANAGER,
      shiftId: SHIFT,
      supplierId: 'nile',
      lines: [{ productId: 'soap', qtyMilli: 2_000, unitCost: 300 }],
    });
    const itemId = one<{ id: string }>(db, 'SELECT id FROM purchase_items').id;
    const ret = {
      version: 1 as const,
      returnId: 'ret-1',
      purchaseId,
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: 'wet',
      lines: [{ purchaseItemId: itemId, qtyMilli: 1_000 }],
    };
    await retainPurchaseReturn(ret);
    const afterReturn = await postWithLostReply(() => returnPurchase(ret));
    const pendingReturn = (await getPendingPurchaseReturn(purchaseId, MANAGER))!;
    expect(await getRecordedPurchaseReturn(pendingReturn)).toMatchObject({ returnId: 'ret-1', total: 300 });
    await resolvePurchaseReturn(pendingReturn);
    expect(tableCounts(db)).toEqual(afterReturn);

    const pay = {
      version: 1 as const,
      paymentId: 'pay-1',
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: SHIFT,
      amount: 200,
      method: 'cash' as const,
      reference: null,
      note: null,
    };
    await retainSupplierPayment(pay);
    const afterPayment = await postWithLostReply(() => recordSupplierPayment(pay));
    const pendingPayment = (await getPendingSupplierPayment('nile', MANAGER))!;
    expect(await recordSupplierPayment(pendingPayment)).toEqual({ paymentId: 'pay-1', amount: 200 });
    expect(await getRecordedSupplierPayment(pendingPayment)).toEqual({ paymentId: 'pay-1', amount: 200 });
    await resolveSupplierPayment(pendingPayment);
    expect(tableCounts(db)).toEqual(afterPayment);
    expect(pendingKeys()).toEqual([]);
  });

  it('a supplier stock return', async () => {
    const request = {
      version: 1 as const,
      returnId: 'sr-1',
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: 'old',
      supplierReference: null,
      lines: [{ productId: 'soap', qtyMilli: 1_000 }],
    };
    await retainSupplierStockReturn(request);
    const after = await postWithLostReply(() => recordSupplierStockReturn(request));
    const pending = (await getPendingSupplierStockReturn(MANAGER))!;
    // Cancel after a lost reply still reports the recorded return.
    expect(await cancelSupplierStockReturn(pending)).toMatchObject({
      returnId: 'sr-1',
      returnNo: 1,
      inventoryValue: 100,
    });
    expect(tableCounts(db)).toEqual(after);
    expect(pendingKeys()).toEqual([]);
  });

  it('an expense and a category', async () => {
    const category = { id: 'cat-1', name: 'Cleaning' };
    await retainExpenseCategoryAttempt(category);
    const afterCategory = await postWithLostReply(() => createExpenseCategory(category));
    const pendingCategory = (await getPendingExpenseCategory())!;
    expect(await createExpenseCategory(pendingCategory)).toBe('cat-1');
    expect(await cancelExpenseCategoryAttempt(pendingCategory)).toBe('recorded');
    expect(tableCounts(db)).toEqual(afterCategory);

    const expense = {
      id: 'e-1',
      categoryId: 'cat-1',
      amount: 2_000,
      occurredOn: '2026-01-05',
      description: 'Mops',
      payee: '',
      reference: '',
      source: 'drawer' as const,
      shiftId: SHIFT,
    };
    await retainExpenseAttempt(expense);
    const afterExpense = await postWithLostReply(() => recordExpense(expense));
    const pendingExpense = (await getPendingExpense())!;
    expect(await recordExpense(pendingExpense)).toBe('e-1');
    expect(await cancelExpenseAttempt(pendingExpense)).toBe('recorded');
    expect(tableCounts(db)).toEqual(afterExpense);
    expect(one(db, 'SELECT COUNT(*) AS n FROM cash_movements WHERE reference_id = ?', 'e-1')).toEqual({ n: 1 });
  });
});
