// Generated from the per-area message files of this folder.
import accessMessages from './access.json';
import activityMessages from './activity.json';
import adjustMessages from './adjust.json';
import analysisMessages from './analysis.json';
import appMessages from './app.json';
import askMessages from './ask.json';
import attentionMessages from './attention.json';
import barcodeMessages from './barcode.json';
import briefMessages from './brief.json';
import categoriesMessages from './categories.json';
import checkoutMessages from './checkout.json';
import checkoutuiMessages from './checkoutui.json';
import commonMessages from './common.json';
import custMessages from './cust.json';
import dashboardMessages from './dashboard.json';
import dbMessages from './db.json';
import editorMessages from './editor.json';
import employeesMessages from './employees.json';
import expensesMessages from './expenses.json';
import forgotMessages from './forgot.json';
import inventoryMessages from './inventory.json';
import invoiceMessages from './invoice.json';
import navMessages from './nav.json';
import paletteMessages from './palette.json';
import paymentMessages from './payment.json';
import purchasesMessages from './purchases.json';
import peopleMessages from './people.json';
import pinMessages from './pin.json';
import receiptMessages from './receipt.json';
import receiptQueueMessages from './receiptQueue.json';
import receiveMessages from './receive.json';
import reorderMessages from './reorder.json';
import reportsMessages from './reports.json';
import returnsMessages from './returns.json';
import saleVoidMessages from './saleVoid.json';
import searchMessages from './search.json';
import settingsMessages from './settings.json';
import setupMessages from './setup.json';
import shiftMessages from './shift.json';
import shiftsMessages from './shifts.json';
import storeMessages from './store.json';
import storeSetupMessages from './storeSetup.json';
import supplierHistoryMessages from './supplierHistory.json';
import supplierReturnsMessages from './supplierReturns.json';
import suppliersMessages from './suppliers.json';
import syncMessages from './sync.json';
import unitMessages from './unit.json';
import updaterMessages from './updater.json';
import workspaceMessages from './workspace.json';

const messages: Readonly<Record<string, string>> = Object.freeze({
  ...accessMessages,
  ...activityMessages,
  ...adjustMessages,
  ...analysisMessages,
  ...appMessages,
  ...askMessages,
  ...attentionMessages,
  ...barcodeMessages,
  ...briefMessages,
  ...categoriesMessages,
  ...checkoutMessages,
  ...checkoutuiMessages,
  ...commonMessages,
  ...custMessages,
  ...dashboardMessages,
  ...dbMessages,
  ...editorMessages,
  ...employeesMessages,
  ...expensesMessages,
  ...forgotMessages,
  ...inventoryMessages,
  ...invoiceMessages,
  ...navMessages,
  ...paletteMessages,
  ...paymentMessages,
  ...purchasesMessages,
  ...peopleMessages,
  ...pinMessages,
  ...receiptMessages,
  ...receiptQueueMessages,
  ...receiveMessages,
  ...reorderMessages,
  ...reportsMessages,
  ...returnsMessages,
  ...saleVoidMessages,
  ...searchMessages,
  ...settingsMessages,
  ...setupMessages,
  ...shiftMessages,
  ...shiftsMessages,
  ...storeMessages,
  ...storeSetupMessages,
  ...supplierHistoryMessages,
  ...supplierReturnsMessages,
  ...suppliersMessages,
  ...syncMessages,
  ...unitMessages,
  ...updaterMessages,
  ...workspaceMessages,
});

export default messages;
