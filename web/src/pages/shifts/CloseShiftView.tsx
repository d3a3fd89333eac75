// The close of a shift: the banknote counter (its pinned denominations kept
// as a setting), the counted cash against the expected, and the Z report.
import { useEffect, useMemo } from 'preact/hooks';
import { t } from '../../lib/i18n';
import {
  closeShift,
  computeExpectedCash,
  getShiftCashBreakdown,
  shiftVarianceReason,
} from '../../lib/db/repositories/shifts.repo';
import { getSetting, setSetting } from '../../lib/db/repositories/settings.repo';
import { session } from '../../shell/desktop';
import { useRunner } from '../../ui/useRunner';
import { CloseShiftDialog, DENOMINATIONS } from './shiftLogic';
import { DialogActions, Modal } from '../../ui/Modal';
import { Amount, Sep } from '../../ui/bidi';
import { Variance, sameUser, AmountRows } from './shiftParts';

function pinnedKey(): string {
  return 'shift_denominations_pinned';
}

export function CloseShiftView(props: { shiftId: string; onClose: () => void; onFailed: () => void }) {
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
  const { refresh } = useRunner();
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
          <AmountRows
            rows={[
              ['checkoutui.shift.expected', summary.expected],
              ['checkoutui.shift.counted', summary.counted],
            ]}
          />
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
        {t('checkoutui.shift.expected')}:{' '}
        <strong id="close-expected">{dialog.expected === null ? '—' : <Amount minor={dialog.expected} />}</strong>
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
            {t('checkoutui.shift.counted')}: <Amount minor={counted.counted} />
            <Sep />
            <Variance value={variance} />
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
