// The review of a customer setup batch: each customer as it will be saved,
// with what to look at again (a likely duplicate, a balance over the limit)
// and the phones already taken, which stop the save.
import { t } from '../../lib/i18n';
import { Amount } from '../../ui/bidi';
import type { ReviewRow } from './customersLogic';

export function SetupReview({ review }: { review: readonly ReviewRow[] }) {
  return (
    <table class="people-table" id="setup-review">
      <tbody>
        {review.map((row) => (
          <tr key={row.rowId} data-row={row.rowId}>
            <td>
              <bdi>{row.entry.name}</bdi>
              {row.duplicate && <p class="form-warning">{t('cust.setup.duplicateHint')}</p>}
              {row.overLimit && <p class="form-warning">{t('cust.setup.overLimit')}</p>}
              {row.phoneInUse && (
                <p class="form-error" role="alert" data-problem="phone-in-use">
                  {t('cust.setup.phoneInUse')}
                </p>
              )}
            </td>
            <td>
              <bdi dir="ltr">{row.entry.phone ?? ''}</bdi>
            </td>
            <td class="amount">
              {t('cust.setup.limit')} <Amount minor={row.entry.creditLimit ?? 0} />
            </td>
            <td class="amount">
              {t((row.entry.openingBalance ?? 0) < 0 ? 'cust.setup.due' : 'cust.setup.credit')}{' '}
              <Amount minor={Math.abs(row.entry.openingBalance ?? 0)} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
