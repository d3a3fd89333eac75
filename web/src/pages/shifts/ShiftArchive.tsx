// The archive of closed shifts, with a closed shift's Z report to reprint.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { buildXReport, listShifts, type ShiftListEntry } from '../../lib/db/repositories/shifts.repo';
import { printShiftReport } from '../../lib/printing/printing';
import { session } from '../../shell/desktop';
import { canReprintZReport } from './shiftLogic';
import { Amount, Num } from '../../ui/bidi';
import { isStoreRegister } from '../../lib/store/callPath';
import { when, Variance, sameUser } from './shiftParts';

export function ShiftArchive() {
  const [rows, setRows] = useState<ShiftListEntry[] | 'error' | null>(null);
  useEffect(() => {
    const same = sameUser();
    listShifts(50).then(
      (r) => same() && setRows(r),
      () => same() && setRows('error'),
    );
  }, []);
  const reprint = async (shift: ShiftListEntry) => {
    const same = sameUser();
    try {
      const report = await buildXReport(shift.id);
      if (!same()) return;
      const printed = await printShiftReport({
        ...report,
        closedAt: shift.closed_at,
        countedCash: shift.counted_cash,
        variance: shift.variance,
      });
      if (!same()) return;
      if (printed) toast.success({ key: 'checkoutui.shift.zPrinted' });
      else toast.error({ key: 'checkoutui.shift.zPrintFailed' });
    } catch {
      if (same()) toast.error({ key: 'checkoutui.shift.zPrintFailed' });
    }
  };
  if (rows === null) return <p>{t('common.loading')}</p>;
  if (rows === 'error') return <p class="co-error">{t('checkoutui.shift.archiveFailed')}</p>;
  if (rows.length === 0) return <p>{t('checkoutui.shift.noPast')}</p>;
  return (
    <table id="shift-archive">
      <thead>
        <tr>
          <th>{t('checkoutui.shift.cashier')}</th>
          <th>{t('checkoutui.shift.openedAt')}</th>
          <th>{t('checkoutui.shift.closedAt')}</th>
          <th>{t('checkoutui.shift.openingFloat')}</th>
          <th>{t('checkoutui.shift.expected')}</th>
          <th>{t('checkoutui.shift.counted')}</th>
          <th>{t('checkoutui.shift.variance')}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {rows.map((s) => (
          <tr key={s.id}>
            <td>{s.employee_name ?? ''}</td>
            <td>
              <Num>{when(s.opened_at)}</Num>
            </td>
            <td>
              <Num>{when(s.closed_at)}</Num>
            </td>
            <td>
              <Amount minor={s.opening_float} />
            </td>
            <td>{s.expected_cash === null ? '—' : <Amount minor={s.expected_cash} />}</td>
            <td>{s.counted_cash === null ? '—' : <Amount minor={s.counted_cash} />}</td>
            <td>
              <Variance value={s.variance} />
            </td>
            <td>
              {s.status === 'closed' && canReprintZReport((p) => session.can(p), isStoreRegister()) && (
                <button type="button" onClick={() => void reprint(s)}>
                  {t('checkoutui.shift.reprintZ')}
                </button>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
