// The frame's own state: how far start-up got and which full-screen state
// the UI is in. One small observable store; screens re-render on change.

export type StartupState = 'loading' | 'recovery' | 'error' | 'ready';

/** A join that waits for the store's answer, kept across restarts; `code` is null until the store has answered the greeting. */
export interface PendingJoin {
  endpoint: string;
  name: string;
  code: string | null;
}

export interface StoreSetupRecord {
  required: boolean;
  main: boolean;
  error: string | null;
  pendingJoin: PendingJoin | null;
}

export function readPendingJoin(value: unknown): PendingJoin | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.endpoint !== 'string' || typeof v.name !== 'string') return null;
  return { endpoint: v.endpoint, name: v.name, code: typeof v.code === 'string' ? v.code : null };
}

export interface ShellState {
  startup: StartupState;
  storeSetup: StoreSetupRecord | null;
  startupError: string | null;
  onboardingRequired: boolean;
  versionBlocked: boolean;
  blockedReason: string | null;
  attentionCount: number;
  /** Advanced by every applied attention snapshot; an open attention page reloads on it. */
  attentionRevision: number;
  storeConnected: boolean;
  syncStatus: unknown;
  clock: number;
  /** Set while an update is being installed; shortcuts stay off meanwhile. */
  updateInstalling: boolean;
  /** Set by whatever dialog or palette is open, so shortcuts can step aside. */
  dialogOpen: boolean;
  paletteOpen: boolean;
}

export function initialShellState(): ShellState {
  return {
    startup: 'loading',
    storeSetup: null,
    startupError: null,
    onboardingRequired: false,
    versionBlocked: false,
    blockedReason: null,
    attentionCount: 0,
    attentionRevision: 0,
    storeConnected: true,
    syncStatus: null,
    clock: Date.now(),
    updateInstalling: false,
    dialogOpen: false,
    paletteOpen: false,
  };
}

export interface ShellStore {
  get(): ShellState;
  update(patch: Partial<ShellState>): void;
  subscribe(listener: () => void): () => void;
}

export function createShellStore(initial: ShellState = initialShellState()): ShellStore {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    update(patch) {
      state = { ...state, ...patch };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
