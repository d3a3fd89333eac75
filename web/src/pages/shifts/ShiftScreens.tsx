// The shift screens: the open-shift form that stands in for the checkout
// while no shift is open, and the shifts page with the drawer, cash in and
// out, the X report, the close with the banknote counter, and the archive.
import { Fragment } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import {
  addCashMovement,
  buildXReport,
  closeShift,
  computeExpectedCash,
  getOpenShift,
  getShiftCashBreakdown,
  listShifts,
  openShift,
  shiftVarianceReason,
  type ShiftListEntry,
  type ShiftRecord,
  type XReport,
} from '../../lib/db/repositories/shifts.repo';
import { getPendingCashMovement, resolveCashMovement, retainCashMovement } from '../../lib/db/repositories/shiftCashAttempts.repo';
import { getSetting, setSetting } from '../../lib/db/repositories/settings.repo';
import { printShiftReport } from '../../lib/printing/printing';
import { paymentMethodText } from '../../lib/printing/receiptDocument';
import { lockApp, session } from '../../shell/desktop';
import { canReprintZReport, CashMoveDialog, CloseShiftDialog, DENOMINATIONS, openShiftFlow, varianceLabel } from './shiftLogic';
import { useObserved } from '../../ui/useRunner';
import { DialogActions, Modal } from '../../shell/Modal';
import { TextField } from '../../shell/fields';
import { Amount, Message, Num, Sep } from '../../shell/bidi';
import { isStoreRegister } from '../../lib/store/callPath';
import { MainPcSetupDialog, mainSetupAdministrator } from '../store-setup/StoreSetupScreen';
import '../checkout/checkout.css';

function when(iso: string | null | undefined): string {
  if (!iso) return '';
  return new Date(iso).toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-US', { dateStyle: 'short', timeStyle: 'short' });
}

function Variance({ value }: { value: number | null }) {
  if (value === null) return null;
  const label = varianceLabel(value);
  return (
    <bdi class="variance">
      <Message k={label.key} values={{ amount: <Amount minor={label.amount} /> }} />
    </bdi>
  );
}

/** A re-check made before each await: the same user object is still signed in. */
function sameUser(): () => boolean {
  const user = session.user;
  return () => session.user === user;
}

export function OpenShiftForm(props: { onOpened?: (outcome: 'opened' | 'adopted') => void; announce?: boolean }) {
  const [floatText, setFloatText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: Event) => {
    event.preventDefault();
    const user = session.user;
    if (!user || busy) return;
    setBusy(true);
    const outcome = await openShiftFlow(
      { openShift, getOpenShift, setShift: (id) => session.setShift(id), stillSignedIn: sameUser() },
      user.id,
      floatText,
    );
    setBusy(false);
    if (outcome === 'invalid') setError('checkoutui.shift.floatInvalid');
    else if (outcome === 'failed') setError('checkoutui.shift.openFailed');
    else if (outcome === 'opened' || outcome === 'adopted') {
      if (props.announce) toast.success({ key: outcome === 'opened' ? 'checkoutui.shift.opened' : 'checkoutui.shift.reconnected' });
      props.onOpened?.(outcome);
    }
  };
  return (
    <form class="co-shifts open-shift-form" id="open-shift-form" onSubmit={(e) => void submit(e)}>
      <h1>{t('checkoutui.shift.openTitle')}</h1>
      <label class="co-field">
        {t('checkoutui.shift.floatLabel')}
        <input id="opening-float" inputMode="decimal" value={floatText} onInput={(e) => setFloatText((e.target as HTMLInputElement).value)} autoFocus />
        <small>{t('checkoutui.shift.floatHint')}</small>
      </label>
      {error && (
        <p class="co-error" role="alert">
          {t(error)}
        </p>
      )}
      <button type="submit" class="primary" id="open-shift-button" disabled={busy}>
        {t('checkoutui.shift.openButton')}
      </button>
    </form>
  );
}

/**
 * The full-screen form shown instead of the checkout while the signed-in user
 * has no shift. While no shift is open, a standalone PC's administrator may
 * also make this PC the store's main PC from here.
 */
export function OpenShiftScreen() {
  useObserved(session);
  const [setup, setSetup] = useState(false);
  const offerSetup = !isStoreRegister() && session.shiftId === null && mainSetupAdministrator().allowed;
  return (
    <main class="open-shift-screen" id="open-shift-screen">
      <OpenShiftForm />
      {offerSetup && (
        <button type="button" class="link-button" id="open-shift-setup-main" onClick={() => setSetup(true)}>
          {t('storeSetup.configureMain')}
        </button>
      )}
      {setup && <MainPcSetupDialog onClose={() => setSetup(false)} />}
      <p class="open-shift-signed-in">
        <Message k="pin.signedInAs" values={{ name: session.user?.full_name ?? '' }} />{' '}
        <button type="button" class="lock-button" id="open-shift-lock" onClick={lockApp}>
          {t('pin.lock')}
        </button>
      </p>
    </main>
  );
}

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
      if (open.status === 'fulfilled' && (openShiftRecord?.id ?? null) !== session.shiftId) session.setShift(openShiftRecord?.id ?? null);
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
          values={{ time: when(shift.opened_at), name: shift.employee_id === session.user?.id ? session.user.full_name : shift.employee_id }}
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
      {dialog === 'close' && <CloseShiftView shiftId={shiftId} onClose={() => setDialog(null)} onFailed={() => setReload((n) => n + 1)} />}
    </div>
  );
}

