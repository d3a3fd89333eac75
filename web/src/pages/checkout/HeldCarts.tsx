// The held carts and the recovery of an unfinished cart: recall, discard and
// "hold and recall" of a parked cart, and the offer to restore the cart that
// a cashier left behind in this shift. The cart decides; these draw it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { heldCartTotal } from '../../lib/checkout/snapshot';
import type { CartSnapshot } from '../../lib/checkout/types';
import { discardHeld, listHeld, type HeldSaleRow } from '../../lib/db/repositories/heldSales.repo';
import { session } from '../../shell/desktop';
import { Confirm, Modal } from '../../ui/Modal';
import { Amount, Message, Num } from '../../ui/bidi';
import { checkoutCart, checkoutInput } from './services';
import { loadShiftRows } from './ui';

/**
 * Offers the saved cart once for each new (employee, shift) pair; `retry`
 * lets the next render ask again after a failed load.
 */
export function useRecoveryOffer(offer: (draft: CartSnapshot | null, error: boolean) => void): { retry: () => void } {
  const cart = checkoutCart;
  const recoveryFor = useRef('');
  useEffect(() => {
    const key = `${cart.employeeId}/${cart.shiftId}`;
    if (!cart.recoveryPending || !cart.hasContext || recoveryFor.current === key) return;
    recoveryFor.current = key;
    cart.loadRecovery().then(
      (draft) => {
        if (draft) offer(draft, false);
      },
      () => offer(null, true),
    );
  });
  return {
    retry: () => {
      recoveryFor.current = '';
    },
  };
}

