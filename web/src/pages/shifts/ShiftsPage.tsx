// The shifts page: the open shift's drawer with cash in and out, the X
// report and the close (each a dialog of its own file), and the archive of
// closed shifts.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { computeExpectedCash, getOpenShift, type ShiftRecord } from '../../lib/db/repositories/shifts.repo';
import { session } from '../../shell/desktop';
import { useObserved } from '../../ui/useRunner';
import { Amount, Message } from '../../ui/bidi';
import { when, sameUser } from './shiftParts';
import { OpenShiftForm } from './OpenShiftScreen';
import { CashMoveView } from './CashMoveView';
import { CloseShiftView } from './CloseShiftView';
import { XReportView } from './XReportView';
import { ShiftArchive } from './ShiftArchive';
import '../checkout/checkout.css';

type Tab = 'active' | 'archive';

export function ShiftsPage() {
  useObserved(session);
  const [tab, setTabState] = useState<Tab>(session.loadViewState<Tab>('shifts.tab') ?? 'active');
  const setTab = (next: Tab) => {
    session.saveViewState('shifts.tab', next);
    setTabState(next);
  };
  return (
    <div class="co-shifts" id="shifts-page">
      <h1>{t('checkoutui.shift.pageTitle')}</h1>
      <div class="co-row" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'active'} onClick={() => setTab('active')}>
          {t('checkoutui.shift.tabActive')}
        </button>
        <button type="button" role="tab" aria-selected={tab === 'archive'} onClick={() => setTab('archive')}>
          {t('checkoutui.shift.tabArchive')}
        </button>
      </div>
      {tab === 'active' ? <ActiveShift /> : <ShiftArchive />}
    </div>
  );
}

function ActiveShift() {
  const [shift, setShift] = useState<ShiftRecord | null | undefined>(undefined);
  const [expected, setExpected] = useState<number | null>(null);
  const [drawerFailed, setDrawerFailed] = useState(false);
  const [dialog, setDialog] = useState<'move' | 'close' | 'x' | null>(null);
  const [reload, setReload] = useState(0);
  const shiftId = session.shiftId;

  useEffect(() => {
    const same = sameUser();
    const expectedCash = shiftId ? computeExpectedCash(shiftId) : Promise.resolve(null);
    Promise.allSettled([expectedCash, getOpenShift()]).then(([cash, open]) => {
      if (!same()) return;
      const openShiftRecord = open.status === 'fulfilled' ? open.value : null;
      setShift(openShiftRecord);
      setDrawerFailed(cash.status === 'rejected');
      setExpected(cash.status === 'fulfilled' ? cash.value : null);
      // Keep the session's shift in line with the register's open shift.
      if (open.status === 'fulfilled' && (openShiftRecord?.id ?? null) !== session.shiftId)
        session.setShift(openShiftRecord?.id ?? null);
    });
  }, [shiftId, reload]);

  if (shift === undefined) return <p>{t('common.loading')}</p>;
  if (!shift || !shiftId) {
    return (
      <div>
        <p>{t('checkoutui.shift.noOpen')}</p>
        <p>{t('checkoutui.shift.noOpenHint')}</p>
        <OpenShiftForm announce onOpened={() => setReload((n) => n + 1)} />
      </div>
    );
  }
  return (
    <div id="active-shift">
      <p>
        <Message
          k="checkoutui.shift.openedAtBy"
          values={{
            time: when(shift.opened_at),
            name: shift.employee_id === session.user?.id ? session.user.full_name : shift.employee_id,
          }}
        />
      </p>
      <dl class="figures">
        <dt>{t('checkoutui.shift.openingFloat')}</dt>
        <dd>
          <Amount minor={shift.opening_float} />
        </dd>
        <dt>{t('checkoutui.shift.expectedCash')}</dt>
        <dd id="expected-cash">{expected === null ? '—' : <Amount minor={expected} />}</dd>
      </dl>
      {drawerFailed && <p class="co-error">{t('checkoutui.shift.drawerFailed')}</p>}
      <div class="co-row">
        {session.can('open_drawer') && (
          <button type="button" id="cash-move-button" onClick={() => setDialog('move')}>
            {t('checkoutui.shift.cashIn')} / {t('checkoutui.shift.cashOut')}
          </button>
        )}
        {session.can('view_reports') && (
          <button type="button" id="x-report-button" onClick={() => setDialog('x')}>
            {t('checkoutui.shift.xReport')}
          </button>
        )}
        {session.can('close_shift') && (
          <button type="button" id="close-shift-button" class="primary" onClick={() => setDialog('close')}>
            {t('checkoutui.shift.close')}
          </button>
        )}
      </div>
      {dialog === 'move' && (
        <CashMoveView
          shiftId={shiftId}
          onFailed={() => setReload((n) => n + 1)}
          onClose={(recorded) => {
            setDialog(null);
            if (recorded) setReload((n) => n + 1);
          }}
        />
      )}
      {dialog === 'x' && <XReportView shiftId={shiftId} onClose={() => setDialog(null)} />}
      {dialog === 'close' && (
        <CloseShiftView shiftId={shiftId} onClose={() => setDialog(null)} onFailed={() => setReload((n) => n + 1)} />
      )}
    </div>
  );
}
