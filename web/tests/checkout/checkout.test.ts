// The checkout driven end to end over a real SQLite database built from the
// migrations: scans through the scan catalogue and the stock check, the draft
// kept for recovery, hold and recall between cashiers, and a payment whose
// reply is lost after the sale was written.
import { CheckoutCart, type CartServices } from '../../src/lib/checkout/cart';
import { CheckoutInput } from '../../src/lib/checkout/input';
import { PaymentDialog } from '../../src/lib/checkout/payment';
import { ScanCatalog } from '../../src/lib/checkout/scanCatalog';
import { ean13CheckDigit, parseScaleBarcode } from '../../src/lib/checkout/scale';
import { writerCheck } from '../../src/lib/checkout/testing/writerCheck';
import type { CartProduct, CommitSaleInput } from '../../src/lib/checkout/types';
import { uid } from '../../src/lib/runtime';
import {
  deleteActiveCartDraft,
  discardActiveCartDraft,
  loadActiveCartDraft,
  saveActiveCartDraft,
} from '../../src/lib/db/repositories/activeCart.repo';
import { holdCart, listHeld, recallCart } from '../../src/lib/db/repositories/heldSales.repo';
import { getAvailableStockMilli, getProduct, listScanCatalogue } from '../../src/lib/db/repositories/products.repo';
import { getSetting } from '../../src/lib/db/repositories/settings.repo';
import { commitSale, isCheckoutAttemptRecorded } from '../../src/lib/db/repositories/sales.repo';
import { createNoReceiptReturn } from '../../src/lib/db/repositories/returns.repo';
import { openShift } from '../../src/lib/db/repositories/shifts.repo';
import { addEmployee, all, one, openShop, run, saleWriterDouble, setSettingRow, type Shop } from '../ops/shop';

const T0 = '2026-12-15T09:00:00.000Z';
const PERMISSIONS = ['page_checkout', 'void_item', 'refund_sale', 'open_drawer', 'close_shift', 'view_reports'];

function addProduct(
  shop: Shop,
  id: string,
  fields: { barcode?: string; price: number; stock: number; unit?: string; scale?: [string, string]; taxBp?: number },
) {
  run(
    shop.db,
    `INSERT INTO products (id, sku, barcode, title, cost_price, selling_price, tax_rate_bp, stock_qty_milli, stock_base_qty_milli,
       base_cost_price, unit, is_scale_item, scale_prefix, scale_code, created_at, updated_at)
     VALUES (?, ?, ?, ?, 100, ?, ?, ?, ?, 100, ?, ?, ?, ?, ?, ?)`,
    id,
    `SKU-${id}`,
    fields.barcode ?? null,
    `Product ${id}`,
    fields.price,
    fields.taxBp ?? 0,
    fields.stock,
    fields.stock,
    fields.unit ?? 'piece',
    fields.scale ? 1 : 0,
    fields.scale?.[0] ?? null,
    fields.scale?.[1] ?? null,
    T0,
    T0,
  );
}

function realServices(shop: Shop): CartServices {
  return {
    uid: () => uid(),
    can: (p) => shop.session.can(p),
    saveActiveCartDraft: (s, e, c, a) => saveActiveCartDraft(s, e, c, a ?? null),
    deleteActiveCartDraft,
    loadActiveCartDraft: (s, e) => loadActiveCartDraft(s, e),
    discardActiveCartDraft,
    holdCart,
    recallCart: async (id, s, e, v) => recallCart(id, s, e, v),
    getAvailableStockMilli: (p, s, lines) => getAvailableStockMilli(p, s, lines),
    getSetting,
    commitSale,
    createNoReceiptReturn: async (input) => createNoReceiptReturn(input),
    scheduleIdleReencryption: async () => undefined,
  };
}

async function till(shop: Shop, employeeId: string, shiftId: string) {
  const cart = new CheckoutCart(realServices(shop));
  cart.setContext(employeeId, shiftId);
  const catalog = new ScanCatalog({ listScanCatalogue });
  await catalog.rebuild();
  const input = new CheckoutInput({
    cart,
    lookupBarcode: (c) => catalog.lookupBarcode(c),
    lookupScale: (k) => catalog.lookupScale(k),
    getProduct: async (id) => (await getProduct(id)) as CartProduct | null,
    findByBarcode: async () => null,
    findBySku: async () => null,
    recordUnmatchedBarcode: async () => undefined,
    can: (p) => shop.session.can(p),
    checkoutReady: () => true,
    contextStamp: () => `${shop.session.user?.id}/${shop.session.shiftId}`,
    feedback: () => undefined,
    lineAdded: () => undefined,
  });
  return { cart, input };
}

