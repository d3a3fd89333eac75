// The PIN lock screen's logic: entry, the UI's own lockout (five refusals
// lock the PC for five minutes, kept in the setting `pin_lockout` so that a
// restart does not clear it) and sign-in. A PIN that two employees share
// signs nobody in; it is no wrong PIN, so it is not counted, and the screen
// says why instead.
import { normalizeArabicDigits } from '../../lib/domain/util';
import { errorText } from '../../lib/native/invoke';
import { isStoreUnreachable } from '../../lib/store/callPath';

export const MAX_PIN_DIGITS = 8;
export const MIN_PIN_DIGITS = 4;
export const LOCKOUT_ATTEMPTS = 5;
export const LOCKOUT_MS = 300_000;

export interface LockoutRecord {
  failedAttempts: number;
  lockedUntil: number | null;
}

export interface LockState {
  loaded: boolean;
  busy: boolean;
  digits: string;
  error: boolean;
  /** The last PIN is held by two or more employees. */
  sharedPin: boolean;
  /**
   * The last sign-in never reached the store: no PIN was checked, so it is
   * neither shown as wrong nor counted towards the lockout.
   */
  unreachable: boolean;
  lockout: LockoutRecord;
  now: number;
}

export interface LockDeps {
  readLockout(): Promise<string | null>;
  saveLockout(value: string): Promise<void>;
  login(pin: string): Promise<boolean>;
  /** Nobody is signed in and no sign-in is running. */
  canSignIn?(): boolean;
  now(): number;
  focusEntry?(): void;
  log?(message: string, error?: unknown): void;
}

export function parseLockout(text: string | null): LockoutRecord {
  const record: LockoutRecord = { failedAttempts: 0, lockedUntil: null };
  if (!text) return record;
  try {
    const value = JSON.parse(text) as { failedAttempts?: unknown; lockedUntil?: unknown };
    if (typeof value?.failedAttempts === 'number' && Number.isFinite(value.failedAttempts)) {
      record.failedAttempts = value.failedAttempts;
    }
    if (typeof value?.lockedUntil === 'number' && Number.isFinite(value.lockedUntil))
      record.lockedUntil = value.lockedUntil;
  } catch {
    // an unreadable record counts as no record
  }
  return record;
}

export function remainingLockMs(state: Pick<LockState, 'lockout' | 'now'>): number {
  return state.lockout.lockedUntil === null ? 0 : Math.max(0, state.lockout.lockedUntil - state.now);
}

export function isLocked(state: Pick<LockState, 'lockout' | 'now'>): boolean {
  return remainingLockMs(state) > 0;
}

