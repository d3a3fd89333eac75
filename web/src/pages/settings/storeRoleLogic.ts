// The store section of a register's Data tab apart from its view: the PC's
// role, the store's registers and the pairing requests with their 2-second
// refresh, the administrator's pairing actions, and the export of a further
// register's connection file.
//
// Invariants:
// - Only an administrator (role admin, granted manage_data) is asked about
//   registers and requests, and only for that administrator is an answer
//   shown: one that arrives after the panel closed, or after another
//   employee (or nobody) signed in, or after the administrator lost the
//   right, is dropped.
// - The requests and the registers are asked for together and shown only
//   when both came back, so the list and the requests never disagree.
// - One refresh or one action at a time; a refresh waits for the action.
// - The connection file holds the new register's credential: nothing of it
//   is kept, shown or logged here; the native side writes it to the chosen
//   file.
import { realScheduler, type Scheduler } from '../../shell/timers';
import { setupErrorKey } from '../store-setup/storeSetupLogic';

export const STORE_PANEL_REFRESH_MS = 2000;
export const CONNECTION_FILE_NAME = 'vorthane-register.json';

export interface StoreRegisterRow {
  id: string;
  name: string;
  terminal_code: string;
}

export interface PairingRequestRow {
  requestId: string;
  name: string;
  code: string;
}

export interface PairingState {
  open: boolean;
  requests: PairingRequestRow[];
}

const CLOSED: PairingState = { open: false, requests: [] };

/** The signed-in employee as the panel needs to know them. */
export interface PanelEmployee {
  /** Replaced at every sign-in, so identity tells one session from the next. */
  user: object;
  admin: boolean;
  manageData: boolean;
}

export interface StoreRoleDeps {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  employee(): PanelEmployee | null;
  isRegister(): boolean;
  saveDialog(options: {
    defaultPath: string;
    filters: { name: string; extensions: string[] }[];
  }): Promise<string | null>;
  exported(): void;
  /** The frame's failure notice for a failed export: its diagnostics report and the generic toast. */
  exportFailed(error: unknown): void;
  scheduler?: Scheduler;
}

const isText = (v: unknown): v is string => typeof v === 'string';
const isCode = (v: unknown): v is string | number => typeof v === 'string' || typeof v === 'number';

export function readRegisters(value: unknown): StoreRegisterRow[] | null {
  if (!Array.isArray(value)) return null;
  const rows: StoreRegisterRow[] = [];
  for (const item of value) {
    const r = item as Record<string, unknown> | null;
    if (!r || typeof r !== 'object' || !isText(r.id) || !isText(r.name) || !isCode(r.terminal_code)) return null;
    rows.push({ id: r.id, name: r.name, terminal_code: String(r.terminal_code) });
  }
  return rows;
}

export function readPairingState(value: unknown): PairingState | null {
  const v = value as Record<string, unknown> | null;
  if (!v || typeof v !== 'object' || typeof v.open !== 'boolean' || !Array.isArray(v.requests)) return null;
  const requests: PairingRequestRow[] = [];
  for (const item of v.requests) {
    const r = item as Record<string, unknown> | null;
    if (!r || typeof r !== 'object' || !isText(r.requestId) || !isText(r.name) || !isText(r.code)) return null;
    requests.push({ requestId: r.requestId, name: r.name, code: r.code });
  }
  return { open: v.open, requests };
}

export class StoreRoleController {
  main = false;
  /** Message key of the start-up setup error, or empty. */
  setupError = '';
  registers: StoreRegisterRow[] = [];
  pairing: PairingState = CLOSED;
  /** Message key of the last failed refresh or action, or empty. */
  actionError = '';
  busy = false;
  loading = false;
  exporting = false;

  private stopTimer: (() => void) | null = null;
  private shown = true;

  constructor(
    private readonly deps: StoreRoleDeps,
    private readonly changed: () => void,
  ) {}

  start(): void {
    void this.loadStatus();
    void this.refresh();
    this.stopTimer = (this.deps.scheduler ?? realScheduler).every(STORE_PANEL_REFRESH_MS, () => void this.refresh());
  }