describe('checkout on a real database', () => {
  let shop: Shop;
  let shiftId: string;
  let lostReplies = 0;
  const label = (first12: string) => first12 + ean13CheckDigit(first12);

  beforeEach(async () => {
    lostReplies = 0;
    const writerCalls: CommitSaleInput[] = [];
    shop = openShop({
      commitSaleCommand: async (input) => {
        // Stands in for the sale writer, refusing whatever the native check would refuse.
        writerCheck(input as CommitSaleInput);
        const result = await saleWriterDouble(shop.db, writerCalls)(input);
        if (lostReplies > 0) {
          lostReplies -= 1;
          throw new Error('Cannot reach the store server. Reconnect to continue. Pending requests are retained.');
        }
        return result;
      },
    });
    addEmployee(shop.db, 'e1');
    addEmployee(shop.db, 'e2');
    shop.signIn('e1', PERMISSIONS);
    shiftId = await openShift('e1', 0);
    shop.session.setShift(shiftId);
    addProduct(shop, 'milk', { barcode: '6221000000012', price: 2550, stock: 10_000, taxBp: 1400 });
    addProduct(shop, 'cheese', { price: 40000, stock: 5_000, unit: 'kg', scale: ['20', '00001'] });
  });
  afterEach(() => shop.close());

  it('scans, keeps the draft through a lock, and records one sale when the first reply is lost', async () => {
    const { cart, input } = await till(shop, 'e1', shiftId);
    await cart.loadRecovery();
    expect(await input.handleScan('6221000000012')).toBe('added');
    expect(await input.handleScan('6221000000012')).toBe('added');
    expect(await input.handleScan(label('200000101250'))).toBe('added');
    await cart.flushDrafts();
    expect(one<{ n: number }>(shop.db, 'SELECT COUNT(*) AS n FROM active_cart_drafts').n).toBe(1);

    // A lock and a fresh sign-in of the same cashier bring the cart back.
    cart.setContext(null, null);
    shop.signIn('e1', PERMISSIONS);
    cart.setContext('e1', shiftId);
    const draft = await cart.loadRecovery();
    expect(draft?.lines.map((l) => [l.productId, l.qtyMilli])).toEqual([
      ['milk', 2000],
      ['cheese', 1250],
    ]);
    cart.restoreRecovery(draft);

    const dialog = new PaymentDialog({
      cart,
      uid: () => uid(),
      can: (p) => shop.session.can(p),
      hasOpenShift: () => true,
      isRegisterMode: () => false,
      listCustomers: async () => [],
      isCheckoutAttemptRecorded,
      runPrintJob: async () => 'sent',
      notify: () => undefined,
      chime: () => undefined,
    });
    dialog.openFor();
    // 2 × 25.50 + 14 % tax, and 1.250 kg at 400.00.
    expect(dialog.total).toBe(5100 + 714 + 50000);
    dialog.selectMethod('cash');
    dialog.setAmountText('300');
    dialog.recordCurrent();
    dialog.selectMethod('card');
    dialog.setReference('Visa');
    dialog.recordCurrent();
    lostReplies = 1;
    expect(await dialog.complete(true)).toBe('failed');
    expect(dialog.attempt?.pending).toBe(true);
    expect(await dialog.complete(true)).toBe('done');

    const sales = all<{ id: string; total: number }>(shop.db, 'SELECT id, total FROM sales');
    expect(sales).toEqual([{ id: dialog.lastSale!.saleId, total: 55814 }]);
    expect(all(shop.db, 'SELECT method, amount, reference FROM sale_payments ORDER BY created_at, id')).toEqual([
      { method: 'cash', amount: 30000, reference: null },
      { method: 'card', amount: 25814, reference: 'Visa' },
    ]);
    await cart.flushDrafts();
    expect(one<{ n: number }>(shop.db, 'SELECT COUNT(*) AS n FROM active_cart_drafts').n).toBe(0);
    // The recovered draft of a recorded sale is never offered again.
    cart.setContext(null, null);
    cart.setContext('e1', shiftId);
    expect(await cart.loadRecovery()).toBeNull();
  });

  it('limits a scan to the stock left and hands a held cart to another cashier of the shift', async () => {
    setSettingRow(shop.db, 'allow_negative_stock', '0');
    const first = await till(shop, 'e1', shiftId);
    await first.cart.loadRecovery();
    first.input.setMultiplier(12);
    expect(await first.input.handleScan('6221000000012')).toBe('added');
    expect(first.cart.lines[0].qtyMilli).toBe(10_000);
    expect(await first.input.handleScan('6221000000012')).toBe('out-of-stock');
    const heldId = await first.cart.hold('table 2');
    expect(first.cart.isEmpty).toBe(true);

    shop.signIn('e2', PERMISSIONS);
    const second = await till(shop, 'e2', shiftId);
    await second.cart.loadRecovery();
    await second.cart.recall(heldId);
    expect(second.cart.lines.map((l) => [l.productId, l.qtyMilli])).toEqual([['milk', 10_000]]);
    expect(await listHeld(shiftId)).toEqual([]);
    await second.cart.flushDrafts();
    expect(all(shop.db, 'SELECT employee_id FROM active_cart_drafts')).toEqual([{ employee_id: 'e2' }]);
  });
});

