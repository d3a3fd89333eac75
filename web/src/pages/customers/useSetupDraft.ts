// The employee's draft of a customer setup batch: the rows as typed, saved
// DRAFT_DELAY_MS after the last change (or at once when asked), and again on
// close and when the dialog goes while a save still waits. Every save of one
// employee's drafts runs after the one before (chainDraftSave), so an older
// draft never lands over a newer one. The status line says how the last save
// went; a save overtaken by a newer one reports nothing.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { uid } from '../../lib/runtime';
import { saveCustomerSetupDraft } from '../../lib/db/repositories/customers.repo';
import { createActionScope } from '../../shell/actionScope';
import { session } from '../../shell/desktop';
import { chainDraftSave, emptyRow, type SetupDraft } from './customersLogic';

export const DRAFT_DELAY_MS = 350;

export const setupContext = () => ({ user: session.user, shiftId: session.shiftId });

type DraftStatus = 'idle' | 'saving' | 'saved' | 'failed';

/** When the draft is saved: after the quiet delay, now, or not at all (it came from the store or the store removed it). */
export type DraftSave = 'later' | 'now' | 'no';

export function freshDraft(): SetupDraft {
  return { rows: [emptyRow(uid())], repeatLimit: false, pending: null };
}

export function useSetupDraft(onPendingChange: (pending: boolean) => void) {
  const [draft, setDraftState] = useState<SetupDraft>(freshDraft());
  const [status, setStatus] = useState<DraftStatus>('idle');
  // Draft saves report their own status; they never supersede an action.
  const drafts = useMemo(() => createActionScope(setupContext), []);
  const employeeId = useMemo(() => session.user?.id ?? '', []);
  const latest = useRef(draft);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  /** Saves `value` now, after any save still running; the status line follows it. */
  const persist = (value: SetupDraft): Promise<void> => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setStatus('saving');
    const current = drafts.begin();
    const saving = chainDraftSave(employeeId, () => saveCustomerSetupDraft(value));
    saving.then(
      () => current() && setStatus('saved'),
      () => current() && setStatus('failed'),
    );
    return saving;
  };

  const setDraft = (next: SetupDraft, save: DraftSave = 'later') => {
    latest.current = next;
    setDraftState(next);
    onPendingChange(next.pending !== null);
    if (save === 'no') return;
    if (save === 'now') {
      void persist(next).catch(() => undefined);
      return;
    }
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void persist(latest.current).catch(() => undefined), DRAFT_DELAY_MS);
  };

  /** Saves the latest draft now, without a status: the dialog is closing. */
  const saveOnClose = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    void chainDraftSave(employeeId, () => saveCustomerSetupDraft(latest.current)).catch(() => undefined);
  };

  // A change still waiting for its quiet delay is saved as the dialog goes.
  useEffect(
    () => () => {
      if (timer.current) saveOnClose();
      drafts.close();
    },
    [],
  );

  const statusKey =
    status === 'saving'
      ? 'cust.setup.draftSaving'
      : status === 'saved'
        ? 'cust.setup.draftSaved'
        : status === 'failed'
          ? 'cust.setup.draftFailed'
          : null;

  return { draft, latest, setDraft, persist, saveOnClose, statusKey };
}

export type SetupDraftState = ReturnType<typeof useSetupDraft>;
