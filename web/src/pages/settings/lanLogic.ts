// The register-sync section's state apart from the view: what the native LAN
// commands answered, which parts the register's role offers, the 5-second
// refresh while the section is shown, and the one LAN action that may run at
// a time.
//
// Invariants:
// - The refresh belongs to the employee who opened the section: once another
//   employee (or nobody) is signed in, or the section is closed, it stops,
//   and an answer that arrives afterwards is dropped.
// - A failed refresh keeps what was shown before; a failed action shows one
//   general notice (the native failure texts are English and not shown).
// - The pairing request of this register is polled only while it waits for
//   the host's decision; "complete" and "denied" are final.
// - While a command that may receive the host's snapshot runs (a pairing by
//   code, the poll of an approved request), how far the snapshot has come is
//   asked for every second; it is cleared when the last such command ends.
import { realScheduler, singleFlight, type Scheduler } from '../../shell/timers';
import { separator } from '../../lib/i18n';

export const LAN_REFRESH_MS = 5000;
export const LAN_PROGRESS_MS = 1000;

export type LanRole = 'undecided' | 'host' | 'client';

export interface LanPeerStatus {
  terminal_id: string;
  endpoint: string;
  last_sync_at: string | null;
  last_error: string | null;
}

export interface LanSyncStatus {
  terminal_id: string;
  port: number;
  peers: LanPeerStatus[];
}

export interface LanDiscoveredPeer {
  terminal_id: string;
  display_name: string;
  endpoint: string;
  pairable: boolean;
}

export interface LanPairingRequest {
  request_id: string;
  peer_terminal_id: string;
  display_name: string;
  endpoint: string;
  verification_code: string;
  expires_at: string;
}

export type LanPairingState = 'waiting_for_approval' | 'denied' | 'complete';

export interface LanPairingStatus {
  request_id: string;
  peer_terminal_id: string;
  display_name: string;
  verification_code: string;
  state: LanPairingState;
  expires_at: string;
}

/** How far the host's snapshot has come: rows written of the rows it has. */
export interface LanProgress {
  received: number;
  total: number;
}

/** Whole percent written, 0 to 100. */
export function progressPercent(p: LanProgress): number {
  return p.total > 0 ? Math.min(100, Math.floor((p.received * 100) / p.total)) : 0;
}

/** The stored role; a missing or unknown value is a register that has not paired yet. */
export function lanRole(value: string | null | undefined): LanRole {
  return value === 'host' || value === 'client' ? value : 'undecided';
}

export interface LanParts {
  /** Make a pairing code for another register. */
  invite: boolean;
  /** Open the pairing window and decide on the registers that ask. */
  host: boolean;
  /** Join a host: by address and code, or by asking a discovered host. */
  join: boolean;
}

/**
 * What the role lets this register do: a client has joined its host and can
 * neither invite nor accept registers; a host cannot join another host; a
 * register that has not paired yet may become either.
 */
export function lanParts(role: LanRole): LanParts {
  return { invite: role !== 'client', host: role !== 'client', join: role === 'undecided' };
}

export type PeerState = { kind: 'error'; error: string } | { kind: 'synced'; at: string } | { kind: 'waiting' };

/** A paired register's line: its id and address, then its last error, its last sync, or waiting. */
export function peerLine(peer: LanPeerStatus): { title: string; state: PeerState } {
  const title = `${peer.terminal_id}${separator()}${peer.endpoint}`;
  if (peer.last_error) return { title, state: { kind: 'error', error: peer.last_error } };
  if (peer.last_sync_at) return { title, state: { kind: 'synced', at: peer.last_sync_at } };
  return { title, state: { kind: 'waiting' } };
}

/** Whether the request must still be asked about. */
export function awaitsDecision(request: LanPairingStatus | null): request is LanPairingStatus {
  return request !== null && request.state !== 'complete' && request.state !== 'denied';
}

/** The address and code as sent, or null when either is empty after trimming. */
export function pairInput(endpoint: string, code: string): { endpoint: string; pairingCode: string } | null {
  const e = endpoint.trim();
  const c = code.trim();
  return e === '' || c === '' ? null : { endpoint: e, pairingCode: c };
}