describe('the scan catalogue', () => {
  const label = (first12: string) => first12 + ean13CheckDigit(first12);
  // 21 / item 00123 / 1.250 kg, and the same item code under prefix 20.
  const weighed = label('210012301250');
  const codes = [weighed, label('200012301250'), '6221000000012', '6221000000029', '6221000000036', '6221000000043'];
  const resolve = (catalog: ScanCatalog) =>
    codes.map((code) => {
      const scale = parseScaleBarcode(code);
      return (scale ? catalog.lookupScale(scale.key) : catalog.lookupBarcode(code))?.id ?? null;
    });
  // What each code finds: the weighed cheese by its label only under its own
  // prefix; milk by its primary and its additional barcode; nothing for the
  // inactive and deleted products or a deleted additional barcode.
  const expected = ['cheese', null, 'milk', 'milk', null, null];

  it('is read from the database before anyone signs in, live and active products only', async () => {
    const shop = openShop();
    try {
      addProduct(shop, 'cheese', { price: 16_000, stock: 20_000, unit: 'kg', scale: ['21', '00123'] });
      addProduct(shop, 'milk', { barcode: '6221000000012', price: 2550, stock: 10_000 });
      addProduct(shop, 'off', { barcode: '6221000000036', price: 100, stock: 0 });
      addProduct(shop, 'gone', { barcode: '6221000000043', price: 100, stock: 0, scale: ['20', '00123'] });
      run(shop.db, "UPDATE products SET active = 0 WHERE id = 'off'");
      run(shop.db, "UPDATE products SET deleted_at = ? WHERE id = 'gone'", T0);
      run(
        shop.db,
        `INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at) VALUES ('b1', 'milk', '6221000000029', ?, ?)`,
        T0,
        T0,
      );
      run(
        shop.db,
        `INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at, deleted_at) VALUES ('b2', 'milk', '6221000000043', ?, ?, ?)`,
        T0,
        T0,
        T0,
      );
      expect(shop.session.user).toBeNull();
      const catalog = new ScanCatalog({ listScanCatalogue });
      expect(await catalog.rebuild()).toBe(true);
      expect(resolve(catalog)).toEqual(expected);
    } finally {
      shop.close();
    }
  });

  it("is read on a register from the store's public catalogue, which needs no cashier", async () => {
    const asked: string[] = [];
    const shop = openShop({
      register: true,
      storeCommand: async () => {
        throw new Error('Cashier identity unavailable');
      },
      storePublic: async (action) => {
        asked.push(action);
        // The store's reply: live, active products, and the live additional
        // barcodes of every product (an inactive one's among them).
        return {
          products: [
            {
              id: 'cheese',
              sku: 'CHS',
              barcode: null,
              scale_prefix: '21',
              scale_code: '00123',
              title: 'Cheese',
              cost_price: 9000,
              selling_price: 16_000,
              tax_rate_bp: 0,
              stock_qty_milli: 20_000,
              unit: 'kg',
              is_scale_item: 1,
            },
            {
              id: 'milk',
              sku: 'MLK',
              barcode: '٦٢٢١٠٠٠٠٠٠٠١٢',
              scale_prefix: null,
              scale_code: null,
              title: 'Milk',
              cost_price: 100,
              selling_price: 2550,
              tax_rate_bp: 0,
              stock_qty_milli: 10_000,
              unit: 'piece',
              is_scale_item: 0,
            },
          ],
          aliases: [
            { product_id: 'milk', barcode: '6221000000029' },
            { product_id: 'off', barcode: '6221000000036' },
          ],
        };
      },
    });
    try {
      const catalog = new ScanCatalog({ listScanCatalogue });
      expect(await catalog.rebuild()).toBe(true);
      expect(asked).toEqual(['catalog']);
      expect(resolve(catalog)).toEqual(expected);
    } finally {
      shop.close();
    }
  });

  it('fails its build on a store reply that is not a catalogue, keeping the maps it had', async () => {
    let reply: unknown = { products: [{ id: 'milk', barcode: '6221000000012' }], aliases: [] };
    const shop = openShop({ register: true, storePublic: async () => reply });
    try {
      const catalog = new ScanCatalog({ listScanCatalogue });
      await catalog.rebuild();
      for (const bad of [null, { products: [] }, { products: {}, aliases: [] }]) {
        reply = bad;
        await expect(catalog.rebuild()).rejects.toThrow('The scan catalogue could not be read');
        expect(catalog.lookupBarcode('6221000000012')?.id).toBe('milk');
      }
    } finally {
      shop.close();
    }
  });
});
