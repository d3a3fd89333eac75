// What the store setup screen decides apart from its view: the steps (main
// PC, extra register, ready), the recovery-password rule, the join with its
// 2-second pairing poll, and how a setup failure becomes a message.
//
// Invariants:
// - One command of the screen at a time (`busy`), one status poll at a time,
//   one discovery at a time.
// - A poll runs only while the pairing waits for the owner's decision; any
//   other state stops the timer for good ("complete" moves on to the ready
//   step, "denied" stays shown until the request is cancelled).
// - Once the screen is closed no reply changes it and the timer is stopped.
// - The native failure texts are English and not for the shop: only the
//   message key of the first known setup code in them is shown.
import { realScheduler, type Scheduler } from '../../shell/timers';
import type { PendingJoin } from '../../shell/state';

export type { PendingJoin };

export const PAIRING_POLL_MS = 2000;

/** The setup codes in the order they are looked for; the first one found in a failure wins. */
export const SETUP_ERROR_CODES = [
  'server_package_missing',
  'server_package_invalid',
  'server_not_installed',
  'recovery_password_changed',
  'existing_data',
  'already_configured',
  'close_shifts',
  'existing_peers',
  'server_start_failed',
  'startup_unavailable',
  'invalid_address',
  'register_name',
  'connection_failed',
  'pairing_closed',
  'pairing_busy',
  'pairing_expired',
  'pairing_mismatch',
  'pending_pairing',
  'discovery_failed',
] as const;

export const GENERIC_SETUP_ERROR = 'storeSetup.error.generic';

function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
}

/** The message key for a setup failure. */
export function setupErrorKey(error: unknown): string {
  const text = failureText(error);
  const code = SETUP_ERROR_CODES.find((c) => text.includes(`setup_${c}`));
  return code ? `storeSetup.error.${code}` : GENERIC_SETUP_ERROR;
}

/** At least three characters counted as code points (three Arabic letters will do), and both entries equal. */
export function recoveryPasswordAccepted(password: string, confirmation: string): boolean {
  return [...password].length >= 3 && password === confirmation;
}

export type SetupStep = 'main' | 'join' | 'ready';

export interface DiscoveredStore {
  storeId: string;
  name: string;
  pc: string;
  endpoint: string;
}

export interface PairingStatus {
  state: string | null;
  code: string;
}

const isText = (v: unknown): v is string => typeof v === 'string';

export function readDiscoveredStores(value: unknown): DiscoveredStore[] {
  if (!Array.isArray(value)) return [];
  return value.filter((s): s is DiscoveredStore => {
    if (!s || typeof s !== 'object') return false;
    const r = s as Record<string, unknown>;
    return isText(r.name) && isText(r.pc) && isText(r.endpoint);
  });
}

function readPairing(value: unknown): PairingStatus | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (!isText(v.code)) return null;
  return { state: isText(v.state) ? v.state : null, code: v.code };
}

export interface StoreSetupProps {
  existing?: boolean;
  pendingMain?: boolean;
  pendingJoin?: PendingJoin | null;
  startupError?: string | null;
}

export interface StoreSetupDeps {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /**
   * Existing mode: whether the signed-in employee is an administrator holding
   * manage_data, and that session's token (null when there is none).
   */
  administrator(): { allowed: boolean; token: string | null };
  /** Existing mode: runs the setup as the one database-replacing operation of the page. */
  runExclusive<T>(work: () => Promise<T>): Promise<T>;
  scheduler?: Scheduler;
}

export class StoreSetupController {
  readonly existing: boolean;
  step: SetupStep;
  /** Message key of the shown error, or empty. */
  error = '';
  password = '';
  confirmation = '';
  stores: DiscoveredStore[] = [];
  searching = false;
  endpoint = '';
  name = '';
  manual = false;
  pairing: PairingStatus | null = null;
  mainStarting: boolean;
  polling = false;
  busy = false;

  private stopTimer: (() => void) | null = null;
  private closed = false;

  constructor(
    private readonly deps: StoreSetupDeps,
    props: StoreSetupProps,
    private readonly changed: () => void,
  ) {
    this.existing = props.existing === true;
    this.mainStarting = props.pendingMain === true;
    this.step = props.pendingMain ? 'ready' : props.pendingJoin ? 'join' : 'main';
    this.error = props.startupError ? setupErrorKey(props.startupError) : '';
    const join = props.pendingJoin;
    if (join && !props.pendingMain) {
      this.endpoint = join.endpoint;
      this.name = join.name;
      this.manual = true;
      if (join.code !== null) this.pairing = { state: 'waiting', code: join.code };
    }
  }

  /** Shown: resumes the poll of a join whose code was already known. */
  open(): void {
    if (this.pairing?.state === 'waiting') {
      this.startPolling();
      void this.poll();
    }
  }

  close(): void {
    this.closed = true;
    this.stopPolling();
  }

  get showsRoleChoice(): boolean {
    return !this.existing && (this.step === 'main' || (this.step === 'join' && this.pairing === null));
  }

  get canConnect(): boolean {
    return this.endpoint.trim() !== '' && this.name.trim() !== '';
  }

