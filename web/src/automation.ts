// Entry points for the end-to-end tests. Installed only when the window is
// driven by WebDriver, which the program allows only in its automation build
// started with --automation; a shop's window never gets them. They
// are the page's own modules (never copies of them), so a test
// runs exactly the code the screens run.
import { getDb, reencryptDatabaseNow, scheduleDatabaseReencryption } from './lib/db/standalone';
import { inTransaction } from './lib/domain/util';
import { createEmployee } from './lib/db/repositories/employees.repo';
import { hashEmployeePin } from './pages/employees/employeesLogic';
import { getSetting } from './lib/db/repositories/settings.repo';
import { commitCustomerSetup, loadCustomerSetupDraft } from './lib/db/repositories/customers.repo';
import { closeShift, getOpenShift, openShift } from './lib/db/repositories/shifts.repo';
import { commitSale, getSaleReceipt } from './lib/db/repositories/sales.repo';
import {
  commitInventoryWorkspace,
  createProduct,
  getProduct,
  listStockCountProducts,
  loadInventoryWorkspaceDraft,
  saveInventoryWorkspaceDraft,
} from './lib/db/repositories/products.repo';
import { savePrinterSettings } from './lib/printing/printerSettings';
import { printSaleReceipt, printTestReceipt, runReceiptJob } from './lib/printing/printing';
import { renderTextRasters } from './lib/printing/rasters';
import { session, shellStore, startFrame } from './shell/desktop';
import { onLocaleChange, setLocale } from './lib/i18n';
import { checkoutCart } from './pages/checkout/services';
import { rebuildScanCatalogue, scanCatalog } from './lib/checkout/liveScanCatalogue';
import { clearProductSearchCache, searchProducts } from './lib/db/repositories/productSearch';
import { openLinkedReturnDialog } from './pages/checkout/LinkedReturnDialogView';
import * as expenses from './lib/db/repositories/expenses.repo';
import * as sales from './lib/db/repositories/sales.repo';
import * as purchases from './lib/db/repositories/purchases.repo';
import * as suppliers from './lib/db/repositories/suppliers.repo';
import * as supplierHistory from './lib/db/repositories/supplierHistory.repo';
import * as supplierReturns from './lib/db/repositories/supplierReturns.repo';
import * as receivingAttempts from './lib/db/repositories/receivingAttempts.repo';
import * as purchaseReturnAttempts from './lib/db/repositories/purchaseReturnAttempts.repo';
import * as supplierPaymentAttempts from './lib/db/repositories/supplierPaymentAttempts.repo';
import * as supplierStockReturnAttempts from './lib/db/repositories/supplierStockReturnAttempts.repo';
import { h, render } from 'preact';
import { readInvoiceFile } from './lib/invoices/readInvoiceFile';
import { parseInvoiceLines } from './lib/invoices/parseInvoiceLines';
import type { InvoiceDocument } from './lib/invoices/types';
import { setInvoke } from './lib/native/invoke';
import { InvoiceReviewDialog, type StagedLine } from './pages/receive-stock/InvoiceReviewDialog';

/**
 * Shows the invoice review dialog over the current screen, as the
 * receive-stock page shows it. Each staging is recorded in `staged` (and
 * fails while `failStaging` is set); `closed` turns true when the dialog
 * closes itself or is closed.
 */
function openInvoiceReview(invoice: InvoiceDocument, options: { failStaging?: boolean } = {}) {
  const state = {
    staged: [] as Array<Array<{ productId: string; qtyMilli: number; unitCostMinor: number }>>,
    failStaging: options.failStaging ?? false,
    closed: false,
  };
  const element = document.createElement('div');
  element.id = 'invoice-review-host';
  document.body.appendChild(element);
  const onStage = async (lines: StagedLine[]) => {
    if (state.failStaging) throw new Error('Product already in receiving draft');
    state.staged.push(
      lines.map((l) => ({ productId: l.product.id, qtyMilli: l.qtyMilli, unitCostMinor: l.unitCostMinor })),
    );
  };
  const show = () => render(h(InvoiceReviewDialog, { open: true, invoice, onStage, onClose }), element);
  // The page's own screens are redrawn from the frame when the language
  // changes; this host is outside the frame, so it redraws itself.
  const stopFollowingLocale = onLocaleChange(show);
  function onClose() {
    state.closed = true;
    stopFollowingLocale();
    render(null, element);
    element.remove();
  }
  show();
  return state;
}

export function installAutomationHooks(target: Window = window): void {
  const hooks = Object.freeze({
    ready: () => startFrame(),
    // Puts a stand-in between the page and native code (one that passes calls on to window.vorthane.invoke, say).
    setInvoke,
    frame: () => shellStore.get(),
    session,
    getDb,
    inTransaction,
    reencryptDatabaseNow,
    scheduleDatabaseReencryption,
    getSetting,
    createEmployee,
    hashEmployeePin,
    commitCustomerSetup,
    loadCustomerSetupDraft,
    openShift,
    getOpenShift,
    closeShift,
    commitSale,
    getSaleReceipt,
    createProduct,
    getProduct,
    listStockCountProducts,
    loadInventoryWorkspaceDraft,
    saveInventoryWorkspaceDraft,
    commitInventoryWorkspace,
    savePrinterSettings,
    printSaleReceipt,
    printTestReceipt,
    renderTextRasters,
    runReceiptJob,
    setLocale,
    rebuildScanCatalogue,
    scanCatalog,
    checkoutCart,
    searchProducts,
    clearProductSearchCache,
    openLinkedReturnDialog,
    readInvoiceFile,
    parseInvoiceLines,
    openInvoiceReview,
    // Business-operation areas, as the screens call them.
    expenses,
    sales,
    purchases,
    suppliers,
    supplierHistory,
    supplierReturns,
    receivingAttempts,
    purchaseReturnAttempts,
    supplierPaymentAttempts,
    supplierStockReturnAttempts,
  });
  Object.defineProperty(target, '__vorthaneTest', { value: hooks, enumerable: false });
}
