// The supplier screens' decisions and their flows on a real database: the
// directory search, the activity list grown by cursor, what a typed payment
// or return line is, and the accounts and return dialogs' exactly-once roads
// (a lost reply, a reopened dialog, a refused return) over the real
// operations.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as purchases from '../../src/lib/db/repositories/purchases.repo';
import * as paymentAttempts from '../../src/lib/db/repositories/supplierPaymentAttempts.repo';
import * as purchaseReturnAttempts from '../../src/lib/db/repositories/purchaseReturnAttempts.repo';
import * as stockReturnAttempts from '../../src/lib/db/repositories/supplierStockReturnAttempts.repo';
import * as supplierReturns from '../../src/lib/db/repositories/supplierReturns.repo';
import * as suppliers from '../../src/lib/db/repositories/suppliers.repo';
import { getProduct, searchProducts } from '../../src/lib/db/repositories/products.repo';
import {
  getSupplierActivityItems,
  getSupplierHistory,
  listSupplierProducts,
} from '../../src/lib/db/repositories/supplierHistory.repo';
import { newUuidV7 } from '../../src/lib/domain/uuid';
import type { ToastMessage } from '../../src/lib/i18n/toast';
import { SupplierAccountsController } from '../../src/pages/suppliers/accountsController';
import { PurchaseReturnController, StockReturnController } from '../../src/pages/suppliers/returnControllers';
import {
  appendActivity,
  checkPayment,
  checkPurchaseReturnLine,
  checkStockReturnLine,
  directoryMatches,
  parseCredit,
  parseTermsDays,
  purchaseViewAfterLoad,
  stockReturnFailureKey,
  EMPTY_PAYMENT_FORM,
} from '../../src/pages/suppliers/supplierLogic';
import type { PurchaseLineView } from '../../src/lib/db/repositories/purchases.repo';
import {
  addSupplier,
  addUnpostedSale,
  all,
  MANAGER,
  one,
  openPurchasing,
  openShift,
  run,
  SHIFT,
  tableCounts,
  type PurchasingShop,
} from './fixture';
import { lostReply } from '../support/lostReply';

