// A customer's account: balance, the latest ledger entries, payments, the
// printed and the WhatsApp statement. A payment is retained as the
// employee's intent before it is posted, so one that may have been recorded
// comes back as pending instead of being posted twice.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { formatMoney, moneyInputText } from '../../lib/checkout/text';
import { invoke } from '../../lib/native/invoke';
import { uid } from '../../lib/runtime';
import {
  cancelLedgerEntry,
  customerAmountOwed,
  getCustomer,
  getPendingLedgerEntry,
  listLedger,
  postLedgerEntry,
  retainLedgerEntry,
  type CustomerRecord,
  type LedgerEntry,
  type LedgerEntryInput,
} from '../../lib/db/repositories/customers.repo';
import { printCustomerStatement } from '../../lib/printing/printing';
import { Modal } from '../../ui/Modal';
import { MoneyField, TextField } from '../../ui/fields';
import { createActionScope } from '../../shell/actionScope';
import { session } from '../../shell/desktop';
import { balanceClass, balanceLabelKey, ledgerLabelKey, parsePounds, whatsappLink } from './customersLogic';
import { Amount, Message, Sep } from '../../ui/bidi';

const LEDGER_LIMIT = 100;
const context = () => ({ user: session.user, shiftId: session.shiftId });

function entryDate(iso: string): string {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return iso;
  return when.toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-US', { dateStyle: 'medium', timeStyle: 'short' });
}

