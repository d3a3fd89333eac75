// First-run setup: the store name, the first administrator, the recovery
// e-mail and a PIN; creates the administrator and signs them in. A failed
// submission keeps everything typed and says what actually went wrong.
import { normalizeArabicDigits } from '../../lib/domain/util';

export interface SetupForm {
  storeName: string;
  adminName: string;
  email: string;
  pin: string;
  pinConfirm: string;
}

export type SetupField = keyof SetupForm;
export type SetupErrors = Partial<Record<SetupField, string>>;

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function emptySetupForm(): SetupForm {
  return { storeName: '', adminName: '', email: '', pin: '', pinConfirm: '' };
}

/** Every field at once; the values are message keys. */
export function validateSetup(form: SetupForm): SetupErrors {
  const errors: SetupErrors = {};
  if (form.storeName.trim() === '') errors.storeName = 'editor.err.required';
  if (form.adminName.trim() === '') errors.adminName = 'editor.err.required';
  if (!EMAIL_PATTERN.test(form.email.trim())) errors.email = 'setup.err.email';
  const pin = normalizeArabicDigits(form.pin);
  if (!/^[0-9]{4,8}$/.test(pin) || pin === '1234') errors.pin = 'setup.err.weakPin';
  if (normalizeArabicDigits(form.pinConfirm) !== pin) errors.pinConfirm = 'setup.err.pinMatch';
  return errors;
}

export interface SetupDeps {
  isRegister(): boolean;
  /** Register: the store creates the shop's settings and the administrator. */
  onboardAtStore(input: { storeName: string; adminName: string; adminEmail: string; pin: string }): Promise<unknown>;
  hashPin(pin: string): Promise<string>;
  saveInitialSettings(storeName: string, adminEmail: string): Promise<void>;
  createAdministrator(fullName: string, pinHash: string): Promise<string>;
  login(pin: string): Promise<boolean>;
  /** The administrator exists: the frame leaves first-run setup. */
  complete(): void;
  log(message: string, error?: unknown): void;
}

export interface SetupState {
  form: SetupForm;
  errors: SetupErrors;
  /** What stopped the last submission: a message key, or a failure text shown as it came. */
  failure: string | null;
  busy: boolean;
}

/** Failure texts with a message of their own; anything else is shown as it came. */
export function setupFailureKey(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error ?? '');
  if (
    text.includes('Initial setup has already been completed') ||
    text.includes('Employee management permission required')
  ) {
    return 'setup.err.alreadyDone';
  }
  if (text.startsWith('store_http_') || /connection|unreachable|timed? ?out|reach the store/i.test(text)) {
    return 'setup.err.storeUnavailable';
  }
  if (text.includes('PIN must be 4-8 digits')) return 'setup.err.weakPin';
  return text === '' ? 'common.unexpectedError' : text;
}

export function createSetupController(deps: SetupDeps, onChange: (state: SetupState) => void = () => undefined) {
  let state: SetupState = { form: emptySetupForm(), errors: {}, failure: null, busy: false };
  const update = (patch: Partial<SetupState>) => {
    state = { ...state, ...patch };
    onChange(state);
  };
  return {
    get state() {
      return state;
    },
    setField(field: SetupField, value: string) {
      const limited = field === 'pin' || field === 'pinConfirm' ? value.slice(0, 8) : value;
      update({ form: { ...state.form, [field]: limited } });
    },
    async submit(): Promise<boolean> {
      if (state.busy) return false;
      const errors = validateSetup(state.form);
      update({ errors, failure: null });
      if (Object.keys(errors).length > 0) return false;
      update({ busy: true });
      const form = state.form;
      const storeName = form.storeName.trim();
      const adminName = form.adminName.trim();
      const adminEmail = form.email.trim().toLowerCase();
      const pin = normalizeArabicDigits(form.pin);
      let created = false;
      try {
        if (deps.isRegister()) {
          await deps.onboardAtStore({ storeName, adminName, adminEmail, pin });
        } else {
          const pinHash = await deps.hashPin(pin);
          await deps.saveInitialSettings(storeName, adminEmail);
          await deps.createAdministrator(adminName, pinHash);
        }
        created = true;
        const signedIn = await deps.login(pin);
        if (!signedIn) throw new Error('The administrator could not be signed in');
        deps.complete();
        return true;
      } catch (error) {
        deps.log('[setup] first-run setup failed', error);
        if (created) {
          // The administrator exists, so this form can never succeed again:
          // the lock screen takes over and the PIN just chosen signs in there.
          deps.complete();
          return false;
        }
        update({ failure: setupFailureKey(error) });
        return false;
      } finally {
        update({ busy: false });
      }
    },
  };
}

export type SetupController = ReturnType<typeof createSetupController>;
