// The inventory page: the product list with its search, category and stock
// filters, the product editor and the per-product actions, the low-stock
// panel, and the products CSV actions (outside register mode).
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale, localeDigits, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import {
  clearProductSearchCache,
  getProduct,
  listProducts,
  reactivateProduct,
  searchProducts,
  type Product,
} from '../../lib/db/repositories/products.repo';
import { listCategories, type Category } from '../../lib/db/repositories/categories.repo';
import {
  categoryCounts,
  filterCounts,
  lowStockPanel,
  stockBadge,
  STOCK_FILTERS,
  visibleProducts,
  type StockFilter,
  type StockSort,
} from '../../lib/inventory/inventoryList';
import {
  chooseCsvDestination,
  chooseCsvToImport,
  csvAvailable,
  csvFailureText,
  exportProductsCsv,
  importProductsCsvWithUndo,
  previewProductsCsv,
  undoProductsCsvImport,
  type PreviewResult,
} from '../../lib/inventory/productsCsv';
import { errorText } from '../../lib/native/invoke';
import { rebuildScanCatalogue, setInventoryScanTarget } from '../checkout/services';
import { session } from '../../shell/desktop';
import { useObserved } from '../../ui/useRunner';
import { actionContext, productWriteFailureKey } from './guard';
import { ProductEditor, type EditorMode } from './ProductEditor';
import { ScrollTable } from './ScrollTable';
import { AdjustStockDialog, ArchiveDialog, CategoriesDialog, CsvPreviewDialog, HistoryDialog } from './InventoryDialogs';
import { InventoryNav } from './InventoryNav';
import { CategoryFilter } from './choices';
import { PurchaseSections } from '../suppliers/PurchaseSections';
import { SearchField } from '../../shell/fields';
import './inventory.css';
import { Amount, Message, Quantity } from '../../shell/bidi';
import { RetryNote } from '../../shell/RetryNote';

const SEARCH_DELAY_MS = 150;
const SEARCH_LIMIT = 200;
const CATEGORY_REUSE_MS = 30_000;
const PAGE_ROWS = 100;
const VIEW_STATE = 'inventory';

interface ViewState {
  term: string;
  selectedCategoryId: string | null;
  stockFilter: StockFilter;
  stockSort: StockSort;
  purchaseView: 'recent' | 'archived';
}

const DEFAULT_VIEW: ViewState = { term: '', selectedCategoryId: null, stockFilter: 'all', stockSort: 'name', purchaseView: 'recent' };

type Dialog =
  | { kind: 'editor'; mode: EditorMode }
  | { kind: 'adjust' | 'archive' | 'history'; product: Product }
  | { kind: 'categories' }
  | { kind: 'preview'; path: string; preview: PreviewResult };

let categoryCache: { list: Category[]; at: number } | null = null;

async function categoriesFor(force: boolean): Promise<Category[]> {
  if (!force && categoryCache && Date.now() - categoryCache.at < CATEGORY_REUSE_MS) return categoryCache.list;
  const list = await listCategories();
  categoryCache = { list, at: Date.now() };
  return list;
}

const codeMatches = (p: Product, code: string) => p.sku === code || p.barcode === code || (p.barcodes ?? []).includes(code);