export function AccountDialog(props: { customer: CustomerRecord; onClose(): void; onGone(): void }) {
  const [customer, setCustomer] = useState(props.customer);
  const [ledger, setLedger] = useState<LedgerEntry[] | null>(null);
  const [pending, setPending] = useState<LedgerEntryInput | null>(null);
  const [amount, setAmount] = useState('');
  const [note, setNote] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const scope = useMemo(() => createActionScope(context), []);
  const manages = session.can('manage_customers');

  const load = async () => {
    const current = scope.begin();
    try {
      const fresh = await getCustomer(props.customer.id);
      if (!current()) return;
      if (!fresh || fresh.deleted_at !== null) {
        props.onGone();
        return;
      }
      const entries = await listLedger(fresh.id, LEDGER_LIMIT);
      const intent = manages ? await getPendingLedgerEntry(fresh.id) : null;
      if (!current()) return;
      setCustomer(fresh);
      setLedger(entries);
      setPending(intent);
      if (intent) {
        setAmount(moneyInputText(-intent.delta));
        setNote(intent.note ?? '');
      }
      setBusy(false);
    } catch (error) {
      console.warn('[customers] account failed to load', error);
      if (current()) props.onGone();
    }
  };
  useEffect(() => {
    void load();
    return () => scope.close();
  }, []);

  const owed = customerAmountOwed(customer.balance);
  const typed = parsePounds(amount);
  const overpaid = typed !== null && typed > owed;

  const recordPayment = async () => {
    if (busy || !manages) return;
    const value = parsePounds(amount);
    if (pending === null && (value === null || value <= 0)) {
      setProblem('editor.err.number');
      return;
    }
    const entry: LedgerEntryInput = pending ?? {
      entryId: uid(),
      customerId: customer.id,
      delta: -(value as number),
      kind: 'payment',
      ...(note.trim() === '' ? {} : { note: note.trim() }),
    };
    const current = scope.begin();
    setBusy(true);
    setProblem(null);
    try {
      await retainLedgerEntry(entry);
      if (current()) setPending(entry);
      await postLedgerEntry(entry, true);
      await cancelLedgerEntry(entry);
      if (!current()) return;
      toast.success({ key: 'cust.paymentRecorded' });
      setAmount('');
      setNote('');
    } catch (error) {
      console.warn('[customers] payment failed', error);
      if (!current()) return;
      setProblem('cust.err.payment');
    }
    await load();
  };

  const cancelPending = async () => {
    if (busy || pending === null) return;
    const current = scope.begin();
    setBusy(true);
    try {
      const posted = await cancelLedgerEntry(pending);
      if (!current()) return;
      if (posted) toast.success({ key: 'cust.paymentRecorded' });
      setPending(null);
      setAmount('');
      setNote('');
    } catch (error) {
      console.warn('[customers] cancel failed', error);
      if (!current()) return;
      setProblem('cust.err.payment');
    }
    await load();
  };

  const printStatement = async () => {
    if (busy || ledger === null) return;
    const current = scope.begin();
    let printed = false;
    try {
      printed = await printCustomerStatement(customer, ledger);
    } catch (error) {
      console.warn('[customers] statement failed to print', error);
    }
    if (current())
      toast[printed ? 'success' : 'error']({ key: printed ? 'cust.statementPrinted' : 'cust.statementFailed' });
  };

  const whatsapp = whatsappLink(
    customer.phone,
    t('cust.whatsappStatement', {
      name: customer.name,
      balance: formatMoney(customer.balance),
      limit: formatMoney(customer.credit_limit),
    }),
  );
  const openWhatsapp = async () => {
    if (whatsapp === null) return;
    try {
      await invoke('shell:shell.openExternal', { url: whatsapp });
    } catch (error) {
      console.warn('[customers] the WhatsApp link could not be opened', error);
      toast.error({ key: 'common.unexpectedError' });
    }
  };

  const state = balanceClass(customer.balance);
  return (
    <Modal
      id="account-dialog"
      editor
      title={customer.name}
      wide
      busy={busy}
      onClose={props.onClose}
      header={
        <p class={`balance-line ${state}`} id="account-balance">
          {t(balanceLabelKey(customer.balance))}
          {state !== 'settled' && (
            <>
              {' '}
              <Amount minor={Math.abs(customer.balance)} />
            </>
          )}
          <span class="form-hint">
            {' '}
            <Sep />
            {t('cust.creditLimit')} <Amount minor={customer.credit_limit} />
          </span>
        </p>
      }
      actions={
        <>
          {whatsapp !== null && (
            <button type="button" id="account-whatsapp" onClick={() => void openWhatsapp()}>
              {t('cust.whatsappSend')}
            </button>
          )}
          <button
            type="button"
            id="account-print"
            disabled={busy || ledger === null}
            onClick={() => void printStatement()}
          >
            {t('cust.printStatement')}
          </button>
          <button type="button" id="account-close" onClick={props.onClose} disabled={busy}>
            {t('common.close')}
          </button>
        </>
      }
    >
      {manages && (
        <form
          class="payment-form"
          id="account-payment-form"
          onSubmit={(event) => {
            event.preventDefault();
            void recordPayment();
          }}
        >
          {pending && (
            <p class="pending-note" role="status" id="account-pending">
              <Message k="cust.pendingPayment" values={{ amount: <Amount minor={-pending.delta} /> }} />
              <button type="button" id="account-pending-cancel" disabled={busy} onClick={() => void cancelPending()}>
                {t('common.cancel')}
              </button>
            </p>
          )}
          <div class="page-toolbar">
            <MoneyField
              fieldClass="form-field"
              label={t('cust.payAmount')}
              id="account-amount"
              value={amount}
              disabled={busy || pending !== null}
              onText={(text) => {
                setAmount(text);
                setProblem(null);
              }}
            />
            <TextField
              fieldClass="form-field"
              label={t('cust.notes')}
              id="account-note"
              value={note}
              disabled={busy || pending !== null}
              onText={setNote}
            />
            <button type="submit" class="primary" id="account-record" disabled={busy}>
              {t(pending ? 'cust.retry' : 'cust.recordPayment')}
            </button>
          </div>
          {overpaid && pending === null && (
            <p class="form-warning" role="status" id="account-overpay">
              {t('cust.overpayWarning')}
            </p>
          )}
          {problem && (
            <p class="form-error" role="alert" id="account-error">
              {t(problem)}
            </p>
          )}
        </form>
      )}
      <h3>{t('cust.ledger')}</h3>
      {ledger !== null && ledger.length === 0 && <p class="empty">{t('cust.ledgerEmpty')}</p>}
      {ledger !== null && ledger.length > 0 && (
        <table class="ledger-list" id="account-ledger">
          <tbody>
            {ledger.map((entry) => (
              <tr key={entry.id} data-entry={entry.id}>
                <td>{entryDate(entry.created_at)}</td>
                <td>{t(ledgerLabelKey(entry))}</td>
                <td>
                  <bdi>{entry.note ?? ''}</bdi>
                </td>
                <td class="amount">
                  <Amount minor={entry.delta} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {ledger !== null && ledger.length >= LEDGER_LIMIT && (
        <p class="form-hint">
          <Message k="cust.ledgerTruncated" values={{ count: LEDGER_LIMIT }} />
        </p>
      )}
    </Modal>
  );
}
