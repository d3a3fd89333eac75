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
  SUPPLIER_PAYMENT_METHODS,
  type SupplierPaymentMethod,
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
import { Amount, Message, Quantity, Sep } from '../../shell/bidi';
import { useObserved, useRunner } from '../../ui/useRunner';
import { rebuildScanCatalogue } from '../checkout/services';
import { InventoryNav } from '../inventory/InventoryNav';
import { deriveLine, filterSuppliers, formTotals, lineHints, supplierAccount, type FormLine } from './receiveForm';
import { ReceiveStockController, SEARCH_DELAY_MS } from './receiveStockLogic';
import { InvoiceReviewDialog } from './InvoiceReviewDialog';
import '../inventory/inventory.css';
import './receive-stock.css';

const METHOD_LABELS: Record<SupplierPaymentMethod, string> = {
  cash: 'receive.methodCash',
  bank_transfer: 'receive.methodBank',
  other: 'receive.methodOther',
};

export function ReceiveStockPage() {
  useObserved(session);
  // A new sign-in or shift gets a page of its own; the old one stops.
  return <ReceiveStockView key={session.generation} />;
}

const inputValue = (e: Event) => (e.target as HTMLInputElement).value;

function focusField(id: string): void {
  const element = document.getElementById(id) as HTMLInputElement | null;
  element?.focus();
  element?.select?.();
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

  const form = c.form;
  const editable = c.editable();
  // An amount typed into the totals (the discount, the payment at delivery).
  const amountEntry = (id: string, label: string, field: 'discountText' | 'paymentText') => (
    <div>
      <dt>
        <label for={id}>{label}</label>
      </dt>
      <dd>
        <input
          id={id}
          inputMode="decimal"
          disabled={!editable}
          value={form[field]}
          onInput={(e) => {
            c.edit({ [field]: inputValue(e) });
            refresh();
          }}
        />
      </dd>
    </div>
  );
  const totals = formTotals(form);
  const account = supplierAccount(c.balances.find((row) => row.id === form.supplierId));
  const supplierMatches = supplierOpen && editable ? filterSuppliers(c.suppliers, form.supplierName) : [];
  const locked = c.state === 'pending' || c.state === 'posting' || c.state === 'recoveryFailed';

  const searchKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void run(() => c.addHighlighted());
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      c.moveHighlight(e.key === 'ArrowDown' ? 1 : -1);
      refresh();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      c.clearSearch();
      refresh();
    }
  };

  const lineKey = (line: FormLine, field: 'qty' | 'cost' | 'price') => (e: KeyboardEvent) => {
    const id = line.product.id;
    // Leaving the selling price commits it (on blur).
    if (e.key === 'Escape') {
      e.preventDefault();
      focusField('rs-search');
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (field === 'qty') focusField(`rs-cost-${id}`);
      else if (field === 'cost') focusField(`rs-price-${id}`);
      else focusField('rs-search');
    }
  };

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
        <section class="rs-pending" id="rs-pending" aria-labelledby="rs-pending-title">
          <h2 id="rs-pending-title">{t('receive.pendingTitle')}</h2>
          {c.state !== 'recoveryFailed' && <p>{t('receive.pendingHint')}</p>}
          <div class="rs-row">
            {c.state === 'recoveryFailed' ? (
              <button type="button" class="primary" id="rs-recheck" onClick={() => void run(() => c.load())}>
                {t('common.retry')}
              </button>
            ) : (
              <button type="button" class="primary" id="rs-retry" disabled={c.state !== 'pending'} onClick={() => void run(() => c.retry())}>
                {c.state === 'posting' ? t('receive.posting') : t('receive.retry')}
              </button>
            )}
            {c.pending && (
              <button type="button" id="rs-cancel" disabled={c.state === 'posting'} onClick={() => void run(() => c.cancel())}>
                {t('receive.cancel')}
              </button>
            )}
          </div>
        </section>
      )}

      {c.state !== 'loading' && c.state !== 'recoveryFailed' && (
        <div class="rs-body">
          <section class="rs-main" aria-label={t('inventory.receiveSearch')}>
            <section class="inv-panel rs-supplier">
              <div class="rs-supplier-pick">
                <label class="inv-field rs-supplier-field">
                  {t('inventory.supplier')}
                  <input
                    id="rs-supplier"
                    autoComplete="off"
                    placeholder={t('inventory.supplierPlaceholder')}
                    disabled={!editable}
                    value={form.supplierName}
                    onFocus={() => setSupplierOpen(true)}
                    onBlur={() => setSupplierOpen(false)}
                    onInput={(e) => {
                      c.typeSupplier(inputValue(e));
                      setSupplierOpen(true);
                      refresh();
                    }}
                  />
                </label>
                {supplierMatches.length > 0 && (
                  <ul class="rs-supplier-list" id="rs-supplier-list">
                    {supplierMatches.map((supplier) => (
                      <li key={supplier.id}>
                        <button
                          type="button"
                          data-supplier={supplier.id}
                          onMouseDown={(e) => e.preventDefault()}
                          onClick={() => {
                            c.chooseSupplier(supplier);
                            setSupplierOpen(false);
                            refresh();
                          }}
                        >
                          {supplier.name}
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
                <p class="rs-account" id="rs-account">
                  {form.supplierId === '' ? (
                    form.supplierName.trim() !== '' && <span class="inv-status muted">{t('inventory.supplierManual')}</span>
                  ) : (
                    <>
                      <span class="inv-status info">{t('inventory.supplierRecord')}</span>
                      {account && (
                        <span>
                          {t(account.key)}
                          {account.amount > 0 && (
                            <>
                              {' '}
                              <Amount minor={account.amount} />
                            </>
                          )}
                          {account.overdue > 0 && (
                            <>
                              <Sep />
                              <Message k="receive.overdue" values={{ amount: <Amount minor={account.overdue} /> }} />
                            </>
                          )}
                        </span>
                      )}
                    </>
                  )}
                </p>
              </div>
              <label class="inv-field">
                {t('inventory.supplierReference')}
                <input
                  id="rs-reference"
                  placeholder={t('inventory.supplierReferencePlaceholder')}
                  disabled={!editable}
                  value={form.reference}
                  onInput={(e) => {
                    c.edit({ reference: inputValue(e) });
                    refresh();
                  }}
                />
              </label>
              <label class="inv-field">
                {t('receive.note')}
                <input
                  id="rs-note"
                  disabled={!editable}
                  value={form.note}
                  onInput={(e) => {
                    c.edit({ note: inputValue(e) });
                    refresh();
                  }}
                />
              </label>
            </section>

            <div class="rs-search">
              <input
                type="search"
                id="rs-search"
                autoComplete="off"
                placeholder={t('inventory.receivePageHint')}
                aria-label={t('inventory.receiveSearch')}
                disabled={!editable}
                value={form.term}
                onInput={(e) => {
                  c.edit({ term: inputValue(e) });
                  refresh();
                }}
                onKeyDown={searchKey}
              />
              {form.term.trim() !== '' && c.resultsTerm === form.term && (
                <ul class="rs-results" id="rs-results" role="listbox" aria-label={t('inventory.receiveSearch')}>
                  {c.results.length === 0 && <li class="rs-empty-result">{t('receive.noResults')}</li>}
                  {c.results.map((product, i) => (
                    <li key={product.id} role="option" aria-selected={i === c.highlight}>
                      <button
                        type="button"
                        class={`rs-result${i === c.highlight ? ' on' : ''}`}
                        data-product={product.id}
                        onMouseDown={(e) => e.preventDefault()}
                        onClick={() => {
                          c.addProduct(product);
                          refresh();
                        }}
                      >
                        <span>{product.title}</span>
                        <small>
                          {product.sku}<Sep /><Quantity milli={product.stock_qty_milli} /> {t(`unit.${product.unit}`)}
                          {Number(product.active) !== 1 && <><Sep />{t('inventory.inactive')}</>}
                        </small>
                      </button>
                    </li>
                  ))}
                </ul>
              )}
              <small class="inv-hint">{t('inventory.receiveSearchKeyboardHint')}</small>
            </div>

            {form.lines.length === 0 ? (
              <p class="inv-empty" id="rs-empty">
                {t('receive.empty')}
              </p>
            ) : (
              <div class="rs-lines-scroll">
                <table class="inv-table rs-lines" id="rs-lines">
                  <thead>
                    <tr>
                      <th>{t('receive.product')}</th>
                      <th>{t('receive.quantity')}</th>
                      <th>{t('receive.cost')}</th>
                      <th>{t('inventory.receiveSellingPrice')}</th>
                      <th class="inv-num">{t('receive.lineTotal')}</th>
                      <th />
                    </tr>
                  </thead>
                  <tbody>
                    {form.lines.map((line) => (
                      <LineRow
                        key={line.product.id}
                        line={line}
                        editable={editable}
                        onEdit={(patch) => {
                          c.editLine(line.product.id, patch);
                          refresh();
                        }}
                        onMode={(mode) => {
                          c.setCostMode(line.product.id, mode);
                          refresh();
                        }}
                        onCommitPrice={() => void run(() => c.commitSellingPrice(line.product.id))}
                        onRemove={() => {
                          c.removeLine(line.product.id);
                          refresh();
                        }}
                        onKey={(field) => lineKey(line, field)}
                      />
                    ))}
                  </tbody>
                </table>
              </div>
            )}
          </section>

          <aside class="rs-side">
            <section class="inv-panel rs-totals">
              <dl>
                <div>
                  <dt>{t('receive.productsTotal')}</dt>
                  <dd id="rs-products-total">{totals.productsTotal === null ? '—' : <Amount minor={totals.productsTotal} />}</dd>
                </div>
                {amountEntry('rs-discount', t('inventory.supplierDiscount'), 'discountText')}
                <div class="rs-strong">
                  <dt>{t('receive.purchaseTotal')}</dt>
                  <dd id="rs-purchase-total">{totals.purchaseTotal === null ? '—' : <Amount minor={totals.purchaseTotal} />}</dd>
                </div>
                {amountEntry('rs-payment', t('receive.paymentAtDelivery'), 'paymentText')}
                <div>
                  <dt>
                    <label for="rs-method">{t('inventory.supplierPaymentMethod')}</label>
                  </dt>
                  <dd>
                    <select
                      id="rs-method"
                      disabled={!editable}
                      value={form.method}
                      onChange={(e) => {
                        c.edit({ method: (e.target as HTMLSelectElement).value as SupplierPaymentMethod });
                        refresh();
                      }}
                    >
                      {SUPPLIER_PAYMENT_METHODS.map((method) => (
                        <option key={method} value={method}>
                          {t(METHOD_LABELS[method])}
                        </option>
                      ))}
                    </select>
                  </dd>
                </div>
                {form.method !== 'cash' && (
                  <div>
                    <dt>
                      <label for="rs-payment-reference">{t('inventory.supplierPaymentReference')}</label>
                    </dt>
                    <dd>
                      <input
                        id="rs-payment-reference"
                        disabled={!editable}
                        value={form.paymentReference}
                        onInput={(e) => {
                          c.edit({ paymentReference: inputValue(e) });
                          refresh();
                        }}
                      />
                    </dd>
                  </div>
                )}
                <div class="rs-strong">
                  <dt>{t('receive.remaining')}</dt>
                  <dd id="rs-remaining">{totals.remaining === null ? '—' : <Amount minor={totals.remaining} />}</dd>
                </div>
              </dl>
              <button
                type="button"
                class="primary rs-confirm"
                id="rs-confirm"
                disabled={!editable || c.savingPrice() || locked}
                onClick={() => void run(() => c.confirm())}
              >
                {c.state === 'posting' ? t('receive.posting') : t('receive.confirm')}
              </button>
            </section>
          </aside>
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

interface LineRowProps {
  line: FormLine;
  editable: boolean;
  onEdit(patch: Partial<Pick<FormLine, 'qty' | 'costAmount' | 'sellingPrice'>>): void;
  onMode(mode: 'unit' | 'total'): void;
  onCommitPrice(): void;
  onRemove(): void;
  onKey(field: 'qty' | 'cost' | 'price'): (e: KeyboardEvent) => void;
}

function LineRow({ line, editable, onEdit, onMode, onCommitPrice, onRemove, onKey }: LineRowProps) {
  const id = line.product.id;
  const derived = deriveLine(line);
  const hints = lineHints(line);
  const qtyBad = line.qty.trim() !== '' && (derived.qtyMilli === null || derived.qtyMilli <= 0 || (line.product.unit === 'piece' && derived.qtyMilli % 1000 !== 0));
  const costBad = derived.amount === null || derived.amount < 0;
  return (
    <tr data-product={id} class={derived.invalid ? 'rs-invalid' : ''}>
      <td>
        <span class="inv-title">{line.product.title}</span>
        <small class="inv-sub">
          {line.product.sku}<Sep /><Message k="inventory.receiveStockOnHand" values={{ quantity: <Quantity milli={line.product.stock_qty_milli} /> }} />
        </small>
        {hints.length > 0 && (
          <small class="inv-sub rs-hints" data-hints={id}>
            {hints.map((hint, i) => (
              <span key={hint.key}>
                {i > 0 && <Sep />}
                {hint.amount === undefined ? t(hint.key) : <Message k={hint.key} values={{ amount: <Amount minor={hint.amount} /> }} />}
              </span>
            ))}
          </small>
        )}
      </td>
      <td>
        <span class="rs-qty">
          <input
            id={`rs-qty-${id}`}
            class={qtyBad ? 'invalid' : ''}
            inputMode="decimal"
            aria-label={t('receive.quantity')}
            disabled={!editable}
            value={line.qty}
            onInput={(e) => onEdit({ qty: inputValue(e) })}
            onKeyDown={onKey('qty')}
          />
          <small>{t(`unit.${line.product.unit}`)}</small>
        </span>
      </td>
      <td>
        <div class="rs-cost">
          <input
            id={`rs-cost-${id}`}
            class={costBad ? 'invalid' : ''}
            inputMode="decimal"
            aria-label={t('receive.cost')}
            disabled={!editable}
            value={line.costAmount}
            onInput={(e) => onEdit({ costAmount: inputValue(e) })}
            onKeyDown={onKey('cost')}
          />
          <span class="rs-mode" role="group" aria-label={t('inventory.receiveCostEntry')}>
            {(['unit', 'total'] as const).map((mode) => (
              <button
                type="button"
                key={mode}
                data-mode={mode}
                class={line.costMode === mode ? 'on' : ''}
                aria-pressed={line.costMode === mode}
                disabled={!editable}
                onClick={() => onMode(mode)}
              >
                {t(mode === 'unit' ? 'inventory.receiveCostPerUnitShort' : 'inventory.receiveCostTotalShort')}
              </button>
            ))}
          </span>
        </div>
      </td>
      <td>
        <input
          id={`rs-price-${id}`}
          class={line.sellingPriceStatus === 'error' ? 'invalid' : ''}
          inputMode="decimal"
          aria-label={t('inventory.receiveSellingPrice')}
          disabled={!editable || line.sellingPriceStatus === 'saving'}
          value={line.sellingPrice}
          onInput={(e) => onEdit({ sellingPrice: inputValue(e) })}
          onBlur={onCommitPrice}
          onKeyDown={onKey('price')}
        />
        {line.sellingPriceStatus === 'saving' && <small class="inv-sub">{t('receive.savingPrice')}</small>}
        {line.sellingPriceStatus === 'saved' && <small class="inv-sub rs-saved">{t('inventory.receiveSellingPriceSaved')}</small>}
        {line.sellingPriceStatus === 'error' && line.sellingPriceError && (
          <small class="inv-row-error" role="alert">
            {t(line.sellingPriceError)}
          </small>
        )}
      </td>
      <td class="inv-num" data-line-total={id}>
        {derived.lineTotal === null ? '—' : <Amount minor={derived.lineTotal} />}
      </td>
      <td class="inv-actions">
        <button type="button" class="rs-remove" disabled={!editable} aria-label={t('receive.remove', { name: line.product.title })} onClick={onRemove}>
          ×
        </button>
      </td>
    </tr>
  );
}
