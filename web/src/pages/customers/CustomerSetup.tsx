// The customer setup batch: existing customers typed in rows with their
// opening balances, reviewed, and saved as one request. The rows are the
// employee's draft, saved 350 ms after the last change, on close and before
// every save; the request is kept in the draft before it is sent, so a retry
// after a failure that did reach the database adds nobody twice. The review
// reads the phones every customer holds, deleted ones included, and names
// the rows whose phone is taken before anything is sent; a batch the store
// still refused for a phone taken since wrote nothing: its request is
// released and the review names those rows too.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { localeDigits, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import {
  MAX_SETUP_CUSTOMERS,
  commitCustomerSetup,
  customerSetupOutcome,
  listCustomers,
  loadCustomerSetupDraft,
  phonesOfInUseFailure,
  saveCustomerSetupDraft,
  type CustomerRecord,
  type CustomerSetupRequest,
} from '../../lib/db/repositories/customers.repo';
import { Modal } from '../../ui/Modal';
import { Sep } from '../../ui/bidi';
import { createActionScope } from '../../shell/actionScope';
import { session } from '../../shell/desktop';
import {
  chainDraftSave,
  checkRow,
  emptyRow,
  parseSetupDraft,
  phonesHeld,
  reviewRows,
  rowCounts,
  type ReviewRow,
  type RowCheck,
  type SetupDraft,
  type SetupRow,
} from './customersLogic';
import { SetupReview } from './SetupReview';
import { SetupRowsEditor } from './SetupRowsEditor';
import { EditingActions, ReviewActions } from './SetupActions';

export const DRAFT_DELAY_MS = 350;
const FIELDS = ['name', 'phone', 'limit', 'direction', 'balance'] as const;
type Field = (typeof FIELDS)[number];

const context = () => ({ user: session.user, shiftId: session.shiftId });

type Phase = 'loading' | 'failed' | 'editing' | 'review' | 'saving';
type DraftStatus = 'idle' | 'saving' | 'saved' | 'failed';

function freshDraft(): SetupDraft {
  return { rows: [emptyRow(uid())], repeatLimit: false, pending: null };
}

