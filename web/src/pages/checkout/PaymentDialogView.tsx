// The tendering dialog. Its decisions live in PaymentDialog; this draws it
// and routes the keys: F12 completes, Enter records or completes, and "P"
// completes with a printed receipt once no other key follows within 70 ms.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { t, separator } from '../../lib/i18n';
import { CARD_PRESETS, PrintKeyGuard, WALLET_PRESETS } from '../../lib/checkout/payment';
import { scanRouter } from '../../lib/checkout/scanner';
import type { PaymentMethod } from '../../lib/checkout/types';
import { checkoutCart, paymentDialog } from './services';
import { useObserved } from '../../ui/useRunner';
import { money } from './ui';
import { Modal } from '../../ui/Modal';
import { Amount, Message, Num, Sep } from '../../ui/bidi';

const METHODS: PaymentMethod[] = ['cash', 'card', 'wallet', 'credit'];
const KEYS = ['7', '8', '9', '4', '5', '6', '1', '2', '3', '.', '0', 'backspace'];

function isField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el) return false;
  return (
    ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) ||
    el.isContentEditable ||
    el.getAttribute('role') === 'combobox'
  );
}

export function PaymentDialogView(props: { onClose: () => void; autoPrint: boolean }) {
  const d = paymentDialog;
  useObserved(d, checkoutCart);
  const tenderedRef = useRef<HTMLInputElement>(null);
  const selectedOnFocus = useRef(false);
  const guard = useMemo(() => new PrintKeyGuard(() => void d.complete(true)), []);

  useEffect(() => {
    // Scanned codes are swallowed while tendering.
    const release = scanRouter.setTarget(() => true);
    const unwatch = guard.watch(window);
    return () => {
      release();
      unwatch();
      guard.cancel();
    };
  }, []);

  useEffect(() => {
    if (!d.open) props.onClose();
  }, [d.open]);

  // The cash field takes the focus when it appears: autofocus is ignored while
  // another element (the pay button) still has it.
  const cashEntry = !d.refundMode && d.method === 'cash';
  useEffect(() => {
    if (cashEntry) tenderedRef.current?.focus();
  }, [cashEntry]);

  // An amount the dialog filled in is selected whole while the field has the
  // focus, so the cashier's first key replaces it instead of adding to it.
  useEffect(() => {
    const field = tenderedRef.current;
    if (field && d.amountPrefilled && document.activeElement === field) field.select();
  }, [d.amountText, d.amountPrefilled, d.method]);

  const onTenderedFocus = () => {
    const field = tenderedRef.current;
    if (!field || !d.amountPrefilled) return;
    field.select();
    selectedOnFocus.current = true;
  };
  // The mouse button's release after a focusing click would put the caret
  // back into the selected amount.
  const onTenderedMouseUp = (event: MouseEvent) => {
    if (selectedOnFocus.current) event.preventDefault();
    selectedOnFocus.current = false;
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const key = event.key;
    if (event.ctrlKey || event.altKey || event.metaKey) {
      guard.key('');
      return;
    }
    if (key === 'F12') {
      event.preventDefault();
      void d.complete(props.autoPrint);
      return;
    }
    const inTendered = event.target === tenderedRef.current;
    if ((key === 'p' || key === 'P') && (!isField(event.target) || inTendered)) {
      event.preventDefault();
      guard.key(key);
      return;
    }
    guard.key(key);
    if (key === 'Enter') {
      const el = event.target as HTMLElement | null;
      if (el && (el.tagName === 'BUTTON' || el.tagName === 'SELECT')) return;
      event.preventDefault();
      if (d.refundMode || d.remaining === 0) void d.complete(props.autoPrint);
      else d.recordCurrent();
    }
  };

  const close = () => {
    if (d.close()) props.onClose();
  };
  const total = d.total;
  const completeLabel = d.refundMode
    ? d.accountReturn
      ? t('checkoutui.pay.creditAccount')
      : t('checkoutui.pay.processRefund')
    : t('checkoutui.pay.completeSale');
  const customer = d.selectedCustomer;

  return (
    <Modal
      id="payment-dialog"
      title={t('checkoutui.pay.title')}
      onClose={d.submitting ? undefined : close}
      wide
      onKeyDown={onKeyDown as never}
      actions={
        <>
          <button type="button" onClick={close} disabled={d.submitting}>
            {t('common.cancel')}
          </button>
          <button
            type="button"
            id="payment-complete-print"
            disabled={d.submitting}
            onClick={() => void d.complete(true)}
          >
            {t('checkoutui.pay.completeAndPrint')}
            <Sep />
            <kbd>P</kbd>
          </button>
          <button
            type="button"
            class="primary"
            id="payment-complete"
            disabled={d.submitting}
            onClick={() => void d.complete(props.autoPrint)}
          >
            {completeLabel} <Amount minor={d.refundMode ? d.refundDue : total} />
          </button>
        </>
      }
    >
      <div tabIndex={-1}>
        <dl class="co-due">
          <div>
            <dt>{d.refundMode ? t('checkoutui.pay.refundDue') : t('checkoutui.pay.total')}</dt>
            <dd id="payment-total">
              <Amount minor={d.refundMode ? d.refundDue : total} />
            </dd>
          </div>
          {!d.refundMode && (
            <div>
              <dt>{t('checkoutui.pay.remaining')}</dt>
              <dd id="payment-remaining">
                <Amount minor={d.remaining} />
              </dd>
            </div>
          )}
          <div>
            <dt>{t('checkoutui.pay.change')}</dt>
            <dd id="payment-change">
              <Amount minor={d.change} />
            </dd>
          </div>
        </dl>

        {(!d.refundMode || checkoutCart.isReturnOnly) && (
          <div class="co-row" role="group">
            {METHODS.filter((m) => !d.refundMode || m === 'cash' || m === 'credit').map((m) => (
              <button
                type="button"
                key={m}
                class={d.method === m ? 'on' : ''}
                data-method={m}
                onClick={() => d.selectMethod(m)}
              >
                {t(`checkoutui.pay.method.${m}`)}
              </button>
            ))}
          </div>
        )}

        {!d.refundMode && d.method === 'cash' && (
          <div>
            <label class="co-field">
              {t('checkoutui.pay.tendered')}
              <input
                ref={tenderedRef}
                id="payment-tendered"
                inputMode="decimal"
                value={d.amountText}
                onInput={(e) => d.setAmountText((e.target as HTMLInputElement).value)}
                onFocus={onTenderedFocus}
                onBlur={() => (selectedOnFocus.current = false)}
                onMouseUp={onTenderedMouseUp as never}
                autoFocus
              />
            </label>
            <div class="co-row">
              <button type="button" id="payment-exact" onClick={() => d.recordExact()}>
                {t('checkoutui.pay.exact')}
              </button>
              {d.banknotes.map((note) => (
                <button type="button" key={note} class="banknote" onClick={() => d.recordBanknote(note)}>
                  <Amount minor={note} />
                </button>
              ))}
            </div>
            <div class="co-keypad">
              {KEYS.map((k) => (
                <button type="button" key={k} onClick={() => d.pressKey(k)}>
                  {k === 'backspace' ? '⌫' : k}
                </button>
              ))}
            </div>
          </div>
        )}

        {!d.refundMode && (d.method === 'card' || d.method === 'wallet') && (
          <div>
            <label class="co-field">
              {t('checkoutui.pay.reference')}
              <input
                id="payment-reference"
                value={d.reference}
                placeholder={t(
                  d.method === 'card' ? 'checkoutui.pay.cardPlaceholder' : 'checkoutui.pay.walletPlaceholder',
                )}
                onInput={(e) => d.setReference((e.target as HTMLInputElement).value)}
              />
            </label>
            <div class="co-row">
              {(d.method === 'card' ? CARD_PRESETS : WALLET_PRESETS).map((name) => (
                <button type="button" key={name} onClick={() => d.setReference(name)}>
                  {name}
                </button>
              ))}
            </div>
            <p>{t('checkoutui.pay.externalHint')}</p>
            <button type="button" id="payment-record" onClick={() => d.recordCurrent()}>
              {t('checkoutui.pay.record')}
            </button>
          </div>
        )}

        {d.method === 'credit' && (
          <div>
            {d.customersFailed ? (
              <p class="co-error">
                {t('checkoutui.pay.customersFailed')}{' '}
                <button type="button" onClick={() => void d.loadCustomers()}>
                  {t('common.retry')}
                </button>
              </p>
            ) : (
              <select
                value={d.customerId ?? ''}
                onChange={(e) => d.selectCustomer((e.target as HTMLSelectElement).value || null)}
              >
                <option value="">{t('checkoutui.pay.none')}</option>
                {(d.customers ?? []).map((c) => (
                  <option value={c.id} key={c.id}>
                    {c.phone ? `${c.name}${separator()}${c.phone}` : c.name}
                  </option>
                ))}
              </select>
            )}
            {customer && (
              <p>
                <Message k="checkoutui.pay.limitBalance" values={{ limit: <Amount minor={customer.credit_limit} /> }} />{' '}
                <Num>{customer.balance > 0 ? `+${money(customer.balance)}` : money(customer.balance)}</Num>
                {d.creditOver && <span class="co-error"> {t('checkoutui.pay.creditExceeded')}</span>}
              </p>
            )}
            {!d.refundMode && (
              <button type="button" id="payment-record-credit" onClick={() => d.recordCurrent()}>
                {t('checkoutui.pay.sellToCustomer')}
              </button>
            )}
          </div>
        )}
        {d.method !== 'credit' && checkoutCart.customerId && !d.refundMode && (
          <p>{t('checkoutui.pay.customerAttachedHint')}</p>
        )}

        <ul class="co-tenders" id="payment-tenders">
          {d.tenders.map((tender, i) => (
            <li key={i}>
              {t(`checkoutui.pay.method.${tender.method}`)} <Amount minor={tender.amount} />
              {tender.tendered !== undefined && tender.tendered !== tender.amount && (
                <>
                  {' ('}
                  <Amount minor={tender.tendered} />)
                </>
              )}
              {tender.reference ? `${separator()}${tender.reference}` : ''}
              <button type="button" onClick={() => d.removeTender(i)} disabled={d.submitting || d.attempt?.pending}>
                {t('checkoutui.pay.remove')}
              </button>
            </li>
          ))}
        </ul>

        {d.error && (
          <p class="co-error" role="alert" id="payment-error">
            {t(d.error)}
          </p>
        )}
      </div>
    </Modal>
  );
}
