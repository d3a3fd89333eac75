// The business operations the store runs for its registers: 45 groups, each
// one permission (or none: any signed-in employee) for consecutive
// operations of one area. Their order is the order of the command policy
// table that both programs embed (describe() writes it), so a change here is
// a change of that table: the store bundle build compares the two and stops
// on any difference until the embedded copy is regenerated.
//
// An area's operations are the exports of the repository module of the same
// name, src/lib/db/repositories/<area>.repo.ts (the register module `store`
// lives in src/store-service/register/store.ts). A new operation is picked
// up from its repository by the bundle build with no change here.

export interface CommandGroup {
  readonly area: string;
  readonly permission: string | null;
  readonly operations: readonly string[];
}

export const COMMAND_GROUPS: readonly CommandGroup[] = [
  { area: 'store', permission: 'manage_inventory', operations: ['setPrinterEnabled', 'setPrinterPreferences'] },
  { area: 'store', permission: null, operations: ['recordAudit'] },
  { area: 'store', permission: 'manage_data', operations: ['getMonitoringAuthorization'] },
  {
    area: 'products',
    permission: null,
    operations: [
      'listProducts',
      'listPackageProductOptions',
      'getProduct',
      'getProductsByIds',
      'findByBarcode',
      'findBySku',
      'searchProducts',
      'getAvailableStockMilli',
    ],
  },
  {
    area: 'products',
    permission: 'manage_inventory',
    operations: [
      'listLowStockProducts',
      'listProductStockMovements',
      'createProduct',
      'updateProduct',
      'adjustStock',
      'listStockCountProducts',
      'commitInventoryWorkspace',
    ],
  },
  {
    area: 'products',
    permission: 'manage_product_lifecycle',
    operations: ['archiveProduct', 'replaceProduct', 'reactivateProduct'],
  },
  { area: 'categories', permission: null, operations: ['listCategories', 'getCategory'] },
  {
    area: 'categories',
    permission: 'manage_inventory',
    operations: ['createCategory', 'updateCategory', 'deleteCategory'],
  },
  { area: 'customers', permission: null, operations: ['listCustomers', 'getCustomer', 'searchCustomers'] },
  {
    area: 'customers',
    permission: 'manage_customers',
    operations: [
      'createCustomer',
      'updateCustomer',
      'softDeleteCustomer',
      'postLedgerEntry',
      'getPendingLedgerEntry',
      'retainLedgerEntry',
      'cancelLedgerEntry',
      'listLedger',
      'loadCustomerSetupDraft',
      'saveCustomerSetupDraft',
      'customerSetupOutcome',
      'commitCustomerSetup',
    ],
  },
  {
    area: 'employees',
    permission: 'manage_employees',
    operations: [
      'listEmployees',
      'getEmployee',
      'isPinInUse',
      'createEmployee',
      'updateEmployee',
      'setEmployeeActive',
      'softDeleteEmployee',
      'updateEmployeeAccess',
    ],
  },
  { area: 'employeeAccess', permission: null, operations: ['getEmployeeAccess'] },
  {
    area: 'shifts',
    permission: null,
    operations: ['openShift', 'getOpenShift', 'computeExpectedCash', 'getShiftCashBreakdown', 'buildXReport'],
  },
  { area: 'shifts', permission: 'open_drawer', operations: ['addCashMovement'] },
  { area: 'shifts', permission: 'close_shift', operations: ['closeShift'] },
  { area: 'shifts', permission: 'view_reports', operations: ['listShifts'] },
  {
    area: 'sales',
    permission: null,
    operations: ['commitSale', 'getSaleReceipt', 'isCheckoutAttemptRecorded', 'listRecentSalesForShift'],
  },
  {
    area: 'sales',
    permission: 'refund_sale',
    operations: [
      'getSaleForReturn',
      'getRecordedLinkedReturn',
      'createReturnSale',
      'createNoReceiptReturn',
      'searchSalesForReturn',
    ],
  },
  { area: 'sales', permission: 'void_item', operations: ['voidSale'] },
  { area: 'sales', permission: 'archive_sale', operations: ['archiveSale'] },
  {
    area: 'sales',
    permission: 'view_reports',
    operations: [
      'listReturnAudit',
      'auditSalesFinancialIntegrity',
      'salesBetween',
      'salesCalendarBuckets',
      'salesByDay',
      'paymentsByMethod',
      'listRecentSales',
      'listRecentSalesBetween',
      'salesByHour',
      'exportSalesDetailed',
    ],
  },
  {
    area: 'supplierHistory',
    permission: 'manage_inventory',
    operations: ['listSupplierDirectory', 'getSupplierHistory', 'getSupplierActivityItems', 'listSupplierProducts'],
  },
  {
    area: 'suppliers',
    permission: 'manage_suppliers',
    operations: ['listSuppliers', 'getSupplier', 'createSupplier', 'updateSupplier', 'setSupplierActive'],
  },
  {
    area: 'purchases',
    permission: 'manage_inventory',
    operations: [
      'getRecordedPurchase',
      'receivePurchase',
      'listPurchases',
      'archivePurchase',
      'unarchivePurchase',
      'getLatestPurchaseCost',
      'getLatestPurchaseCosts',
      'exportPurchasesDetailed',
      'getPurchaseForReturn',
      'voidPurchase',
      'getRecordedPurchaseReturn',
      'returnPurchase',
    ],
  },
  {
    area: 'purchases',
    permission: 'manage_supplier_payments',
    operations: [
      'listSupplierBalances',
      'listSupplierPayments',
      'getRecordedSupplierPayment',
      'recordSupplierPayment',
      'voidSupplierPayment',
    ],
  },
  {
    area: 'supplierReturns',
    permission: 'manage_inventory',
    operations: [
      'getRecordedSupplierStockReturn',
      'recordSupplierStockReturn',
      'listSupplierStockReturns',
      'getSupplierStockReturn',
    ],
  },
  { area: 'settings', permission: 'manage_inventory', operations: ['setSettings'] },
  { area: 'heldSales', permission: null, operations: ['holdCart', 'listHeld', 'recallCart', 'discardHeld'] },
  { area: 'activity', permission: 'view_admin_attention', operations: ['listStoreActivity'] },
  { area: 'attention', permission: 'view_admin_attention', operations: ['getAdminAttentionSnapshot'] },
  {
    area: 'expenses',
    permission: 'manage_expenses',
    operations: [
      'listExpenseCategories',
      'createExpenseCategory',
      'getPendingExpenseCategory',
      'retainExpenseCategoryAttempt',
      'cancelExpenseCategoryAttempt',
      'getExpenseHistory',
      'getPendingExpense',
      'retainExpenseAttempt',
      'recordExpense',
      'cancelExpenseAttempt',
      'voidExpense',
    ],
  },
  {
    area: 'reorder',
    permission: 'manage_inventory',
    operations: ['listReorderSuggestions', 'listReorderDrafts', 'saveReorderDraft'],
  },
  { area: 'analysis', permission: 'view_reports', operations: ['loadAnalysis'] },
  { area: 'settings', permission: null, operations: ['getSetting', 'setSetting'] },
  {
    area: 'products',
    permission: 'manage_inventory',
    operations: ['loadInventoryWorkspaceDraft', 'saveInventoryWorkspaceDraft', 'inventoryWorkspaceOutcome'],
  },
  {
    area: 'activeCart',
    permission: null,
    operations: ['loadActiveCartDraft', 'saveActiveCartDraft', 'deleteActiveCartDraft', 'discardActiveCartDraft'],
  },
  {
    area: 'linkedReturnAttempts',
    permission: 'refund_sale',
    operations: ['getPendingLinkedReturn', 'retainLinkedReturn', 'resolveLinkedReturn', 'cancelLinkedReturn'],
  },
  {
    area: 'receivingAttempts',
    permission: 'manage_inventory',
    operations: [
      'getPendingReceiving',
      'retainReceiving',
      'receiveRetainedPurchase',
      'resolveReceiving',
      'cancelReceiving',
    ],
  },
  {
    area: 'purchaseReturnAttempts',
    permission: 'manage_inventory',
    operations: ['getPendingPurchaseReturn', 'retainPurchaseReturn', 'resolvePurchaseReturn', 'cancelPurchaseReturn'],
  },
  {
    area: 'supplierPaymentAttempts',
    permission: 'manage_supplier_payments',
    operations: [
      'getPendingSupplierPayment',
      'retainSupplierPayment',
      'resolveSupplierPayment',
      'cancelSupplierPayment',
    ],
  },
  {
    area: 'supplierStockReturnAttempts',
    permission: 'manage_inventory',
    operations: [
      'getPendingSupplierStockReturn',
      'retainSupplierStockReturn',
      'resolveSupplierStockReturn',
      'cancelSupplierStockReturn',
    ],
  },
  {
    area: 'shiftCashAttempts',
    permission: 'open_drawer',
    operations: ['getPendingCashMovement', 'retainCashMovement', 'resolveCashMovement'],
  },
  {
    area: 'receiptPrintJobs',
    permission: null,
    operations: [
      'getReceiptJobStatus',
      'listUnresolvedReceiptJobs',
      'listPendingReceiptJobIds',
      'claimReceiptJob',
      'markReceiptJobSent',
      'markReceiptJobForReview',
      'markInterruptedReceiptJobs',
    ],
  },
  { area: 'unmatchedBarcodes', permission: null, operations: ['recordUnmatchedBarcode'] },
  {
    area: 'unmatchedBarcodes',
    permission: 'manage_inventory',
    operations: ['listUnmatchedBarcodes', 'dismissUnmatchedBarcode', 'resolveUnmatchedBarcode', 'linkUnmatchedBarcode'],
  },
];
