// The administrator PIN recovery dialog of the lock screen: e-mail, then the
// code mailed to it, then the new PIN. Each request carries a sequence number
// and the signed-in user and shift of its moment; an answer that arrives after
// the dialog closed, after another request, or after either changed is
// dropped. Native failure texts are never shown: each step has its message.
import { normalizeArabicDigits } from '../../lib/domain/util';
import { normalizePin } from '../../shell/session';
import { isNoInternet } from '../../lib/native/invoke';

export type RecoveryStep = 'email' | 'code' | 'pin';

export type RecoveryMessage =
  | 'forgot.sendError'
  | 'forgot.offline'
  | 'forgot.verifyError'
  | 'forgot.resetError'
  | 'setup.err.weakPin'
  | 'setup.err.pinMatch';

export interface RecoveryDialogState {
  open: boolean;
  step: RecoveryStep;
  email: string;
  code: string;
  pin: string;
  pinConfirm: string;
  busy: boolean;
  error: RecoveryMessage | null;
}

export interface RecoveryDialogDeps {
  forgotPin(email: string): Promise<unknown>;
  verifyReset(email: string, otp: string): Promise<{ reset_token?: unknown } | null>;
  resetPin(resetToken: string, newPin: string): Promise<unknown>;
  /** The reset wrote the database: have it encrypted at rest soon. */
  scheduleReencryption(): void;
  /** Who is signed in and which shift is open, compared by identity. */
  context(): { user: unknown; shiftId: unknown };
  /** The new PIN, for the lock screen to sign in with. */
  onPinReset(pin: string): void;
  log?(message: string, error?: unknown): void;
}

export const MAX_EMAIL_LENGTH = 254;
export const OTP_LENGTH = 6;
export const MAX_NEW_PIN_LENGTH = 8;

/** Trimmed: at most 254 characters, no white space, one "@" with text before it and "text.text" after it. */
export function isRecoveryEmail(text: string): boolean {
  const email = text.trim();
  return email.length <= MAX_EMAIL_LENGTH && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email);
}

/** The code as typed, digits normalised; null unless exactly six digits. */
export function recoveryCode(text: string): string | null {
  const code = normalizeArabicDigits(text);
  return /^[0-9]{6}$/.test(code) ? code : null;
}

const CLOSED: RecoveryDialogState = {
  open: false,
  step: 'email',
  email: '',
  code: '',
  pin: '',
  pinConfirm: '',
  busy: false,
  error: null,
};

export function createRecoveryDialog(
  deps: RecoveryDialogDeps,
  onChange: (state: RecoveryDialogState) => void = () => undefined,
) {
  let state: RecoveryDialogState = CLOSED;
  let seq = 0;
  let token: string | null = null;
  const update = (patch: Partial<RecoveryDialogState>) => {
    state = { ...state, ...patch };
    onChange(state);
  };

  /** Runs one request; its answer is applied only while nothing it captured changed. */
  const request = async <T>(
    call: () => Promise<T>,
    done: (value: T) => void,
    failed: (error: unknown) => void,
  ): Promise<void> => {
    const mine = ++seq;
    const { user, shiftId } = deps.context();
    const ours = () => state.open && mine === seq;
    const current = () => {
      const now = deps.context();
      return ours() && now.user === user && now.shiftId === shiftId;
    };
    update({ busy: true, error: null });
    let outcome: { value: T } | { error: unknown };
    try {
      outcome = { value: await call() };
    } catch (error) {
      deps.log?.('[recovery] step failed', error);
      outcome = { error };
    }
    if (current()) {
      if ('value' in outcome) done(outcome.value);
      else failed(outcome.error);
    } else if (ours()) {
      // Someone signed in or the shift changed meanwhile: the answer is
      // dropped, and the dialog is free for a new request.
      update({ busy: false });
    }
  };

  const address = () => state.email.trim().toLowerCase();

  const sendCode = () =>
    request(
      () => deps.forgotPin(address()),
      () => update({ busy: false, step: 'code', code: '' }),
      (error) => update({ busy: false, error: isNoInternet(error) ? 'forgot.offline' : 'forgot.sendError' }),
    );

  return {
    get state() {
      return state;
    },
    open() {
      seq += 1;
      token = null;
      update({ ...CLOSED, open: true });
    },
    close() {
      seq += 1;
      token = null;
      update(CLOSED);
    },
    setEmail(email: string) {
      update({ email, error: null });
    },
    setCode(code: string) {
      update({ code: code.slice(0, OTP_LENGTH), error: null });
    },
    setPin(pin: string) {
      update({ pin: pin.slice(0, MAX_NEW_PIN_LENGTH), error: null });
    },
    setPinConfirm(pinConfirm: string) {
      update({ pinConfirm: pinConfirm.slice(0, MAX_NEW_PIN_LENGTH), error: null });
    },
    canSendCode(): boolean {
      return state.open && !state.busy && isRecoveryEmail(state.email);
    },
    canVerify(): boolean {
      return state.open && !state.busy && recoveryCode(state.code) !== null;
    },
    async sendCode(): Promise<void> {
      if (!this.canSendCode()) return;
      await sendCode();
    },
    /** Asks for another code from the code step. */
    async resendCode(): Promise<void> {
      if (state.busy || !isRecoveryEmail(state.email)) return;
      await sendCode();
    },
    back() {
      if (state.busy) return;
      seq += 1;
      update({ step: 'email', code: '', error: null });
    },
    async verify(): Promise<void> {
      const code = recoveryCode(state.code);
      if (!state.open || state.busy || code === null) return;
      await request(
        () => deps.verifyReset(address(), code),
        (reply) => {
          const value = reply?.reset_token;
          if (typeof value !== 'string' || value === '') {
            update({ busy: false, error: 'forgot.verifyError' });
            return;
          }
          token = value;
          update({ busy: false, step: 'pin', pin: '', pinConfirm: '' });
        },
        () => update({ busy: false, error: 'forgot.verifyError' }),
      );
    },
    async setNewPin(): Promise<void> {
      if (!state.open || state.busy) return;
      const pin = normalizePin(state.pin);
      if (pin === null || pin === '1234') {
        update({ error: 'setup.err.weakPin' });
        return;
      }
      if (normalizePin(state.pinConfirm) !== pin || token === null) {
        update({ error: 'setup.err.pinMatch' });
        return;
      }
      const grant = token;
      await request(
        () => deps.resetPin(grant, pin),
        () => {
          deps.scheduleReencryption();
          token = null;
          seq += 1;
          update(CLOSED);
          deps.onPinReset(pin);
        },
        () => {
          token = null;
          update({ busy: false, step: 'email', code: '', pin: '', pinConfirm: '', error: 'forgot.resetError' });
        },
      );
    },
  };
}

export type RecoveryDialog = ReturnType<typeof createRecoveryDialog>;
