// The checkout driven end to end over a real SQLite database built from the
// migrations: scans through the scan catalogue and the stock check, the draft
// kept for recovery, hold and recall between cashiers, and a payment whose
// reply is lost after the sale was written.
import { CheckoutCart, type CartServices } from '../../src/lib/checkout/cart';
import { CheckoutInput } from '../../src/lib/checkout/input';
import { PaymentDialog } from '../../src/lib/checkout/payment';
import { ScanCatalog } from '../../src/lib/checkout/scanCatalog';
import { ean13CheckDigit } from '../../src/lib/checkout/scale';
import { writerCheck } from '../../src/lib/checkout/testing/writerCheck';
import type { CartProduct, CommitSaleInput } from '../../src/lib/checkout/types';
import { uid } from '../../src/lib/runtime';
import { deleteActiveCartDraft, discardActiveCartDraft, loadActiveCartDraft, saveActiveCartDraft } from '../../src/lib/db/repositories/activeCart.repo';
import { holdCart, listHeld, recallCart } from '../../src/lib/db/repositories/heldSales.repo';
import { getAvailableStockMilli, getProduct, listProducts } from '../../src/lib/db/repositories/products.repo';
import { getSetting } from '../../src/lib/db/repositories/settings.repo';
import { commitSale, isCheckoutAttemptRecorded } from '../../src/lib/db/repositories/sales.repo';
import { createNoReceiptReturn } from '../../src/lib/db/repositories/returns.repo';
import { openShift } from '../../src/lib/db/repositories/shifts.repo';
import { addEmployee, all, one, openShop, run, saleWriterDouble, setSettingRow, type Shop } from '../ops/shop';

const T0 = '2026-12-15T09:00:00.000Z';
const PERMISSIONS = ['page_checkout', 'void_item', 'refund_sale', 'open_drawer', 'close_shift', 'view_reports'];

function addProduct(shop: Shop, id: string, fields: { barcode?: string; price: number; stock: number; unit?: string; scale?: [string, string]; taxBp?: number }) {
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
  const catalog = new ScanCatalog({ listProducts: async () => (await listProducts()) as CartProduct[] });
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