describe('what the supplier screens read from what is typed', () => {
  it('finds a supplier by name and address, or by phone digits typed in any form', () => {
    const row = { name: 'Nile Foods', address: 'Tanta, Saeed St', phone: '+20 (100) 123-4567' };
    const cases: [string, boolean][] = [
      ['nile', true],
      ['  FOODS tanta ', true],
      ['saeed', true],
      ['٠١٠٠١٢٣', true],
      ['20100', true],
      ['(100) 123', true],
      ['4568', false],
      ['delta', false],
      ['', true],
    ];
    for (const [search, found] of cases) expect([search, directoryMatches(row, search)]).toEqual([search, found]);
    expect(directoryMatches({ name: 'مؤسسة الأمانة', address: null, phone: null }, 'مؤسسه الامانه')).toBe(true);
    expect(directoryMatches({ ...row, phone: null }, '0100')).toBe(false);
  });

  it('reads supplier terms as whole days, blank as 0', () => {
    const cases: [string, number | null][] = [
      ['', 0],
      [' 30 ', 30],
      ['٣٠', 30],
      ['0', 0],
      ['2.5', null],
      ['-1', null],
      ['ten', null],
    ];
    for (const [text, days] of cases) expect([text, parseTermsDays(text)]).toEqual([text, days]);
  });

  it('checks a payment in order: amount, balance, reference, shift', () => {
    const form = (patch: Partial<typeof EMPTY_PAYMENT_FORM>) => ({ ...EMPTY_PAYMENT_FORM, ...patch });
    const cases: [Partial<typeof EMPTY_PAYMENT_FORM>, number, string | null, unknown][] = [
      [{ amountText: '0' }, 1000, 'shift', { problem: 'suppliers.paymentAmountInvalid' }],
      [{ amountText: 'x' }, 1000, 'shift', { problem: 'suppliers.paymentAmountInvalid' }],
      [{ amountText: '10.01' }, 1000, 'shift', { problem: 'suppliers.paymentExceedsBalance' }],
      [{ amountText: '1' }, -500, 'shift', { problem: 'suppliers.paymentExceedsBalance' }],
      [{ amountText: '5', method: 'bank_transfer' }, 1000, 'shift', { problem: 'suppliers.paymentReferenceRequired' }],
      [{ amountText: '5', method: 'bank_transfer', reference: 'TR' }, 1000, null, { amount: 500 }],
      [{ amountText: '10' }, 1000, null, { problem: 'suppliers.paymentNeedsShift' }],
      [{ amountText: '١٠٫٠٠' }, 1000, 'shift', { amount: 1000 }],
    ];
    for (const [patch, balance, shift, result] of cases)
      expect([patch, checkPayment(form(patch), balance, shift)]).toEqual([patch, result]);
  });

  it('checks a purchase return line against what is still available, prorating cumulatively', () => {
    const line = (patch: Partial<PurchaseLineView>) =>
      ({
        qty_milli: 3000,
        returned_qty_milli: 0,
        available_qty_milli: 3000,
        line_total: 1000,
        net_total: 1000,
        returned_total: 0,
        unit: 'piece',
        ...patch,
      }) as PurchaseLineView;
    const cases: [string, Partial<PurchaseLineView>, unknown][] = [
      ['', {}, { state: 'empty' }],
      ['1', {}, { state: 'valid', qtyMilli: 1000, amount: 333 }],
      [
        '1',
        { returned_qty_milli: 1000, available_qty_milli: 2000, returned_total: 333 },
        { state: 'valid', qtyMilli: 1000, amount: 334 },
      ],
      ['2', { returned_qty_milli: 2000, available_qty_milli: 1000, returned_total: 667 }, { state: 'invalid' }],
      ['1.5', {}, { state: 'invalid' }],
      ['1.5', { unit: 'kg' }, { state: 'valid', qtyMilli: 1500, amount: 500 }],
      ['0', {}, { state: 'invalid' }],
      ['1.2345', { unit: 'kg' }, { state: 'invalid' }],
      ['abc', {}, { state: 'invalid' }],
    ];
    for (const [text, patch, result] of cases)
      expect([text, patch, checkPurchaseReturnLine(text, line(patch))]).toEqual([text, patch, result]);
  });

  it('checks a stock return line against current stock, valued at the product cost', () => {
    const kg = { stock_qty_milli: 5000, cost_price: 4000, unit: 'kg' };
    expect(checkStockReturnLine('2.5', kg)).toEqual({ state: 'valid', qtyMilli: 2500, amount: 10000 });
    expect(checkStockReturnLine('5.001', kg)).toEqual({ state: 'invalid' });
    expect(checkStockReturnLine('2.5', { ...kg, unit: 'piece' })).toEqual({ state: 'invalid' });
    expect(checkStockReturnLine('2', { ...kg, cost_price: Number.MAX_SAFE_INTEGER })).toEqual({ state: 'invalid' });
    expect([parseCredit(''), parseCredit('0'), parseCredit('12.5'), parseCredit('-1'), parseCredit('x')]).toEqual([
      { given: false, amount: 0 },
      { given: true, amount: 0 },
      { given: true, amount: 1250 },
      null,
      null,
    ]);
  });

  it('tells a refused stock return by its failure text', () => {
    const cases: [string, string][] = [
      ['Stock is reserved for an unposted sale', 'supplierReturns.stockReserved'],
      ['There is not enough stock to return', 'supplierReturns.notEnoughStock'],
      ['Supplier is not available', 'supplierReturns.supplierGone'],
      ['Product is not available', 'supplierReturns.productGone'],
      ['Supplier return requires an open shift on this register', 'supplierReturns.needsShift'],
      ['Supplier return must use the active shift', 'supplierReturns.needsShift'],
      ['reply lost', 'supplierReturns.stockReturnUnconfirmed'],
    ];
    for (const [message, key] of cases) expect([message, stockReturnFailureKey(message)]).toEqual([message, key]);
  });

  it('switches the purchase list to the archive only when nothing recent is left', () => {
    expect(purchaseViewAfterLoad('recent', 0, 2)).toBe('archived');
    expect(purchaseViewAfterLoad('recent', 0, 0)).toBe('recent');
    expect(purchaseViewAfterLoad('archived', 3, 2)).toBe('archived');
  });
});

// ---------------------------------------------------------------- on a real database

let shop: PurchasingShop;
let notices: [string, ToastMessage][];

beforeEach(() => {
  shop = openPurchasing([
    { id: 'soap', title: 'Soap', unit: 'piece', stock: 10_000, cost: 500 },
    { id: 'rice', title: 'Rice', unit: 'kg', stock: 0, cost: 2000 },
  ]);
  addSupplier(shop.db, 'nile', 'Nile Foods', 30);
  notices = [];
});
afterEach(() => shop.close());

const context = () => ({ user: shop.session.user, shiftId: shop.session.shiftId });
const can = (p: string) => shop.session.can(p);
const notify = (kind: string, message: ToastMessage) => void notices.push([kind, message]);

