// The cash in or out dialog of the open shift: an amount and a reason, kept
// as a pending attempt until the drawer movement is recorded.
import { useEffect, useMemo } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import { addCashMovement } from '../../lib/db/repositories/shifts.repo';
import {
  getPendingCashMovement,
  resolveCashMovement,
  retainCashMovement,
} from '../../lib/db/repositories/shiftCashAttempts.repo';
import { session } from '../../shell/desktop';
import { useRunner } from '../../ui/useRunner';
import { CashMoveDialog } from './shiftLogic';
import { DialogActions, Modal } from '../../ui/Modal';
import { TextField } from '../../ui/fields';
import { sameUser } from './shiftParts';

export function CashMoveView(props: { shiftId: string; onClose: (recorded: boolean) => void; onFailed: () => void }) {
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
  const { refresh } = useRunner();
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