// Answers are checked for shape; one that does not fit is treated as a failure.
const isText = (v: unknown): v is string => typeof v === 'string';
const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

export function readLanStatus(value: unknown): LanSyncStatus | null {
  const v = record(value);
  if (!v || !isText(v.terminal_id) || !Array.isArray(v.peers)) return null;
  const peers: LanPeerStatus[] = [];
  for (const p of v.peers) {
    const r = record(p);
    if (!r || !isText(r.terminal_id) || !isText(r.endpoint)) return null;
    peers.push({
      terminal_id: r.terminal_id,
      endpoint: r.endpoint,
      last_sync_at: isText(r.last_sync_at) ? r.last_sync_at : null,
      last_error: isText(r.last_error) ? r.last_error : null,
    });
  }
  return { terminal_id: v.terminal_id, port: typeof v.port === 'number' ? v.port : 0, peers };
}

export function readPairingStatus(value: unknown): LanPairingStatus | null {
  const v = record(value);
  if (!v) return null;
  const { request_id, peer_terminal_id, display_name, verification_code, state, expires_at } = v;
  if (![request_id, peer_terminal_id, display_name, verification_code, expires_at].every(isText)) return null;
  if (state !== 'waiting_for_approval' && state !== 'denied' && state !== 'complete') return null;
  return v as unknown as LanPairingStatus;
}

function readList<T>(value: unknown, keys: readonly string[]): T[] | null {
  if (!Array.isArray(value)) return null;
  return value.every((item) => {
    const r = record(item);
    return r !== null && keys.every((k) => isText(r[k]));
  })
    ? (value as T[])
    : null;
}

export function readProgress(value: unknown): LanProgress | null {
  const v = record(value);
  if (!v || typeof v.received !== 'number' || typeof v.total !== 'number') return null;
  return { received: v.received, total: v.total };
}

export const readDiscovered = (value: unknown) =>
  readList<LanDiscoveredPeer>(value, ['terminal_id', 'display_name', 'endpoint'])?.filter((p) => p.pairable === true) ??
  null;
export const readPending = (value: unknown) =>
  readList<LanPairingRequest>(value, [
    'request_id',
    'peer_terminal_id',
    'display_name',
    'endpoint',
    'verification_code',
    'expires_at',
  ]);

export type LanNote = { kind: 'ok' | 'error'; key: string } | null;

export interface LanDeps {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  readRole(): Promise<string | null>;
  /** The signed-in employee's id and session token, or null when nobody is signed in. */
  signedIn(): { id: string; token: string } | null;
  /** Runs an action as the page's data-tab action (holds its automatic save). */
  runAction<T>(action: () => Promise<T>): Promise<T>;
  log(message: string, error: unknown): void;
  scheduler?: Scheduler;
}

export class LanController {
  role: LanRole = 'undecided';
  status: LanSyncStatus | null = null;
  discovered: LanDiscoveredPeer[] = [];
  pending: LanPairingRequest[] = [];
  active: LanPairingStatus | null = null;
  invite: string | null = null;
  progress: LanProgress | null = null;
  busy = false;
  note: LanNote = null;
  /** Counts the notes shown, so each one is told from the one before. */
  notes = 0;

  private owner: { id: string; token: string } | null;
  private stopTimer: (() => void) | null = null;
  private stopped = false;
  private readonly refreshOnce: () => Promise<void>;
  private receiving = 0;
  private stopProgress: (() => void) | null = null;
  private readonly progressOnce: () => Promise<void>;

  constructor(
    private readonly deps: LanDeps,
    private readonly changed: () => void,
  ) {
    this.owner = deps.signedIn();
    this.refreshOnce = singleFlight(() => this.refresh());
    this.progressOnce = singleFlight(() => this.loadProgress());
  }