async function receive(unitCost: number, productId = 'soap', qtyMilli = 1000) {
  return purchases.receivePurchase({
    employeeId: MANAGER,
    shiftId: SHIFT,
    supplierId: 'nile',
    lines: [{ productId, qtyMilli, unitCost }],
  });
}

describe('supplier history paging', () => {
  // The test database, like the desktop's SQL facility, refuses values a query does not name.
  it('reads every part of a supplier, linked or by name only', async () => {
    const { purchaseId } = await receive(100);
    await purchases.receivePurchase({
      employeeId: MANAGER,
      shiftId: SHIFT,
      supplierName: ' Walk-in ',
      lines: [{ productId: 'soap', qtyMilli: 1000, unitCost: 50 }],
      initialPayment: { amount: 50, method: 'cash' },
    });
    expect((await getSupplierHistory('supplier:nile', { kind: 'all', term: 'soap' })).entries).toHaveLength(1);
    expect((await getSupplierHistory('legacy:Walk-in')).entries.map((e) => e.kind)).toEqual(['invoice', 'payment']);
    for (const key of ['supplier:nile', 'legacy:Walk-in']) expect(await listSupplierProducts(key)).toHaveLength(1);
    expect(await getSupplierActivityItems('supplier:nile', 'invoice', purchaseId)).toHaveLength(1);
  });

  it('shows more after a new invoice continues after the last entry shown, without repeating it', async () => {
    for (let i = 0; i < 60; i += 1) await receive(100 + i);
    const first = await getSupplierHistory('supplier:nile', { kind: 'all' });
    expect(first.entries).toHaveLength(50);
    await receive(999);
    const next = await getSupplierHistory('supplier:nile', { kind: 'all', cursor: first.nextCursor });
    const shown = appendActivity(first.entries, next.entries);
    expect(shown).toHaveLength(60);
    expect(new Set(shown.map((e) => e.id)).size).toBe(60);
    expect(next.nextCursor).toBeNull();
    // A page that overlaps what is shown adds only what is new.
    expect(appendActivity(shown, first.entries.slice(0, 5))).toHaveLength(60);
  });
});

