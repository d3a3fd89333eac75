// The customer editor. An existing customer is updated in place; a new one
// is created exactly once through the setup operations: the request is kept
// as the employee's single-creation draft before it is sent, so a retry
// after a lost answer sends the same request and never adds a second
// customer. A request that is still pending can be discarded: the draft is
// cleared first (a late commit of it then writes nothing), and only then is
// its outcome read, so a customer that was created after all is never lost.
// A request the store refused for its phone wrote nothing and is discarded
// at once, leaving the form free to correct. Any other failure leaves the
// request pending, to retry or discard, and says why it failed, also when
// the editor is opened again.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { uid } from '../../lib/runtime';
import { moneyInputText } from '../../lib/checkout/text';
import {
  commitCustomerSetup,
  customerSetupOutcome,
  loadCustomerSetupDraft,
  phonesOfInUseFailure,
  saveCustomerSetupDraft,
  updateCustomer,
  type CustomerRecord,
  type CustomerSetupRequest,
} from '../../lib/db/repositories/customers.repo';
import { Message } from '../../ui/bidi';
import { createActionScope } from '../../shell/actionScope';
import { session } from '../../shell/desktop';
import { EditorDialog, LabelledField } from '../../ui/peopleList';
import {
  creationFailure,
  failureReason,
  forgetCreationFailure,
  parsePoundsOrZero,
  pendingCreation,
  rememberCreationFailure,
} from './customersLogic';

const context = () => ({ user: session.user, shiftId: session.shiftId });

interface Form {
  name: string;
  phone: string;
  limit: string;
  notes: string;
}

function formOf(customer: CustomerRecord | null): Form {
  return {
    name: customer?.name ?? '',
    phone: customer?.phone ?? '',
    limit: customer ? moneyInputText(customer.credit_limit) : '',
    notes: customer?.notes ?? '',
  };
}

export async function createCustomerOnce(request: CustomerSetupRequest): Promise<string> {
  await saveCustomerSetupDraft({ pending: request }, 'single');
  await commitCustomerSetup(request, 'single');
  const outcome = await customerSetupOutcome(request, 'single');
  if (!outcome) throw new Error('Customer creation is not confirmed');
  return outcome.customerIds[0];
}

/** Discards the pending creation; the result when it had been created after all, else null. */
export async function discardCustomerCreation(request: CustomerSetupRequest | null) {
  await saveCustomerSetupDraft(null, 'single');
  return request ? customerSetupOutcome(request, 'single') : null;
}