/** The remaining lock time rounded up to whole seconds, as m:ss. */
export function formatRemaining(ms: number): string {
  const seconds = Math.ceil(Math.max(0, ms) / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** Digits only (Arabic-Indic ones mapped), at most eight. */
/** The refusal of a PIN that more than one active employee holds, from the desktop or the store. */
export const SHARED_PIN_FAILURE = 'Duplicate PINs are configured for active employees';

export function pinDigits(text: string): string {
  return normalizeArabicDigits(text)
    .replace(/[^0-9]/g, '')
    .slice(0, MAX_PIN_DIGITS);
}

export function createLockController(deps: LockDeps, onChange: (state: LockState) => void = () => undefined) {
  let state: LockState = {
    loaded: false,
    busy: false,
    digits: '',
    error: false,
    sharedPin: false,
    unreachable: false,
    lockout: { failedAttempts: 0, lockedUntil: null },
    now: deps.now(),
  };
  let open = true;
  const update = (patch: Partial<LockState>) => {
    state = { ...state, ...patch };
    if (open) onChange(state);
  };
  // A sign-in that throws counts as a refused one, unless the PIN is shared
  // or the store could not be reached at all.
  const tryLogin = async (pin: string): Promise<'ok' | 'refused' | 'shared' | 'unreachable'> => {
    try {
      return (await deps.login(pin)) ? 'ok' : 'refused';
    } catch (error) {
      deps.log?.('[lock] sign-in failed', error);
      const text = errorText(error);
      if (text.includes(SHARED_PIN_FAILURE)) return 'shared';
      return isStoreUnreachable(text) ? 'unreachable' : 'refused';
    }
  };
  const save = async (record: LockoutRecord) => {
    try {
      await deps.saveLockout(JSON.stringify(record));
    } catch (error) {
      deps.log?.('[lock] lockout record could not be saved', error);
    }
  };

  return {
    get state() {
      return state;
    },
    async load() {
      let record: LockoutRecord = { failedAttempts: 0, lockedUntil: null };
      try {
        record = parseLockout(await deps.readLockout());
      } catch {
        // read errors leave the counters at zero
      }
      update({ loaded: true, lockout: record, now: deps.now() });
    },
    tick() {
      update({ now: deps.now() });
    },
    typeDigit(key: string) {
      const digit = pinDigits(key);
      if (digit.length !== 1 || state.digits.length >= MAX_PIN_DIGITS) return;
      update({ digits: state.digits + digit, error: false, sharedPin: false, unreachable: false });
    },
    setEntry(text: string) {
      update({ digits: pinDigits(text), error: false, sharedPin: false, unreachable: false });
    },
    backspace() {
      update({ digits: state.digits.slice(0, -1) });
    },
    async submit(): Promise<boolean> {
      const now = deps.now();
      if (
        !state.loaded ||
        state.busy ||
        isLocked({ lockout: state.lockout, now }) ||
        state.digits.length < MIN_PIN_DIGITS
      ) {
        return false;
      }
      const pin = state.digits;
      update({ busy: true, now });
      const outcome = await tryLogin(pin);
      const at = deps.now();
      if (outcome === 'ok') {
        const record = { failedAttempts: 0, lockedUntil: null };
        update({
          busy: false,
          digits: '',
          error: false,
          sharedPin: false,
          unreachable: false,
          lockout: record,
          now: at,
        });
        await save(record);
        return true;
      }
      if (outcome === 'shared' || outcome === 'unreachable') {
        update({
          busy: false,
          digits: '',
          error: false,
          sharedPin: outcome === 'shared',
          unreachable: outcome === 'unreachable',
          now: at,
        });
        deps.focusEntry?.();
        return false;
      }
      let record = { ...state.lockout };
      if (record.lockedUntil !== null && at >= record.lockedUntil) record = { failedAttempts: 0, lockedUntil: null };
      if (!(record.lockedUntil !== null && at < record.lockedUntil)) {
        record.failedAttempts += 1;
        if (record.failedAttempts >= LOCKOUT_ATTEMPTS) record = { failedAttempts: 0, lockedUntil: at + LOCKOUT_MS };
      }
      update({ busy: false, digits: '', error: true, sharedPin: false, unreachable: false, lockout: record, now: at });
      await save(record);
      deps.focusEntry?.();
      return false;
    },
    /**
     * The recovery dialog set a new administrator PIN: the UI's own lockout
     * must not keep that administrator out, so it is cleared before the
     * sign-in. A refused sign-in shows as a wrong PIN.
     */
    async signInWithNewPin(pin: string): Promise<boolean> {
      if (state.busy || (deps.canSignIn && !deps.canSignIn())) return false;
      const cleared = { failedAttempts: 0, lockedUntil: null };
      update({
        busy: true,
        digits: '',
        error: false,
        sharedPin: false,
        unreachable: false,
        lockout: cleared,
        now: deps.now(),
      });
      await save(cleared);
      const outcome = await tryLogin(pin);
      const ok = outcome === 'ok';
      update({
        busy: false,
        error: outcome === 'refused',
        sharedPin: outcome === 'shared',
        unreachable: outcome === 'unreachable',
        now: deps.now(),
      });
      if (!ok) deps.focusEntry?.();
      return ok;
    },
    close() {
      open = false;
    },
  };
}

export type LockController = ReturnType<typeof createLockController>;
