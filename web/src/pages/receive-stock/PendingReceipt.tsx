// A receipt whose recording was interrupted: sent again, cancelled, or (when
// even the check failed) checked again.
import { t } from '../../lib/i18n';
import type { Runner } from '../../ui/useRunner';
import type { ReceiveStockController } from './receiveStockLogic';

export function PendingReceipt({ c, run }: { c: ReceiveStockController; run: Runner['run'] }) {
  return (
    <section class="rs-pending" id="rs-pending" aria-labelledby="rs-pending-title">
      <h2 id="rs-pending-title">{t('receive.pendingTitle')}</h2>
      {c.state !== 'recoveryFailed' && <p>{t('receive.pendingHint')}</p>}
      <div class="rs-row">
        {c.state === 'recoveryFailed' ? (
          <button type="button" class="primary" id="rs-recheck" onClick={() => void run(() => c.load())}>
            {t('common.retry')}
          </button>
        ) : (
          <button
            type="button"
            class="primary"
            id="rs-retry"
            disabled={c.state !== 'pending'}
            onClick={() => void run(() => c.retry())}
          >
            {c.state === 'posting' ? t('receive.posting') : t('receive.retry')}
          </button>
        )}
        {c.pending && (
          <button
            type="button"
            id="rs-cancel"
            disabled={c.state === 'posting'}
            onClick={() => void run(() => c.cancel())}
          >
            {t('receive.cancel')}
          </button>
        )}
      </div>
    </section>
  );
}
