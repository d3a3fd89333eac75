// The supplier page: the directory with each identity's all-time totals, and
// for the chosen one its activity (paged by cursor, searchable, filtered by
// kind, each entry opening its lines) and the products bought from it.
// Everything read is dropped when it answers an older load, or when the
// employee, the shift or a permission changed since the page opened (a new
// employee or shift opens a new page).
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import {
  getSupplierActivityItems,
  getSupplierHistory,
  listSupplierDirectory,
  listSupplierProducts,
  type ActivityEntry,
  type ActivityItem,
  type ActivityKind,
  type HistoryCursor,
  type SupplierDirectoryRow,
  type SupplierProductRow,
} from '../../lib/db/repositories/supplierHistory.repo';
import { router, session } from '../../shell/desktop';
import { useObserved } from '../../ui/useRunner';
import { InventoryNav } from '../../ui/InventoryNav';
import { RetryNote } from '../../ui/RetryNote';
import { SupplierManagementDialog } from './SupplierManagementDialog';
import {
  ACTIVITY_SEARCH_DELAY_MS,
  activityTerm,
  appendActivity,
  directoryMatches,
  DIRECTORY_STEP,
  entryKey,
  PRODUCTS_STEP,
} from './supplierLogic';
import { openedContext, sessionContext } from '../../shell/openedContext';
import { SupplierDirectory } from './SupplierDirectory';
import { SupplierTotals } from './SupplierTotals';
import { SupplierActivity } from './SupplierActivity';
import { SupplierProducts } from './SupplierProducts';
import '../inventory/inventory.css';
import './suppliers.css';

const PAGE_PERMISSIONS = ['page_receive_stock', 'manage_inventory', 'manage_supplier_payments'];

export function SupplierHistoryPage() {
  useObserved(session);
  // A new employee or shift gets a page of its own.
  return <SupplierHistoryView key={`${session.user?.id ?? ''}:${session.shiftId ?? ''}`} />;
}

