// The customer setup dialog: existing customers typed in rows with their
// opening balances, reviewed, and saved as one request. The draft and its
// saves are in ./useSetupDraft, the row edits and the Enter key in
// ./useSetupRows, the review, save and status check in ./useSetupFlow; this
// file joins them and draws the phase the dialog is in.
import { t } from '../../lib/i18n';
import type { CustomerRecord } from '../../lib/db/repositories/customers.repo';
import { Modal } from '../../ui/Modal';
import { Sep } from '../../ui/bidi';
import { rowCounts } from './customersLogic';
import { SetupReview } from './SetupReview';
import { SetupRowsEditor } from './SetupRowsEditor';
import { EditingActions, ReviewActions } from './SetupActions';
import { useSetupDraft } from './useSetupDraft';
import { useSetupRows } from './useSetupRows';
import { useSetupFlow } from './useSetupFlow';

export function CustomerSetup(props: {
  existing: readonly CustomerRecord[];
  onPendingChange(pending: boolean): void;
  onSaved(): void;
  onClose(): void;
}) {
  const drafts = useSetupDraft(props.onPendingChange);
  const { draft, setDraft } = drafts;
  const rows = useSetupRows(drafts);
  const flow = useSetupFlow(drafts, rows.showProblem, props);
  const { phase, review } = flow;

  // What was typed is kept on close; while loading, after a failed load or
  // while a save runs there is nothing of the employee's to keep.
  const close = () => {
    if (phase !== 'loading' && phase !== 'failed' && phase !== 'saving') drafts.saveOnClose();
    props.onClose();
  };

  const locked = draft.pending !== null || phase === 'saving';
  const ready = draft.rows.filter(rowCounts).length;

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
    actions = (
      <button type="button" onClick={props.onClose}>
        {t('common.close')}
      </button>
    );
  } else if (phase === 'review' && review) {
    body = (
      <>
        <p class="form-hint">{t('cust.setup.reviewHint')}</p>
        <SetupReview review={review} />
      </>
    );
    actions = <ReviewActions review={review} back={() => flow.setPhase('editing')} save={() => void flow.save()} />;
  } else {
    body = (
      <SetupRowsEditor
        draft={draft}
        setDraft={setDraft}
        problem={rows.problem}
        locked={locked}
        ready={ready}
        table={rows.table}
        updateRow={rows.updateRow}
        addRow={rows.addRow}
        removeRow={rows.removeRow}
        onEnter={rows.onEnter}
      />
    );
    actions = (
      <EditingActions
        draft={draft}
        saving={phase === 'saving'}
        ready={ready}
        close={close}
        checkStatus={() => void flow.checkStatus()}
        save={() => void flow.save()}
        toReview={() => void flow.toReview()}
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
          {drafts.statusKey && (
            <>
              <Sep />
              {t(drafts.statusKey)}
            </>
          )}
        </p>
      }
      actions={actions}
    >
      {body}
      {flow.saveFailed && phase !== 'saving' && draft.pending !== null && (
        <p class="form-error" role="alert" id="setup-save-failed">
          {t('cust.setup.saveFailed')}
        </p>
      )}
    </Modal>
  );
}
