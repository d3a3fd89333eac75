// The buttons of the customer setup dialog: back and save on the review;
// close and review while editing; close, check status and retry while a
// sent batch waits for its outcome.
import { t } from '../../lib/i18n';
import type { ReviewRow, SetupDraft } from './customersLogic';

export function ReviewActions(props: { review: readonly ReviewRow[]; back(): void; save(): void }) {
  const { review, back, save } = props;
  return (
    <>
      <button type="button" id="setup-back" onClick={back}>
        {t('cust.setup.back')}
      </button>
      <button
        type="button"
        class="primary"
        id="setup-save"
        disabled={review.some((row) => row.phoneInUse)}
        onClick={save}
      >
        {t('cust.setup.save')}
      </button>
    </>
  );
}

export function EditingActions(props: {
  draft: SetupDraft;
  saving: boolean;
  ready: number;
  close(): void;
  checkStatus(): void;
  save(): void;
  toReview(): void;
}) {
  const { draft, saving, ready, close, checkStatus, save, toReview } = props;
  return draft.pending !== null ? (
    <>
      <button type="button" onClick={close} disabled={saving}>
        {t('common.close')}
      </button>
      <button type="button" id="setup-check-status" disabled={saving} onClick={checkStatus}>
        {t('cust.setup.checkStatus')}
      </button>
      <button type="button" class="primary" id="setup-retry" disabled={saving} onClick={save}>
        {t('cust.setup.retrySave')}
      </button>
    </>
  ) : (
    <>
      <button type="button" onClick={close}>
        {t('common.close')}
      </button>
      <button type="button" class="primary" id="setup-review-open" disabled={ready === 0} onClick={toReview}>
        {t('cust.setup.review')}
      </button>
    </>
  );
}
