// The receive-stock screen's flows on a real database: a delivery received
// with a part payment, a post whose answer was lost and the reopened page
// that finishes it, an interrupted attempt retried once, a delivery of an
// earlier shift, the hand-off from the reorder planner, a selling price saved
// on its own, the recovery check waiting for a write still running, and a
// supplier invoice imported, reviewed and staged onto the form.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushAsync } from '../support/flush';
import * as products from '../../src/lib/db/repositories/products.repo';
import * as purchases from '../../src/lib/db/repositories/purchases.repo';
import * as attempts from '../../src/lib/db/repositories/receivingAttempts.repo';
import { listSuppliers } from '../../src/lib/db/repositories/suppliers.repo';
import { newUuidV7 } from '../../src/lib/domain/uuid';
import {
  ReceiveStockController,
  FORM_DRAFT_KEY,
  type ReceiveStockDeps,
} from '../../src/pages/receive-stock/receiveStockLogic';
import { offerReorderHandoff, type HandoffContext } from '../../src/pages/receive-stock/reorderHandoff';
import { trackWrite } from '../../src/shell/inFlight';
import type { InvoiceDocument } from '../../src/lib/invoices/types';
import { deferred } from '../support/deferred';
import {
  addSupplier,
  all,
  MANAGER,
  one,
  openPurchasing,
  openShift,
  receivingRequest,
  SHIFT,
  stockOf,
  tableCounts,
  type PurchasingShop,
} from './fixture';

let shop: PurchasingShop;
let drafts: Map<string, unknown>;

beforeEach(() => {
  shop = openPurchasing([
    { id: 'soap', title: 'Soap', unit: 'piece', stock: 2_000, cost: 300, price: 450 },
    { id: 'rice', title: 'Rice', unit: 'kg', stock: 5_000, cost: 1_000, price: 1_400 },
  ]);
  addSupplier(shop.db, 'nile', 'Nile Foods', 30);
  drafts = new Map();
});
afterEach(() => shop.close());

/** The UI session's face the page uses: the test session plus an in-memory form-draft store. */
function pageSession(): ReceiveStockDeps['session'] {
  const s = shop.session;
  return {
    get user() {
      return s.user;
    },
    get shiftId() {
      return s.shiftId;
    },
    can: (p) => s.can(p),
    saveFormDraft: (name, value) => drafts.set(name, JSON.parse(JSON.stringify(value))),
    loadFormDraft: <T>(name: string) =>
      drafts.has(name) ? (JSON.parse(JSON.stringify(drafts.get(name))) as T) : undefined,
    clearFormDraft: (name) => drafts.delete(name),
  };
}

let refreshes = 0;

function page(overrides: Partial<ReceiveStockDeps> = {}) {
  return new ReceiveStockController({
    ...attempts,
    getRecordedPurchase: purchases.getRecordedPurchase,
    getLatestPurchaseCost: purchases.getLatestPurchaseCost,
    getLatestPurchaseCosts: purchases.getLatestPurchaseCosts,
    listSupplierBalances: purchases.listSupplierBalances,
    listSuppliers: () => listSuppliers(false),
    searchProducts: products.searchProducts,
    getProductsByIds: products.getProductsByIds,
    updateProduct: (id, patch) => products.updateProduct(id, patch),
    refreshCatalogue: async () => {
      refreshes += 1;
    },
    uid: () => newUuidV7(),
    session: pageSession(),
    canVisitReceiveStock: () => true,
    chooseInvoiceFile: async () => null,
    readInvoiceFile: async () => {
      throw new Error('no invoice file in this test');
    },
    log: () => undefined,
    ...overrides,
  });
}

async function opened(overrides: Partial<ReceiveStockDeps> = {}) {
  const c = page(overrides);
  await c.open();
  await c.lastCosts;
  return c;
}

async function add(c: ReceiveStockController, id: string, qty: string, cost: string) {
  const [product] = await products.getProductsByIds([id]);
  c.addProduct(product);
  c.editLine(id, { qty, costAmount: cost });
}

const pendingRows = () => all(shop.db, "SELECT key FROM settings WHERE key LIKE 'pending_receiving:%'");

