// The PIN recovery dialog of the lock screen (logic in recoveryDialog.ts).
import { t } from '../../lib/i18n';
import { Modal } from '../../ui/Modal';
import { Message } from '../../ui/bidi';
import { NEW_PIN_ATTRIBUTES, TextField } from '../../ui/fields';
import { MAX_NEW_PIN_LENGTH, OTP_LENGTH, type RecoveryDialog, type RecoveryDialogState } from './recoveryDialog';

const STEPS = ['email', 'code', 'pin'] as const;

export function RecoveryDialogView({ dialog, state }: { dialog: RecoveryDialog; state: RecoveryDialogState }) {
  if (!state.open) return null;
  const index = STEPS.indexOf(state.step);
  const progress = (
    <div class="step-progress" aria-hidden="true" data-step={state.step}>
      {STEPS.map((step, i) => (
        <span key={step} class={i <= index ? 'done' : ''} />
      ))}
    </div>
  );
  const error = state.error && (
    <p class="form-error" role="alert" id="forgot-error">
      {t(state.error)}
    </p>
  );
  const cancel = (
    <button type="button" id="forgot-cancel" onClick={() => dialog.close()} disabled={state.busy}>
      {t('common.cancel')}
    </button>
  );
  let body;
  let actions;
  if (state.step === 'email') {
    body = (
      <form
        id="forgot-email-form"
        onSubmit={(event) => {
          event.preventDefault();
          void dialog.sendCode();
        }}
      >
        <p class="form-hint">{t('forgot.emailHint')}</p>
        <TextField
          fieldClass="form-field"
          label={t('setup.email')}
          id="forgot-email"
          type="email"
          dir="ltr"
          autocomplete="off"
          value={state.email}
          disabled={state.busy}
          onText={(email) => dialog.setEmail(email)}
        />
        {error}
      </form>
    );
    actions = (
      <>
        {cancel}
        <button
          type="submit"
          form="forgot-email-form"
          class="primary"
          id="forgot-send"
          disabled={!dialog.canSendCode()}
        >
          {t('forgot.sendCode')}
        </button>
      </>
    );
  } else if (state.step === 'code') {
    body = (
      <form
        id="forgot-code-form"
        onSubmit={(event) => {
          event.preventDefault();
          void dialog.verify();
        }}
      >
        <p class="form-hint">
          <Message k="forgot.otpHint" values={{ email: state.email.trim().toLowerCase() }} />
        </p>
        <label class="form-field">
          <span>{t('forgot.code')}</span>
          <input
            id="forgot-code"
            inputMode="numeric"
            dir="ltr"
            autocomplete="one-time-code"
            maxLength={OTP_LENGTH}
            value={state.code}
            disabled={state.busy}
            onInput={(event) => {
              const field = event.currentTarget as HTMLInputElement;
              dialog.setCode(field.value);
              field.value = dialog.state.code;
            }}
          />
        </label>
        {error}
        <button
          type="button"
          class="link-button"
          id="forgot-resend"
          disabled={state.busy}
          onClick={() => void dialog.resendCode()}
        >
          {t('forgot.resendCode')}
        </button>
      </form>
    );
    actions = (
      <>
        <button type="button" id="forgot-back" disabled={state.busy} onClick={() => dialog.back()}>
          {t('common.back')}
        </button>
        <button type="submit" form="forgot-code-form" class="primary" id="forgot-verify" disabled={!dialog.canVerify()}>
          {t('common.confirm')}
        </button>
      </>
    );
  } else {
    const pinField = (id: string, label: string, value: string, set: (v: string) => void) => (
      <TextField
        fieldClass="form-field"
        label={label}
        {...NEW_PIN_ATTRIBUTES}
        id={id}
        maxLength={MAX_NEW_PIN_LENGTH}
        value={value}
        disabled={state.busy}
        onText={set}
      />
    );
    body = (
      <form
        id="forgot-pin-form"
        onSubmit={(event) => {
          event.preventDefault();
          void dialog.setNewPin();
        }}
      >
        <p class="form-hint">{t('forgot.newPinHint')}</p>
        {pinField('forgot-new-pin', t('setup.pin'), state.pin, (v) => dialog.setPin(v))}
        {pinField('forgot-new-pin-confirm', t('setup.pinConfirm'), state.pinConfirm, (v) => dialog.setPinConfirm(v))}
        {error}
      </form>
    );
    actions = (
      <>
        {cancel}
        <button type="submit" form="forgot-pin-form" class="primary" id="forgot-set-pin" disabled={state.busy}>
          {t('forgot.setPin')}
        </button>
      </>
    );
  }
  return (
    <Modal
      id="forgot-dialog"
      editor
      title={t('forgot.title')}
      busy={state.busy}
      onClose={() => dialog.close()}
      header={progress}
      actions={actions}
    >
      {body}
    </Modal>
  );
}