  private update(change: () => void): void {
    if (this.closed) return;
    change();
    this.changed();
  }

  private setBusy(busy: boolean): void {
    if (this.closed) return;
    this.busy = busy;
    this.changed();
  }

  private fail(error: unknown): void {
    this.update(() => (this.error = setupErrorKey(error)));
  }

  setField(field: 'password' | 'confirmation' | 'endpoint' | 'name', value: string): void {
    this.update(() => (this[field] = value));
  }

  showManual(): void {
    this.update(() => (this.manual = !this.manual));
  }

  chooseStore(store: DiscoveredStore): void {
    if (this.pairing !== null) return;
    this.update(() => (this.endpoint = store.endpoint));
  }

  private mayChooseRole(): boolean {
    return !this.busy && this.pairing === null && !this.mainStarting;
  }

  chooseMain(): void {
    if (!this.mayChooseRole()) return;
    this.update(() => {
      this.step = 'main';
      this.error = '';
    });
  }

  chooseJoin(): void {
    if (!this.mayChooseRole()) return;
    this.update(() => (this.step = 'join'));
    void this.search();
  }

  async search(): Promise<void> {
    if (this.searching || this.closed) return;
    this.update(() => {
      this.searching = true;
      this.error = '';
    });
    try {
      const stores = readDiscoveredStores(await this.deps.invoke('store_setup_discover'));
      this.update(() => (this.stores = stores));
    } catch (error) {
      if (this.step === 'join') this.fail(error);
    } finally {
      this.update(() => (this.searching = false));
    }
  }

  async submitMain(): Promise<void> {
    if (this.step !== 'main' || this.busy || this.closed) return;
    let token: string | null = null;
    if (this.existing) {
      const admin = this.deps.administrator();
      if (!admin.allowed) return;
      token = admin.token;
    }
    if (!recoveryPasswordAccepted(this.password, this.confirmation)) {
      this.update(() => (this.error = 'storeSetup.passwordInvalid'));
      return;
    }
    this.setBusy(true);
    this.update(() => (this.error = ''));
    try {
      if (this.existing && !token) throw new Error('Administrator authorization required');
      const args = { password: this.password, sessionToken: token };
      if (this.existing) await this.deps.runExclusive(() => this.deps.invoke('store_setup_main', args));
      else await this.deps.invoke('store_setup_main', args);
    } catch (error) {
      this.fail(error);
      this.setBusy(false);
      return;
    }
    this.update(() => {
      this.password = '';
      this.confirmation = '';
      this.mainStarting = true;
      this.step = 'ready';
    });
    try {
      await this.deps.invoke('store_setup_restart');
    } catch (error) {
      this.fail(error);
    } finally {
      this.setBusy(false);
    }
  }

  async submitJoin(): Promise<void> {
    if (this.step !== 'join' || this.busy || this.pairing !== null || !this.canConnect || this.closed) return;
    this.setBusy(true);
    this.update(() => (this.error = ''));
    try {
      const reply = readPairing(
        await this.deps.invoke('store_setup_join', { endpoint: this.endpoint.trim(), name: this.name.trim() }),
      );
      if (!reply) throw new Error('Invalid pairing reply');
      this.update(() => (this.pairing = reply));
      if (!this.closed) this.startPolling();
    } catch (error) {
      this.fail(error);
    } finally {
      this.setBusy(false);
    }
  }

  private startPolling(): void {
    this.stopPolling();
    this.stopTimer = (this.deps.scheduler ?? realScheduler).every(PAIRING_POLL_MS, () => void this.poll());
  }

  private stopPolling(): void {
    this.stopTimer?.();
    this.stopTimer = null;
  }

  async poll(): Promise<void> {
    if (this.polling || this.closed || this.pairing?.state !== 'waiting') return;
    this.update(() => (this.polling = true));
    try {
      const reply = readPairing(await this.deps.invoke('store_setup_join_status'));
      if (!reply) throw new Error('Invalid pairing reply');
      if (this.closed) return;
      this.update(() => {
        this.pairing = reply;
        this.error = '';
        if (reply.state === 'complete') this.step = 'ready';
      });
      if (reply.state !== 'waiting') this.stopPolling();
    } catch (error) {
      this.fail(error);
    } finally {
      this.update(() => (this.polling = false));
    }
  }

  async cancel(): Promise<void> {
    if (this.busy || this.polling || this.closed || this.pairing?.state === 'complete') return;
    this.setBusy(true);
    try {
      await this.deps.invoke('store_setup_cancel_join');
      this.stopPolling();
      this.update(() => {
        this.pairing = null;
        this.error = '';
      });
    } catch (error) {
      this.fail(error);
    } finally {
      this.setBusy(false);
    }
  }

  async finish(): Promise<void> {
    if (this.busy || this.closed) return;
    this.setBusy(true);
    this.update(() => (this.error = ''));
    try {
      await this.deps.invoke(this.mainStarting ? 'store_setup_retry' : 'store_setup_restart');
    } catch (error) {
      this.fail(error);
    } finally {
      this.setBusy(false);
    }
  }
}
