// The administrator's attention page. It holds the review of unrecognised
// barcodes; the trackers of returns, archived sales and stock below zero join
// it with the dashboard screens.
import { t } from '../../lib/i18n';
import { session } from '../../shell/desktop';
import { useObserved } from '../checkout/ui';
import { mayReviewBarcodes, UnmatchedBarcodesPanel } from './UnmatchedBarcodesPanel';
import '../inventory/inventory.css';

export function AttentionPage() {
  useObserved(session);
  return (
    <section class="inv-page attention-page" id="attention-page">
      <header class="inv-header">
        <div>
          <h1>{t('attention.title')}</h1>
        </div>
      </header>
      {mayReviewBarcodes() ? <UnmatchedBarcodesPanel /> : <p class="inv-hint">{t('attention.noPermission')}</p>}
    </section>
  );
}