export function InventoryPage() {
  useObserved(session);
  const [view, setView] = useState<ViewState>(() => ({ ...DEFAULT_VIEW, ...(session.loadViewState<ViewState>(VIEW_STATE) ?? {}) }));
  const [products, setProducts] = useState<Product[] | null>(null);
  const [more, setMore] = useState(false);
  const [categories, setCategories] = useState<Category[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [shown, setShown] = useState(PAGE_ROWS);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [snapshotId, setSnapshotId] = useState<string | null>(null);
  const [csvBusy, setCsvBusy] = useState(false);
  const loadSeq = useRef(0);
  const canManage = session.can('manage_inventory');
  const canLifecycle = session.can('manage_product_lifecycle');
  const locale = currentLocale();

  useEffect(() => session.saveViewState(VIEW_STATE, view), [view]);

  const load = async (term: string, forceCategories = false) => {
    const seq = ++loadSeq.current;
    const current = actionContext('inventory');
    setLoadFailed(false);
    try {
      const text = term.trim();
      const [list, cats] = await Promise.all([
        text === '' ? listProducts() : searchProducts(text, SEARCH_LIMIT + 1, true),
        categoriesFor(forceCategories),
      ]);
      if (seq !== loadSeq.current || !current()) return;
      setMore(text !== '' && list.length > SEARCH_LIMIT);
      setProducts(text === '' ? list : list.slice(0, SEARCH_LIMIT));
      setCategories(cats);
      setView((v) =>
        v.selectedCategoryId !== null && !cats.some((c) => c.id === v.selectedCategoryId) ? { ...v, selectedCategoryId: null } : v,
      );
    } catch {
      if (seq === loadSeq.current && current()) setLoadFailed(true);
    }
  };

  /** After a save, an import or an undo: the scanner's cache and the categories are read again too. */
  const reloadAfterChange = async (catalogueChangedOutside = false) => {
    if (catalogueChangedOutside) clearProductSearchCache();
    await rebuildScanCatalogue().catch(() => toast.warning({ key: 'barcode.cacheRefreshError' }));
    await load(view.term, true);
  };

  // A change of the search text reloads after a quiet moment, from the first screen.
  useEffect(() => {
    setShown(PAGE_ROWS);
    const timer = setTimeout(() => void load(view.term), view.term.trim() === '' ? 0 : SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [view.term]);

  const openEditorFor = async (productId: string) => {
    const current = actionContext('inventory');
    const product = await getProduct(productId).catch(() => null);
    if (current() && product && product.deleted_at === null) setDialog({ kind: 'editor', mode: { kind: 'edit', product } });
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
    if (current() && found && codeMatches(found, code)) setDialog({ kind: 'editor', mode: { kind: 'edit', product: found } });
  };
  const scanHandler = useRef(onScan);
  scanHandler.current = onScan;
  useEffect(() => setInventoryScanTarget((code) => void scanHandler.current(code)), []);

  const inScope = useMemo(() => products ?? [], [products]);
  const counts = useMemo(() => filterCounts(inScope, view.selectedCategoryId), [inScope, view.selectedCategoryId]);
  const perCategory = useMemo(() => categoryCounts(inScope, view.stockFilter), [inScope, view.stockFilter]);
  const rows = useMemo(
    () => visibleProducts(inScope, { categoryId: view.selectedCategoryId, filter: view.stockFilter, sort: view.stockSort }, locale),
    [inScope, view.selectedCategoryId, view.stockFilter, view.stockSort, locale],
  );
  const low = useMemo(() => lowStockPanel(inScope, locale).slice(0, 8), [inScope, locale]);
  const categoryName = (id: string | null) => categories.find((c) => c.id === id)?.name ?? '';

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

  // ---- products CSV ------------------------------------------------------
  const csvFailed = (error: unknown) => toast.error(csvFailureText(errorText(error)));

  const exportCsv = async () => {
    const current = actionContext('inventory');
    try {
      const path = await chooseCsvDestination('products.csv', t('inventory.exportCsv'));
      if (!path || !current()) return;
      setCsvBusy(true);
      const count = await exportProductsCsv(path);
      if (current()) toast.success({ key: 'inventory.exported', values: { count } });
    } catch (error) {
      if (current()) csvFailed(error);
    } finally {
      setCsvBusy(false);
    }
  };

  const importCsv = async () => {
    const current = actionContext('inventory');
    try {
      const path = await chooseCsvToImport();
      if (!path || !current()) return;
      setCsvBusy(true);
      const preview = await previewProductsCsv(path);
      if (current()) setDialog({ kind: 'preview', path, preview });
    } catch (error) {
      if (current()) csvFailed(error);
    } finally {
      setCsvBusy(false);
    }
  };

  const confirmImport = async (path: string) => {
    const current = actionContext('inventory');
    setCsvBusy(true);
    try {
      const result = await importProductsCsvWithUndo(path);
      if (!current()) return;
      setSnapshotId(result.snapshot_id);
      setDialog(null);
      toast.success({ key: 'inventory.importedSummary', values: { ...result.summary } });
      await reloadAfterChange(true);
    } catch (error) {
      if (current()) csvFailed(error);
    } finally {
      setCsvBusy(false);
    }
  };

  const undoImport = async () => {
    if (!snapshotId) return;
    const current = actionContext('inventory');
    setCsvBusy(true);
    try {
      const count = await undoProductsCsvImport(snapshotId);
      if (!current()) return;
      setSnapshotId(null);
      toast.success({ key: 'inventory.undoSuccess', values: { count } });
      await reloadAfterChange(true);
    } catch (error) {
      if (current()) csvFailed(error);
    } finally {
      setCsvBusy(false);
    }
  };

  const setTerm = (term: string) => setView((v) => ({ ...v, term }));
  const onSearchKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter') return;
    const code = (event.target as HTMLInputElement).value.trim();
    if (code !== '') void onScan(code);
  };

  return (
    <section class="inv-page" id="inventory-page">
      <InventoryNav />
      <header class="inv-header">
        <div>
          <h1>{t('inventory.title')}</h1>
          <p class="inv-hint">{t('inventory.overviewHint')}</p>
        </div>
        {canManage && (
          <div class="inv-toolbar">
            <button type="button" class="primary" id="inventory-new" onClick={() => setDialog({ kind: 'editor', mode: { kind: 'new', code: null } })}>
              {t('inventory.new')}
            </button>
            <button type="button" id="inventory-categories" onClick={() => setDialog({ kind: 'categories' })}>
              {t('categories.manage')}
            </button>
            {csvAvailable() && (
              <>
                <button type="button" id="inventory-import" disabled={csvBusy} onClick={() => void importCsv()}>
                  {t('inventory.importCsv')}
                </button>
                <button type="button" id="inventory-export" disabled={csvBusy} onClick={() => void exportCsv()}>
                  {t('inventory.exportCsv')}
                </button>
                {snapshotId && (
                  <button type="button" id="inventory-undo" disabled={csvBusy} onClick={() => void undoImport()}>
                    {t('inventory.undoImport')}
                  </button>
                )}
              </>
            )}
          </div>
        )}
      </header>

      <div class="inv-filters">
        <SearchField
          id="inventory-search"
          label={t('inventory.searchPlaceholder')}
          value={view.term}
          onText={(text) => setTerm(text)}
          onKeyDown={onSearchKey}
        />
        <CategoryFilter
          id="inventory-category"
          categories={categories}
          value={view.selectedCategoryId}
          onPick={(selectedCategoryId) => setView((v) => ({ ...v, selectedCategoryId }))}
          count={(id) => perCategory.get(id) ?? 0}
        />
        <div class="inv-stock-filters" role="group" aria-label={t('inventory.stockFilters')}>
          {STOCK_FILTERS.map((filter) => (
            <button
              type="button"
              key={filter}
              data-filter={filter}
              class={view.stockFilter === filter ? 'on' : ''}
              aria-pressed={view.stockFilter === filter}
              onClick={() => setView((v) => ({ ...v, stockFilter: filter }))}
            >
              {t(`inventory.filter.${filter}`)} <bdi class="inv-count">{localeDigits(counts[filter])}</bdi>
            </button>
          ))}
        </div>
        <select
          id="inventory-sort"
          aria-label={t('inventory.sortStock')}
          value={view.stockSort}
          onChange={(e) => setView((v) => ({ ...v, stockSort: (e.target as HTMLSelectElement).value as StockSort }))}
        >
          <option value="name">{t('inventory.sortName')}</option>
          <option value="stock-asc">{t('inventory.sortStockAscending')}</option>
          <option value="stock-desc">{t('inventory.sortStockDescending')}</option>
        </select>
      </div>

      <div class="inv-body">
        <div class="inv-main">
          {more && <p class="inv-hint" id="inventory-more">{t('inventory.searchLimitHint', { count: SEARCH_LIMIT })}</p>}
          {loadFailed ? (
            <RetryNote message={t('inventory.loadFailed')} onRetry={() => void load(view.term, true)} retryLabel={t('inventory.retry')} />
          ) : products === null ? (
            <p>{t('common.loading')}</p>
          ) : rows.length === 0 ? (
            <p class="inv-empty" id="inventory-empty">
              {inScope.length === 0 && view.term.trim() === ''
                ? t(csvAvailable() ? 'inventory.emptyCatalogHint' : 'inventory.emptyCatalogAddHint')
                : t('inventory.emptyFilterHint')}
            </p>
          ) : (
            <>
              <ScrollTable
                id="inventory-list"
                headers={[t('inventory.col.title'), t('inventory.col.sku'), t('inventory.col.price'), t('inventory.col.stock'), null]}
              >
                {rows.slice(0, shown).map((p) => {
                  const badge = stockBadge(p);
                  return (
                    <tr key={p.id} data-product={p.id} class={p.active ? '' : 'inactive'}>
                      <td>
                        <bdi class="inv-title">{p.title}</bdi>
                        {p.category_id && <small class="inv-sub">{categoryName(p.category_id)}</small>}
                        {!p.active && <span class="inv-status muted">{t('inventory.inactive')}</span>}
                      </td>
                      <td dir="ltr" class="inv-code">
                        {p.sku}
                        {p.barcode && p.barcode !== p.sku && <small class="inv-sub">{p.barcode}</small>}
                      </td>
                      <td class="inv-num">
                        <Amount minor={p.selling_price} />
                      </td>
                      <td class="inv-num">
                        <Quantity milli={p.stock_qty_milli} /> <small>{t(`inventory.unit.${p.unit}`)}</small>
                        {badge && <span class={`inv-status ${badge === 'out' ? 'destructive' : 'warning'}`}>{t(badge === 'out' ? 'inventory.outOfStock' : 'inventory.lowStock')}</span>}
                      </td>
                      <td class="inv-actions">
                        {canManage && (
                          <>
                            <button type="button" data-action="edit" onClick={() => setDialog({ kind: 'editor', mode: { kind: 'edit', product: p } })}>
                              {t('inventory.edit')}
                            </button>
                            <button type="button" data-action="adjust" onClick={() => setDialog({ kind: 'adjust', product: p })}>
                              {t('inventory.adjustStock')}
                            </button>
                            <button type="button" data-action="history" onClick={() => setDialog({ kind: 'history', product: p })}>
                              {t('inventory.history')}
                            </button>
                          </>
                        )}
                        {canLifecycle && (
                          <details class="inv-more-actions">
                            <summary aria-label={t('inventory.moreActions')}>⋯</summary>
                            {p.active ? (
                              <>
                                <button type="button" data-action="replace" onClick={() => setDialog({ kind: 'editor', mode: { kind: 'replace', product: p } })}>
                                  {t('inventory.replaceProduct')}
                                </button>
                                <button type="button" data-action="archive" onClick={() => setDialog({ kind: 'archive', product: p })}>
                                  {t('inventory.archiveProduct')}
                                </button>
                              </>
                            ) : (
                              <button type="button" data-action="reactivate" onClick={() => void reactivate(p)}>
                                {t('inventory.reactivateProduct')}
                              </button>
                            )}
                          </details>
                        )}
                      </td>
                    </tr>
                  );
                })}
              </ScrollTable>
              {rows.length > shown && (
                <button type="button" class="inv-show-more" id="inventory-show-more" onClick={() => setShown((n) => n + PAGE_ROWS)}>
                  {t('inventory.showMore', { count: rows.length - shown })}
                </button>
              )}
            </>
          )}
        </div>
        <aside class="inv-side">
          <section class="inv-panel" id="inventory-low-stock">
            <h2>{t('inventory.restockSuggestions')}</h2>
            <p class="inv-hint">{t('inventory.restockSuggestionHint')}</p>
            {low.length === 0 ? (
              <p class="inv-hint">{t('inventory.noLowStock')}</p>
            ) : (
              <ul>
                {low.map(({ product, shortfallMilli }) => (
                  <li key={product.id}>
                    <bdi>{product.title}</bdi>
                    <small>
                      <Message k="inventory.toThreshold" values={{ quantity: <Quantity milli={shortfallMilli} /> }} />
                    </small>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </aside>
      </div>
      {canManage && (
        <PurchaseSections
          view={view.purchaseView}
          onView={(purchaseView) => setView((v) => ({ ...v, purchaseView }))}
          onCatalogueChange={() => void reloadAfterChange()}
        />
      )}

      {dialog?.kind === 'editor' && (
        <ProductEditor
          mode={dialog.mode}
          onClose={() => setDialog(null)}
          onSaved={() => {
            setDialog(null);
            void reloadAfterChange();
          }}
        />
      )}
      {dialog?.kind === 'adjust' && <AdjustStockDialog product={dialog.product} onDone={closeDialog} />}
      {dialog?.kind === 'archive' && <ArchiveDialog product={dialog.product} onDone={closeDialog} />}
      {dialog?.kind === 'history' && <HistoryDialog product={dialog.product} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'categories' && <CategoriesDialog onClose={closeDialog} />}
      {dialog?.kind === 'preview' && (
        <CsvPreviewDialog
          preview={dialog.preview}
          busy={csvBusy}
          onCancel={() => setDialog(null)}
          onConfirm={() => void confirmImport(dialog.path)}
        />
      )}
    </section>
  );
}
