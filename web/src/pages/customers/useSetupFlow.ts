// The way of a customer setup batch from its draft to the store: the draft
// is read when the dialog opens; the review reads the phones every customer
// holds, deleted ones included, and names the rows whose phone is taken
// before anything is sent; the save keeps the request in the draft before it
// is sent, so a retry after a failure that did reach the database adds
// nobody twice. A batch the store still refused for a phone taken since
// wrote nothing: once its outcome confirms that, the request is released and
// the review names those rows too. "Check status" asks the outcome of a
// request whose answer never came. An answer that comes after the dialog
// went, or after the employee changed, is dropped.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { localeDigits, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import {
  commitCustomerSetup,
  customerSetupOutcome,
  listCustomers,
  loadCustomerSetupDraft,
  phonesOfInUseFailure,
  type CustomerRecord,
  type CustomerSetupRequest,
} from '../../lib/db/repositories/customers.repo';
import { createActionScope } from '../../shell/actionScope';
import { emptyRow, parseSetupDraft, phonesHeld, reviewRows, type ReviewRow, type RowCheck } from './customersLogic';
import { freshDraft, setupContext, type SetupDraftState } from './useSetupDraft';

export type SetupPhase = 'loading' | 'failed' | 'editing' | 'review' | 'saving';

export function useSetupFlow(
  { draft, latest, setDraft, persist }: SetupDraftState,
  showProblem: (rowId: string, check: RowCheck) => void,
  props: { existing: readonly CustomerRecord[]; onSaved(): void },
) {
  const [phase, setPhase] = useState<SetupPhase>('loading');
  const [review, setReview] = useState<ReviewRow[] | null>(null);
  const [saveFailed, setSaveFailed] = useState(false);
  // Phones already taken: those every customer holds (deleted ones included),
  // read for each review, and those the store refused as in use since.
  const [refused, setRefused] = useState<ReadonlySet<string>>(new Set());
  const scope = useMemo(() => createActionScope(setupContext), []);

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
    return () => scope.close();
  }, []);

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

  return { phase, setPhase, review, saveFailed, toReview, save, checkStatus };
}