  /** Opens the section: the status and this register's waiting request at once, then every 5 seconds. */
  start(): void {
    if (!this.owner) return;
    void this.loadActive();
    void this.refreshOnce();
    this.stopTimer = (this.deps.scheduler ?? realScheduler).every(LAN_REFRESH_MS, () => void this.refreshOnce());
  }

  stop(): void {
    this.stopped = true;
    this.stopTimer?.();
    this.stopTimer = null;
    this.stopProgress?.();
    this.stopProgress = null;
  }

  /** Still shown to the employee who opened it; stops the refresh otherwise. */
  private current(): boolean {
    if (this.stopped) return false;
    const now = this.deps.signedIn();
    if (now && this.owner && now.id === this.owner.id && now.token === this.owner.token) return true;
    this.stop();
    return false;
  }

  private args(extra: Record<string, unknown> = {}) {
    return { ...extra, sessionToken: this.owner?.token ?? '' };
  }

  private apply(update: () => void): void {
    if (!this.current()) return;
    update();
    this.changed();
  }

  private async loadActive(): Promise<void> {
    try {
      const value = await this.deps.invoke('get_active_pairing_request', this.args());
      const active = value === null ? null : readPairingStatus(value);
      // A request the page already holds (just asked, or dismissed) is not replaced by an older answer.
      this.apply(() => {
        if (this.active === null && active !== null) this.active = active;
      });
    } catch {
      // Shown again by the next opening of the section.
    }
  }

  private async loadRole(): Promise<void> {
    const role = lanRole(await this.deps.readRole());
    this.apply(() => (this.role = role));
  }

  private async loadStatus(): Promise<void> {
    const status = readLanStatus(await this.deps.invoke('get_status', this.args()));
    if (status) this.apply(() => (this.status = status));
  }

  private async loadPending(): Promise<void> {
    const pending = readPending(await this.deps.invoke('get_pending_pairings', this.args()));
    if (pending) this.apply(() => (this.pending = pending));
  }

  private async loadProgress(): Promise<void> {
    try {
      const value = await this.deps.invoke('get_pairing_progress', this.args());
      const progress = value === null ? null : readProgress(value);
      // An answer that comes after the pairing ended is not shown.
      if (this.receiving > 0) this.apply(() => (this.progress = progress));
    } catch {
      // The next second asks again.
    }
  }

  /** Runs work that may receive the host's snapshot, showing how far it has come meanwhile. */
  private async receivingWhile<T>(work: () => Promise<T>): Promise<T> {
    if (this.receiving++ === 0 && !this.stopped)
      this.stopProgress = (this.deps.scheduler ?? realScheduler).every(LAN_PROGRESS_MS, () => void this.progressOnce());
    try {
      return await work();
    } finally {
      if (--this.receiving === 0) {
        this.stopProgress?.();
        this.stopProgress = null;
        this.apply(() => (this.progress = null));
      }
    }
  }

  /** One refresh: each answer on its own, a failed one leaving its part as it was. */
  async refresh(): Promise<void> {
    if (!this.current()) return;
    const discovered = this.deps.invoke('get_discovered_peers', this.args()).then((value) => {
      const list = readDiscovered(value);
      if (list) this.apply(() => (this.discovered = list));
    });
    await Promise.allSettled([discovered, this.loadPending(), this.loadStatus(), this.loadRole()]);
    const asked = this.active;
    if (!awaitsDecision(asked) || !this.current()) return;
    try {
      // An approved request's answer carries the host's snapshot in.
      const answer = await this.receivingWhile(() =>
        this.deps.invoke('get_pairing_status', this.args({ requestId: asked.request_id })),
      );
      const next = readPairingStatus(answer);
      if (!next || this.active?.request_id !== asked.request_id) return;
      this.apply(() => (this.active = next));
      if (next.state === 'complete') {
        this.show({ kind: 'ok', key: 'settings.lanPairingSuccess' });
        await Promise.allSettled([this.loadStatus(), this.loadRole()]);
      }
    } catch {
      // The host may be out of reach for a moment; the next refresh asks again.
    }
  }

  private show(note: LanNote): void {
    this.apply(() => {
      if (note) this.notes += 1;
      this.note = note;
    });
  }

