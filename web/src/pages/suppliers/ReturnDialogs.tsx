// The two return dialogs of the inventory page: goods of one received
// purchase back to its supplier, and stock back to a supplier without a
// receipt. Their flows live in ./returnControllers; these are the views, and
// the pieces both draw alike (the actions, the notes, a line's quantity and
// amount) are drawn once below.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import * as purchases from '../../lib/db/repositories/purchases.repo';
import * as purchaseReturnAttempts from '../../lib/db/repositories/purchaseReturnAttempts.repo';
import * as stockReturnAttempts from '../../lib/db/repositories/supplierStockReturnAttempts.repo';
import * as supplierReturns from '../../lib/db/repositories/supplierReturns.repo';
import * as suppliers from '../../lib/db/repositories/suppliers.repo';
import { getProduct, searchProducts } from '../../lib/db/repositories/products.repo';
import type { PurchaseReturnResult } from '../../lib/db/repositories/purchases.repo';
import type { SupplierStockReturnResult } from '../../lib/db/repositories/supplierReturns.repo';
import type { Runner } from '../../ui/useRunner';
import { Modal } from '../../ui/Modal';
import { RetryNote } from '../../ui/RetryNote';
import { session } from '../../shell/desktop';
import { useRunner } from '../../ui/useRunner';
import { sessionContext } from '../../shell/openedContext';
import { Amount, Message, Num, Quantity } from '../../ui/bidi';
import { ScrollTable } from '../../ui/ScrollTable';
import { QuantityCell, TextCell } from '../../ui/cells';
import { PurchaseReturnController, StockReturnController } from './returnControllers';
import type { LineCheck } from './supplierLogic';
import { SearchField } from '../../ui/fields';

const dialogDeps = () => ({
  uid: () => uid(),
  ...sessionContext(session),
  notify: (kind: 'success' | 'error', message: Parameters<typeof toast.success>[0]) => toast[kind](message),
});

/**
 * A return dialog's controller, made once; it opens whenever the dialog
 * does, and its close reports the recorded return, or none, to the props of
 * the moment.
 */
function useReturnDialog<R, C extends ReturnDialogState>(
  props: { open: boolean; onClose(): void; onRecorded(result: R): void },
  make: (onClose: (result: R | null) => void) => C,
): Runner & { c: C } {
  const runner = useRunner();
  const callbacks = useRef(props);
  callbacks.current = props;
  const c = useMemo(
    () => make((result) => (result ? callbacks.current.onRecorded(result) : callbacks.current.onClose())),
    [],
  );
  useEffect(() => {
    if (props.open) void runner.run(() => c.open());
  }, [props.open]);
  return { ...runner, c };
}

export function PurchaseReturnDialog(props: {
  open: boolean;
  purchase: { id: string; purchase_no: number };
  onClose(): void;
  onRecorded(result: PurchaseReturnResult): void;
}) {
  const { c, refresh, run } = useReturnDialog(
    props,
    (onClose) =>
      new PurchaseReturnController(
        { ...purchases, ...purchaseReturnAttempts, ...dialogDeps(), onClose },
        props.purchase.id,
      ),
  );
  if (!props.open || c.closed) return null;

  const pending = c.pending !== null;
  const selection = c.selection();
  const items = c.purchase?.items ?? [];
  return (
    <Modal
      id="purchase-return"
      editor
      title={
        <Message k="supplierReturns.purchaseReturnTitle" values={{ number: <Num>{props.purchase.purchase_no}</Num> }} />
      }
      wide
      busy={c.busy}
      onClose={pending ? undefined : () => void run(() => c.cancel())}
      actions={<ReturnActions id="purchase-return" c={c} run={run} canConfirm={c.purchase !== null} />}
    >
      {c.loadFailed && <LoadFailedNote id="purchase-return-load-failed" c={c} run={run} />}
      {!c.purchase && !c.loadFailed && <p>{t('common.loading')}</p>}
      {c.purchase && (
        <>
          <p class="inv-hint sup-parts">
            <bdi>{c.purchase.supplier_name}</bdi>
            <Amount minor={c.purchase.total} />
          </p>
          {pending && <PendingNote id="purchase-return-pending" />}
          <ScrollTable
            id="purchase-return-lines"
            headers={[
              t('inventory.col.title'),
              t('supplierReturns.received'),
              t('supplierReturns.available'),
              t('supplierReturns.quantity'),
              t('supplierReturns.amount'),
            ]}
          >
            {items.map((line) => {
              const check = c.check(line);
              return (
                <tr key={line.id} data-item={line.id}>
                  <TextCell text={line.title_snapshot} />
                  <QuantityCell milli={line.qty_milli} unit={line.unit} />
                  <td class="inv-num">
                    <Quantity milli={line.available_qty_milli} />
                  </td>
                  <td>
                    <QuantityInput
                      check={check}
                      value={c.quantities[line.id] ?? ''}
                      disabled={!c.editable() || line.available_qty_milli <= 0}
                      onInput={(text) => {
                        c.setQuantity(line.id, text);
                        refresh();
                      }}
                    />
                  </td>
                  <LineAmount check={check} />
                </tr>
              );
            })}
          </ScrollTable>
          <p class="sup-total" id="purchase-return-total">
            {t('common.total')}: {selection ? <Amount minor={selection.total} /> : '—'}
          </p>
          <label class="inv-field">
            <span>{t('supplierReturns.reason')}</span>
            <input
              id="purchase-return-reason"
              value={c.reason}
              disabled={!c.editable()}
              onInput={(e) => {
                c.setReason((e.target as HTMLInputElement).value);
                refresh();
              }}
            />
          </label>
        </>
      )}
      {c.problem && <ProblemNote id="purchase-return-error" problem={c.problem} />}
    </Modal>
  );
}

