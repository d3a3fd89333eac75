// The checkout's live objects, bound to the real business operations: the one
// cart, the input handling and the payment dialog (the scan catalogue they
// read is lib/checkout/liveScanCatalogue). The frame's hooks bind the cart to
// the signed-in cashier and start the scanner.
import { CheckoutCart, type CartServices } from '../../lib/checkout/cart';
import { CheckoutInput, type Feedback } from '../../lib/checkout/input';
import { PaymentDialog, type PrintOutcome } from '../../lib/checkout/payment';
import { inventoryScanTarget, refreshScanCatalogue, scanCatalog } from '../../lib/checkout/liveScanCatalogue';
import { installScanner, scanRouter } from '../../lib/checkout/scanner';
import type { CartProduct, CartSnapshot } from '../../lib/checkout/types';
import { uid } from '../../lib/runtime';
import { isStoreRegister } from '../../lib/store/callPath';
import { scheduleDatabaseReencryption } from '../../lib/db/standalone';
import {
  deleteActiveCartDraft,
  discardActiveCartDraft,
  loadActiveCartDraft,
  saveActiveCartDraft,
} from '../../lib/db/repositories/activeCart.repo';
import { holdCart, recallCart } from '../../lib/db/repositories/heldSales.repo';
import { getAvailableStockMilli, getProduct } from '../../lib/db/repositories/products.repo';
import { findByBarcode, findBySku } from '../../lib/db/repositories/productSearch';
import { recordUnmatchedBarcode } from '../../lib/db/repositories/unmatchedBarcodes.repo';
import { getSetting } from '../../lib/db/repositories/settings.repo';
import { commitSale, isCheckoutAttemptRecorded } from '../../lib/db/repositories/sales.repo';
import { createNoReceiptReturn } from '../../lib/db/repositories/returns.repo';
import { getOpenShift } from '../../lib/db/repositories/shifts.repo';
import { listCustomers } from '../../lib/db/repositories/customers.repo';
import { printerIsSet, runReceiptJob } from '../../lib/printing/printing';
import { toast } from '../../lib/i18n/toast';
import { frameHooks, router, session, shellStore } from '../../shell/desktop';
import { openDialogCount } from '../../ui/Modal';
import { playTone } from './sounds';

const services: CartServices = {
  uid: () => uid(),
  can: (permission) => session.can(permission),
  saveActiveCartDraft: (shiftId, employeeId, cart, lastAttemptId) =>
    saveActiveCartDraft(shiftId, employeeId, cart, lastAttemptId ?? null),
  deleteActiveCartDraft,
  loadActiveCartDraft: (shiftId, employeeId) => loadActiveCartDraft(shiftId, employeeId),
  discardActiveCartDraft: (shiftId, employeeId, recheck) => discardActiveCartDraft(shiftId, employeeId, recheck),
  holdCart: (input) => holdCart(input),
  recallCart: async (id, shiftId, employeeId, validator) =>
    (await recallCart(id, shiftId, employeeId, validator)) as CartSnapshot,
  getAvailableStockMilli: (productId, shiftId, lines) => getAvailableStockMilli(productId, shiftId, lines),
  getSetting: (key) => getSetting(key),
  commitSale: (input) => commitSale(input),
  createNoReceiptReturn: async (input) => {
    const result = await createNoReceiptReturn(input);
    return { ...result, returnId: input.returnId };
  },
  scheduleIdleReencryption: async () => {
    if (!isStoreRegister()) scheduleDatabaseReencryption();
  },
  logError: (message, error) => console.warn(message, error),
};

export const checkoutCart = new CheckoutCart(services);

/** Set by the checkout page while it is shown; the key names what a queued scan must still find. */
export const pageState = {
  shown: false,
  stampExtra: '',
  onLineAdded: (_lineId: string, _open: boolean) => undefined as void,
};

