// The X report of the open shift: its figures so far, to read or print.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { buildXReport, type XReport } from '../../lib/db/repositories/shifts.repo';
import { paymentMethodText } from '../../lib/printing/receiptDocument';
import { session } from '../../shell/desktop';
import { Modal } from '../../ui/Modal';
import { Amount, Message } from '../../ui/bidi';
import { when, sameUser, AmountRows } from './shiftParts';

export function XReportView(props: { shiftId: string; onClose: () => void }) {
  const [report, setReport] = useState<XReport | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const same = sameUser();
    if (!session.can('view_reports') || session.shiftId !== props.shiftId) return;
    buildXReport(props.shiftId).then(
      (r) => same() && session.shiftId === props.shiftId && setReport(r),
      () => same() && setFailed(true),
    );
  }, []);
  return (
    <Modal
      id="x-report"
      title={t('checkoutui.shift.xTitle')}
      onClose={props.onClose}
      actions={
        <button type="button" onClick={props.onClose}>
          {t('common.close')}
        </button>
      }
    >
      {failed && <p class="co-error">{t('checkoutui.shift.drawerFailed')}</p>}
      {report && (
        <dl class="figures">
          <dt>
            <Message k="checkoutui.shift.openedAtBy" values={{ time: when(report.openedAt), name: report.openedBy }} />
          </dt>
          <dd />
          <AmountRows
            rows={[
              ['checkoutui.shift.openingFloat', report.openingFloat],
              ['checkoutui.shift.expectedCash', report.expectedCash],
            ]}
          />
          <dt>
            <Message k="checkoutui.shift.grossSales" values={{ count: report.salesCount }} />
          </dt>
          <dd>
            <Amount minor={report.grossSales} />
          </dd>
          <dt>{t('checkoutui.shift.byMethod')}</dt>
          <dd>
            {report.byPaymentMethod.map((m) => (
              <div key={m.method}>
                {paymentMethodText(m.method)}: <Amount minor={m.total} />
              </div>
            ))}
          </dd>
          <AmountRows
            rows={[
              ['checkoutui.shift.cashIn', report.cashIn],
              ['checkoutui.shift.cashOut', report.cashOut],
              ['checkoutui.shift.cashRefunds', report.cashRefunds],
              ['checkoutui.shift.changeGiven', report.changeGiven],
            ]}
          />
        </dl>
      )}
    </Modal>
  );
}
