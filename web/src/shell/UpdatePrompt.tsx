// What the frame shows of the update flow (updater.ts): the offer of a newer
// version with "Update now" and "Later", the notice after a version that
// could not start was given up, and, over everything while an update runs
// or after it failed, its progress or its failure. The progress panel is not
// a dialog of the page (it must not count as one for the update's own
// guard); it only borrows the dialog styles.
import { useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { toast } from '../lib/i18n/toast';
import { updater } from './desktop';
import { progressMessage, REFUSAL_KEYS } from './updater';
import { useObserved } from '../ui/useRunner';

function useUpdateView() {
  useObserved(updater);
  return updater.view();
}

/** Starts the update, or says which guard refuses it. */
export async function updateNow(): Promise<void> {
  const refused = await updater.updateNow();
  if (refused) toast.warning({ key: REFUSAL_KEYS[refused] });
}

export function UpdateOffer() {
  const view = useUpdateView();
  const [noticeClosed, setNoticeClosed] = useState(false);
  const back = view.rolledBack;
  return (
    <>
      {back && !noticeClosed && (
        <div class="update-banner update-banner-warning" id="update-rolled-back" role="alert">
          <p>{t('updater.rolledBack', { version: back.from, previous: back.to })}</p>
          <button type="button" onClick={() => setNoticeClosed(true)}>
            {t('common.close')}
          </button>
        </div>
      )}
      {view.offer && !view.dismissed && view.phase === 'idle' && (
        <div class="update-banner" id="update-offer" role="status">
          <div>
            <p class="update-banner-title">{t('updater.available', { version: view.offer })}</p>
            <p class="update-banner-hint">{t('updater.safeHint')}</p>
          </div>
          <button type="button" class="primary" id="update-now" onClick={() => void updateNow()}>
            {t('updater.update')}
          </button>
          <button type="button" id="update-later" onClick={() => updater.later()}>
            {t('updater.later')}
          </button>
        </div>
      )}
    </>
  );
}

export function UpdateProgress() {
  const view = useUpdateView();
  if (view.phase === 'idle') return null;
  const message = progressMessage(view);
  const failed = view.phase === 'failed';
  const percent =
    view.phase === 'downloading' && view.total > 0 ? Math.min(100, (view.received * 100) / view.total) : null;
  return (
    <div class="modal-backdrop update-backdrop" id="update-progress" data-phase={view.phase}>
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="update-progress-title">
        <h2 class="modal-title" id="update-progress-title">
          {t('updater.inProgress')}
        </h2>
        <div class="modal-body">
          <p id="update-progress-message" role={failed ? 'alert' : 'status'} class={failed ? 'form-error' : undefined}>
            {message ? t(message.key, message.values) : ''}
          </p>
          {percent !== null && (
            <div class="update-meter" aria-hidden="true">
              <span style={{ width: `${percent}%` }} />
            </div>
          )}
          {!failed && (
            <p class="update-warning" id="update-do-not-close">
              {t('updater.doNotClose')}
            </p>
          )}
        </div>
        {failed && (
          <div class="modal-actions">
            <button type="button" id="update-close" onClick={() => updater.closeFailure()}>
              {t('updater.later')}
            </button>
            <button type="button" id="update-manual" onClick={() => void updater.downloadManually()}>
              {t('updater.downloadManually')}
            </button>
            <button type="button" class="primary" id="update-retry" onClick={() => void updateNow()}>
              {t('updater.retry')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
