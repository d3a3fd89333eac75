// The supplier page: the directory with each identity's all-time totals, and
// for the chosen one its activity (paged by cursor, searchable, filtered by
// kind, each entry opening its lines) and the products bought from it.
// Everything read is dropped when it answers an older load, or when the
// employee, the shift or a permission changed since the page opened (a new
// employee or shift opens a new page).
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { searchFold } from '../../lib/domain/util';
import {
  ACTIVITY_KINDS,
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
import { Amount, Message, Num, Quantity } from '../../shell/bidi';
import { InventoryNav } from '../inventory/InventoryNav';
import { ScrollTable } from '../inventory/ScrollTable';
import { AmountCell, QuantityCell, TextCell } from '../inventory/cells';
import { RetryNote } from '../../shell/RetryNote';
import { SupplierManagementDialog } from './SupplierManagementDialog';
import {
  ACTIVITY_SEARCH_DELAY_MS,
  activityTerm,
  appendActivity,
  directoryMatches,
  DIRECTORY_STEP,
  entryKey,
  formatWhen,
  PRODUCTS_STEP,
} from './supplierLogic';
import { openedContext, sessionContext } from '../../shell/openedContext';
import { SearchField } from '../../shell/fields';
import '../inventory/inventory.css';
import './suppliers.css';

const PAGE_PERMISSIONS = ['page_receive_stock', 'manage_inventory', 'manage_supplier_payments'];

export function SupplierHistoryPage() {
  useObserved(session);
  // A new employee or shift gets a page of its own.
  return <SupplierHistoryView key={`${session.user?.id ?? ''}:${session.shiftId ?? ''}`} />;
}

function SupplierHistoryView() {
  const opened = useMemo(
    () => openedContext(sessionContext(session), PAGE_PERMISSIONS),
    [],
  );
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
  const productMatches = useMemo(() => {
    const needle = searchFold(productSearch.trim());
    return (products ?? []).filter((p) => searchFold(p.title).includes(needle));
  }, [products, productSearch]);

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
        <RetryNote id="supplier-history-failed" message={t('supplierHistory.loadError')} onRetry={() => void loadDirectory()} />
      ) : directory === null ? (
        <p>{t('common.loading')}</p>
      ) : (
        <div class="sup-body">
          <aside class="sup-directory inv-panel" aria-label={t('supplierHistory.directory')}>
            <SearchField
              id="supplier-search"
              label={t('supplierHistory.search')}
              value={search}
              onText={(text) => {
                setSearch(text);
                setShown(DIRECTORY_STEP);
              }}
            />
            {matches.length === 0 ? (
              <p class="inv-hint" id="supplier-directory-empty">
                {t('supplierHistory.empty')}
              </p>
            ) : (
              <ul id="supplier-directory">
                {matches.slice(0, shown).map((row) => (
                  <li key={row.key}>
                    <button
                      type="button"
                      data-key={row.key}
                      class={row.key === selectedKey ? 'on' : ''}
                      aria-pressed={row.key === selectedKey}
                      onClick={() => choose(row.key)}
                    >
                      <bdi class="sup-name">{row.name}</bdi>
                      {row.legacy && <span class="inv-status muted">{t('supplierHistory.unlinked')}</span>}
                      {!row.legacy && !row.active && <span class="inv-status muted">{t('inventory.supplierInactive')}</span>}
                      <small class="inv-sub sup-parts">
                        <span>
                          <Message k="supplierHistory.invoiceCount" values={{ count: <Num>{row.invoiceCount}</Num> }} />
                        </span>
                        <Amount minor={row.balance} />
                      </small>
                    </button>
                  </li>
                ))}
              </ul>
            )}
            {matches.length > shown && (
              <button type="button" class="inv-show-more" id="supplier-directory-more" onClick={() => setShown((n) => n + DIRECTORY_STEP)}>
                {t('supplierHistory.showMore')}
              </button>
            )}
          </aside>

          <div class="sup-detail">
            {selected === null ? (
              <p class="inv-empty" id="supplier-choose">
                {t('supplierHistory.chooseHint')}
              </p>
            ) : (
              <>
                <section class="inv-panel" id="supplier-totals">
                  <h2>
                    <bdi>{selected.name}</bdi>
                  </h2>
                  {selected.legacy && <p class="inv-hint" id="supplier-unlinked-hint">{t('supplierHistory.unlinkedHint')}</p>}
                  {(selected.phone || selected.address) && (
                    <p class="inv-hint">
                      {selected.phone && <bdi dir="ltr">{selected.phone}</bdi>} {selected.address && <bdi>{selected.address}</bdi>}
                    </p>
                  )}
                  <dl class="sup-totals">
                    <Figure label={t('supplierHistory.invoiceValue')} value={<Amount minor={selected.purchaseTotal} />} />
                    <Figure label={t('supplierHistory.returnsCredits')} value={<Amount minor={selected.returnedTotal} />} />
                    <Figure label={t('supplierHistory.moneyPaid')} value={<Amount minor={selected.paidTotal} />} />
                    <Figure label={t('supplierHistory.balanceDue')} value={<Amount minor={selected.balance} />} strong />
                    <Figure label={t('supplierHistory.invoices')} value={<Num>{selected.invoiceCount}</Num>} />
                    <Figure label={t('supplierHistory.products')} value={<Num>{selected.productCount}</Num>} />
                    <Figure label={t('supplierHistory.receivedLines')} value={<Num>{selected.lineCount}</Num>} />
                    <Figure label={t('supplierHistory.lastReceipt')} value={<bdi>{formatWhen(selected.lastReceivedAt, locale)}</bdi>} />
                  </dl>
                  <p class="form-hint">{t('supplierHistory.totalsExplained')}</p>
                </section>

                <section class="inv-panel" id="supplier-activity">
                  <h2>{t('supplierHistory.history')}</h2>
                  <div class="inv-filters">
                    <SearchField
                      id="supplier-activity-search"
                      label={t('supplierHistory.searchHistory')}
                      value={termText}
                      onText={(text) => setTermText(text)}
                    />
                    <select
                      id="supplier-activity-kind"
                      aria-label={t('supplierHistory.filter')}
                      value={kind}
                      onChange={(e) => setKind((e.target as HTMLSelectElement).value as ActivityKind | 'all')}
                    >
                      <option value="all">{t('supplierHistory.allActivity')}</option>
                      {ACTIVITY_KINDS.map((k) => (
                        <option value={k} key={k}>
                          {t(`supplierHistory.kind.${k}`)}
                        </option>
                      ))}
                    </select>
                  </div>
                  {activityState === 'failed' && (
                    <RetryNote
                      id="supplier-activity-failed"
                      message={t('supplierHistory.loadError')}
                      onRetry={() => void loadActivity(selected.key, kind, term, entries.length > 0 ? cursor : null)}
                    />
                  )}
                  {entries.length === 0 && activityState === 'idle' ? (
                    <p class="inv-hint" id="supplier-activity-empty">
                      {t('supplierHistory.noActivity')}
                    </p>
                  ) : (
                    <ul class="sup-activity" id="supplier-activity-list">
                      {entries.map((entry) => {
                        const key = entryKey(entry);
                        const open = expanded?.key === key;
                        return (
                          <li key={key} data-entry={key} class={open ? 'open' : ''}>
                            <button type="button" class="sup-entry" disabled={entry.kind === 'payment'} aria-expanded={entry.kind === 'payment' ? undefined : open} onClick={() => void toggleEntry(entry)}>
                              <span class="sup-entry-main">
                                <strong>{t(`supplierHistory.kind.${entry.kind}`)}</strong>
                                {entry.number !== null && <Num>#{entry.number}</Num>}
                                <span class={`inv-status ${entry.status === 'voided' || entry.status === 'archived' ? 'muted' : 'info'}`}>
                                  {t(`supplierHistory.status.${entry.status}`)}
                                </span>
                                {entry.method && <small>{t(`suppliers.method.${entry.method}`)}</small>}
                              </span>
                              <span class="sup-entry-sub">
                                {(entry.kind === 'purchase_return' || entry.kind === 'payment') && entry.purchaseNo !== null && (
                                  <small>
                                    <Message k="supplierHistory.fromInvoice" values={{ number: <Num>{entry.purchaseNo}</Num> }} />
                                  </small>
                                )}
                                {entry.reference && (
                                  <small>
                                    {t('supplierHistory.reference')}: <bdi>{entry.reference}</bdi>
                                  </small>
                                )}
                                {entry.note && (
                                  <small>
                                    <bdi>{entry.note}</bdi>
                                  </small>
                                )}
                                <small>
                                  <bdi>{formatWhen(entry.createdAt, locale)}</bdi>
                                </small>
                              </span>
                              <span class="inv-num">
                                <Amount minor={entry.amount} />
                              </span>
                            </button>
                            {open && (
                              <div class="sup-items">
                                {expanded?.items === null ? (
                                  <p class="inv-hint">{t('common.loading')}</p>
                                ) : expanded?.items.length === 0 ? (
                                  <p class="inv-hint">{t('supplierHistory.noLines')}</p>
                                ) : (
                                  <table class="inv-table">
                                    <tbody>
                                      {expanded?.items.map((item, i) => (
                                        <tr key={i}>
                                          <TextCell text={item.title} />
                                          <QuantityCell milli={item.qtyMilli} unit={item.unit} />
                                          <AmountCell minor={item.lineTotal} />
                                        </tr>
                                      ))}
                                    </tbody>
                                  </table>
                                )}
                              </div>
                            )}
                          </li>
                        );
                      })}
                    </ul>
                  )}
                  {activityState === 'loading' && <p class="inv-hint">{t('common.loading')}</p>}
                  {cursor !== null && activityState === 'idle' && (
                    <button type="button" class="inv-show-more" id="supplier-activity-more" onClick={() => void loadActivity(selected.key, kind, term, cursor)}>
                      {t('supplierHistory.showMore')}
                    </button>
                  )}
                </section>

                <section class="inv-panel" id="supplier-products">
                  <h2>{t('supplierHistory.purchasedProducts')}</h2>
                  {products === null ? (
                    <>
                      {productsFailed && (
                        <p class="co-error" role="alert">
                          {t('supplierHistory.loadError')}
                        </p>
                      )}
                      <button type="button" id="supplier-products-load" onClick={() => void loadProducts()}>
                        {t('supplierHistory.showProducts')}
                      </button>
                    </>
                  ) : (
                    <>
                      <div class="inv-filters">
                        <SearchField
                          id="supplier-products-search"
                          label={t('supplierHistory.searchProducts')}
                          value={productSearch}
                          onText={(text) => {
                            setProductSearch(text);
                            setProductsShown(PRODUCTS_STEP);
                          }}
                        />
                      </div>
                      {productMatches.length === 0 ? (
                        <p class="inv-hint">{t('supplierHistory.noProducts')}</p>
                      ) : (
                        <ScrollTable
                          id="supplier-products-list"
                          headers={[
                            t('inventory.col.title'),
                            t('supplierHistory.receivedQty'),
                            t('supplierHistory.returnedQty'),
                            t('supplierHistory.invoices'),
                            t('common.total'),
                          ]}
                        >
                          {productMatches.slice(0, productsShown).map((p) => (
                            <tr key={p.id}>
                              <TextCell text={p.title} />
                              <QuantityCell milli={p.qtyMilli} unit={p.unit} />
                              <td class="inv-num">
                                <Quantity milli={p.returnedQtyMilli} />
                              </td>
                              <td class="inv-num">
                                <Num>{p.invoiceCount}</Num>
                              </td>
                              <AmountCell minor={p.total} />
                            </tr>
                          ))}
                        </ScrollTable>
                      )}
                      {productMatches.length > productsShown && (
                        <button type="button" class="inv-show-more" id="supplier-products-more" onClick={() => setProductsShown((n) => n + PRODUCTS_STEP)}>
                          {t('supplierHistory.showMore')}
                        </button>
                      )}
                    </>
                  )}
                </section>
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

function Figure(props: { label: string; value: ComponentChildren; strong?: boolean }) {
  return (
    <div class={props.strong ? 'strong' : ''}>
      <dt>{props.label}</dt>
      <dd>{props.value}</dd>
    </div>
  );
}