describe('receiving a delivery', () => {
  it('records a supplier delivery with a part payment once, clears the draft and reports its number', async () => {
    const c = await opened();
    expect(c.state).toBe('ready');
    await add(c, 'soap', '10', '3.50');
    await add(c, 'rice', '2.5', '25.00');
    c.setCostMode('rice', 'total');
    expect(c.form.lines[1].costAmount).toBe('62.50');
    c.editLine('rice', { costAmount: '25.00' });
    c.typeSupplier('NILE foods');
    c.edit({ paymentText: '20', reference: 'INV-77' });
    expect(c.form.supplierId).toBe('nile');
    expect(drafts.has(FORM_DRAFT_KEY)).toBe(true);

    expect(await c.confirm()).toBe(true);
    expect(c.finished).toMatchObject({ purchaseNo: 1, total: 6_000 });
    expect(stockOf(shop.db, 'soap').stock).toBe(12_000);
    expect(stockOf(shop.db, 'rice').stock).toBe(7_500);
    expect(
      one(shop.db, 'SELECT supplier_id, supplier_reference, total, due_at IS NOT NULL AS due FROM purchases'),
    ).toEqual({
      supplier_id: 'nile',
      supplier_reference: 'INV-77',
      total: 6_000,
      due: 1,
    });
    expect(all(shop.db, 'SELECT product_id, unit_cost, line_total FROM purchase_items ORDER BY product_id')).toEqual([
      { product_id: 'rice', unit_cost: 1_000, line_total: 2_500 },
      { product_id: 'soap', unit_cost: 350, line_total: 3_500 },
    ]);
    expect(one(shop.db, 'SELECT amount FROM supplier_payments')).toEqual({ amount: 2_000 });
    expect(pendingRows()).toEqual([]);
    expect(drafts.has(FORM_DRAFT_KEY)).toBe(false);
  });

  it('refuses in the order of its checks without writing anything', async () => {
    const c = await opened();
    const before = tableCounts(shop.db);
    expect(await c.confirm()).toBe(false);
    expect(c.notice?.key).toBe('receive.noLines');
    await add(c, 'soap', '1', '1');
    c.typeSupplier('Someone new');
    expect(await c.confirm()).toBe(false);
    expect(c.notice?.key).toBe('receive.supplierForUnpaid');
    c.edit({ paymentText: '1', method: 'bank_transfer', paymentReference: 'T-1' });
    expect(await c.confirm()).toBe(false);
    expect(c.notice?.key).toBe('receive.supplierForNonCash');
    expect(tableCounts(shop.db)).toEqual(before);
    expect(c.form.attemptId).toBeNull();
  });

  it('shows the last received cost of a product, or its cost price when never received', async () => {
    await purchases.receivePurchase({
      employeeId: MANAGER,
      shiftId: SHIFT,
      supplierId: 'nile',
      lines: [{ productId: 'soap', qtyMilli: 1_000, unitCost: 280 }],
    });
    const c = await opened();
    await add(c, 'soap', '1', '3.00');
    await c.lastCosts;
    await add(c, 'rice', '1', '10.00');
    await c.lastCosts;
    expect(c.form.lines.map((l) => [l.product.id, l.previousUnitCost])).toEqual([
      ['soap', 280],
      ['rice', 1_000],
    ]);
    c.addProduct(c.form.lines[0].product);
    expect(c.notice?.key).toBe('receive.alreadyAdded');
  });
});

