// The desktop UI's frame, wired to the real native commands: the one
// session, router, shortcut registry and frame state of this page.
import { invoke } from '../lib/native/invoke';
import { installSession } from '../lib/runtime';
import { installDesktopRuntime } from '../lib/runtime/desktop';
import { getDb, getStartupWarning } from '../lib/db/standalone';
import {
  isStoreRegister,
  refreshStoreMode,
  storeLogin,
  storeLogout,
  storeOnboardingRequired,
  storePermissions,
} from '../lib/store/callPath';
import { getSetting } from '../lib/db/repositories/settings.repo';
import { getEmployeeAccess } from '../lib/db/repositories/employeeAccess.repo';
import { listEmployees } from '../lib/db/repositories/employees.repo';
import { getOpenShift } from '../lib/db/repositories/shifts.repo';
import { clearActiveCartDraftsOnStartup } from '../lib/db/repositories/activeCart.repo';
import { getSearchIndex } from '../lib/db/repositories/productSearch';
import { applyLocaleSetting, t } from '../lib/i18n';
import { recordDiagnosticsEvent } from '../lib/diagnostics/diagnostics';
import { version as APP_VERSION } from '../../package.json';
import { createSession, type AuthenticatedEmployee, type CartPair, type UiSession } from './session';
import { createRouter, type Router } from './router';
import { hotkeys, type KeyLike } from './hotkeys';
import { startTimers, osName, type Timer } from './timers';
import { createShellStore, type ShellStore } from './state';
import { runStartup } from './startup';
import { clearAttention, refreshAttention, type AttentionPollDeps } from './attentionPoll';
import { getAdminAttentionSnapshot } from '../lib/db/repositories/attention.repo';
import { createUpdater, type Updater } from './updater';

export const PRODUCT = 'vorthanepos';

/** Hooks that the checkout, the palette and the shift screens plug into as they arrive. */
export interface FrameHooks {
  getOpenShift(): Promise<{ id: string } | null>;
  bindCart(pair: CartPair): void;
  clearCart(): void;
  startInput(): Promise<void>;
  /** The status timer's reload of what the scanner matches against; fails when the store cannot be reached. */
  refreshCatalogue(): Promise<void>;
  openPalette(): void;
  /** A sale is being rung up (the cart holds lines). */
  saleOpen(): boolean;
}

export const frameHooks: FrameHooks = {
  getOpenShift: async () => {
    const shift = await getOpenShift();
    return shift ? { id: shift.id } : null;
  },
  bindCart: () => undefined,
  clearCart: () => undefined,
  startInput: async () => undefined,
  refreshCatalogue: async () => undefined,
  openPalette: () => undefined,
  saleOpen: () => false,
};

function log(message: string, detail?: unknown): void {
  if (detail === undefined) console.warn(message);
  else console.warn(message, detail);
}

function asEmployee(reply: unknown): AuthenticatedEmployee | null {
  if (reply === null || typeof reply !== 'object') return null;
  const record = reply as Partial<AuthenticatedEmployee>;
  return typeof record.id === 'string' ? (record as AuthenticatedEmployee) : null;
}

export const shellStore: ShellStore = createShellStore();

export const session: UiSession = createSession({
  authenticate: async (pin) =>
    asEmployee(isStoreRegister() ? await storeLogin(pin) : await invoke('authenticate_pin', { pin })),
  revoke: async () => {
    if (isStoreRegister()) await storeLogout();
    else await invoke('revoke_data_access');
  },
  loadPermissionRows: async () => {
    if (isStoreRegister()) return storePermissions();
    const db = await getDb();
    return db.select<{ key: unknown; min_role: unknown }>('SELECT key, min_role FROM permissions');
  },
  getOpenShift: () => frameHooks.getOpenShift(),
  getEmployeeAccess: (id) => getEmployeeAccess(id),
  applyLocale: async () => {
    let value: string | null = null;
    try {
      value = await getSetting('locale');
    } catch {
      value = null;
    }
    applyLocaleSetting(value);
  },
  bindCart: (pair) => frameHooks.bindCart(pair),
  clearCart: () => frameHooks.clearCart(),
  log,
});

export const router: Router = createRouter(session, undefined, () => shellStore.get().updateInstalling);

export const updater: Updater = createUpdater({
  invoke: (command, args) => invoke(command, args ?? {}),
  saleOpen: () => frameHooks.saleOpen(),
  dialogOpen: () => shellStore.get().dialogOpen || shellStore.get().paletteOpen,
  unsavedChanges: () => session.hasUnsavedChanges(),
  setInstalling: (installing) => shellStore.update({ updateInstalling: installing }),
  pause: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  log,
});

let versionReply: Promise<string> | null = null;
let knownVersion: string | null = null;

/** The version of this run, as stamped into the program (the page's own build number only when native cannot tell). */
export function appVersion(): Promise<string> {
  versionReply ??= invoke<{ version?: unknown }>('shell:updater.version')
    .then(
      (reply) => (typeof reply?.version === 'string' && reply.version !== '' ? reply.version : APP_VERSION),
      () => APP_VERSION,
    )
    .then((version) => (knownVersion = version));
  return versionReply;
}

/** appVersion's answer once it came (asked for when the frame starts), else null. */
export function knownAppVersion(): string | null {
  return knownVersion;
}

const attentionPoll: AttentionPollDeps = {
  session,
  fetchSnapshot: () => getAdminAttentionSnapshot(),
  store: shellStore,
};

