// The totals of the receipt: the products' total, the supplier's discount,
// the purchase total, the payment at delivery with its method and reference,
// what remains owed, and the confirm button.
import { t } from '../../lib/i18n';
import { SUPPLIER_PAYMENT_METHODS, type SupplierPaymentMethod } from '../../lib/db/repositories/purchases.repo';
import { Amount } from '../../ui/bidi';
import type { Runner } from '../../ui/useRunner';
import { formTotals } from './receiveForm';
import type { ReceiveStockController } from './receiveStockLogic';
import { inputValue } from './receiveParts';

const METHOD_LABELS: Record<SupplierPaymentMethod, string> = {
  cash: 'receive.methodCash',
  bank_transfer: 'receive.methodBank',
  other: 'receive.methodOther',
};

export function ReceiveTotals(props: {
  c: ReceiveStockController;
  refresh(): void;
  run: Runner['run'];
  editable: boolean;
  locked: boolean;
}) {
  const { c, refresh, run, editable, locked } = props;
  const form = c.form;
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
  return (
    <aside class="rs-side">
      <section class="inv-panel rs-totals">
        <dl>
          <div>
            <dt>{t('receive.productsTotal')}</dt>
            <dd id="rs-products-total">
              {totals.productsTotal === null ? '—' : <Amount minor={totals.productsTotal} />}
            </dd>
          </div>
          {amountEntry('rs-discount', t('inventory.supplierDiscount'), 'discountText')}
          <div class="rs-strong">
            <dt>{t('receive.purchaseTotal')}</dt>
            <dd id="rs-purchase-total">
              {totals.purchaseTotal === null ? '—' : <Amount minor={totals.purchaseTotal} />}
            </dd>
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
  );
}
