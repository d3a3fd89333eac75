// The update flow of the frame: the offer of a newer signed version, the
// guards before anything is touched, the progress of download and install,
// and the restart into the new version. The native updater does the work
// (shell:updater.*); this keeps what the screens show.
//
// While an update is being installed (`installing`) the router and the
// frame's shortcuts hold. A failure leaves the running version as it was:
// the prompt then offers to try again or to download the update by hand.

export type UpdatePhase = 'idle' | 'preparing' | 'downloading' | 'installing' | 'installed' | 'failed';
export type UpdateRefusal = 'sale' | 'dialog' | 'unsaved';

export interface UpdateView {
  /** The version on offer, or none. */
  offer: string | null;
  /** "Later" was chosen for this offer in this run. */
  dismissed: boolean;
  phase: UpdatePhase;
  received: number;
  total: number;
  failed: 'prepare' | 'install' | null;
  /** The version this run is, as the native side knows it (stamped into the program). */
  running: string | null;
  /** The launcher gave up a version that did not start and came back to this one. */
  rolledBack: { from: string; to: string } | null;
}

export interface UpdaterDeps {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  saleOpen(): boolean;
  dialogOpen(): boolean;
  unsavedChanges(): boolean;
  /** The frame's `updateInstalling` flag: the router and shortcuts hold while it is set. */
  setInstalling(installing: boolean): void;
  /** Waits between progress reads. */
  pause(ms: number): Promise<void>;
  log(message: string, detail?: unknown): void;
}

export const REFUSAL_KEYS: Record<UpdateRefusal, string> = {
  sale: 'updater.finishSaleBeforeUpdate',
  dialog: 'updater.closeDialogBeforeUpdate',
  unsaved: 'updater.saveChangesBeforeUpdate',
};

/** The progress line's dictionary key and values for the current phase. */
export function progressMessage(view: UpdateView): { key: string; values?: Record<string, number> } | null {
  switch (view.phase) {
    case 'preparing':
      return { key: 'updater.preparing' };
    case 'downloading':
      return view.total > 0
        ? {
            key: 'updater.downloading_progress',
            values: { percent: Math.min(100, Math.floor((view.received * 100) / view.total)) },
          }
        : { key: 'updater.downloading_unknown' };
    case 'installing':
      return { key: 'updater.installing' };
    case 'installed':
      return { key: 'updater.finishedRestart' };
    case 'failed':
      return { key: view.failed === 'prepare' ? 'updater.prepareFailed' : 'updater.installFailed' };
    default:
      return null;
  }
}

export interface Updater {
  view(): UpdateView;
  subscribe(listener: () => void): () => void;
  /** Once the frame is up: keeps a version on trial, learns the running version, then looks for an offer. */
  started(): Promise<void>;
  check(): Promise<void>;
  later(): void;
  /** What refuses an update now, first match: an open sale, an open dialog, unsaved changes. */
  refusal(): UpdateRefusal | null;
  /** Starts the install unless a guard refuses (returned); resolves when it ended. */
  updateNow(): Promise<UpdateRefusal | null>;
  /** Closes a failure; the running version goes on. */
  closeFailure(): void;
  downloadManually(): Promise<void>;
  readonly installing: boolean;
}

const POLL_MS = 250;

function asPhase(value: unknown): UpdatePhase {
  const phases: UpdatePhase[] = ['idle', 'preparing', 'downloading', 'installing', 'installed', 'failed'];
  return phases.includes(value as UpdatePhase) ? (value as UpdatePhase) : 'failed';
}

export function createUpdater(deps: UpdaterDeps): Updater {
  let view: UpdateView = {
    offer: null,
    dismissed: false,
    phase: 'idle',
    received: 0,
    total: 0,
    failed: null,
    running: null,
    rolledBack: null,
  };
  const listeners = new Set<() => void>();
  let busy = false;
  const set = (patch: Partial<UpdateView>) => {
    view = { ...view, ...patch };
    for (const listener of [...listeners]) listener();
  };
  const installingPhase = () =>
    view.phase === 'preparing' ||
    view.phase === 'downloading' ||
    view.phase === 'installing' ||
    view.phase === 'installed';

  const updater: Updater = {
    view: () => view,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    get installing() {
      return installingPhase();
    },
    async started() {
      try {
        const reply = (await deps.invoke('shell:updater.started')) as {
          version?: unknown;
          rolledBack?: unknown;
        } | null;
        const back = reply?.rolledBack as { from?: unknown; to?: unknown } | null | undefined;
        set({
          running: typeof reply?.version === 'string' ? reply.version : null,
          rolledBack:
            back && typeof back.from === 'string' && typeof back.to === 'string'
              ? { from: back.from, to: back.to }
              : null,
        });
      } catch (error) {
        deps.log('[updater] start not reported', error);
      }
      await updater.check();
    },
    async check() {
      try {
        const reply = (await deps.invoke('shell:updater.check')) as { available?: unknown; version?: unknown } | null;
        const offer = reply?.available === true && typeof reply.version === 'string' ? reply.version : null;
        if (offer !== view.offer) set({ offer, dismissed: false });
      } catch (error) {
        deps.log('[updater] check failed', error);
      }
    },
    later() {
      set({ dismissed: true });
    },
    refusal() {
      if (deps.saleOpen()) return 'sale';
      if (deps.dialogOpen()) return 'dialog';
      if (deps.unsavedChanges()) return 'unsaved';
      return null;
    },
    async updateNow() {
      if (busy || installingPhase()) return null;
      const refused = updater.refusal();
      if (refused) return refused;
      busy = true;
      deps.setInstalling(true);
      set({ phase: 'preparing', received: 0, total: 0, failed: null });
      try {
        await deps.invoke('shell:updater.install');
        for (;;) {
          const p = (await deps.invoke('shell:updater.progress')) as Record<string, unknown> | null;
          const phase = asPhase(p?.phase);
          set({
            phase,
            received: typeof p?.received === 'number' ? p.received : 0,
            total: typeof p?.total === 'number' ? p.total : 0,
            failed: phase === 'failed' ? (p?.failed === 'prepare' ? 'prepare' : 'install') : null,
          });
          if (phase === 'installed') {
            await deps.invoke('shell:updater.restart');
            return null;
          }
          if (phase === 'failed' || phase === 'idle') break;
          await deps.pause(POLL_MS);
        }
      } catch (error) {
        deps.log('[updater] install failed', error);
        set({ phase: 'failed', failed: view.phase === 'preparing' ? 'prepare' : 'install' });
      } finally {
        busy = false;
      }
      if (view.phase !== 'installed') deps.setInstalling(false);
      return null;
    },
    closeFailure() {
      if (view.phase === 'failed') set({ phase: 'idle', failed: null, dismissed: true });
    },
    async downloadManually() {
      try {
        await deps.invoke('shell:updater.openDownloadPage');
      } catch (error) {
        deps.log('[updater] download page not opened', error);
      }
    },
  };
  return updater;
}