export function HeldDialog(props: { onClose: () => void; onBeforeHold: () => Promise<boolean> }) {
  const cart = checkoutCart;
  const locale = currentLocale();
  const [rows, setRows] = useState<HeldSaleRow[] | 'error' | null>(null);
  const [confirm, setConfirm] = useState<{ kind: 'discard' | 'replace'; row: HeldSaleRow } | null>(null);
  const load = () => loadShiftRows(listHeld, setRows);
  useEffect(load, []);
  const returnOnly = (row: HeldSaleRow) => {
    try {
      const lines = (JSON.parse(row.cart_json) as CartSnapshot).lines;
      return Array.isArray(lines) && lines.length > 0 && lines.every((l) => l.isReturn === true);
    } catch {
      return false;
    }
  };
  const recall = async (row: HeldSaleRow) => {
    try {
      await cart.recall(row.id);
      checkoutInput.setModes(
        cart.isReturnOnly
          ? { quantity: checkoutInput.modes.quantity, return: 'sticky' }
          : { quantity: checkoutInput.modes.quantity, return: 'off' },
      );
      toast.success({ key: 'checkoutui.recalled' });
      props.onClose();
    } catch {
      toast.error({ key: 'checkoutui.genericError' });
    }
  };
  const lineCount = (row: HeldSaleRow) => {
    try {
      return (JSON.parse(row.cart_json) as CartSnapshot).lines.length;
    } catch {
      return 0;
    }
  };
  return (
    <Modal id="held-dialog" title={t('checkoutui.heldTitle')} onClose={props.onClose} wide>
      {rows === null && <p>{t('common.loading')}</p>}
      {rows === 'error' && (
        <p class="co-error">
          {t('checkoutui.heldLoadFailed')}{' '}
          <button type="button" onClick={load}>
            {t('common.refresh')}
          </button>
        </p>
      )}
      {Array.isArray(rows) && rows.length === 0 && <p>{t('checkoutui.heldEmpty')}</p>}
      {Array.isArray(rows) && rows.length > 0 && (
        <>
          <p>{t('checkoutui.heldDiscardHint')}</p>
          <ul>
            {rows.map((row) => (
              <li key={row.id} class="co-row">
                <span>{row.label ?? ''}</span>
                <Amount minor={heldCartTotal(row.cart_json)} />
                <Num>
                  {new Date(row.created_at).toLocaleTimeString(locale === 'ar' ? 'ar-EG' : 'en-US', {
                    timeStyle: 'short',
                  })}
                </Num>
                <span>
                  <Message k="checkoutui.heldItems" values={{ count: lineCount(row) }} />
                </span>
                <button
                  type="button"
                  onClick={() => (cart.isEmpty ? void recall(row) : setConfirm({ kind: 'replace', row }))}
                >
                  {t('checkoutui.recall')}
                </button>
                {(session.can('void_item') || (session.can('refund_sale') && returnOnly(row))) && (
                  <button type="button" onClick={() => setConfirm({ kind: 'discard', row })}>
                    {t('checkoutui.discard')}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
      {confirm?.kind === 'discard' && (
        <Confirm
          id="discard-held"
          title={t('checkoutui.discardHeldTitle')}
          body={t('checkoutui.discardHeldBody')}
          confirmLabel={t('checkoutui.discard')}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const row = confirm.row;
            setConfirm(null);
            discardHeld(row.id, row.shift_id).then(
              () => {
                toast.success({ key: 'checkoutui.heldDiscarded' });
                load();
              },
              () => toast.error({ key: 'checkoutui.genericError' }),
            );
          }}
        />
      )}
      {confirm?.kind === 'replace' && (
        <Confirm
          id="replace-cart"
          title={t('checkoutui.replaceTitle')}
          body={t('checkoutui.replaceBody')}
          confirmLabel={t('common.confirm')}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const row = confirm.row;
            setConfirm(null);
            if (session.can(cart.isReturnOnly ? 'refund_sale' : 'void_item')) void recall(row);
          }}
          extra={
            <button
              type="button"
              onClick={async () => {
                const row = confirm.row;
                setConfirm(null);
                try {
                  await cart.flushDrafts();
                  if (!(await props.onBeforeHold())) return;
                  await cart.hold();
                  await recall(row);
                } catch {
                  toast.error({ key: 'checkoutui.genericError' });
                }
              }}
            >
              {t('checkoutui.holdAndRecall')}
            </button>
          }
        />
      )}
    </Modal>
  );
}

export function RecoveryDialog(props: {
  draft: CartSnapshot | null;
  error: boolean;
  onDone: (restored: boolean) => void;
  onRetry: () => void;
}) {
  const cart = checkoutCart;
  const [error, setError] = useState(props.error);
  const draft = props.draft;
  const allReturns = !!draft && draft.lines.every((l) => l.isReturn === true);
  const mayDiscard = session.can('void_item') || (allReturns && session.can('refund_sale'));
  const failed = error || !draft;
  return (
    <Modal
      id="recovery-dialog"
      title={t('checkoutui.recoveryTitle')}
      actions={
        failed ? (
          <button type="button" onClick={props.onRetry}>
            {t('checkoutui.recoveryRetry')}
          </button>
        ) : (
          <>
            {mayDiscard && (
              <button
                type="button"
                id="recovery-discard"
                onClick={() =>
                  cart.discardRecovery().then(
                    () => props.onDone(false),
                    () => setError(true),
                  )
                }
              >
                {t('checkoutui.recoveryDiscard')}
              </button>
            )}
            <button
              type="button"
              class="primary"
              id="recovery-restore"
              onClick={() => {
                try {
                  cart.restoreRecovery(draft);
                  toast.success({ key: 'checkoutui.recoveryRestored' });
                  props.onDone(true);
                } catch {
                  setError(true);
                }
              }}
            >
              {t('checkoutui.recoveryRestore')}
            </button>
          </>
        )
      }
    >
      {failed ? (
        <p class="co-error">{t('checkoutui.recoveryError')}</p>
      ) : (
        <p>
          <Message k="checkoutui.recoveryBody" values={{ count: draft.lines.length }} />
        </p>
      )}
    </Modal>
  );
}