export function CustomerEditor(props: {
  customer: CustomerRecord | null;
  onClose(): void;
  onSaved(created: boolean): void;
}) {
  const { customer } = props;
  const [form, setForm] = useState<Form>(formOf(customer));
  const [pending, setPending] = useState<CustomerSetupRequest | null>(null);
  const [loading, setLoading] = useState(customer === null);
  const [disabled, setDisabled] = useState(false);
  const [problem, setProblem] = useState<{
    field: 'name' | 'phone' | 'limit' | null;
    key: string;
    values?: { reason: string };
  } | null>(null);
  // Why the pending creation last failed, when this page saw it fail.
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const scope = useMemo(() => createActionScope(context), []);
  const employeeId = useMemo(() => session.user?.id ?? '', []);

  useEffect(() => {
    if (customer === null) {
      const current = scope.begin();
      loadCustomerSetupDraft('single')
        .then((draft) => {
          if (!current()) return;
          const found = pendingCreation(draft);
          if (found === 'invalid') {
            setDisabled(true);
            setProblem({ field: null, key: 'cust.err.save' });
          } else if (found !== null) {
            const entry = found.customers[0];
            setPending(found);
            setFailure(creationFailure(employeeId, found.id));
            setForm({
              name: entry.name,
              phone: entry.phone ?? '',
              limit: moneyInputText(entry.creditLimit ?? 0),
              notes: entry.notes ?? '',
            });
          }
          setLoading(false);
        })
        .catch((error) => {
          console.warn('[customers] creation draft failed to load', error);
          if (!current()) return;
          setDisabled(true);
          setLoading(false);
          setProblem({ field: null, key: 'cust.err.save' });
        });
    }
    return () => scope.close();
  }, []);

  const set = (patch: Partial<Form>) => {
    setForm({ ...form, ...patch });
    setProblem(null);
  };

  const save = async () => {
    if (busy || disabled || loading) return;
    const name = form.name.trim();
    if (name === '') return setProblem({ field: 'name', key: 'editor.err.required' });
    const creditLimit = parsePoundsOrZero(form.limit);
    if (creditLimit === null) return setProblem({ field: 'limit', key: 'editor.err.number' });
    const phone = form.phone.trim() === '' ? null : form.phone.trim();
    const notes = form.notes.trim() === '' ? null : form.notes.trim();
    const current = scope.begin();
    setBusy(true);
    let request: CustomerSetupRequest | null = null;
    try {
      if (customer) {
        await updateCustomer(customer.id, { name, phone, creditLimit, notes });
      } else {
        request = pending ?? { id: uid(), customers: [{ name, phone, creditLimit, notes, openingBalance: 0 }] };
        setPending(request);
        await createCustomerOnce(request);
        forgetCreationFailure(employeeId, request.id);
      }
      if (current()) props.onSaved(customer === null);
    } catch (error) {
      console.warn('[customers] save failed', error);
      const reason = failureReason(error);
      if (request !== null && phonesOfInUseFailure(reason) === null)
        rememberCreationFailure(employeeId, request.id, reason);
      if (!current()) return;
      if (request !== null && phonesOfInUseFailure(reason) !== null) {
        await discard(current, { field: 'phone', key: 'cust.err.phoneInUse' }, request);
        return;
      }
      setBusy(false);
      if (request !== null) {
        // The pending notice says why; the request waits there to be retried or discarded.
        setFailure(reason);
        setProblem(null);
      } else {
        setProblem(
          reason === ''
            ? { field: null, key: 'cust.err.save' }
            : { field: null, key: 'cust.err.saveReason', values: { reason } },
        );
      }
    }
  };

  // Frees the editor from the pending creation, or closes it as saved when
  // that creation had been recorded after all.
  const discard = async (
    current = scope.begin(),
    reason: NonNullable<typeof problem> | null = null,
    request = pending,
  ) => {
    setBusy(true);
    try {
      const created = await discardCustomerCreation(request);
      if (request) forgetCreationFailure(employeeId, request.id);
      if (!current()) return;
      if (created) return props.onSaved(true);
      setPending(null);
      setFailure(null);
      setDisabled(false);
      setBusy(false);
      setProblem(reason);
    } catch (error) {
      console.warn('[customers] discarding the pending creation failed', error);
      if (!current()) return;
      setBusy(false);
      setProblem({ field: null, key: 'cust.err.save' });
    }
  };

  // A creation waiting for its answer is retried as it was sent.
  const locked = pending !== null;
  const field = (key: keyof Form, label: string, extra: Record<string, unknown> = {}) => (
    <LabelledField label={label} error={problem?.field === key ? problem.key : null} errorId={`customer-${key}-error`}>
      <input
        id={`customer-${key}`}
        value={form[key]}
        disabled={busy || disabled || locked}
        onInput={(event) => set({ [key]: (event.currentTarget as HTMLInputElement).value })}
        {...extra}
      />
    </LabelledField>
  );
  return (
    <EditorDialog
      id="customer-editor"
      formId="customer-form"
      title={t(customer ? 'cust.editorEdit' : 'cust.editorNew')}
      busy={busy}
      onClose={props.onClose}
      onSave={() => void save()}
      saveId="customer-save"
      saveLabel={t(pending ? 'cust.retry' : 'common.save')}
      saveDisabled={busy || disabled || loading}
      extraActions={
        customer === null &&
        (pending !== null || disabled) && (
          <button type="button" id="customer-discard" onClick={() => void discard()} disabled={busy || loading}>
            {t('cust.discardCreation')}
          </button>
        )
      }
    >
      {pending &&
        (busy || failure === null ? (
          <p class="form-hint" id="customer-pending">
            {t(busy ? 'cust.pendingCreation' : 'cust.pendingCreationStuck')}
          </p>
        ) : (
          <p class="form-error" role="alert" id="customer-pending" data-failed="true">
            <Message
              k={failure === '' ? 'cust.pendingCreationStuck' : 'cust.pendingCreationFailed'}
              values={{ reason: failure }}
            />
          </p>
        ))}
      {field('name', t('cust.name'))}
      {field('phone', t('cust.phone'), { dir: 'ltr', inputMode: 'tel' })}
      {field('limit', t('cust.creditLimit'), { dir: 'ltr', inputMode: 'decimal' })}
      <p class="form-hint">{t('cust.creditHint')}</p>
      {field('notes', t('cust.notes'))}
      {problem !== null && problem.field === null && (
        <p class="form-error" role="alert" id="customer-save-error">
          <Message k={problem.key} values={problem.values} />
        </p>
      )}
    </EditorDialog>
  );
}
