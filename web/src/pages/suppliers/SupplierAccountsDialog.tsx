// The supplier accounts dialog: what the shop owes each supplier, and for the
// chosen one its payments, a payment form and the void of a payment. The
// flows live in ./accountsController; this is their view.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { currentLocale, hasMessage, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import * as purchases from '../../lib/db/repositories/purchases.repo';
import * as attempts from '../../lib/db/repositories/supplierPaymentAttempts.repo';
import { SUPPLIER_PAYMENT_METHODS, type SupplierPaymentMethod } from '../../lib/db/repositories/purchases.repo';
import { Modal } from '../../ui/Modal';
import { RetryNote } from '../../ui/RetryNote';
import { MoneyField, TextField } from '../../ui/fields';
import { session } from '../../shell/desktop';
import { useRunner } from '../../ui/useRunner';
import { sessionContext } from '../../shell/openedContext';
import { Amount, Message, Num } from '../../ui/bidi';
import { ScrollTable } from '../../ui/ScrollTable';
import { SupplierAccountsController } from './accountsController';
import { formatWhen } from './supplierLogic';

/** Refusals of a void the staff can act on, in their words; anything else is shown as the operation wrote it. */
const VOID_FAILURES: Record<string, string> = {
  'Cash supplier payment must be voided in its original shift': 'suppliers.voidOtherShift',
  'Supplier payment is already voided': 'suppliers.alreadyVoided',
};

function problemText(problem: string): string {
  const key = VOID_FAILURES[problem] ?? problem;
  return hasMessage(key) ? t(key) : problem;
}

