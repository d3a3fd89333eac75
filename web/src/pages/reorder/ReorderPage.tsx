// The reorder planner page: suggestions and the catalogue on one side, the
// order being planned on the other, saved orders below it. The flows live in
// ./reorderLogic; this view draws them, copies the summary and hands the
// order to the receive-stock screen.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { uid } from '../../lib/runtime';
import { formatMoney, formatQuantity, quantityInputText } from '../../lib/checkout/text';
import { listProducts, searchProducts } from '../../lib/db/repositories/products.repo';
import { listReorderDrafts, listReorderSuggestions, saveReorderDraft, type ReorderDraft } from '../../lib/db/repositories/reorder.repo';
import { listSuppliers } from '../../lib/db/repositories/suppliers.repo';
import { router, session } from '../../shell/desktop';
import { useRunner } from '../../ui/useRunner';
import { DangerConfirm } from '../../shell/Modal';
import { Amount, Message, Quantity, Sep } from '../../shell/bidi';
import { useObserved } from '../../ui/useRunner';
import { InventoryNav } from '../inventory/InventoryNav';
import { mayHandOver, offerReorderHandoff, type HandoffContext } from '../receive-stock/reorderHandoff';
import {
  estimatedTotal,
  filterDrafts,
  filterSuggestions,
  orderSummary,
  PAGE_STEP,
  readPlannerLine,
  ReorderController,
  SEARCH_DELAY_MS,
} from './reorderLogic';
import { SearchField } from '../../shell/fields';
import '../inventory/inventory.css';
import './reorder.css';

export function ReorderPage() {
  useObserved(session);
  return <ReorderView key={session.generation} />;
}

const inputValue = (e: Event) => (e.target as HTMLInputElement).value;

function handoffContext(): HandoffContext {
  return {
    user: session.user,
    shiftId: session.shiftId,
    can: (p) => session.can(p),
    canVisitReceiveStock: () => router.canVisit('receive-stock'),
  };
}

