// The chosen supplier's all-time totals: what was invoiced, returned and
// paid, what is due, and how much was bought.
import type { ComponentChildren } from 'preact';
import { t, type Locale } from '../../lib/i18n';
import type { SupplierDirectoryRow } from '../../lib/db/repositories/supplierHistory.repo';
import { Amount, Num } from '../../ui/bidi';
import { formatWhen } from './supplierLogic';

export function SupplierTotals({ selected, locale }: { selected: SupplierDirectoryRow; locale: Locale }) {
  return (
    <section class="inv-panel" id="supplier-totals">
      <h2>
        <bdi>{selected.name}</bdi>
      </h2>
      {selected.legacy && (
        <p class="inv-hint" id="supplier-unlinked-hint">
          {t('supplierHistory.unlinkedHint')}
        </p>
      )}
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
        <Figure
          label={t('supplierHistory.lastReceipt')}
          value={<bdi>{formatWhen(selected.lastReceivedAt, locale)}</bdi>}
        />
      </dl>
      <p class="form-hint">{t('supplierHistory.totalsExplained')}</p>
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