function CashMoveView(props: { shiftId: string; onClose: (recorded: boolean) => void; onFailed: () => void }) {
  const employeeId = session.user?.id ?? '';
  const dialog = useMemo(
    () =>
      new CashMoveDialog(
        { uid: () => uid(), getPendingCashMovement, retainCashMovement, addCashMovement, resolveCashMovement },
        employeeId,
        props.shiftId,
      ),
    [],
  );
  const [, render] = useState(0);
  const refresh = () => render((n) => n + 1);
  useEffect(() => {
    void dialog.open().then(refresh);
  }, []);
  const confirm = async () => {
    const same = sameUser();
    const ok = await dialog.confirm();
    if (!same()) return;
    refresh();
    if (ok) {
      toast.success({ key: 'checkoutui.shift.moveRecorded' });
      if (dialog.warning) toast.warning({ key: dialog.warning });
      props.onClose(true);
    } else if (dialog.error === 'checkoutui.shift.moveUnconfirmed') {
      // The movement may have been posted: show the drawer as it now stands.
      props.onFailed();
    }
  };
  const fixed = dialog.pending !== null;
  return (
    <Modal
      id="cash-move-dialog"
      editor
      title={t('checkoutui.shift.moveTitle')}
      onClose={() => props.onClose(false)}
      actions={
        <DialogActions
          onCancel={() => props.onClose(false)}
          confirmDisabled={dialog.disabled || dialog.busy}
          confirmLabel={t('common.confirm')}
          onConfirm={() => void confirm()}
        />
      }
    >
      <div class="co-row">
        {(['cash_in', 'cash_out'] as const).map((kind) => (
          <button
            type="button"
            key={kind}
            class={dialog.kind === kind ? 'on' : ''}
            disabled={fixed || dialog.disabled}
            onClick={() => {
              dialog.kind = kind;
              refresh();
            }}
          >
            {t(kind === 'cash_in' ? 'checkoutui.shift.cashIn' : 'checkoutui.shift.cashOut')}
          </button>
        ))}
      </div>
      <TextField
        fieldClass="co-field"
        label={t('checkoutui.shift.moveAmount')}
        id="cash-move-amount"
        inputMode="decimal"
        value={dialog.amountText}
        disabled={fixed || dialog.disabled}
        onText={(text) => {
          dialog.amountText = text;
          refresh();
        }}
      />
      <TextField
        fieldClass="co-field"
        label={t('checkoutui.shift.moveNote')}
        value={dialog.note}
        disabled={fixed || dialog.disabled}
        onText={(text) => {
          dialog.note = text;
          refresh();
        }}
      />
      {dialog.error && <p class="co-error">{t(dialog.error)}</p>}
    </Modal>
  );
}

function pinnedKey(): string {
  return 'shift_denominations_pinned';
}