export function CustomerSetup(props: {
  existing: readonly CustomerRecord[];
  onPendingChange(pending: boolean): void;
  onSaved(): void;
  onClose(): void;
}) {
  const [phase, setPhase] = useState<Phase>('loading');
  const [draft, setDraftState] = useState<SetupDraft>(freshDraft());
  const [problem, setProblem] = useState<{ rowId: string | null; field: string | null; key: string } | null>(null);
  const [review, setReview] = useState<ReviewRow[] | null>(null);
  const [draftStatus, setDraftStatus] = useState<DraftStatus>('idle');
  const [saveFailed, setSaveFailed] = useState(false);
  // Phones already taken: those every customer holds (deleted ones included),
  // read for each review, and those the store refused as in use since.
  const [refused, setRefused] = useState<ReadonlySet<string>>(new Set());
  const scope = useMemo(() => createActionScope(context), []);
  // Draft saves report their own status; they never supersede an action.
  const drafts = useMemo(() => createActionScope(context), []);
  const employeeId = useMemo(() => session.user?.id ?? '', []);
  const latest = useRef(draft);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const table = useRef<HTMLTableElement>(null);

  const persist = (value: SetupDraft): Promise<void> => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setDraftStatus('saving');
    const current = drafts.begin();
    const saving = chainDraftSave(employeeId, () => saveCustomerSetupDraft(value));
    saving.then(
      () => current() && setDraftStatus('saved'),
      () => current() && setDraftStatus('failed'),
    );
    return saving;
  };

  const setDraft = (next: SetupDraft, save: 'later' | 'now' | 'no' = 'later') => {
    latest.current = next;
    setDraftState(next);
    props.onPendingChange(next.pending !== null);
    if (save === 'no') return;
    if (save === 'now') {
      void persist(next).catch(() => undefined);
      return;
    }
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void persist(latest.current).catch(() => undefined), DRAFT_DELAY_MS);
  };

  useEffect(() => {
    const current = scope.begin();
    loadCustomerSetupDraft()
      .then((value) => {
        if (!current()) return;
        if (value === null || value === undefined) {
          setDraft(freshDraft(), 'no');
          setPhase('editing');
          return;
        }
        const parsed = parseSetupDraft(value);
        if (parsed === null) {
          setPhase('failed');
          return;
        }
        setDraft(parsed.rows.length === 0 ? { ...parsed, rows: [emptyRow(uid())] } : parsed, 'no');
        setSaveFailed(parsed.pending !== null);
        setPhase('editing');
      })
      .catch((error) => {
        console.warn('[customers] setup draft failed to load', error);
        if (current()) setPhase('failed');
      });
    return () => {
      if (timer.current) {
        clearTimeout(timer.current);
        void chainDraftSave(employeeId, () => saveCustomerSetupDraft(latest.current)).catch(() => undefined);
      }
      scope.close();
      drafts.close();
    };
  }, []);

  const close = () => {
    if (phase !== 'loading' && phase !== 'failed' && phase !== 'saving') {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      void chainDraftSave(employeeId, () => saveCustomerSetupDraft(latest.current)).catch(() => undefined);
    }
    props.onClose();
  };

  const locked = draft.pending !== null || phase === 'saving';
  const updateRow = (id: string, patch: Partial<SetupRow>) => {
    setProblem(null);
    setDraft({ ...draft, rows: draft.rows.map((row) => (row.id === id ? { ...row, ...patch } : row)) });
  };
  const addRow = (after?: SetupRow[]) => {
    const rows = after ?? draft.rows;
    if (rows.length >= MAX_SETUP_CUSTOMERS) return null;
    const previous = rows[rows.length - 1];
    const row = emptyRow(uid(), draft.repeatLimit && previous ? previous.limit : '');
    setDraft({ ...draft, rows: [...rows, row] });
    return row;
  };
  const removeRow = (id: string) => {
    const rows = draft.rows.filter((row) => row.id !== id);
    setDraft({ ...draft, rows: rows.length === 0 ? [emptyRow(uid())] : rows });
  };
  const showProblem = (rowId: string, check: RowCheck) => {
    if (check.ok) return;
    setProblem({ rowId, field: check.field, key: check.key });
    focusCell(rowId, check.field);
  };
  const focusCell = (rowId: string, field: string) =>
    setTimeout(() => table.current?.querySelector<HTMLElement>(`[data-row="${rowId}"] [data-field="${field}"]`)?.focus(), 0);

  // Enter walks name, phone, limit, direction, balance, then the next row;
  // from the last row it checks that row and starts a new one.
  const onEnter = (event: KeyboardEvent, row: SetupRow, field: Field) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const at = FIELDS.indexOf(field);
    if (at < FIELDS.length - 1) return focusCell(row.id, FIELDS[at + 1]);
    const index = draft.rows.findIndex((r) => r.id === row.id);
    if (index < draft.rows.length - 1) return focusCell(draft.rows[index + 1].id, 'name');
    const check = checkRow(row);
    if (!check.ok) return showProblem(row.id, check);
    const added = addRow();
    if (added) focusCell(added.id, 'name');
  };

  const toReview = async () => {
    const checked = reviewRows(draft.rows, props.existing, refused);
    if (!Array.isArray(checked)) return showProblem(checked.rowId, checked.check);
    if (checked.length === 0) return;
    const current = scope.begin();
    let taken: ReadonlySet<string> = refused;
    try {
      taken = new Set([...refused, ...phonesHeld(await listCustomers(null, { withDeleted: true }))]);
    } catch (error) {
      // The save still refuses a taken phone and the review then names it.
      console.warn('[customers] phones in use failed to load', error);
    }
    if (!current()) return;
    const result = reviewRows(latest.current.rows, props.existing, taken);
    if (!Array.isArray(result)) return showProblem(result.rowId, result.check);
    setRefused(taken);
    setReview(result);
    setPhase('review');
  };

  const save = async () => {
    if (phase === 'saving') return;
    const request: CustomerSetupRequest | null =
      draft.pending ?? (review ? { id: uid(), customers: review.map((r) => r.entry) } : null);
    if (request === null) return;
    const current = scope.begin();
    const withRequest = { ...draft, pending: request };
    setDraft(withRequest, 'no');
    setPhase('saving');
    setSaveFailed(false);
    try {
      await persist(withRequest);
      const result = await commitCustomerSetup(request);
      if (!current()) return;
      finishSaved(result.customerIds.length);
    } catch (error) {
      console.warn('[customers] setup save failed', error);
      if (!current()) return;
      const inUse = phonesOfInUseFailure(error instanceof Error ? error.message : String(error));
      if (inUse !== null) {
        await releaseRefused(request, new Set([...refused, ...inUse]), current);
        return;
      }
      setSaveFailed(true);
      setPhase('editing');
    }
  };

  // The refusal wrote nothing; once the outcome confirms it, the request is
  // released and the review shows which rows hold the refused phones.
  const releaseRefused = async (request: CustomerSetupRequest, phones: ReadonlySet<string>, current: () => boolean) => {
    try {
      const result = await customerSetupOutcome(request);
      if (!current()) return;
      if (result) return finishSaved(result.customerIds.length);
      const released = { ...latest.current, pending: null };
      setDraft(released, 'now');
      setRefused(phones);
      setSaveFailed(false);
      const marked = reviewRows(released.rows, props.existing, phones);
      setReview(Array.isArray(marked) ? marked : null);
      setPhase(Array.isArray(marked) ? 'review' : 'editing');
    } catch (error) {
      console.warn('[customers] setup status failed', error);
      if (!current()) return;
      setSaveFailed(true);
      setPhase('editing');
    }
  };

  const finishSaved = (count: number) => {
    // The operation removed the draft with the request; start afresh.
    setDraft(freshDraft(), 'no');
    setReview(null);
    setSaveFailed(false);
    setPhase('editing');
    toast.success(`${t('cust.setup.saved')}: ${localeDigits(count)}`);
    props.onSaved();
  };

  const checkStatus = async () => {
    if (draft.pending === null || phase === 'saving') return;
    const request = draft.pending;
    const current = scope.begin();
    setPhase('saving');
    try {
      const result = await customerSetupOutcome(request);
      if (!current()) return;
      if (result) {
        finishSaved(result.customerIds.length);
        return;
      }
      // Never recorded: the rows are free to edit again.
      const released = { ...latest.current, pending: null };
      setDraft(released, 'now');
      setSaveFailed(false);
      setPhase('editing');
    } catch (error) {
      console.warn('[customers] setup status failed', error);
      if (!current()) return;
      setPhase('editing');
      toast.error({ key: 'cust.setup.statusFailed' });
    }
  };

  const ready = draft.rows.filter(rowCounts).length;
  const statusLine =
    draftStatus === 'saving' ? 'cust.setup.draftSaving' : draftStatus === 'saved' ? 'cust.setup.draftSaved' : draftStatus === 'failed' ? 'cust.setup.draftFailed' : null;

  let body;
  let actions;
  if (phase === 'loading') {
    body = <p>{t('common.loading')}</p>;
  } else if (phase === 'failed') {
    body = (
      <p class="form-error" role="alert" id="setup-load-failed">
        {t('cust.setup.loadFailed')}
      </p>
    );
  } else if (phase === 'review' && review) {
    body = (
      <>
        <p class="form-hint">{t('cust.setup.reviewHint')}</p>
        <SetupReview review={review} />
      </>
    );
    actions = <ReviewActions review={review} back={() => setPhase('editing')} save={() => void save()} />;
  } else {
    body = (
      <SetupRowsEditor
        draft={draft}
        setDraft={setDraft}
        problem={problem}
        locked={locked}
        ready={ready}
        table={table}
        updateRow={updateRow}
        addRow={addRow}
        removeRow={removeRow}
        onEnter={onEnter}
      />
    );
    actions = (
      <EditingActions
        draft={draft}
        saving={phase === 'saving'}
        ready={ready}
        close={close}
        checkStatus={() => void checkStatus()}
        save={() => void save()}
        toReview={() => void toReview()}
      />
    );
  }
  return (
    <Modal
      id="customer-setup"
      editor
      title={t('cust.setup.title')}
      wide
      busy={phase === 'saving'}
      onClose={close}
      header={
        <p class="form-hint" id="setup-draft-status">
          {t('cust.setup.subtitle')}
          {statusLine && <><Sep />{t(statusLine)}</>}
        </p>
      }
      actions={
        phase === 'failed' ? (
          <button type="button" onClick={props.onClose}>
            {t('common.close')}
          </button>
        ) : (
          actions
        )
      }
    >
      {body}
      {saveFailed && phase !== 'saving' && draft.pending !== null && (
        <p class="form-error" role="alert" id="setup-save-failed">
          {t('cust.setup.saveFailed')}
        </p>
      )}
    </Modal>
  );
}