describe('an interrupted delivery', () => {
  it('whose answer was lost is finished by the reopened page with its number, and the pending row goes', async () => {
    const lost = page({
      receiveRetainedPurchase: async (request) => {
        await attempts.receiveRetainedPurchase(request);
        throw new Error('connection lost');
      },
    });
    await lost.open();
    await add(lost, 'soap', '3', '10.00');
    lost.setCostMode('soap', 'total');
    lost.editLine('soap', { costAmount: '10.00' });
    lost.chooseSupplier({ id: 'nile', name: 'Nile Foods' } as never);
    await lost.confirm();
    expect([lost.state, lost.notice?.key]).toEqual(['pending', 'receive.failed']);
    expect(pendingRows()).toHaveLength(1);
    expect(one(shop.db, 'SELECT unit_cost, line_total FROM purchase_items')).toEqual({
      unit_cost: 333,
      line_total: 1_000,
    });

    const again = await opened();
    expect(again.finished).toMatchObject({ purchaseNo: 1, total: 1_000 });
    expect(pendingRows()).toEqual([]);
    expect(one(shop.db, 'SELECT COUNT(*) AS n FROM purchases')).toEqual({ n: 1 });
  });

  it('that never posted is shown for retry, and the retry posts it once under the same attempt ID', async () => {
    const failing = page({ receiveRetainedPurchase: async () => Promise.reject(new Error('store unreachable')) });
    await failing.open();
    await add(failing, 'rice', '1.5', '12.00');
    failing.typeSupplier('Nile Foods');
    await failing.confirm();
    const attemptId = failing.form.attemptId;
    expect(one(shop.db, 'SELECT COUNT(*) AS n FROM purchases')).toEqual({ n: 0 });

    const reopened = await opened();
    expect(reopened.state).toBe('pending');
    expect(reopened.form.lines.map((l) => [l.product.id, l.qty, l.costAmount])).toEqual([['rice', '1.5', '12.00']]);
    expect(reopened.form.attemptId).toBe(attemptId);
    expect(reopened.editable()).toBe(false);
    await reopened.retry();
    expect(reopened.finished?.purchaseId).toBe(attemptId);
    await reopened.retry();
    expect(all(shop.db, 'SELECT id FROM purchases')).toEqual([{ id: attemptId }]);
  });

  it('of an earlier shift can only be cancelled, which clears the form and records nothing', async () => {
    const failing = page({ receiveRetainedPurchase: async () => Promise.reject(new Error('crash')) });
    await failing.open();
    await add(failing, 'soap', '2', '3.00');
    failing.typeSupplier('Nile Foods');
    failing.edit({ note: 'yesterday' });
    await failing.confirm();

    openShift(shop.db, 'shift-2');
    shop.session.setShift('shift-2');
    const today = await opened();
    expect(today.state).toBe('pending');
    await today.retry();
    expect([today.state, today.notice?.key]).toEqual(['pending', 'receive.earlierShift']);
    await today.cancel();
    expect(today.state).toBe('ready');
    expect(today.form).toMatchObject({ lines: [], note: '', method: 'cash', attemptId: null });
    expect(pendingRows()).toEqual([]);
    expect(one(shop.db, 'SELECT COUNT(*) AS n FROM purchases')).toEqual({ n: 0 });
  });

  it('is checked only after a write of the employee still running has settled', async () => {
    const gate = deferred<void>();
    const slow = trackWrite(
      MANAGER,
      (async () => {
        await gate.promise;
        await attempts.retainReceiving(
          receivingRequest({ purchaseId: 'slow-1', lines: [{ productId: 'soap', qtyMilli: 1_000, unitCost: 100 }] }),
        );
      })(),
    );
    const c = page();
    const opening = c.open();
    // Everything that could run without the write has run; the check still waits.
    await flushAsync();
    expect(c.state).toBe('loading');
    gate.resolve();
    await slow;
    await opening;
    expect([c.state, c.form.attemptId]).toEqual(['pending', 'slow-1']);
  });

  it('blocks the form when the check fails, and a second check opens it', async () => {
    let fail = true;
    const c = await opened({
      getPendingReceiving: async (id) => {
        if (fail) throw new Error('disk');
        return attempts.getPendingReceiving(id);
      },
    });
    expect([c.state, c.notice?.key, c.editable()]).toEqual(['recoveryFailed', 'receive.recoveryFailed', false]);
    fail = false;
    await c.load();
    expect(c.state).toBe('ready');
  });
});

