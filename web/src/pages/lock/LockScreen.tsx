// The PIN lock screen: shown whenever nobody is signed in.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { localeDigits, t } from '../../lib/i18n';
import { normalizeArabicDigits } from '../../lib/domain/util';
import { isMainRegister } from '../../lib/store/callPath';
import {
  createLockController,
  formatRemaining,
  isLocked,
  remainingLockMs,
  type LockDeps,
  type LockState,
} from './lockController';
import { createRecoveryDialog, type RecoveryDialogDeps, type RecoveryDialogState } from './recoveryDialog';
import { RecoveryDialogView } from './RecoveryDialogView';

const KEYPAD = ['1', '2', '3', '4', '5', '6', '7', '8', '9', 'backspace', '0', 'ok'] as const;

export interface LockScreenProps {
  deps: LockDeps;
  /** Shown under the keypad: a note for PCs that cannot recover a PIN here. */
  footer?: preact.ComponentChildren;
  /** Where the administrator PIN can be recovered: the "Forgot PIN?" link and its dialog. */
  recovery?: Omit<RecoveryDialogDeps, 'onPinReset'>;
}

export function LockScreen({ deps, footer, recovery }: LockScreenProps) {
  const [state, setState] = useState<LockState | null>(null);
  const [dialogState, setDialogState] = useState<RecoveryDialogState | null>(null);
  const entry = useRef<HTMLInputElement>(null);
  const keypad = useRef<HTMLDivElement>(null);
  const controller = useMemo(
    () => createLockController({ ...deps, focusEntry: () => entry.current?.focus() }, setState),
    [],
  );
  const dialog = useMemo(
    () =>
      recovery
        ? createRecoveryDialog(
            { ...recovery, onPinReset: (pin) => void controller.signInWithNewPin(pin) },
            setDialogState,
          )
        : null,
    [],
  );
  const view = state ?? controller.state;
  const locked = isLocked(view);
  const disabled = !view.loaded || view.busy || locked;

  useEffect(() => {
    void controller.load().then(() => entry.current?.focus());
    const clock = setInterval(() => controller.tick(), 1000);
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey || event.altKey || event.metaKey) return;
      if (dialog?.state.open) return; // the recovery dialog has the keyboard
      const target = event.target as HTMLElement | null;
      const inOtherField =
        target !== null &&
        target !== entry.current &&
        (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
      if (inOtherField) return;
      if (target === entry.current) return; // the field handles its own typing
      const digit = normalizeArabicDigits(event.key);
      if (/^[0-9]$/.test(digit)) {
        event.preventDefault();
        controller.typeDigit(digit);
      } else if (event.key === 'Backspace') {
        event.preventDefault();
        controller.backspace();
      } else if (event.key === 'Enter') {
        const onControl = target !== null && (target.tagName === 'A' || target.tagName === 'BUTTON');
        if (onControl && !keypad.current?.contains(target)) return;
        event.preventDefault();
        void controller.submit();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      dialog?.close();
      controller.close();
      clearInterval(clock);
      document.removeEventListener('keydown', onKey);
    };
  }, []);

  return (
    <main class="lock-screen" id="lock-screen" aria-busy={view.busy}>
      <h1>{t('pin.title')}</h1>
      <p class="lock-subtitle">{t('pin.subtitle')}</p>
      <form
        class="lock-entry"
        onSubmit={(event) => {
          event.preventDefault();
          void controller.submit();
        }}
      >
        <input
          ref={entry}
          id="pin-entry"
          class="pin-entry-hidden"
          type="password"
          inputMode="numeric"
          autocomplete="off"
          aria-label={t('pin.title')}
          value={view.digits}
          disabled={disabled}
          onInput={(event) => {
            const field = event.currentTarget as HTMLInputElement;
            controller.setEntry(field.value);
            field.value = controller.state.digits;
          }}
        />
        <div class="pin-dots" aria-hidden="true" data-count={view.digits.length}>
          {Array.from({ length: view.digits.length }, (_, i) => (
            <span key={i} class="pin-dot" />
          ))}
        </div>
        <p class="lock-hint">{t('pin.lengthHint')}</p>
        {view.error && !locked && (
          <p class="lock-error" role="alert" id="pin-error">
            {t('pin.error')}
          </p>
        )}
        {view.sharedPin && !locked && (
          <p class="lock-error" role="alert" id="pin-shared">
            {t('pin.shared')}
          </p>
        )}
        {view.unreachable && !locked && (
          <p class="lock-error" role="alert" id="pin-unreachable">
            {/* On the main PC the store is this PC's own server, which the program's next start starts again. */}
            {t(isMainRegister() ? 'store.localServerStopped' : 'storeSetup.error.connection_failed')}
          </p>
        )}
        {locked && (
          <p class="lock-locked" role="alert" id="pin-locked">
            {t('pin.lockedOut')}{' '}
            <bdi class="num lock-countdown">{localeDigits(formatRemaining(remainingLockMs(view)))}</bdi>
          </p>
        )}
        <div class={`pin-keypad${locked ? ' pin-keypad-locked' : ''}`} ref={keypad}>
          {KEYPAD.map((key) => (
            <button
              key={key}
              type={key === 'ok' ? 'submit' : 'button'}
              class={`pin-key pin-key-${key}`}
              data-key={key}
              disabled={disabled || (key === 'ok' && view.digits.length < 4)}
              aria-label={key === 'backspace' ? t('common.backspace') : key === 'ok' ? t('common.ok') : key}
              onClick={
                key === 'ok'
                  ? undefined
                  : () => {
                      if (key === 'backspace') controller.backspace();
                      else controller.typeDigit(key);
                      entry.current?.focus();
                    }
              }
            >
              {key === 'backspace' ? '⌫' : key === 'ok' ? t('common.ok') : key}
            </button>
          ))}
        </div>
      </form>
      {footer}
      {dialog && (
        <p class="lock-recovery">
          <button type="button" class="link-button" id="forgot-pin-link" onClick={() => dialog.open()}>
            {t('forgot.link')}
          </button>
        </p>
      )}
      {dialog && <RecoveryDialogView dialog={dialog} state={dialogState ?? dialog.state} />}
    </main>
  );
}