function CloseShiftView(props: { shiftId: string; onClose: () => void; onFailed: () => void }) {
  const dialog = useMemo(
    () =>
      new CloseShiftDialog(
        {
          getShiftCashBreakdown,
          computeExpectedCash: (id) => computeExpectedCash(id),
          getPinned: () => getSetting(pinnedKey()),
          setPinned: (value) => setSetting(pinnedKey(), value),
          closeShift,
          can: (p) => session.can(p),
        },
        props.shiftId,
        shiftVarianceReason,
      ),
    [],
  );
  const [, render] = useState(0);
  const refresh = () => render((n) => n + 1);
  useEffect(() => {
    void dialog.load().then(refresh);
  }, []);
  const b = dialog.breakdown;
  const summary = dialog.summary;
  const variance = dialog.variance;
  if (summary) {
    return (
      <Modal
        id="z-summary"
        title={t('checkoutui.shift.zTitle')}
        actions={
          <button
            type="button"
            class="primary"
            id="z-summary-ok"
            onClick={() => {
              session.setShift(null);
              props.onClose();
            }}
          >
            {t('checkoutui.shift.ok')}
          </button>
        }
      >
        <dl class="figures">
          <AmountRows rows={[['checkoutui.shift.expected', summary.expected], ['checkoutui.shift.counted', summary.counted]]} />
          <dt>{t('checkoutui.shift.variance')}</dt>
          <dd>
            <Variance value={summary.variance} />
          </dd>
          {summary.note && (
            <>
              <dt>{t('checkoutui.shift.varianceNote')}</dt>
              <dd>{summary.note}</dd>
            </>
          )}
        </dl>
      </Modal>
    );
  }
  return (
    <Modal
      id="close-shift-dialog"
      editor
      title={t('checkoutui.shift.closeTitle')}
      onClose={props.onClose}
      wide
      actions={
        <DialogActions
          onCancel={props.onClose}
          confirmId="close-shift-confirm"
          confirmDisabled={dialog.busy || !session.can('close_shift')}
          confirmLabel={t('checkoutui.shift.close')}
          onConfirm={async () => {
            const same = sameUser();
            const ok = await dialog.confirm();
            if (!same()) return;
            if (!ok && dialog.error === 'checkoutui.shift.closeFailed') props.onFailed();
            refresh();
          }}
        />
      }
    >
      {b && (
        <details open>
          <summary>{t('checkoutui.shift.howExpected')}</summary>
          <p>{t('checkoutui.shift.howExpectedBody')}</p>
          <dl class="figures">
            <AmountRows
              rows={[
                ['checkoutui.shift.openingFloat', b.openingFloat],
                ['checkoutui.shift.cashFromSales', b.saleCash],
                ['checkoutui.shift.cashIn', b.cashIn],
                ['checkoutui.shift.cashOut', b.cashOut],
                ['checkoutui.shift.changeGiven', b.changeGiven],
              ]}
            />
          </dl>
        </details>
      )}
      <p>
        {t('checkoutui.shift.expected')}: <strong id="close-expected">{dialog.expected === null ? '—' : <Amount minor={dialog.expected} />}</strong>
      </p>
      <label class="co-field">
        {t('checkoutui.shift.counted')}
        <input
          id="counted-cash"
          inputMode="decimal"
          value={dialog.countedText}
          disabled={dialog.useCounter}
          onInput={(e) => {
            dialog.countedText = (e.target as HTMLInputElement).value;
            refresh();
          }}
        />
      </label>
      <div class="co-row">
        <button
          type="button"
          id="banknote-counter-toggle"
          onClick={() => {
            dialog.counterOpen = !dialog.counterOpen;
            dialog.useCounter = dialog.counterOpen;
            refresh();
          }}
        >
          {t('checkoutui.shift.counter')}
        </button>
        <button type="button" onClick={() => void dialog.togglePin().then(refresh)}>
          {t(dialog.pinned ? 'checkoutui.shift.unpin' : 'checkoutui.shift.pin')}
        </button>
      </div>
      {dialog.counterOpen && (
        <div id="banknote-counter">
          {DENOMINATIONS.map((value, i) => (
            <label class="co-row" key={value}>
              <span>
                <Amount minor={value} /> ×
              </span>
              <input
                inputMode="numeric"
                data-note={value / 100}
                value={dialog.counts[i]}
                onInput={(e) => {
                  dialog.counts[i] = (e.target as HTMLInputElement).value;
                  refresh();
                }}
              />
            </label>
          ))}
          <label class="co-field">
            {t('checkoutui.shift.coins')}
            <input
              id="counted-coins"
              inputMode="decimal"
              value={dialog.coinsText}
              onInput={(e) => {
                dialog.coinsText = (e.target as HTMLInputElement).value;
                refresh();
              }}
            />
          </label>
        </div>
      )}
      {(() => {
        const counted = dialog.counted();
        return counted.ok ? (
          <p id="counted-summary">
            {t('checkoutui.shift.counted')}: <Amount minor={counted.counted} /><Sep /><Variance value={variance} />
          </p>
        ) : null;
      })()}
      {variance !== null && variance !== 0 && (
        <label class="co-field">
          {t('checkoutui.shift.varianceNote')}
          <input
            id="variance-note"
            value={dialog.note}
            placeholder={t('checkoutui.shift.varianceNotePlaceholder')}
            onInput={(e) => {
              dialog.note = (e.target as HTMLInputElement).value;
              refresh();
            }}
          />
          <small>{t('checkoutui.shift.varianceNoteHint')}</small>
        </label>
      )}
      {dialog.error && <p class="co-error">{t(dialog.error)}</p>}
    </Modal>
  );
}

function XReportView(props: { shiftId: string; onClose: () => void }) {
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

/** Rows of a figures list: each label (a dictionary key) with its amount. */
function AmountRows(props: { rows: readonly (readonly [string, number])[] }) {
  return (
    <>
      {props.rows.map(([label, minor]) => (
        <Fragment key={label}>
          <dt>{t(label)}</dt>
          <dd>
            <Amount minor={minor} />
          </dd>
        </Fragment>
      ))}
    </>
  );
}

function ShiftArchive() {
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
      const printed = await printShiftReport({ ...report, closedAt: shift.closed_at, countedCash: shift.counted_cash, variance: shift.variance });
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