describe('the form draft and the reorder hand-off', () => {
  const handoffCtx = (): HandoffContext => ({
    user: shop.session.user,
    shiftId: shop.session.shiftId,
    can: (p) => shop.session.can(p),
    canVisitReceiveStock: () => true,
  });
  const order = {
    supplierId: 'nile',
    supplierName: 'Nile Foods',
    note: 'weekly order',
    lines: [{ productId: 'rice', qtyMilli: 4_000, unitCostMinor: 950, sold7Milli: 3_000, onHandMilli: 5_000 }],
  };

  it('fills an empty form with the planned lines, supplier and note', async () => {
    offerReorderHandoff(handoffCtx(), order);
    const c = await opened();
    expect(c.form).toMatchObject({ supplierId: 'nile', supplierName: 'Nile Foods', note: 'weekly order' });
    expect(c.form.lines.map((l) => [l.product.id, l.qty, l.costMode, l.costAmount])).toEqual([
      ['rice', '4', 'unit', '9.50'],
    ]);
  });

  it('is refused while the form holds lines, which stay as they were', async () => {
    const first = await opened();
    await add(first, 'soap', '1', '3.00');
    offerReorderHandoff(handoffCtx(), order);
    const c = await opened();
    expect(c.notice?.key).toBe('receive.handoffRefused');
    expect(c.form.lines.map((l) => l.product.id)).toEqual(['soap']);
  });

  it('is not applied when a planned product is no longer active', async () => {
    shop.db.prepare("UPDATE products SET active = 0 WHERE id = 'rice'").run();
    offerReorderHandoff(handoffCtx(), order);
    const c = await opened();
    expect([c.notice?.key, c.form.lines.length, c.form.supplierId]).toEqual(['receive.handoffUnavailable', 0, '']);
  });

  it('restores the draft of this shift without deleted products, and drops a draft of another shift', async () => {
    const first = await opened();
    await add(first, 'soap', '2', '3.00');
    await add(first, 'rice', '1', '9.00');
    shop.db.prepare("UPDATE products SET deleted_at = '2026-01-05T09:00:00.000Z' WHERE id = 'rice'").run();
    const back = await opened();
    expect([back.notice?.key, back.form.lines.map((l) => [l.product.id, l.qty])]).toEqual([
      'receive.draftItemsRemoved',
      [['soap', '2']],
    ]);
    openShift(shop.db, 'shift-2');
    shop.session.setShift('shift-2');
    const later = await opened();
    expect(later.form.lines).toEqual([]);
  });
});

describe('a selling price corrected on a line', () => {
  it('is saved alone at once, refreshes the checkout catalogue, and stays after the delivery is cancelled', async () => {
    const failing = page({ receiveRetainedPurchase: async () => Promise.reject(new Error('crash')) });
    await failing.open();
    await add(failing, 'soap', '2', '3.75');
    const before = refreshes;
    failing.editLine('soap', { sellingPrice: '-1' });
    await failing.commitSellingPrice('soap');
    expect(failing.form.lines[0].sellingPriceError).toBe('receive.invalidSellingPrice');
    failing.editLine('soap', { sellingPrice: '5.25' });
    await failing.commitSellingPrice('soap');
    expect(failing.form.lines[0].sellingPriceStatus).toBe('saved');
    expect(one(shop.db, "SELECT selling_price, cost_price FROM products WHERE id = 'soap'")).toEqual({
      selling_price: 525,
      cost_price: 300,
    });
    expect(refreshes).toBe(before + 1);

    failing.typeSupplier('Nile Foods');
    await failing.confirm();
    await failing.cancel();
    expect(one(shop.db, "SELECT selling_price FROM products WHERE id = 'soap'")).toEqual({ selling_price: 525 });
  });

  it('blocks confirming while it saves', async () => {
    const gate = deferred<void>();
    const c = await opened({ updateProduct: () => gate.promise });
    await add(c, 'soap', '1', '3.00');
    c.typeSupplier('Nile Foods');
    c.editLine('soap', { sellingPrice: '9' });
    const saving = c.commitSellingPrice('soap');
    expect(await c.confirm()).toBe(false);
    await expect(c.stageInvoiceLines([])).rejects.toThrow('Receiving is unavailable');
    gate.resolve();
    await saving;
    expect(await c.confirm()).toBe(true);
  });
});