describe('supplier accounts', () => {
  function accounts(overrides: Partial<ConstructorParameters<typeof SupplierAccountsController>[0]> = {}) {
    let changes = 0;
    const c = new SupplierAccountsController({
      ...purchases,
      ...paymentAttempts,
      uid: () => newUuidV7(),
      context,
      can,
      notify,
      onChange: () => void (changes += 1),
      ...overrides,
    });
    return { c, changes: () => changes };
  }

  it('records a bank transfer without a shift, and refuses cash without one before sending anything', async () => {
    await receive(5000);
    shop.session.setShift(null);
    const { c, changes } = accounts();
    await c.loadBalances();
    await c.select('nile');
    expect(c.selected()?.balance).toBe(5000);
    c.setForm({ amountText: '10' });
    const before = tableCounts(shop.db);
    await c.record();
    expect(c.problem).toBe('suppliers.paymentNeedsShift');
    expect(tableCounts(shop.db)).toEqual(before);

    c.setForm({ method: 'bank_transfer', reference: ' TR-9 ' });
    await c.record();
    expect(c.problem).toBeNull();
    expect(all(shop.db, 'SELECT amount, method, shift_id, reference FROM supplier_payments')).toEqual([
      { amount: 1000, method: 'bank_transfer', shift_id: null, reference: 'TR-9' },
    ]);
    expect(notices).toEqual([['success', { key: 'suppliers.paymentRecorded', values: { supplier: 'Nile Foods' } }]]);
    expect([changes(), c.selected()?.balance, c.payments?.length, c.pending]).toEqual([1, 4000, 1, null]);
  });

  it('keeps a payment whose reply was lost, sends the same request again, and pays once', async () => {
    await receive(5000);
    const { c } = accounts({ recordSupplierPayment: lostReply(purchases.recordSupplierPayment) });
    await c.loadBalances();
    await c.select('nile');
    c.setForm({ amountText: '20' });
    await c.record();
    expect(c.problem).toBe('suppliers.paymentUnconfirmed');
    const pending = c.pending;
    expect(pending).toMatchObject({ amount: 2000, method: 'cash', shiftId: SHIFT });
    c.setForm({ amountText: '30' });
    expect(c.form.amountText).toBe('20');
    await c.record();
    expect([c.pending, c.problem]).toEqual([null, null]);
    expect(all(shop.db, 'SELECT id, amount FROM supplier_payments')).toEqual([
      { id: pending!.paymentId, amount: 2000 },
    ]);
    expect(all(shop.db, "SELECT key FROM settings WHERE key LIKE 'pending_supplier_payment:%'")).toEqual([]);
  });

  it('reopened with a pending cash payment that was in fact recorded, reports it and clears the request', async () => {
    await receive(5000);
    const request = {
      version: 1 as const,
      paymentId: newUuidV7(),
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: SHIFT,
      amount: 1500,
      method: 'cash' as const,
      reference: null,
      note: null,
    };
    await paymentAttempts.retainSupplierPayment(request);
    const { version: _v, ...payment } = request;
    await purchases.recordSupplierPayment(payment);

    const { c, changes } = accounts();
    await c.loadBalances();
    await c.select('nile');
    expect([c.pending, c.problem, changes()]).toEqual([null, null, 1]);
    expect(notices).toEqual([['success', { key: 'suppliers.paymentRecorded', values: { supplier: 'Nile Foods' } }]]);
    expect(c.payments?.map((p) => p.id)).toEqual([request.paymentId]);
    expect(
      one<{ n: number }>(shop.db, "SELECT COUNT(*) AS n FROM settings WHERE key LIKE 'pending_supplier_payment:%'").n,
    ).toBe(0);
  });

  it('cancels a pending payment that never posted, and voids only in the paying shift', async () => {
    await receive(5000);
    const { c } = accounts({ recordSupplierPayment: async () => Promise.reject(new Error('store unreachable')) });
    await c.loadBalances();
    await c.select('nile');
    c.setForm({ amountText: '5' });
    await c.record();
    expect(c.pending).not.toBeNull();
    await c.cancelPending();
    expect([c.pending, c.form.amountText, all(shop.db, 'SELECT id FROM supplier_payments')]).toEqual([null, '', []]);

    await purchases.recordSupplierPayment({
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: SHIFT,
      amount: 700,
      method: 'cash',
    });
    // The next shift: the drawer that paid is closed.
    run(shop.db, "UPDATE shifts SET status = 'closed' WHERE id = ?", SHIFT);
    openShift(shop.db, 'shift-2');
    shop.session.setShift('shift-2');
    const later = accounts().c;
    await later.loadBalances();
    await later.select('nile');
    later.startVoid(later.payments![0]);
    await later.confirmVoid();
    expect(later.voiding?.problem).toBe('suppliers.voidReasonRequired');
    later.voiding!.reason = 'wrong supplier';
    await later.confirmVoid();
    expect(later.voiding?.problem).toBe('Cash supplier payment must be voided in its original shift');
    expect(one<{ status: string }>(shop.db, 'SELECT status FROM supplier_payments').status).toBe('completed');
  });

  it('drops what answers after the employee changed', async () => {
    await receive(5000);
    const { c } = accounts();
    const loading = c.loadBalances();
    shop.signInManager();
    await loading;
    expect(c.balances).toBeNull();
    await c.select('nile');
    expect(c.selectedId).toBeNull();
  });
});

describe('purchase return dialog', () => {
  function dialog(
    purchaseId: string,
    overrides: Partial<ConstructorParameters<typeof PurchaseReturnController>[0]> = {},
  ) {
    const closed: unknown[] = [];
    const c = new PurchaseReturnController(
      {
        ...purchases,
        ...purchaseReturnAttempts,
        uid: () => newUuidV7(),
        context,
        can,
        notify,
        onClose: (r) => void closed.push(r),
        ...overrides,
      },
      purchaseId,
    );
    return { c, closed };
  }

  it('blocks a quantity above what is available, then records a return whose reply was lost only once', async () => {
    const { purchaseId } = await receive(1000, 'soap', 3000);
    const first = dialog(purchaseId, { returnPurchase: lostReply(purchases.returnPurchase) });
    await first.c.open();
    const [line] = first.c.purchase!.items;
    first.c.setReason('damaged');
    first.c.setQuantity(line.id, '4');
    await first.c.confirm();
    expect([first.c.problem, first.c.pending]).toEqual(['supplierReturns.selectQuantity', null]);
    first.c.setQuantity(line.id, '1');
    await first.c.confirm();
    expect(first.c.problem).toBe('supplierReturns.purchaseReturnUnconfirmed');
    // Pending: the inputs stay as sent.
    first.c.setQuantity(line.id, '2');
    expect(first.c.quantities[line.id]).toBe('1');

    // The window closed; reopening finds the return recorded and only reports it.
    const again = dialog(purchaseId);
    await again.c.open();
    expect(again.closed).toEqual([{ returnId: first.c.pending!.returnId, returnNo: 1, total: 1000 }]);
    expect(notices).toEqual([['success', { key: 'supplierReturns.recorded', values: { number: 1 } }]]);
    expect(all(shop.db, 'SELECT qty_milli, line_total FROM purchase_return_items')).toEqual([
      { qty_milli: 1000, line_total: 1000 },
    ]);
    expect(
      one<{ n: number }>(shop.db, "SELECT COUNT(*) AS n FROM settings WHERE key LIKE 'pending_purchase_return:%'").n,
    ).toBe(0);
  });

  it('refuses to return without an open shift or a reason, before anything is kept', async () => {
    const { purchaseId } = await receive(1000, 'soap', 3000);
    const { c } = dialog(purchaseId);
    await c.open();
    c.setQuantity(c.purchase!.items[0].id, '1');
    await c.confirm();
    expect(c.problem).toBe('supplierReturns.reasonRequired');
    shop.session.setShift(null);
    const noShift = dialog(purchaseId).c;
    await noShift.open();
    noShift.setQuantity(noShift.purchase!.items[0].id, '1');
    noShift.setReason('x');
    await noShift.confirm();
    expect(noShift.problem).toBe('supplierReturns.needsShift');
    expect(all(shop.db, "SELECT key FROM settings WHERE key LIKE 'pending_%'")).toEqual([]);
  });
});