function ReorderView() {
  const controller = useMemo(
    () =>
      new ReorderController({
        listReorderSuggestions: (date) => listReorderSuggestions(date),
        listReorderDrafts,
        saveReorderDraft,
        listSuppliers: () => listSuppliers(false),
        listProducts,
        searchProducts: (term, limit) => searchProducts(term, limit, false),
        uid: () => uid(),
        now: () => new Date(),
        session,
        log: (message, error) => console.warn(message, error),
      }),
    [],
  );
  const c = controller;
  const mounted = useRef(true);
  const { refresh, run } = useRunner(() => mounted.current);
  const [source, setSource] = useState<'suggestions' | 'catalogue'>('suggestions');
  const [term, setTerm] = useState('');
  const [shown, setShown] = useState(PAGE_STEP);
  const [draftTerm, setDraftTerm] = useState('');
  // What waits for the discard confirmation: a new order, or opening a saved one.
  const [confirmOpen, setConfirmOpen] = useState<{ draft: ReorderDraft | null; duplicate: boolean } | null>(null);

  useEffect(() => {
    mounted.current = true;
    void run(() => c.load());
    return () => {
      mounted.current = false;
    };
  }, []);

  // The catalogue search runs 150 ms after the last keystroke.
  useEffect(() => {
    setShown(PAGE_STEP);
    if (source !== 'catalogue') return undefined;
    const timer = setTimeout(() => void run(() => c.searchCatalogue(term)), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [term, source]);

  if (!session.can('manage_inventory')) {
    return (
      <div class="inv-page ro-page" id="reorder-page">
        <InventoryNav />
        <p class="co-error" role="alert">
          {t('reorder.denied')}
        </p>
      </div>
    );
  }
  if (c.loadFailed) {
    return (
      <div class="inv-page ro-page" id="reorder-page">
        <InventoryNav />
        <h1>{t('reorder.title')}</h1>
        <p class="co-error" role="alert" id="reorder-load-failed">
          {t('reorder.loadError')}
        </p>
        <button type="button" class="primary" onClick={() => void run(() => c.load())}>
          {t('common.retry')}
        </button>
      </div>
    );
  }
  if (!c.loaded) return <p class="inv-page">{t('common.loading')}</p>;

  const money = (minor: number) => formatMoney(minor, currentLocale());
  const quantity = (milli: number) => formatQuantity(milli, currentLocale());
  const visibleSuggestions = filterSuggestions(c.suggestions, term);
  const catalogue = c.catalogueResults ?? c.activeProducts();
  const order = c.order;
  const total = estimatedTotal(order.lines);
  const canReceive = mayHandOver(handoffContext());
  const productTitle = (id: string) => c.products.find((p) => p.id === id)?.title ?? '';
  const drafts = filterDrafts(c.drafts, draftTerm, (id) => c.supplierName(id) ?? '', productTitle);
  const selectedCount = c.suggestions.filter((s) => c.selected.has(s.product.id) && !c.inOrder(s.product.id)).length;

  const copy = () => {
    const text = orderSummary(order, c.supplierName(order.supplierId), { t, money, quantity });
    if (text === null) {
      c.notice = { key: 'reorder.invalidLines', kind: 'error' };
      refresh();
      return;
    }
    // Written here, inside the click: the webview refuses the clipboard outside the user's gesture.
    let written: Promise<void>;
    try {
      written = navigator.clipboard.writeText(text);
    } catch (error) {
      written = Promise.reject(error);
    }
    written.then(
      () => {
        if (!mounted.current) return;
        c.notice = { key: 'reorder.copied', kind: 'success' };
        refresh();
      },
      (error: unknown) => {
        console.warn('[reorder] clipboard write failed', error);
        if (!mounted.current) return;
        c.notice = { key: 'reorder.copyError', kind: 'error' };
        refresh();
      },
    );
  };

  const prepareReceiving = async () => {
    const handed = await c.prepareReceiving();
    if (!handed || !mounted.current) return;
    // The slot is filled only once the page really opened.
    if (router.go('receive-stock')) offerReorderHandoff(handoffContext(), handed);
  };

  const openDraft = (draft: ReorderDraft, duplicate: boolean) => {
    if (c.dirty()) setConfirmOpen({ draft, duplicate });
    else {
      c.openDraft(draft, duplicate);
      refresh();
    }
  };

  return (
    <div class="inv-page ro-page" id="reorder-page">
      <InventoryNav />
      <header class="inv-header">
        <div>
          <h1>{t('reorder.title')}</h1>
          <p class="inv-hint">{t('reorder.subtitle')}</p>
        </div>
      </header>

      {c.notice && (
        <p class={`ro-notice ${c.notice.kind}`} id="reorder-notice" role={c.notice.kind === 'error' ? 'alert' : 'status'}>
          {c.notice.values ? <Message k={c.notice.key} values={c.notice.values} /> : t(c.notice.key)}
        </p>
      )}

      <div class="ro-body">
        <section class="inv-panel ro-library" aria-labelledby="ro-library-title">
          <h2 id="ro-library-title">{t('reorder.productLibrary')}</h2>
          <div class="ro-tabs" role="tablist">
            {(
              [
                ['suggestions', 'reorder.recommendations'],
                ['catalogue', 'reorder.allProducts'],
              ] as const
            ).map(([id, label]) => (
              <button
                type="button"
                role="tab"
                key={id}
                id={`ro-tab-${id}`}
                aria-selected={source === id}
                class={source === id ? 'on' : ''}
                onClick={() => setSource(id)}
              >
                {t(label)}
              </button>
            ))}
          </div>
          <SearchField
            id="ro-search"
            label={t('reorder.searchProducts')}
            value={term}
            onText={setTerm}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && source === 'catalogue' && catalogue[0]) {
                e.preventDefault();
                c.addProduct(catalogue[0]);
                refresh();
              }
            }}
          />
          {source === 'suggestions' ? (
            <>
              <p class="inv-hint ro-formula">{t('reorder.formula')}</p>
              <div class="ro-row">
                <span>{t('reorder.recommendationCount', { count: c.suggestions.length })}</span>
                <button
                  type="button"
                  id="ro-select-all"
                  onClick={() => {
                    c.toggleSelectAll(visibleSuggestions.slice(0, shown));
                    refresh();
                  }}
                >
                  {t('reorder.selectAll')}
                </button>
                <button
                  type="button"
                  class="primary"
                  id="ro-add-selected"
                  disabled={selectedCount === 0}
                  onClick={() => {
                    c.addSelected();
                    refresh();
                  }}
                >
                  {t('reorder.addSelected', { count: selectedCount })}
                </button>
              </div>
              {visibleSuggestions.length === 0 && <p class="inv-empty">{t(c.suggestions.length === 0 ? 'reorder.none' : 'reorder.noResults')}</p>}
              <ul class="ro-list" id="ro-suggestions">
                {visibleSuggestions.slice(0, shown).map((s) => {
                  const id = s.product.id;
                  const added = c.inOrder(id);
                  return (
                    <li key={id} data-product={id}>
                      <label class="ro-pick">
                        <input
                          type="checkbox"
                          disabled={added}
                          checked={!added && c.selected.has(id)}
                          onChange={() => {
                            c.toggleSelected(id);
                            refresh();
                          }}
                        />
                        <span>
                          <strong>{s.product.title}</strong>
                          <small>
                            {t('reorder.sold7')} <Quantity milli={s.sold7Milli} /><Sep />{t('reorder.onHand')} <Quantity milli={s.onHandMilli} />
                          </small>
                        </span>
                      </label>
                      <input
                        class="ro-qty"
                        aria-label={t('reorder.quantity')}
                        inputMode="decimal"
                        value={c.suggestionQty.get(id) ?? quantityInputText(s.suggestedQtyMilli)}
                        onInput={(e) => {
                          c.suggestionQty.set(id, inputValue(e));
                          refresh();
                        }}
                      />
                      <button
                        type="button"
                        class="ro-add"
                        disabled={added}
                        onClick={() => {
                          c.addSuggestion(s);
                          refresh();
                        }}
                      >
                        {t(added ? 'reorder.inOrder' : 'reorder.add')}
                      </button>
                    </li>
                  );
                })}
              </ul>
              {visibleSuggestions.length > shown && (
                <button type="button" class="inv-show-more" onClick={() => setShown(shown + PAGE_STEP)}>
                  {t('reorder.showMore')}
                </button>
              )}
            </>
          ) : (
            <>
              <p class="inv-hint">{t('reorder.catalogHint')}</p>
              {catalogue.length === 0 && <p class="inv-empty">{t('reorder.noResults')}</p>}
              <ul class="ro-list" id="ro-catalogue">
                {catalogue.slice(0, shown).map((product) => {
                  const added = c.inOrder(product.id);
                  return (
                    <li key={product.id} data-product={product.id}>
                      <span class="ro-pick">
                        <span>
                          <strong>{product.title}</strong>
                          <small>
                            {product.sku}<Sep />{t('reorder.onHand')} <Quantity milli={product.stock_qty_milli} />
                          </small>
                        </span>
                      </span>
                      <button
                        type="button"
                        class="ro-add"
                        disabled={added}
                        onClick={() => {
                          c.addProduct(product);
                          refresh();
                        }}
                      >
                        {t(added ? 'reorder.inOrder' : 'reorder.add')}
                      </button>
                    </li>
                  );
                })}
              </ul>
              {catalogue.length > shown && (
                <button type="button" class="inv-show-more" onClick={() => setShown(shown + PAGE_STEP)}>
                  {t('reorder.showMore')}
                </button>
              )}
            </>
          )}
        </section>

        <div class="ro-side">
          <section class="inv-panel ro-order" aria-labelledby="ro-order-title">
            <div class="ro-row ro-head">
              <h2 id="ro-order-title">{t(order.draftId ? 'reorder.existingOrder' : 'reorder.yourOrder')}</h2>
              {c.dirty() && <span class="inv-status warning">{t('reorder.unsaved')}</span>}
              <button
                type="button"
                id="ro-new"
                onClick={() => {
                  if (c.dirty()) setConfirmOpen({ draft: null, duplicate: false });
                  else {
                    c.newOrder();
                    refresh();
                  }
                }}
              >
                {t('reorder.newOrder')}
              </button>
            </div>
            <div class="ro-fields">
              <label class="inv-field">
                {t('reorder.supplier')}
                <select
                  id="ro-supplier"
                  value={order.supplierId}
                  onChange={(e) => {
                    c.setOrder({ supplierId: (e.target as HTMLSelectElement).value });
                    refresh();
                  }}
                >
                  <option value="">{t('reorder.noSupplier')}</option>
                  {c.suppliers.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.name}
                    </option>
                  ))}
                </select>
              </label>
              <label class="inv-field">
                {t('reorder.note')}
                <input
                  id="ro-note"
                  maxLength={1000}
                  value={order.note}
                  onInput={(e) => {
                    c.setOrder({ note: inputValue(e) });
                    refresh();
                  }}
                />
              </label>
            </div>
            {order.lines.length === 0 ? (
              <p class="inv-empty" id="ro-empty">
                {t('reorder.emptyOrder')}
                <br />
                <small>{t('reorder.emptyOrderHint')}</small>
              </p>
            ) : (
              <div class="ro-lines-scroll">
                <table class="inv-table ro-lines" id="ro-lines">
                  <thead>
                    <tr>
                      <th>{t('receive.product')}</th>
                      <th>{t('reorder.quantity')}</th>
                      <th>{t('reorder.unitCost')}</th>
                      <th class="inv-num">{t('reorder.lineTotal')}</th>
                      <th />
                    </tr>
                  </thead>
                  <tbody>
                    {order.lines.map((line) => {
                      const read = readPlannerLine(line);
                      const lineTotal =
                        read.error === null ? estimatedTotal([line]) : null;
                      return (
                        <tr key={line.product.id} data-product={line.product.id}>
                          <td>
                            <span class="inv-title">{line.product.title}</span>
                            {read.error && (
                              <small class="inv-row-error" role="alert">
                                {t(read.error)}
                              </small>
                            )}
                          </td>
                          <td>
                            <span class="rs-qty">
                              <input
                                class={read.error && read.error !== 'reorder.invalidCost' ? 'invalid' : ''}
                                aria-label={t('reorder.quantity')}
                                inputMode="decimal"
                                value={line.qty}
                                onInput={(e) => {
                                  c.editLine(line.product.id, { qty: inputValue(e) });
                                  refresh();
                                }}
                              />
                              <small>{t(`unit.${line.product.unit}`)}</small>
                            </span>
                          </td>
                          <td>
                            <input
                              class={read.error === 'reorder.invalidCost' ? 'invalid' : ''}
                              aria-label={t('reorder.unitCost')}
                              inputMode="decimal"
                              value={line.cost}
                              onInput={(e) => {
                                c.editLine(line.product.id, { cost: inputValue(e) });
                                refresh();
                              }}
                            />
                          </td>
                          <td class="inv-num">{lineTotal === null ? '—' : <Amount minor={lineTotal} />}</td>
                          <td class="inv-actions">
                            <button
                              type="button"
                              aria-label={t('reorder.remove')}
                              onClick={() => {
                                c.removeLine(line.product.id);
                                refresh();
                              }}
                            >
                              ×
                            </button>
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </div>
            )}
            <p class="ro-total" id="ro-total">
              {total !== null && order.lines.length > 0 && (
                <Message k="reorder.estimatedTotal" values={{ amount: <Amount minor={total} /> }} />
              )}
            </p>
            {c.pendingSave && !c.saving && <p class="inv-hint">{t('reorder.pendingSave')}</p>}
            <div class="ro-row ro-actions">
              <button type="button" class="primary" id="ro-save" disabled={c.saving || order.lines.length === 0} onClick={() => void run(() => c.save())}>
                {t(c.pendingSave && !c.saving ? 'reorder.retrySave' : 'reorder.saveDraft')}
              </button>
              <button type="button" id="ro-copy" disabled={order.lines.length === 0} title={t('reorder.summaryHint')} onClick={copy}>
                {t('reorder.copyOrder')}
              </button>
              {canReceive && (
                <button
                  type="button"
                  id="ro-receive"
                  disabled={c.saving || order.lines.length === 0}
                  title={t('reorder.receivingHint')}
                  onClick={() => void run(prepareReceiving)}
                >
                  {t('reorder.prepareReceiving')}
                </button>
              )}
            </div>
            {!canReceive && session.shiftId === null && <p class="inv-hint">{t('reorder.receivingNeedsShift')}</p>}
          </section>

          <section class="inv-panel ro-drafts" aria-labelledby="ro-drafts-title">
            <h2 id="ro-drafts-title">{t('reorder.savedDrafts')}</h2>
            <SearchField
              id="ro-draft-search"
              label={t('reorder.searchDrafts')}
              value={draftTerm}
              onText={setDraftTerm}
            />
            {drafts.length === 0 && <p class="inv-hint">{t('reorder.noDrafts')}</p>}
            <ul class="ro-list" id="ro-draft-list">
              {drafts.map((draft) => (
                <li key={draft.id} data-draft={draft.id} class={draft.id === order.draftId ? 'on' : ''}>
                  <span class="ro-pick">
                    <span>
                      <strong>{c.supplierName(draft.supplierId) ?? t('reorder.unassignedOrder')}</strong>
                      <small>
                        {draft.note || t('reorder.noNote')}<Sep />{t('reorder.lineCount', { count: draft.lines.length })}
                      </small>
                    </span>
                  </span>
                  <button type="button" class="ro-open" onClick={() => openDraft(draft, false)}>
                    {t('reorder.open')}
                  </button>
                  <button type="button" class="ro-duplicate" onClick={() => openDraft(draft, true)}>
                    {t('reorder.duplicate')}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        </div>
      </div>

      {confirmOpen && (
        <DangerConfirm
          id="ro-discard"
          title={t('reorder.discardTitle')}
          body={t('reorder.discardHint')}
          confirmId="ro-discard-confirm"
          confirmLabel={t('reorder.discardChanges')}
          cancelLabel={t('reorder.keepEditing')}
          primary
          onCancel={() => setConfirmOpen(null)}
          onConfirm={() => {
            if (confirmOpen.draft === null) c.newOrder();
            else c.openDraft(confirmOpen.draft, confirmOpen.duplicate);
            setConfirmOpen(null);
          }}
        />
      )}
    </div>
  );
}