describe('importing a supplier invoice', () => {
  const invoice: InvoiceDocument = { format: 'csv', rows: [['Rice', '2', '11.00']], text: '' };
  const productsById = async (...ids: string[]) => {
    const list = await products.getProductsByIds(ids);
    return ids.map((id) => list.find((p) => p.id === id)!);
  };

  it('locks the form while it reads, then reviews the invoice and stages its lines after the form lines', async () => {
    const read = deferred<InvoiceDocument>();
    const paths: string[] = [];
    const c = await opened({
      chooseInvoiceFile: async () => '/shop/invoices/nile-17.csv',
      readInvoiceFile: (path) => {
        paths.push(path);
        return read.promise;
      },
    });
    await add(c, 'soap', '1', '3.00');
    const importing = c.importInvoice();
    expect([c.state, c.editable(), c.canImport()]).toEqual(['importing', false, false]);
    read.resolve(invoice);
    await importing;
    expect(paths).toEqual(['/shop/invoices/nile-17.csv']);
    expect([c.state, c.invoice]).toEqual(['reviewing', invoice]);

    const [rice] = await productsById('rice');
    await c.stageInvoiceLines([{ product: rice, qtyMilli: 2_000, unitCostMinor: 1_100 }]);
    c.closeInvoiceReview();
    await c.lastCosts;
    expect([c.state, c.invoice]).toEqual(['ready', null]);
    expect(c.notice).toMatchObject({ key: 'invoice.staged', values: { count: 1 }, kind: 'success' });
    expect(
      c.form.lines.map((l) => [l.product.id, l.qty, l.costMode, l.costAmount, l.sellingPrice, l.previousUnitCost]),
    ).toEqual([
      ['soap', '1', 'unit', '3.00', '4.50', 300],
      ['rice', '2', 'unit', '11.00', '14.00', 1_000],
    ]);
    expect((drafts.get(FORM_DRAFT_KEY) as { lines: unknown[] }).lines).toHaveLength(2);
  });

  it('shows its own message when the file cannot be read, and leaves the form as it was', async () => {
    const logged: unknown[] = [];
    const c = await opened({
      chooseInvoiceFile: async () => '/shop/invoices/broken.xlsx',
      readInvoiceFile: async () => {
        throw new Error('Open XLSX: zip archive is damaged');
      },
      log: (_message, error) => logged.push(error),
    });
    await add(c, 'soap', '4', '3.00');
    await c.lastCosts;
    const before = JSON.stringify(c.form);
    await c.importInvoice();
    expect([c.state, c.invoice, c.notice]).toEqual(['ready', null, { key: 'invoice.extractError', kind: 'error' }]);
    expect(JSON.stringify(c.form)).toBe(before);
    expect(String(logged[0])).toContain('zip archive is damaged');
  });

  it('returns to the form when the dialog is cancelled, without reading anything', async () => {
    let reads = 0;
    const c = await opened({
      readInvoiceFile: async () => {
        reads += 1;
        return invoice;
      },
    });
    await c.importInvoice();
    expect([c.state, c.invoice, reads]).toEqual(['ready', null, 0]);
  });

  it('refuses staging a product already on the form or twice, and staging into a locked form', async () => {
    const c = await opened({ chooseInvoiceFile: async () => '/i.csv', readInvoiceFile: async () => invoice });
    await add(c, 'soap', '1', '3.00');
    await c.importInvoice();
    const [rice, soap] = await productsById('rice', 'soap');
    const line = (product: typeof rice) => ({ product, qtyMilli: 1_000, unitCostMinor: 100 });
    await expect(c.stageInvoiceLines([line(rice), line(soap)])).rejects.toThrow('Product already in receiving draft');
    await expect(c.stageInvoiceLines([line(rice), line(rice)])).rejects.toThrow('Product already in receiving draft');
    expect(c.form.lines.map((l) => l.product.id)).toEqual(['soap']);
    expect(c.state).toBe('reviewing');

    // A delivery awaiting recovery takes no invoice lines, and offers no import.
    const failing = await opened({ receiveRetainedPurchase: async () => Promise.reject(new Error('disk gone')) });
    await add(failing, 'soap', '1', '3.00');
    failing.typeSupplier('Nile Foods');
    await failing.confirm();
    expect(failing.state).toBe('pending');
    expect(failing.canImport()).toBe(false);
    await expect(failing.stageInvoiceLines([line(rice)])).rejects.toThrow('Receiving is unavailable');
  });

  it('is not offered while a selling price is being saved', async () => {
    const gate = deferred<void>();
    let chosen = 0;
    const c = await opened({
      updateProduct: () => gate.promise,
      chooseInvoiceFile: async () => {
        chosen += 1;
        return null;
      },
    });
    await add(c, 'soap', '1', '3.00');
    c.editLine('soap', { sellingPrice: '9' });
    const saving = c.commitSellingPrice('soap');
    expect(c.canImport()).toBe(false);
    await c.importInvoice();
    expect([c.state, chosen]).toEqual(['ready', 0]);
    gate.resolve();
    await saving;
    expect(c.canImport()).toBe(true);
  });
});