describe('supplier stock return dialog', () => {
  function dialog(overrides: Partial<ConstructorParameters<typeof StockReturnController>[0]> = {}) {
    const closed: unknown[] = [];
    const c = new StockReturnController({
      ...stockReturnAttempts,
      ...supplierReturns,
      listSuppliers: suppliers.listSuppliers,
      getSupplier: suppliers.getSupplier,
      searchProducts,
      getProduct,
      uid: () => newUuidV7(),
      context,
      can,
      notify,
      onClose: (r) => void closed.push(r),
      ...overrides,
    });
    return { c, closed };
  }

  it('offers only products in stock, and without a typed credit sends none so the credit is the stock value', async () => {
    const sent: unknown[] = [];
    const { c, closed } = dialog({
      recordSupplierStockReturn: (request) => {
        sent.push(request);
        return supplierReturns.recordSupplierStockReturn(request);
      },
    });
    await c.open();
    await c.searchFor('Rice');
    expect(c.results).toEqual([]);
    await c.searchFor('Soap');
    expect(c.results.map((p) => p.id)).toEqual(['soap']);
    c.addProduct(c.results[0]);
    c.addProduct((await getProduct('soap'))!);
    expect([c.lines.length, c.search, c.results]).toEqual([1, '', []]);
    c.set({ supplierId: 'nile', reason: 'expired' });
    await c.confirm();
    expect(c.problem).toBe('supplierReturns.selectQuantity');
    c.setQuantity('soap', '2');
    expect(c.credit()).toEqual({ given: false, amount: 1000 });
    await c.confirm();
    expect(sent).toHaveLength(1);
    expect(sent[0]).not.toHaveProperty('supplierCredit');
    expect(closed).toEqual([{ returnId: expect.any(String), returnNo: 1, inventoryValue: 1000, supplierCredit: 1000 }]);
  });

  it('keeps a return refused for reserved stock pending, with its message, until cancelled', async () => {
    addUnpostedSale(shop.db, 'soap', 9000);
    const { c, closed } = dialog();
    await c.open();
    c.addProduct((await getProduct('soap'))!);
    c.setQuantity('soap', '2');
    c.set({ supplierId: 'nile', reason: 'damaged', creditText: '5' });
    await c.confirm();
    expect(c.problem).toBe('supplierReturns.stockReserved');
    expect(c.pending).toMatchObject({ supplierCredit: 500, lines: [{ productId: 'soap', qtyMilli: 2000 }] });
    c.set({ reason: 'other' });
    expect(c.reason).toBe('damaged');

    // Reopened, the pending return comes back as it was kept, its supplier read by id though deactivated since.
    await suppliers.setSupplierActive('nile', false);
    const again = dialog();
    await again.c.open();
    expect([
      again.c.supplierId,
      again.c.creditText,
      again.c.lines.map((l) => l.qtyText),
      again.c.suppliers.map((s) => s.id),
    ]).toEqual(['nile', '5.00', ['2'], ['nile']]);
    await again.c.cancel();
    expect(again.closed).toEqual([null]);
    expect([closed, all(shop.db, 'SELECT id FROM supplier_returns')]).toEqual([[], []]);
    expect(all(shop.db, "SELECT key FROM settings WHERE key LIKE 'pending_%'")).toEqual([]);
  });

  it('cannot be confirmed without any supplier record', async () => {
    run(shop.db, 'DELETE FROM suppliers');
    const { c } = dialog();
    await c.open();
    expect(c.noSuppliers()).toBe(true);
  });
});
