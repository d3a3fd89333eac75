// The supplier management dialog: every supplier, inactive ones included,
// and one form that creates a supplier or edits the chosen one, with
// activate and deactivate per supplier. Needs manage_suppliers; answers
// that arrive after the employee, the shift or the permission changed are
// dropped.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import {
  createSupplier,
  listSuppliers,
  setSupplierActive,
  updateSupplier,
  type SupplierRow,
} from '../../lib/db/repositories/suppliers.repo';
import { Modal } from '../../ui/Modal';
import { RetryNote } from '../../ui/RetryNote';
import { session } from '../../shell/desktop';
import { Num } from '../../ui/bidi';
import { ScrollTable } from '../../ui/ScrollTable';
import { blankToNull, parseTermsDays } from './supplierLogic';
import { openedContext, sessionContext } from '../../shell/openedContext';

interface SupplierForm {
  id: string | null;
  name: string;
  phone: string;
  address: string;
  notes: string;
  terms: string;
}

const EMPTY: SupplierForm = { id: null, name: '', phone: '', address: '', notes: '', terms: '0' };

export function SupplierManagementDialog(props: {
  open: boolean;
  onClose(): void;
  onChange(supplierId: string, created: boolean): void;
}) {
  const opened = useMemo(() => openedContext(sessionContext(session), ['manage_suppliers']), []);
  const [suppliers, setSuppliers] = useState<SupplierRow[] | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [form, setForm] = useState<SupplierForm>(EMPTY);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const loads = useRef(0);

  const load = async () => {
    const load = ++loads.current;
    setLoadFailed(false);
    try {
      const rows = await listSuppliers(true);
      if (load === loads.current && opened.alive()) setSuppliers(rows);
    } catch (error) {
      console.warn('[suppliers] supplier list failed to load', error);
      if (load === loads.current && opened.alive()) setLoadFailed(true);
    }
  };
  useEffect(() => {
    if (props.open) void load();
  }, [props.open]);

  const edit = (patch: Partial<SupplierForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setProblem(null);
  };
  const choose = (s: SupplierRow) => {
    setForm({
      id: s.id,
      name: s.name,
      phone: s.phone ?? '',
      address: s.address ?? '',
      notes: s.notes ?? '',
      terms: String(s.payment_terms_days),
    });
    setProblem(null);
  };

  const save = async () => {
    if (busy || !opened.alive()) return;
    const name = form.name.trim();
    if (name === '') return setProblem('suppliers.nameRequired');
    const terms = parseTermsDays(form.terms);
    if (terms === null) return setProblem('suppliers.termsInvalid');
    const input = {
      name,
      phone: blankToNull(form.phone),
      address: blankToNull(form.address),
      notes: blankToNull(form.notes),
      paymentTermsDays: terms,
    };
    setBusy(true);
    try {
      const created = form.id === null;
      const id = created
        ? await createSupplier(input)
        : (await updateSupplier(form.id as string, input), form.id as string);
      if (!opened.alive()) return;
      toast.success({ key: created ? 'suppliers.created' : 'suppliers.updated' });
      setForm(EMPTY);
      setProblem(null);
      await load();
      props.onChange(id, created);
    } catch (error) {
      console.warn('[suppliers] supplier not saved', error);
      if (opened.alive()) setProblem('suppliers.saveFailed');
    } finally {
      setBusy(false);
    }
  };

  const toggleActive = async (s: SupplierRow) => {
    if (busy || !opened.alive()) return;
    setBusy(true);
    try {
      await setSupplierActive(s.id, s.active !== 1);
      if (!opened.alive()) return;
      await load();
      props.onChange(s.id, false);
    } catch (error) {
      console.warn('[suppliers] supplier status not saved', error);
      if (opened.alive()) setProblem('suppliers.saveFailed');
    } finally {
      setBusy(false);
    }
  };

  if (!props.open) return null;
  return (
    <Modal
      id="supplier-management"
      editor
      title={t('inventory.manageSuppliers')}
      wide
      busy={busy}
      onClose={props.onClose}
      actions={
        <>
          <button type="button" id="supplier-form-close" onClick={props.onClose} disabled={busy}>
            {t('common.close')}
          </button>
          <button type="button" id="supplier-form-clear" onClick={() => edit(EMPTY)} disabled={busy}>
            {t('suppliers.newSupplier')}
          </button>
          <button type="button" class="primary" id="supplier-form-save" onClick={() => void save()} disabled={busy}>
            {t(form.id === null ? 'suppliers.create' : 'common.save')}
          </button>
        </>
      }
    >
      <form
        class="inv-grid sup-form"
        id="supplier-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <p class="inv-wide form-hint" id="supplier-form-mode">
          {form.id === null ? t('suppliers.creating') : t('suppliers.editing', { name: form.name })}
        </p>
        <label class="inv-field">
          <span>{t('inventory.supplierName')}</span>
          <input
            id="supplier-name"
            value={form.name}
            onInput={(e) => edit({ name: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label class="inv-field">
          <span>{t('inventory.supplierPhone')}</span>
          <input
            id="supplier-phone"
            dir="ltr"
            value={form.phone}
            onInput={(e) => edit({ phone: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label class="inv-field">
          <span>{t('inventory.supplierAddress')}</span>
          <input
            id="supplier-address"
            value={form.address}
            onInput={(e) => edit({ address: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label class="inv-field">
          <span>{t('inventory.supplierPaymentTerms')}</span>
          <input
            id="supplier-terms"
            dir="ltr"
            inputMode="numeric"
            value={form.terms}
            onInput={(e) => edit({ terms: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label class="inv-field inv-wide">
          <span>{t('inventory.supplierNotes')}</span>
          <input
            id="supplier-notes"
            value={form.notes}
            onInput={(e) => edit({ notes: (e.target as HTMLInputElement).value })}
          />
        </label>
        {problem && (
          <p class="form-error inv-wide" role="alert" id="supplier-form-error">
            {t(problem)}
          </p>
        )}
        <button type="submit" hidden />
      </form>
      {loadFailed && <RetryNote message={t('suppliers.listFailed')} onRetry={() => void load()} />}
      {suppliers !== null && suppliers.length === 0 && <p class="inv-hint">{t('inventory.supplierNoRecords')}</p>}
      {suppliers !== null && suppliers.length > 0 && (
        <ScrollTable
          id="supplier-list"
          headers={[
            t('inventory.supplierName'),
            t('inventory.supplierPhone'),
            t('inventory.supplierPaymentTerms'),
            t('inventory.supplierStatus'),
            null,
          ]}
        >
          {suppliers.map((s) => (
            <tr key={s.id} data-supplier={s.id} class={s.active === 1 ? '' : 'inactive'}>
              <td>
                <bdi>{s.name}</bdi>
              </td>
              <td dir="ltr">{s.phone ?? ''}</td>
              <td class="inv-num">
                <Num>{s.payment_terms_days}</Num>
              </td>
              <td>{t(s.active === 1 ? 'inventory.supplierActive' : 'inventory.supplierInactive')}</td>
              <td class="inv-actions">
                <button type="button" data-action="edit" disabled={busy} onClick={() => choose(s)}>
                  {t('inventory.edit')}
                </button>
                <button type="button" data-action="toggle" disabled={busy} onClick={() => void toggleActive(s)}>
                  {t(s.active === 1 ? 'inventory.supplierDeactivate' : 'inventory.supplierActivate')}
                </button>
              </td>
            </tr>
          ))}
        </ScrollTable>
      )}
    </Modal>
  );
}