export function feedback(item: Feedback): void {
  if (item.kind === 'sound') {
    playTone(item.tone);
    return;
  }
  toast[item.level]({ key: item.key, values: item.values });
}

export const checkoutInput = new CheckoutInput({
  cart: checkoutCart,
  lookupBarcode: (code) => scanCatalog.lookupBarcode(code),
  lookupScale: (key) => scanCatalog.lookupScale(key),
  getProduct: async (id) => (await getProduct(id)) as CartProduct | null,
  findByBarcode: async (code) => (await findByBarcode(code)) as CartProduct | null,
  findBySku: async (sku) => (await findBySku(sku)) as CartProduct | null,
  recordUnmatchedBarcode: (code) => recordUnmatchedBarcode(code),
  catalogPending: () => scanCatalog.pending(),
  can: (permission) => session.can(permission),
  checkoutReady: () =>
    pageState.shown &&
    router.current === 'checkout' &&
    session.can('page_checkout') &&
    session.shiftId !== null &&
    openDialogCount() === 0 &&
    !shellStore.get().dialogOpen &&
    !shellStore.get().paletteOpen,
  contextStamp: () =>
    `${session.generation}|${session.user?.id ?? ''}|${session.shiftId ?? ''}|${router.current}|${openDialogCount()}|${pageState.stampExtra}`,
  feedback,
  lineAdded: (lineId, open) => pageState.onLineAdded(lineId, open),
});

export const paymentDialog = new PaymentDialog({
  cart: checkoutCart,
  uid: () => uid(),
  can: (permission) => session.can(permission),
  hasOpenShift: () => session.shiftId !== null,
  isRegisterMode: () => isStoreRegister(),
  listCustomers: async () =>
    (await listCustomers()).map((c) => ({
      id: c.id,
      name: c.name,
      phone: c.phone,
      credit_limit: c.credit_limit,
      balance: c.balance,
    })),
  isCheckoutAttemptRecorded: (attemptId, employeeId, shiftId) =>
    isCheckoutAttemptRecorded(attemptId, employeeId, shiftId),
  runPrintJob: async (saleId, print): Promise<PrintOutcome> => {
    // Without a printer no job is made for the sale, so the job is skipped:
    // when a print was asked for, that is worth saying.
    const outcome = await runReceiptJob(saleId, false, { afterCheckout: true });
    return outcome === 'skipped' && print && !(await printerIsSet()) ? 'no_printer' : outcome;
  },
  notify: (level, key, values) => toast[level]({ key, values }),
  chime: () => playTone('complete'),
});

const INVENTORY_PAGES = new Set(['inventory', 'inventory-workspace']);

let scannerRemoval: (() => void) | null = null;

/** Plugs the checkout into the frame: cart binding, scan catalogue and scanner, the open-shift lookup. */
export function installCheckout(): void {
  frameHooks.bindCart = (pair) => checkoutCart.setContext(pair.employeeId, pair.shiftId);
  // Emptied as a change of cashier: the next binding, even to the same pair,
  // then offers the stored draft for recovery.
  frameHooks.clearCart = () => checkoutCart.setContext(null, null);
  frameHooks.saleOpen = () => !checkoutCart.isEmpty;
  frameHooks.getOpenShift = async () => {
    const shift = await getOpenShift();
    return shift ? { id: shift.id } : null;
  };
  frameHooks.startInput = async () => {
    if (!scannerRemoval && typeof window !== 'undefined') scannerRemoval = installScanner(window);
    await scanCatalog.rebuild().catch((error) => console.warn('Scan catalogue could not be built', error));
  };
  frameHooks.refreshCatalogue = refreshScanCatalogue;
  scanRouter.listen((code) => {
    const inventoryTarget = inventoryScanTarget();
    if (inventoryTarget && INVENTORY_PAGES.has(router.current) && session.can('manage_inventory')) {
      inventoryTarget(scanCatalog.inventoryCode(code));
      return;
    }
    void checkoutInput.handleScan(code);
  });
}