function SupplierHistoryView() {
  const opened = useMemo(() => openedContext(sessionContext(session), PAGE_PERMISSIONS), []);
  const alive = () => opened.alive() && router.current === 'supplier-history';
  const locale = currentLocale();

  const [directory, setDirectory] = useState<SupplierDirectoryRow[] | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [search, setSearch] = useState('');
  const [shown, setShown] = useState(DIRECTORY_STEP);
  const [selectedKey, setSelectedKey] = useState<string | null>(null);
  // Counts selections, so choosing the shown supplier again reads its activity again.
  const [selection, setSelection] = useState(0);
  const [entries, setEntries] = useState<ActivityEntry[]>([]);
  const [cursor, setCursor] = useState<HistoryCursor | null>(null);
  const [activityState, setActivityState] = useState<'idle' | 'loading' | 'failed'>('idle');
  const [termText, setTermText] = useState('');
  const [term, setTerm] = useState('');
  const [kind, setKind] = useState<ActivityKind | 'all'>('all');
  const [expanded, setExpanded] = useState<{ key: string; items: ActivityItem[] | null } | null>(null);
  const [products, setProducts] = useState<SupplierProductRow[] | null>(null);
  const [productsFailed, setProductsFailed] = useState(false);
  const [productSearch, setProductSearch] = useState('');
  const [productsShown, setProductsShown] = useState(PRODUCTS_STEP);
  const [managing, setManaging] = useState(false);
  const directoryLoads = useRef(0);
  const activityLoads = useRef(0);
  const itemLoads = useRef(0);
  const productLoads = useRef(0);

  const loadDirectory = async (select?: string) => {
    const load = ++directoryLoads.current;
    setLoadFailed(false);
    try {
      const rows = await listSupplierDirectory();
      if (load !== directoryLoads.current || !alive()) return;
      setDirectory(rows);
      if (select && rows.some((row) => row.key === select)) choose(select);
    } catch (error) {
      console.warn('[suppliers] directory failed to load', error);
      if (load === directoryLoads.current && alive()) setLoadFailed(true);
    }
  };
  useEffect(() => void loadDirectory(), []);

  const loadActivity = async (key: string, filter: ActivityKind | 'all', text: string, after: HistoryCursor | null) => {
    const load = ++activityLoads.current;
    setActivityState('loading');
    try {
      const page = await getSupplierHistory(key, { kind: filter, term: text, cursor: after });
      if (load !== activityLoads.current || !alive()) return;
      setEntries((shownEntries) => (after ? appendActivity(shownEntries, page.entries) : page.entries));
      setCursor(page.nextCursor);
      setActivityState('idle');
    } catch (error) {
      console.warn('[suppliers] activity failed to load', error);
      if (load === activityLoads.current && alive()) setActivityState('failed');
    }
  };

  // The list restarts when a supplier is chosen, or the kind or the (settled) search text changes.
  useEffect(() => {
    if (selectedKey !== null) void loadActivity(selectedKey, kind, term, null);
  }, [selection, kind, term]);
  useEffect(() => {
    const timer = setTimeout(() => setTerm(activityTerm(termText)), ACTIVITY_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [termText]);

  function choose(key: string) {
    activityLoads.current += 1;
    itemLoads.current += 1;
    productLoads.current += 1;
    setSelectedKey(key);
    setSelection((n) => n + 1);
    setEntries([]);
    setCursor(null);
    setKind('all');
    setTermText('');
    setTerm('');
    setExpanded(null);
    setProducts(null);
    setProductsFailed(false);
    setProductSearch('');
    setProductsShown(PRODUCTS_STEP);
  }

  const toggleEntry = async (entry: ActivityEntry) => {
    if (entry.kind === 'payment' || selectedKey === null) return;
    const key = entryKey(entry);
    const load = ++itemLoads.current;
    if (expanded?.key === key) return setExpanded(null);
    setExpanded({ key, items: null });
    try {
      const items = await getSupplierActivityItems(selectedKey, entry.kind, entry.id);
      if (load === itemLoads.current && alive()) setExpanded({ key, items });
    } catch (error) {
      console.warn('[suppliers] activity lines failed to load', error);
      if (load === itemLoads.current && alive()) setExpanded({ key, items: [] });
    }
  };

  const loadProducts = async () => {
    if (selectedKey === null) return;
    const load = ++productLoads.current;
    setProductsFailed(false);
    try {
      const rows = await listSupplierProducts(selectedKey);
      if (load === productLoads.current && alive()) setProducts(rows);
    } catch (error) {
      console.warn('[suppliers] purchased products failed to load', error);
      if (load === productLoads.current && alive()) setProductsFailed(true);
    }
  };

  const matches = useMemo(() => (directory ?? []).filter((row) => directoryMatches(row, search)), [directory, search]);
  const selected = directory?.find((row) => row.key === selectedKey) ?? null;

  return (
    <section class="inv-page sup-page" id="supplier-history-page">
      <InventoryNav />
      <header class="inv-header">
        <div>
          <h1>{t('supplierHistory.title')}</h1>
          <p class="inv-hint">{t('supplierHistory.subtitle')}</p>
        </div>
        {session.can('manage_suppliers') && (
          <div class="inv-toolbar">
            <button type="button" class="primary" id="supplier-add" onClick={() => setManaging(true)}>
              {t('supplierHistory.addSupplier')}
            </button>
          </div>
        )}
      </header>

      {loadFailed ? (
        <RetryNote
          id="supplier-history-failed"
          message={t('supplierHistory.loadError')}
          onRetry={() => void loadDirectory()}
        />
      ) : directory === null ? (
        <p>{t('common.loading')}</p>
      ) : (
        <div class="sup-body">
          <SupplierDirectory
            matches={matches}
            search={search}
            setSearch={setSearch}
            shown={shown}
            setShown={setShown}
            selectedKey={selectedKey}
            choose={choose}
          />

          <div class="sup-detail">
            {selected === null ? (
              <p class="inv-empty" id="supplier-choose">
                {t('supplierHistory.chooseHint')}
              </p>
            ) : (
              <>
                <SupplierTotals selected={selected} locale={locale} />

                <SupplierActivity
                  selected={selected}
                  locale={locale}
                  termText={termText}
                  setTermText={setTermText}
                  term={term}
                  kind={kind}
                  setKind={setKind}
                  activityState={activityState}
                  entries={entries}
                  cursor={cursor}
                  expanded={expanded}
                  loadActivity={loadActivity}
                  toggleEntry={toggleEntry}
                />

                <SupplierProducts
                  products={products}
                  productsFailed={productsFailed}
                  loadProducts={loadProducts}
                  productSearch={productSearch}
                  setProductSearch={setProductSearch}
                  productsShown={productsShown}
                  setProductsShown={setProductsShown}
                />
              </>
            )}
          </div>
        </div>
      )}

      {managing && (
        <SupplierManagementDialog
          open
          onClose={() => setManaging(false)}
          onChange={(supplierId, created) => void loadDirectory(created ? `supplier:${supplierId}` : undefined)}
        />
      )}
    </section>
  );
}