  /** Runs one LAN action; a second one while it runs is ignored. */
  private async act(work: () => Promise<void>): Promise<void> {
    if (this.busy || !this.current()) return;
    this.busy = true;
    this.note = null;
    this.changed();
    try {
      await this.deps.runAction(work);
    } catch (error) {
      this.deps.log('[lan action]', error);
      this.show({ kind: 'error', key: 'settings.lanActionFailed' });
    } finally {
      this.busy = false;
      if (!this.stopped) this.changed();
    }
  }

  createInvite(): Promise<void> {
    return this.act(async () => {
      const code = await this.deps.invoke('create_invite', this.args());
      if (typeof code !== 'string') throw new Error('Unexpected pairing code');
      this.apply(() => (this.invite = code));
      this.show({ kind: 'ok', key: 'settings.lanInviteCreated' });
      await Promise.allSettled([this.loadRole(), this.loadStatus()]);
    });
  }

  /** Pairs with a host by address and code; resolves true when it paired (the page then clears the code). */
  async pair(endpoint: string, code: string): Promise<boolean> {
    const input = pairInput(endpoint, code);
    if (!input) {
      this.show({ kind: 'error', key: 'settings.lanManualPairingHelp' });
      return false;
    }
    let paired = false;
    await this.act(async () => {
      const status = readLanStatus(await this.receivingWhile(() => this.deps.invoke('pair_peer', this.args(input))));
      if (!status) throw new Error('Unexpected LAN status');
      paired = true;
      this.apply(() => (this.status = status));
      this.show({ kind: 'ok', key: 'settings.lanPairingSuccess' });
      await this.loadRole().catch(() => undefined);
    });
    return paired;
  }

  openPairingWindow(): Promise<void> {
    return this.act(async () => {
      await this.deps.invoke('open_pairing_window', this.args());
      this.show({ kind: 'ok', key: 'settings.lanWindowOpened' });
      await Promise.allSettled([this.loadRole(), this.loadStatus()]);
    });
  }

  /** Asking again is refused while this register's request waits for a decision. */
  mayRequest(): boolean {
    return !this.busy && !awaitsDecision(this.active);
  }

  requestPairing(peerTerminalId: string): Promise<void> {
    if (!this.mayRequest()) return Promise.resolve();
    return this.act(async () => {
      const active = readPairingStatus(await this.deps.invoke('request_pairing', this.args({ peerTerminalId })));
      if (!active) throw new Error('Unexpected pairing request');
      this.apply(() => (this.active = active));
      this.show({ kind: 'ok', key: 'settings.lanRequestSent' });
    });
  }

  /** A finished request leaves the page; its row stays in the database. */
  dismissActive(): void {
    if (awaitsDecision(this.active)) return;
    this.apply(() => (this.active = null));
  }

  approve(requestId: string): Promise<void> {
    return this.act(async () => {
      try {
        await this.deps.invoke('approve_pairing', this.args({ requestId }));
        this.show({ kind: 'ok', key: 'settings.lanRequestApproved' });
        await this.loadStatus().catch(() => undefined);
      } finally {
        await this.loadPending().catch(() => undefined);
      }
    });
  }

  deny(requestId: string): Promise<void> {
    return this.act(async () => {
      try {
        await this.deps.invoke('deny_pairing', this.args({ requestId }));
        this.show({ kind: 'ok', key: 'settings.lanRequestDenied' });
      } finally {
        await this.loadPending().catch(() => undefined);
      }
    });
  }

  syncNow(): Promise<void> {
    if (this.status && this.status.peers.length === 0) {
      this.show({ kind: 'error', key: 'settings.lanPairingRequired' });
      return Promise.resolve();
    }
    return this.act(async () => {
      const status = readLanStatus(await this.deps.invoke('sync_lan_now', this.args()));
      if (!status) throw new Error('Unexpected LAN status');
      this.apply(() => (this.status = status));
      this.show({ kind: 'ok', key: 'settings.lanSyncFinished' });
    });
  }
}
