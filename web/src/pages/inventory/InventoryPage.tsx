// The inventory page: the product list with its search, category and stock
// filters, the product editor and the per-product actions, the low-stock
// panel, and the products CSV actions (outside register mode). Its parts are
// in list/; this file holds the page's state and what a scan or a change does.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import {
  clearProductSearchCache,
  getProduct,
  reactivateProduct,
  searchProducts,
  type Product,
} from '../../lib/db/repositories/products.repo';
import { categoryCounts, filterCounts, lowStockPanel, visibleProducts } from '../../lib/inventory/inventoryList';
import { rebuildScanCatalogue, setInventoryScanTarget } from '../../lib/checkout/liveScanCatalogue';
import { session } from '../../shell/desktop';
import { useObserved } from '../../ui/useRunner';
import { actionContext, productWriteFailureKey } from '../../ui/catalogueGuard';
import { InventoryNav } from '../../ui/InventoryNav';
import { PurchaseSections } from '../suppliers/PurchaseSections';
import './inventory.css';
import { DEFAULT_VIEW, type Dialog, type ViewState } from './list/common';
import { InventoryFilters } from './list/InventoryFilters';
import { InventoryHeader } from './list/InventoryHeader';
import { LowStockPanel } from './list/LowStockPanel';
import { OpenDialog } from './list/OpenDialog';
import { PAGE_ROWS, ProductList, type RowActions } from './list/ProductTable';
import { useInventoryList } from './list/useInventoryList';
import { useProductsCsv } from './list/useProductsCsv';

const SEARCH_DELAY_MS = 150;
const VIEW_STATE = 'inventory';

const codeMatches = (p: Product, code: string) =>
  p.sku === code || p.barcode === code || (p.barcodes ?? []).includes(code);

export function InventoryPage() {
  useObserved(session);
  const [view, setView] = useState<ViewState>(() => ({
    ...DEFAULT_VIEW,
    ...(session.loadViewState<ViewState>(VIEW_STATE) ?? {}),
  }));
  const [shown, setShown] = useState(PAGE_ROWS);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const list = useInventoryList(setView);
  const canManage = session.can('manage_inventory');
  const canLifecycle = session.can('manage_product_lifecycle');
  const locale = currentLocale();

  useEffect(() => session.saveViewState(VIEW_STATE, view), [view]);

  /** After a save, an import or an undo: the scanner's cache and the categories are read again too. */
  const reloadAfterChange = async (catalogueChangedOutside = false) => {
    if (catalogueChangedOutside) clearProductSearchCache();
    await rebuildScanCatalogue().catch(() => toast.warning({ key: 'barcode.cacheRefreshError' }));
    await list.load(view.term, true);
  };
  const csv = useProductsCsv(setDialog, reloadAfterChange);

  // A change of the search text reloads after a quiet moment, from the first screen.
  useEffect(() => {
    setShown(PAGE_ROWS);
    const timer = setTimeout(() => void list.load(view.term), view.term.trim() === '' ? 0 : SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [view.term]);

  const openEditorFor = async (productId: string) => {
    const current = actionContext('inventory');
    const product = await getProduct(productId).catch(() => null);
    if (current() && product && product.deleted_at === null)
      setDialog({ kind: 'editor', mode: { kind: 'edit', product } });
  };

  // The palette hands over a product to edit.
  useEffect(() => {
    const requested = session.takePendingRequest<string>('productEdit');
    if (typeof requested === 'string' && canManage) void openEditorFor(requested);
  }, []);

  /** A scanned code: into the search box, and the editor when it names one product exactly. */
  const onScan = async (code: string) => {
    setView((v) => ({ ...v, term: code }));
    const current = actionContext('inventory');
    const [found] = await searchProducts(code, 1, true).catch(() => [] as Product[]);
    if (current() && found && codeMatches(found, code))
      setDialog({ kind: 'editor', mode: { kind: 'edit', product: found } });
  };
  const scanHandler = useRef(onScan);
  scanHandler.current = onScan;
  useEffect(() => setInventoryScanTarget((code) => void scanHandler.current(code)), []);

  const inScope = useMemo(() => list.products ?? [], [list.products]);
  const counts = useMemo(() => filterCounts(inScope, view.selectedCategoryId), [inScope, view.selectedCategoryId]);
  const perCategory = useMemo(() => categoryCounts(inScope, view.stockFilter), [inScope, view.stockFilter]);
  const rows = useMemo(
    () =>
      visibleProducts(
        inScope,
        { categoryId: view.selectedCategoryId, filter: view.stockFilter, sort: view.stockSort },
        locale,
      ),
    [inScope, view.selectedCategoryId, view.stockFilter, view.stockSort, locale],
  );
  const low = useMemo(() => lowStockPanel(inScope, locale).slice(0, 8), [inScope, locale]);

  const closeDialog = (changed: boolean) => {
    setDialog(null);
    if (changed) void reloadAfterChange();
  };

  const reactivate = async (product: Product) => {
    const current = actionContext('inventory');
    try {
      await reactivateProduct(product.id, product.updated_at, session.user?.id ?? '');
      if (!current()) return;
      toast.success({ key: 'inventory.reactivated', values: { title: product.title } });
      void reloadAfterChange();
    } catch (error) {
      if (current()) toast.error({ key: productWriteFailureKey(error, 'inventory.reactivateFailed') });
    }
  };

  const actions: RowActions = {
    canManage,
    canLifecycle,
    categoryName: (id) => list.categories.find((c) => c.id === id)?.name ?? '',
    onDialog: setDialog,
    onReactivate: (product) => void reactivate(product),
  };

  return (
    <section class="inv-page" id="inventory-page">
      <InventoryNav />
      <InventoryHeader canManage={canManage} csv={csv} onDialog={setDialog} />
      <InventoryFilters
        view={view}
        setView={setView}
        categories={list.categories}
        perCategory={perCategory}
        counts={counts}
        onCode={(code) => void onScan(code)}
      />
      <div class="inv-body">
        <ProductList
          list={list}
          rows={rows}
          emptyCatalogue={inScope.length === 0 && view.term.trim() === ''}
          onRetry={() => void list.load(view.term, true)}
          shown={shown}
          onShowMore={() => setShown((n) => n + PAGE_ROWS)}
          actions={actions}
        />
        <LowStockPanel low={low} />
      </div>
      {canManage && (
        <PurchaseSections
          view={view.purchaseView}
          onView={(purchaseView) => setView((v) => ({ ...v, purchaseView }))}
          onCatalogueChange={() => void reloadAfterChange()}
        />
      )}
      <OpenDialog dialog={dialog} csv={csv} onDone={closeDialog} />
    </section>
  );
}