export function SupplierAccountsDialog(props: { open: boolean; onClose(): void; onChange(): void }) {
  const { refresh, run } = useRunner();
  const changed = useRef(props.onChange);
  changed.current = props.onChange;
  const c = useMemo(
    () =>
      new SupplierAccountsController({
        ...purchases,
        ...attempts,
        uid: () => uid(),
        ...sessionContext(session),
        notify: (kind, message) => toast[kind](message),
        onChange: () => changed.current(),
      }),
    [],
  );
  useEffect(() => {
    if (props.open) void run(() => c.loadBalances());
  }, [props.open]);
  const setForm = (patch: Parameters<typeof c.setForm>[0]) => {
    c.setForm(patch);
    refresh();
  };

  if (!props.open) return null;
  const locale = currentLocale();
  const selected = c.selected();
  const pending = c.pending !== null;
  const close = () => {
    if (!c.busy) props.onClose();
  };

  // Voiding takes the dialog's place: a dialog over a dialog would leave the first one's actions under a backdrop.
  if (c.voiding) {
    return (
      <Modal
        id="supplier-payment-void"
        editor
        title={t('suppliers.voidTitle')}
        busy={c.busy}
        onClose={() => {
          c.voiding = null;
          refresh();
        }}
        actions={
          <>
            <button
              type="button"
              id="payment-void-cancel"
              disabled={c.busy}
              onClick={() => {
                c.voiding = null;
                refresh();
              }}
            >
              {t('common.cancel')}
            </button>
            <button
              type="button"
              class="primary danger"
              id="payment-void-confirm"
              disabled={c.busy}
              onClick={() => void run(() => c.confirmVoid())}
            >
              {t('suppliers.void')}
            </button>
          </>
        }
      >
        <p>
          <Message k="suppliers.voidBody" values={{ amount: <Amount minor={c.voiding.payment.amount} /> }} />
        </p>
        <label class="inv-field">
          <span>{t('inventory.supplierPaymentVoidReason')}</span>
          <input
            id="payment-void-reason"
            value={c.voiding.reason}
            autoFocus
            onInput={(e) => {
              if (c.voiding) c.voiding = { ...c.voiding, reason: (e.target as HTMLInputElement).value, problem: null };
              refresh();
            }}
          />
        </label>
        {c.voiding.problem && (
          <p class="form-error" role="alert" id="payment-void-error">
            {problemText(c.voiding.problem)}
          </p>
        )}
      </Modal>
    );
  }
  return (
    <Modal
      id="supplier-accounts"
      editor
      title={t('suppliers.accountsTitle')}
      wide
      busy={c.busy}
      onClose={close}
      actions={
        <>
          <button type="button" id="accounts-close" onClick={close} disabled={c.busy}>
            {t('common.close')}
          </button>
          {selected && pending && (
            <button
              type="button"
              id="accounts-cancel-pending"
              disabled={c.busy}
              onClick={() => void run(() => c.cancelPending())}
            >
              {t('suppliers.cancelRequest')}
            </button>
          )}
          {selected && (
            <button
              type="button"
              class="primary"
              id="accounts-record"
              disabled={c.busy}
              onClick={() => void run(() => c.record())}
            >
              {t(pending ? 'suppliers.retryPayment' : 'inventory.supplierRecordPayment')}
            </button>
          )}
        </>
      }
    >
      {c.loadFailed && (
        <RetryNote
          id="accounts-load-failed"
          message={t('suppliers.balancesFailed')}
          onRetry={() => void run(() => c.loadBalances())}
        />
      )}
      {c.balances === null && !c.loadFailed && <p>{t('common.loading')}</p>}
      {c.balances !== null && c.balances.length === 0 && <p class="inv-hint">{t('inventory.supplierNoRecords')}</p>}
      {c.balances !== null && c.balances.length > 0 && (
        <ScrollTable
          id="accounts-balances"
          class="sup-balances"
          headers={[
            t('inventory.supplierName'),
            t('inventory.supplierPurchases'),
            t('suppliers.returnsWithCredits'),
            t('inventory.supplierPaid'),
            t('inventory.supplierOverdue'),
            t('inventory.supplierBalance'),
          ]}
        >
          {c.balances.map((row) => (
            <tr
              key={row.id}
              data-supplier={row.id}
              class={row.id === c.selectedId ? 'selected' : ''}
              onClick={() => void run(() => c.select(row.id))}
            >
              <td>
                <button type="button" class="sup-link" aria-pressed={row.id === c.selectedId} disabled={c.busy}>
                  <bdi>{row.name}</bdi>
                </button>
              </td>
              <td class="inv-num">
                <Amount minor={row.purchase_total} />
              </td>
              <td class="inv-num">
                <Amount minor={row.returned_total} />
              </td>
              <td class="inv-num">
                <Amount minor={row.paid_total} />
              </td>
              <td class="inv-num">{row.overdue_balance > 0 ? <Amount minor={row.overdue_balance} /> : '—'}</td>
              <td class="inv-num">
                <Amount minor={row.balance} />
              </td>
            </tr>
          ))}
        </ScrollTable>
      )}

      {selected && (
        <section class="sup-account" id="accounts-selected">
          <h3>
            <bdi>{selected.name}</bdi>
          </h3>
          <p class="sup-balance-line sup-parts" id="accounts-balance">
            <span>
              {selected.balance < 0 ? (
                <Message k="suppliers.supplierCredit" values={{ amount: <Amount minor={-selected.balance} /> }} />
              ) : (
                <Message k="suppliers.youOwe" values={{ amount: <Amount minor={selected.balance} /> }} />
              )}
            </span>
            <span>
              <Message k="suppliers.dueInDays" values={{ days: <Num>{selected.payment_terms_days}</Num> }} />
            </span>
            {selected.overdue_balance > 0 && (
              <span>
                <Message k="suppliers.overdueAmount" values={{ amount: <Amount minor={selected.overdue_balance} /> }} />
              </span>
            )}
          </p>
          <p class="form-hint">{t('suppliers.oldestFirst')}</p>

          <form
            class="inv-grid"
            id="accounts-payment-form"
            onSubmit={(e) => {
              e.preventDefault();
              void run(() => c.record());
            }}
          >
            {pending && (
              <p class="pending-note inv-wide" role="status" id="accounts-pending">
                {t('suppliers.pendingPayment')}
              </p>
            )}
            <MoneyField
              fieldClass="inv-field"
              label={t('inventory.supplierPaymentAmount')}
              id="accounts-amount"
              value={c.form.amountText}
              disabled={pending || c.busy}
              onText={(amountText) => setForm({ amountText })}
            />
            <label class="inv-field">
              <span>{t('inventory.supplierPaymentMethod')}</span>
              <select
                id="accounts-method"
                value={c.form.method}
                disabled={pending || c.busy}
                onChange={(e) => setForm({ method: (e.target as HTMLSelectElement).value as SupplierPaymentMethod })}
              >
                {SUPPLIER_PAYMENT_METHODS.map((m) => (
                  <option value={m} key={m}>
                    {t(`suppliers.method.${m}`)}
                  </option>
                ))}
              </select>
            </label>
            <TextField
              fieldClass="inv-field"
              label={t('inventory.supplierPaymentReference')}
              id="accounts-reference"
              value={c.form.reference}
              disabled={pending || c.busy}
              onText={(reference) => setForm({ reference })}
            />
            <TextField
              fieldClass="inv-field"
              label={t('inventory.supplierPaymentNote')}
              id="accounts-note"
              value={c.form.note}
              disabled={pending || c.busy}
              onText={(note) => setForm({ note })}
            />
            {c.problem && (
              <p class="form-error inv-wide" role="alert" id="accounts-error">
                {problemText(c.problem)}
              </p>
            )}
            <button type="submit" hidden />
          </form>

          <h3>{t('inventory.supplierPaymentHistory')}</h3>
          {c.payments === null ? (
            <p class="inv-hint">{t('common.loading')}</p>
          ) : c.payments.length === 0 ? (
            <p class="inv-hint" id="accounts-no-payments">
              {t('inventory.supplierPaymentHistoryEmpty')}
            </p>
          ) : (
            <ScrollTable
              id="accounts-payments"
              headers={[
                t('inventory.supplierPaymentDate'),
                t('inventory.supplierPaymentAmount'),
                t('inventory.supplierPaymentMethod'),
                t('inventory.supplierPaymentReference'),
                t('inventory.col.employee'),
                t('inventory.col.status'),
                null,
              ]}
            >
              {c.payments.map((p) => (
                <tr key={p.id} data-payment={p.id} class={p.status === 'voided' ? 'inactive' : ''}>
                  <td>
                    <bdi>{formatWhen(p.created_at, locale)}</bdi>
                  </td>
                  <td class="inv-num">
                    <Amount minor={p.amount} />
                  </td>
                  <td>{t(`suppliers.method.${p.method}`)}</td>
                  <td>
                    <bdi>{p.reference ?? ''}</bdi>
                    {p.void_reason && (
                      <small class="inv-sub">
                        <bdi>{p.void_reason}</bdi>
                      </small>
                    )}
                  </td>
                  <td>
                    <bdi>{p.employee_name}</bdi>
                  </td>
                  <td>{t(`supplierHistory.status.${p.status}`)}</td>
                  <td class="inv-actions">
                    {c.canVoid(p) && (
                      <button
                        type="button"
                        data-action="void"
                        disabled={c.busy}
                        onClick={() => {
                          c.startVoid(p);
                          refresh();
                        }}
                      >
                        {t('suppliers.void')}
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </ScrollTable>
          )}
        </section>
      )}
    </Modal>
  );
}
