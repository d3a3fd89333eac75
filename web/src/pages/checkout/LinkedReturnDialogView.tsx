// The return against a receipt ("Return from sale #…"), opened from the
// reports screen's transaction list or from a receipt found by the palette.
import { render } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import { LinkedReturnDialog } from '../../lib/checkout/linkedReturn';
import type { PaymentMethod } from '../../lib/checkout/types';
import {
  allocateReturnAmounts,
  createReturnSale,
  getRecordedLinkedReturn,
  getSaleForReturn,
} from '../../lib/db/repositories/returns.repo';
import {
  cancelLinkedReturn,
  getPendingLinkedReturn,
  resolveLinkedReturn,
  retainLinkedReturn,
} from '../../lib/db/repositories/linkedReturnAttempts.repo';
import { runReceiptJob } from '../../lib/printing/printing';
import { session } from '../../shell/desktop';
import { useObserved } from '../../ui/useRunner';
import { Modal } from '../../ui/Modal';
import { Amount, Message, Quantity } from '../../ui/bidi';

export function createLinkedReturnDialog(saleId: string, receiptNo: number): LinkedReturnDialog {
  const user = session.user;
  return new LinkedReturnDialog(
    {
      context: () => ({ employeeId: session.user?.id ?? null, shiftId: session.shiftId }),
      stillAllowed: () => session.user === user && session.can('view_reports') && session.can('refund_sale'),
      uid: () => uid(),
      getPendingLinkedReturn,
      getRecordedLinkedReturn: (request) => getRecordedLinkedReturn(request),
      getSaleForReturn,
      allocateReturnAmounts,
      retainLinkedReturn,
      createReturnSale,
      resolveLinkedReturn,
      cancelLinkedReturn,
      runPrintJob: (id) => runReceiptJob(id, false, { afterCheckout: true }),
      notify: (level, key, values) => toast[level]({ key, values }),
      log: (message, error) => console.warn(message, error),
    },
    saleId,
    receiptNo,
  );
}

const METHODS: PaymentMethod[] = ['cash', 'card', 'wallet', 'credit'];

/** `onClose(recorded)` is told whether a return was recorded, so the opener reloads its list. */
export function LinkedReturnDialogView(props: {
  saleId: string;
  receiptNo: number;
  onClose: (recorded: boolean) => void;
}) {
  const dialog = useMemo(() => createLinkedReturnDialog(props.saleId, props.receiptNo), [props.saleId]);
  useObserved(dialog);
  useEffect(() => {
    void dialog.open();
  }, [dialog]);
  useEffect(() => {
    if (dialog.phase === 'closed') props.onClose(dialog.finished !== null);
  }, [dialog.phase]);
  const methods = METHODS.filter((m) => m !== 'credit' || dialog.creditOffered);
  return (
    <Modal
      id="linked-return-dialog"
      editor
      title={<Message k="checkoutui.ret.title" values={{ receipt: props.receiptNo }} />}
      onClose={dialog.busy ? undefined : () => void dialog.cancel()}
      wide
      actions={
        <>
          <button type="button" disabled={dialog.busy} onClick={() => void dialog.cancel()}>
            {t('common.cancel')}
          </button>
          <button
            type="button"
            class="primary"
            id="process-refund"
            disabled={!dialog.canConfirm}
            onClick={() => void dialog.confirm()}
          >
            {t('checkoutui.ret.confirm')}
          </button>
        </>
      }
    >
      {dialog.phase === 'loading' && <p>{t('common.loading')}</p>}
      {dialog.phase === 'load-failed' && (
        <p class="co-error">
          {t('checkoutui.ret.loadFailed')}{' '}
          <button type="button" onClick={() => void dialog.open()}>
            {t('common.refresh')}
          </button>
        </p>
      )}
      {dialog.phase === 'unavailable' && <p class="co-error">{t('checkoutui.ret.notReturnable')}</p>}
      {dialog.phase === 'form' && (
        <>
          <p>{t('checkoutui.ret.intro')}</p>
          <table class="co-cart">
            <tbody>
              {dialog.rows.map((row) => (
                <tr key={row.item.id} class={row.invalid ? 'invalid' : ''}>
                  <td>{row.item.title_snapshot}</td>
                  <td>
                    {t('checkoutui.ret.available')} <Quantity milli={row.item.available_qty_milli} />{' '}
                    {row.item.is_weight_line === 1 ? t('unit.kg') : t('unit.piece')}
                  </td>
                  <td>
                    <Amount minor={row.item.unit_price} />
                  </td>
                  <td>
                    <input
                      inputMode="decimal"
                      data-item={row.item.id}
                      value={row.text}
                      disabled={dialog.readOnly}
                      onInput={(e) => dialog.setQuantity(row.item.id, (e.target as HTMLInputElement).value)}
                    />
                    {row.invalid && <div class="co-error">{t('checkoutui.ret.invalidRow')}</div>}
                  </td>
                  <td>
                    <Amount minor={row.total} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <div class="co-row">
            <span>{t('checkoutui.ret.method')}</span>
            {methods.map((m) => (
              <button
                type="button"
                key={m}
                class={dialog.method === m ? 'on' : ''}
                disabled={dialog.readOnly}
                onClick={() => dialog.setMethod(m)}
              >
                {t(`checkoutui.pay.method.${m}`)}
              </button>
            ))}
          </div>
          {(dialog.method === 'card' || dialog.method === 'wallet') && (
            <>
              <label class="co-field">
                {t('checkoutui.ret.reference')}
                <input
                  value={dialog.reference}
                  disabled={dialog.readOnly}
                  onInput={(e) => dialog.setReference((e.target as HTMLInputElement).value)}
                />
              </label>
              <p>{t('checkoutui.ret.externalHint')}</p>
            </>
          )}
          <p>
            {t('checkoutui.ret.total')}:{' '}
            <strong id="refund-total">
              <Amount minor={dialog.refundTotal} />
            </strong>
          </p>
        </>
      )}
      {dialog.error && <p class="co-error">{t(dialog.error)}</p>}
    </Modal>
  );
}

let host: HTMLElement | null = null;

/**
 * Opens the dialog over whatever page is shown (the reports screen, or the
 * palette's receipt choice); resolves with whether a return was recorded.
 */
export function openLinkedReturnDialog(saleId: string, receiptNo: number): Promise<boolean> {
  if (typeof document === 'undefined' || host) return Promise.resolve(false);
  const element = document.createElement('div');
  element.id = 'linked-return-host';
  document.body.appendChild(element);
  host = element;
  return new Promise((resolve) => {
    const close = (recorded: boolean) => {
      render(null, element);
      element.remove();
      if (host === element) host = null;
      resolve(recorded);
    };
    render(<LinkedReturnDialogView saleId={saleId} receiptNo={receiptNo} onClose={close} />, element);
  });
}
