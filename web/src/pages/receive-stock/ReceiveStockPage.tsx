// The receive-stock page: search products onto the delivery, enter
// quantities and costs (per unit or per line), correct a selling price on the
// spot, name the supplier, and confirm with an optional payment at delivery.
// A supplier's invoice can be imported instead of typing its lines: it is
// reviewed in a dialog and its lines join the form. The flows live in
// ./receiveStockLogic; this view draws them.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import { getProductsByIds, searchProducts, updateProduct } from '../../lib/db/repositories/products.repo';
import {
  getLatestPurchaseCost,
  getLatestPurchaseCosts,
  getRecordedPurchase,
  listSupplierBalances,
} from '../../lib/db/repositories/purchases.repo';
import {
  cancelReceiving,
  getPendingReceiving,
  receiveRetainedPurchase,
  resolveReceiving,
  retainReceiving,
} from '../../lib/db/repositories/receivingAttempts.repo';
import { listSuppliers } from '../../lib/db/repositories/suppliers.repo';
import { chooseInvoiceFile } from '../../lib/invoices/chooseInvoiceFile';
import { readInvoiceFile } from '../../lib/invoices/readInvoiceFile';
import { router, session } from '../../shell/desktop';
import { Message } from '../../ui/bidi';
import { useObserved, useRunner } from '../../ui/useRunner';
import { rebuildScanCatalogue } from '../../lib/checkout/liveScanCatalogue';
import { InventoryNav } from '../../ui/InventoryNav';
import { ReceiveStockController, SEARCH_DELAY_MS } from './receiveStockLogic';
import { InvoiceReviewDialog } from './InvoiceReviewDialog';
import { PendingReceipt } from './PendingReceipt';
import { SupplierSection } from './SupplierSection';
import { ProductSearch } from './ProductSearch';
import { ReceiveLines } from './ReceiveLines';
import { ReceiveTotals } from './ReceiveTotals';
import { focusField } from './receiveParts';
import '../inventory/inventory.css';
import './receive-stock.css';

export function ReceiveStockPage() {
  useObserved(session);
  // A new sign-in or shift gets a page of its own; the old one stops.
  return <ReceiveStockView key={session.generation} />;
}

function ReceiveStockView() {
  const controller = useMemo(
    () =>
      new ReceiveStockController({
        getPendingReceiving,
        retainReceiving,
        receiveRetainedPurchase,
        resolveReceiving,
        cancelReceiving,
        getRecordedPurchase,
        getLatestPurchaseCost,
        getLatestPurchaseCosts,
        listSupplierBalances,
        listSuppliers: () => listSuppliers(false),
        searchProducts: (term, limit, includeInactive) => searchProducts(term, limit, includeInactive),
        getProductsByIds,
        updateProduct: (id, patch) => updateProduct(id, patch),
        refreshCatalogue: rebuildScanCatalogue,
        uid: () => uid(),
        session,
        canVisitReceiveStock: () => router.canVisit('receive-stock'),
        chooseInvoiceFile,
        readInvoiceFile,
        log: (message, error) => console.warn(message, error),
      }),
    [],
  );
  const c = controller;
  const [supplierOpen, setSupplierOpen] = useState(false);
  const mounted = useRef(true);
  const { refresh, run } = useRunner(() => mounted.current);

  useEffect(() => {
    mounted.current = true;
    c.onChange = () => mounted.current && refresh();
    void run(async () => {
      await c.open();
      if (c.state === 'ready') focusField('rs-search');
    });
    return () => {
      mounted.current = false;
      c.onChange = null;
    };
  }, []);

  // A recorded receipt is reported and the inventory page opens.
  useEffect(() => {
    if (c.finished) {
      toast.success({ key: 'receive.received', values: { number: c.finished.purchaseNo } });
      router.go('inventory');
    } else if (c.leave) {
      router.go('inventory');
    }
  }, [c.finished, c.leave]);

  // The search follows the term 150 ms after the last keystroke.
  const term = c.form.term;
  useEffect(() => {
    if (c.state !== 'ready') return undefined;
    const timer = setTimeout(() => void run(() => c.search(term)), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [term, c.state]);

  // A new line takes the cursor to its quantity.
  useEffect(() => {
    if (!c.focus) return;
    const id = `rs-qty-${c.focus.productId}`;
    c.focus = null;
    focusField(id);
  });

  if (!session.can('manage_inventory')) {
    return (
      <div class="inv-page rs-page" id="receive-stock-page">
        <InventoryNav />
        <p class="co-error" role="alert">
          {t('receive.denied')}
        </p>
      </div>
    );
  }

  const editable = c.editable();
  const locked = c.state === 'pending' || c.state === 'posting' || c.state === 'recoveryFailed';

  return (
    <div class="inv-page rs-page" id="receive-stock-page" data-state={c.state}>
      <InventoryNav />
      <header class="inv-header">
        <div>
          <p class="ex-eyebrow rs-eyebrow">{t('inventory.receiveEyebrow')}</p>
          <h1>{t('inventory.receiveTitle')}</h1>
          <p class="inv-hint">{t('inventory.receiveBody')}</p>
        </div>
        {/* In the header, so that a short window keeps the totals and the confirm button in view. */}
        <div class="inv-toolbar">
          <button
            type="button"
            id="rs-import"
            disabled={!c.canImport()}
            aria-busy={c.state === 'importing'}
            onClick={() => void run(() => c.importInvoice())}
          >
            {c.state === 'importing' ? t('common.loading') : t('invoice.importAction')}
          </button>
        </div>
      </header>

      {c.notice && (
        <p class={`rs-notice ${c.notice.kind}`} id="rs-notice" role={c.notice.kind === 'error' ? 'alert' : 'status'}>
          {c.notice.values ? <Message k={c.notice.key} values={c.notice.values} /> : t(c.notice.key)}
        </p>
      )}

      {c.state === 'loading' && <p class="inv-hint">{t('receive.checking')}</p>}

      {(c.state === 'pending' || c.state === 'recoveryFailed' || (c.state === 'posting' && c.recovering)) && (
        <PendingReceipt c={c} run={run} />
      )}

      {c.state !== 'loading' && c.state !== 'recoveryFailed' && (
        <div class="rs-body">
          <section class="rs-main" aria-label={t('inventory.receiveSearch')}>
            <SupplierSection
              c={c}
              refresh={refresh}
              editable={editable}
              supplierOpen={supplierOpen}
              setSupplierOpen={setSupplierOpen}
            />

            <ProductSearch c={c} refresh={refresh} run={run} editable={editable} />

            <ReceiveLines c={c} refresh={refresh} run={run} editable={editable} />
          </section>

          <ReceiveTotals c={c} refresh={refresh} run={run} editable={editable} locked={locked} />
        </div>
      )}

      <InvoiceReviewDialog
        open={c.state === 'reviewing'}
        invoice={c.invoice}
        onStage={(lines) => c.stageInvoiceLines(lines)}
        onClose={() => {
          c.closeInvoiceReview();
          refresh();
        }}
      />
    </div>
  );
}