export function StockReturnDialog(props: {
  open: boolean;
  onClose(): void;
  onRecorded(result: SupplierStockReturnResult): void;
}) {
  const { c, refresh, run } = useReturnDialog(
    props,
    (onClose) =>
      new StockReturnController({
        ...stockReturnAttempts,
        ...supplierReturns,
        listSuppliers: suppliers.listSuppliers,
        getSupplier: suppliers.getSupplier,
        searchProducts,
        getProduct,
        ...dialogDeps(),
        onClose,
      }),
  );
  if (!props.open || c.closed) return null;

  const pending = c.pending !== null;
  const editable = c.editable();
  const selection = c.selection();
  const credit = c.credit();
  const field = (
    key: 'reference' | 'reason' | 'creditText',
    id: string,
    label: string,
    extra: Record<string, unknown> = {},
  ) => (
    <label class="inv-field">
      <span>{label}</span>
      <input
        id={id}
        {...extra}
        value={c[key]}
        disabled={!editable}
        onInput={(e) => {
          c.set({ [key]: (e.target as HTMLInputElement).value });
          refresh();
        }}
      />
    </label>
  );
  return (
    <Modal
      id="stock-return"
      editor
      title={t('supplierReturns.stockReturnTitle')}
      wide
      busy={c.busy}
      onClose={pending ? undefined : () => void run(() => c.cancel())}
      actions={<ReturnActions id="stock-return" c={c} run={run} canConfirm={c.loaded && !c.noSuppliers()} />}
    >
      <p class="inv-hint">{t('supplierReturns.stockReturnHint')}</p>
      {c.loadFailed && <LoadFailedNote id="stock-return-load-failed" c={c} run={run} />}
      {!c.loaded && !c.loadFailed && <p>{t('common.loading')}</p>}
      {c.noSuppliers() && (
        <p class="pending-note" role="status" id="stock-return-no-suppliers">
          {t('supplierReturns.noSupplierRecords')}
        </p>
      )}
      {c.loaded && !c.noSuppliers() && (
        <>
          {pending && <PendingNote id="stock-return-pending" />}
          <div class="inv-grid">
            <label class="inv-field">
              <span>{t('inventory.supplier')}</span>
              <select
                id="stock-return-supplier"
                value={c.supplierId}
                disabled={!editable}
                onChange={(e) => {
                  c.set({ supplierId: (e.target as HTMLSelectElement).value });
                  refresh();
                }}
              >
                <option value="">{t('inventory.stockReturnSelectSupplier')}</option>
                {c.suppliers.map((s) => (
                  <option value={s.id} key={s.id}>
                    {s.name}
                  </option>
                ))}
              </select>
            </label>
            {field('reference', 'stock-return-reference', t('inventory.stockReturnReference'))}
            {field('reason', 'stock-return-reason', t('supplierReturns.reason'))}
            {field('creditText', 'stock-return-credit', t('inventory.stockReturnCredit'), {
              dir: 'ltr',
              inputMode: 'decimal',
              class: credit === null ? 'invalid' : '',
              placeholder: t('supplierReturns.creditDefault'),
            })}
          </div>
          {editable && (
            <div class="sup-product-search">
              <SearchField
                id="stock-return-search"
                label={t('supplierReturns.searchProducts')}
                value={c.search}
                onText={(text) => void run(() => c.searchFor(text))}
              />
              {c.results.length > 0 && (
                <ul class="inv-pick-list" id="stock-return-results">
                  {c.results.map((p) => (
                    <li key={p.id}>
                      <button
                        type="button"
                        data-product={p.id}
                        onClick={() => {
                          c.addProduct(p);
                          refresh();
                        }}
                      >
                        <span class="sup-parts">
                          <bdi>{p.title}</bdi>
                          <small>
                            <Quantity milli={p.stock_qty_milli} /> {t(`inventory.unit.${p.unit}`)}
                          </small>
                        </span>
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          {c.lines.length > 0 && (
            <ScrollTable
              id="stock-return-lines"
              headers={[
                t('inventory.col.title'),
                t('inventory.onHand'),
                t('supplierReturns.quantity'),
                t('supplierReturns.amount'),
                null,
              ]}
            >
              {c.lines.map((line) => {
                const check = c.check(line);
                return (
                  <tr key={line.product.id} data-product={line.product.id}>
                    <TextCell text={line.product.title} />
                    <QuantityCell milli={line.product.stock_qty_milli} unit={line.product.unit} />
                    <td>
                      <QuantityInput
                        check={check}
                        value={line.qtyText}
                        disabled={!editable}
                        onInput={(text) => {
                          c.setQuantity(line.product.id, text);
                          refresh();
                        }}
                      />
                    </td>
                    <LineAmount check={check} />
                    <td class="inv-actions">
                      {editable && (
                        <button
                          type="button"
                          data-action="remove"
                          onClick={() => {
                            c.removeLine(line.product.id);
                            refresh();
                          }}
                        >
                          {t('common.remove')}
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </ScrollTable>
          )}
          <p class="sup-total sup-parts" id="stock-return-total">
            <span>
              {t('inventory.stockReturnValue')}: {selection ? <Amount minor={selection.total} /> : '—'}
            </span>
            <span>
              {t('inventory.stockReturnCredit')}: {credit ? <Amount minor={credit.amount} /> : '—'}
            </span>
          </p>
        </>
      )}
      {c.problem && <ProblemNote id="stock-return-error" problem={c.problem} />}
    </Modal>
  );
}

// ---------------------------------------------------------------- what both dialogs draw

interface ReturnDialogState {
  pending: unknown;
  busy: boolean;
  open(): Promise<void>;
  cancel(): Promise<void>;
  confirm(): Promise<void>;
}

/** Cancel (or cancel the pending request) and, once there is something to return, confirm (or retry it). */
function ReturnActions(props: { id: string; c: ReturnDialogState; run: Runner['run']; canConfirm: boolean }) {
  const { c, run } = props;
  const pending = c.pending !== null;
  return (
    <>
      <button type="button" id={`${props.id}-cancel`} disabled={c.busy} onClick={() => void run(() => c.cancel())}>
        {t(pending ? 'supplierReturns.cancelRequest' : 'common.cancel')}
      </button>
      {props.canConfirm && (
        <button
          type="button"
          class="primary"
          id={`${props.id}-confirm`}
          disabled={c.busy}
          onClick={() => void run(() => c.confirm())}
        >
          {t(pending ? 'supplierReturns.retry' : 'supplierReturns.confirm')}
        </button>
      )}
    </>
  );
}

function LoadFailedNote(props: { id: string; c: ReturnDialogState; run: Runner['run'] }) {
  return (
    <RetryNote
      id={props.id}
      message={t('supplierReturns.loadFailed')}
      onRetry={() => void props.run(() => props.c.open())}
    />
  );
}

function PendingNote(props: { id: string }) {
  return (
    <p class="pending-note" role="status" id={props.id}>
      {t('supplierReturns.pendingHint')}
    </p>
  );
}

function ProblemNote(props: { id: string; problem: string }) {
  return (
    <p class="form-error" role="alert" id={props.id}>
      {t(props.problem)}
    </p>
  );
}

/** A return line's quantity as typed, marked while it cannot be returned. */
function QuantityInput(props: { check: LineCheck; value: string; disabled: boolean; onInput(text: string): void }) {
  const invalid = props.check.state === 'invalid';
  return (
    <input
      class={`sup-qty${invalid ? ' invalid' : ''}`}
      dir="ltr"
      inputMode="decimal"
      aria-label={t('supplierReturns.quantity')}
      aria-invalid={invalid}
      value={props.value}
      disabled={props.disabled}
      onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
    />
  );
}

/** The amount a valid line returns; a dash otherwise. */
function LineAmount(props: { check: LineCheck }) {
  return <td class="inv-num">{props.check.state === 'valid' ? <Amount minor={props.check.amount} /> : '—'}</td>;
}