session.onSignedIn(() => {
  router.go(router.landingPage());
  timer?.pollAttention();
  invoke('shell:window.maximize').catch((error) => log('[window] failed to maximize after login', error));
});

/** The lock action: sign out, then the checkout page (which shows the lock screen). */
export function lockApp(): void {
  session.logout();
  router.go('checkout');
}

function registerFrameHotkeys(): void {
  const state = () => shellStore.get();
  hotkeys.register(
    'ctrl+tab',
    (event: KeyLike) => {
      const s = state();
      return (
        s.startup === 'ready' &&
        !s.versionBlocked &&
        !s.onboardingRequired &&
        !s.updateInstalling &&
        session.isLoggedIn &&
        session.shiftId !== null &&
        router.previous !== null &&
        !s.paletteOpen &&
        !s.dialogOpen &&
        !event.metaKey &&
        !event.isComposing &&
        !event.defaultPrevented
      );
    },
    (event) => {
      if (!event.repeat) router.goPrevious();
    },
  );
  hotkeys.register(
    'ctrl+k',
    () => {
      const s = state();
      const user = session.user;
      const manager =
        user !== null && (user.role === 'manager' || user.role === 'admin') && router.canVisit('dashboard');
      return (
        s.startup === 'ready' &&
        !s.updateInstalling &&
        user !== null &&
        (session.shiftId !== null || manager) &&
        !s.dialogOpen
      );
    },
    () => frameHooks.openPalette(),
  );
  hotkeys.register(
    'ctrl+l',
    () => true,
    () => lockApp(),
  );
}

let timer: Timer | null = null;

function startFrameTimers(): void {
  timer?.stop();
  timer = startTimers({
    refreshAccess: () => session.refreshAccess(),
    refreshStatus: async () => {
      if (isStoreRegister()) {
        try {
          await frameHooks.refreshCatalogue();
          shellStore.update({ storeConnected: true });
        } catch {
          shellStore.update({ storeConnected: false });
        }
      } else {
        const catalogue = frameHooks
          .refreshCatalogue()
          .catch((error: unknown) => log('[scan] catalogue not refreshed', error));
        shellStore.update({ syncStatus: await invoke('get_sync_status') });
        await catalogue;
      }
    },
    mayViewAttention: () => session.user !== null && session.can('view_admin_attention'),
    clearAttention: () => void clearAttention(attentionPoll),
    refreshAttention: () => refreshAttention(attentionPoll),
    tickClock: () => shellStore.update({ clock: Date.now() }),
    checkVersion: async () => {
      const reply = await invoke<{ blocked?: unknown; reason?: unknown } | null>('check_kill_switch_cmd', {
        product: PRODUCT,
        version: await appVersion(),
      });
      if (reply?.blocked === true) {
        shellStore.update({
          versionBlocked: true,
          blockedReason: typeof reply.reason === 'string' && reply.reason !== '' ? reply.reason : t('app.blockedBody'),
        });
      }
    },
    // The machine identifier is the data-protection secret; the page never
    // holds it. The native command sends a one-way digest of it instead.
    heartbeat: async () => {
      await invoke('send_heartbeat_cmd', {
        product: PRODUCT,
        version: await appVersion(),
        os: osName(String(globalThis.navigator?.platform ?? globalThis.navigator?.userAgent ?? '')),
        osVersion: null,
        deviceHash: 'unknown',
      });
    },
  });
}

export function stopFrame(): void {
  timer?.stop();
  timer = null;
}

let started: Promise<void> | null = null;

/** Brings the frame up once per page load. */
export function startFrame(): Promise<void> {
  if (started) return started;
  installDesktopRuntime();
  installSession(session);
  void appVersion();
  started = runStartup({
    store: shellStore,
    getStartupWarning,
    storeSetupStatus: () => invoke('store_setup_status'),
    refreshStoreMode,
    isStoreRegister,
    openLocalDatabase: async () => {
      const db = await getDb();
      await db.select('SELECT 1 AS ok');
      await clearActiveCartDraftsOnStartup();
    },
    onboardingRequired: async () =>
      isStoreRegister() ? storeOnboardingRequired() : (await listEmployees()).length === 0,
    startSession: () => session.startSession(),
    startInput: () => frameHooks.startInput(),
    registerHotkeys: registerFrameHotkeys,
    startTimers: startFrameTimers,
    warmCatalogue: () => {
      // Built in the idle time of the lock screen, so typing the PIN never waits for it;
      // a failure only means the first search reads the catalogue itself.
      getSearchIndex('active', { inTurns: true }).catch((error: unknown) =>
        log('[startup] product search index not built', error),
      );
    },
    recordFailure: (error) => recordDiagnosticsEvent('startup_failed', error),
    storeUnavailableText: () => t('store.startupUnavailable'),
    log,
  }).then(() => {
    // The window is up and start-up is done: a version on trial has started
    // healthy. A local database that did not open is not (a register whose
    // store is away is no fault of this version).
    const s = shellStore.get();
    if (s.startup !== 'error' || isStoreRegister()) void updater.started();
  });
  return started;
}

/** Shortcuts, and uncaught page errors and unhandled rejections reported to diagnostics as a category only. */
export function installGlobalHandlers(target: Window = window): void {
  target.addEventListener('error', (event) => recordDiagnosticsEvent('frontend_error', event.error ?? event.message));
  target.addEventListener('unhandledrejection', (event) => recordDiagnosticsEvent('unhandled_rejection', event.reason));
  target.addEventListener('keydown', (event) => {
    hotkeys.handle(event);
  });
}
