// The paying side of the checkout: the sale summary with the customer, the
// cart discount and the hold, recall and pay buttons; the discount dialog for
// a line or the whole cart; and the banner a completed sale leaves behind.
// Tendering itself is the payment dialog's.
import { useEffect, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { getCustomer, type CustomerRecord } from '../../lib/db/repositories/customers.repo';
import { session } from '../../shell/desktop';
import { DialogActions, Modal } from '../../ui/Modal';
import { Amount, Message, Num, Quantity } from '../../ui/bidi';
import { amountText, discountFromEntry, percentText, totalQuantityText, type DiscountMode } from './checkoutLogic';
import { reprintFromCheckout } from './CheckoutHistory';
import { checkoutCart, checkoutInput } from './services';
import { money } from './ui';

export interface SaleBannerState {
  receipt: number;
  change: number;
  saleId: string;
}

export function SaleBanner(props: { banner: SaleBannerState }) {
  const { banner } = props;
  return (
    <div class="co-banner" id="sale-banner" role="status">
      <span>
        <Message k="checkoutui.saleCompleted" values={{ receipt: banner.receipt }} />
      </span>
      <span>
        {t('checkoutui.change')} <Amount minor={banner.change} />
      </span>
      <button type="button" onClick={() => reprintFromCheckout(banner.saleId)}>
        {t('checkoutui.reprint')}
      </button>
    </div>
  );
}

/** The customer attached to the cart, dropped when the cashier or the shift changed while it loaded. */
export function useAttachedCustomer(stillHere: () => () => boolean): CustomerRecord | null {
  const cart = checkoutCart;
  const [customer, setCustomer] = useState<CustomerRecord | null>(null);
  useEffect(() => {
    const id = cart.customerId;
    if (!id) {
      setCustomer(null);
      return;
    }
    const same = stillHere();
    getCustomer(id).then(
      (c) => same() && setCustomer(c),
      () => same() && toast.error({ key: 'checkoutui.customerUnavailable' }),
    );
  }, [cart.customerId]);
  return customer;
}

export function SaleSummaryPanel(props: {
  customer: CustomerRecord | null;
  onChangeCustomer: () => void;
  onCartDiscount: () => void;
  onRecall: () => void;
  onHold: () => void;
  onPay: () => void;
}) {
  const cart = checkoutCart;
  const totals = cart.totals;
  const locale = currentLocale();
  const { customer } = props;
  return (
    <section class="co-summary" id="sale-summary">
      <h2>{t('checkoutui.saleSummary')}</h2>
      <dl>
        <dt>{t('checkoutui.lines')}</dt>
        <dd>
          <Quantity milli={cart.lines.length * 1000} />
        </dd>
        <dt>{t('checkoutui.totalQuantity')}</dt>
        <dd>
          <Num>{totalQuantityText(cart.lines, locale, t('unit.kg'))}</Num>
        </dd>
        <dt>{t('common.subtotal')}</dt>
        <dd>
          <Amount minor={totals.subtotal} />
        </dd>
        {cart.cartDiscount > 0 && totals.subtotal > 0 && (
          <>
            <dt>{t('checkoutui.cartDiscount')}</dt>
            <dd>
              <Num>-{money(Math.min(cart.cartDiscount, totals.subtotal))}</Num>
            </dd>
          </>
        )}
        {totals.taxTotal !== 0 && (
          <>
            <dt>{t('common.tax')}</dt>
            <dd>
              <Amount minor={totals.taxTotal} />
            </dd>
          </>
        )}
        <dt class="total">{t('common.total')}</dt>
        <dd class="total" id="cart-total">
          <Amount minor={totals.total} />
        </dd>
      </dl>
      <p>
        {customer ? customer.name : t('checkoutui.walkIn')}{' '}
        {cart.customerId && (
          <button type="button" onClick={() => cart.setCustomer(null)}>
            {t('checkoutui.removeCustomer')}
          </button>
        )}{' '}
        <button type="button" id="change-customer" onClick={props.onChangeCustomer}>
          {t('checkoutui.changeCustomer')}
        </button>
      </p>
      {session.can('cart_discount') &&
        !cart.isReturnOnly &&
        totals.total >= 0 &&
        !(checkoutInput.returnMode && cart.isEmpty) && (
          <button type="button" id="cart-discount" disabled={cart.isEmpty} onClick={props.onCartDiscount}>
            {t('checkoutui.cartDiscountTitle')}
          </button>
        )}
      <div class="co-buttons">
        <button type="button" id="recall-button" onClick={props.onRecall}>
          {t('checkoutui.recall')}
        </button>
        <button type="button" id="hold-button" disabled={cart.isEmpty} onClick={props.onHold}>
          {t('checkoutui.hold')}
        </button>
        <button type="button" id="pay-button" class="pay primary" disabled={cart.isEmpty} onClick={props.onPay}>
          {totals.total < 0 ? (
            <>
              {t('checkoutui.refund')} <Amount minor={-totals.total} />
            </>
          ) : (
            <>
              {t('checkoutui.pay')} <Amount minor={totals.total} />
            </>
          )}
        </button>
      </div>
    </section>
  );
}

export function DiscountDialog(props: { target: 'line' | 'cart'; index: number; onClose: () => void }) {
  const cart = checkoutCart;
  const line = props.target === 'line' ? cart.lines[props.index] : null;
  const maximum = line ? cart.totals.lines[props.index].gross : Math.max(0, cart.totals.subtotal);
  const current = line ? line.lineDiscount : cart.cartDiscount;
  const [mode, setMode] = useState<DiscountMode>('amount');
  const [value, setValue] = useState(amountText(current));
  const allowed = line ? session.can('line_discount') : session.can('cart_discount');
  const result = discountFromEntry(mode, value, maximum, currentLocale());
  const apply = () => {
    if (!result.ok || !allowed) return;
    if (line) cart.setLineDiscount(props.index, result.amount);
    else cart.setCartDiscount(result.amount);
    props.onClose();
  };
  return (
    <Modal
      id="discount-dialog"
      editor
      title={t(line ? 'checkoutui.lineDiscountTitle' : 'checkoutui.cartDiscountTitle')}
      onClose={props.onClose}
      actions={
        <DialogActions
          onCancel={props.onClose}
          confirmDisabled={!result.ok || !allowed}
          confirmLabel={t('checkoutui.apply')}
          onConfirm={apply}
        />
      }
    >
      <div class="co-row">
        <button
          type="button"
          class={mode === 'amount' ? 'on' : ''}
          onClick={() => {
            setMode('amount');
            setValue(amountText(current));
          }}
        >
          {t('checkoutui.discountAmount')}
        </button>
        <button
          type="button"
          class={mode === 'percent' ? 'on' : ''}
          onClick={() => {
            setMode('percent');
            setValue(percentText(current, maximum));
          }}
        >
          {t('checkoutui.discountPercent')}
        </button>
      </div>
      <input
        id="discount-value"
        value={value}
        autoFocus
        onInput={(e) => setValue((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            apply();
          }
        }}
      />
      {!result.ok && (
        <p class="co-error">
          <Message k={result.key} values={result.values} />
        </p>
      )}
    </Modal>
  );
}