  stop(): void {
    this.shown = false;
    this.stopTimer?.();
    this.stopTimer = null;
  }

  /** An administrator is signed in now. */
  isAdministrator(): boolean {
    const who = this.deps.employee();
    return who !== null && who.admin && who.manageData;
  }

  /** The same employee as `user` is still signed in and still an administrator, and the panel is shown. */
  private stillFor(user: object): boolean {
    const who = this.deps.employee();
    return this.shown && who !== null && who.user === user && who.admin && who.manageData;
  }

  private update(change: () => void): void {
    if (!this.shown) return;
    change();
    this.changed();
  }

  private async loadStatus(): Promise<void> {
    try {
      const status = (await this.deps.invoke('store_setup_status')) as { main?: unknown; error?: unknown } | null;
      this.update(() => {
        this.main = status?.main === true;
        this.setupError = isText(status?.error) ? setupErrorKey(status.error) : '';
      });
    } catch {
      // The heading then says "connected register"; nothing else depends on it.
    }
  }

  async refresh(): Promise<void> {
    if (!this.shown || this.loading || this.busy) return;
    const who = this.deps.employee();
    if (who === null) {
      this.update(() => (this.pairing = CLOSED));
      return;
    }
    if (!who.admin || !who.manageData) return;
    const user = who.user;
    this.update(() => (this.loading = true));
    try {
      const [requests, devices] = await Promise.all([
        this.deps.invoke('store_pair_admin', { action: 'requests', args: {} }),
        this.deps.invoke('store_pair_admin', { action: 'devices', args: {} }),
      ]);
      const pairing = readPairingState(requests);
      const registers = readRegisters(devices);
      if (!pairing || !registers) throw new Error('Unexpected store reply');
      if (this.stillFor(user)) {
        this.update(() => {
          this.pairing = pairing;
          this.registers = registers;
        });
      }
    } catch (error) {
      if (this.stillFor(user)) this.update(() => (this.actionError = setupErrorKey(error)));
    } finally {
      this.update(() => (this.loading = false));
    }
  }

  /** One pairing action of the administrator: open, approve or deny. */
  async act(action: 'open' | 'approve' | 'deny', args: Record<string, unknown> = {}): Promise<void> {
    const who = this.deps.employee();
    if (this.busy || !this.shown || who === null || !who.admin || !who.manageData) return;
    const user = who.user;
    this.update(() => {
      this.busy = true;
      this.actionError = '';
    });
    try {
      await this.deps.invoke('store_pair_admin', { action, args });
    } catch (error) {
      if (this.stillFor(user)) this.update(() => (this.actionError = setupErrorKey(error)));
    } finally {
      this.update(() => (this.busy = false));
    }
    await this.refresh();
  }

  approve(request: PairingRequestRow): Promise<void> {
    return this.act('approve', { requestId: request.requestId, code: request.code });
  }

  deny(request: PairingRequestRow): Promise<void> {
    return this.act('deny', { requestId: request.requestId });
  }

  /** Enrols a further register at the store and writes its connection file where the user chooses. */
  async exportConnection(name: string, endpoint: string): Promise<void> {
    const registerName = name.trim();
    const address = endpoint.trim();
    const who = this.deps.employee();
    if (
      !this.deps.isRegister() ||
      who === null ||
      !who.manageData ||
      this.exporting ||
      registerName === '' ||
      address === ''
    )
      return;
    const user = who.user;
    this.update(() => (this.exporting = true));
    try {
      const destination = await this.deps.saveDialog({
        defaultPath: CONNECTION_FILE_NAME,
        filters: [{ name: 'JSON', extensions: ['json'] }],
      });
      const now = this.deps.employee();
      if (!destination || now === null || now.user !== user || !now.manageData) return;
      await this.deps.invoke('store_register_enroll', { name: registerName, endpoint: address, destination });
      if (this.deps.employee()?.user === user) this.deps.exported();
    } catch (error) {
      this.deps.exportFailed(error);
    } finally {
      this.update(() => (this.exporting = false));
    }
  }
}
