// The application frame: picks the full-screen state (recovery, store setup,
// errors, first run, lock screen, main layout) and hosts the pages.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { currentLocale, t, type Locale } from './lib/i18n';
import { invoke } from './lib/native/invoke';
import { scheduleDatabaseReencryption } from './lib/db/standalone';
import { getSetting, setSetting, setInitialSetupSettings } from './lib/db/repositories/settings.repo';
import { createEmployee } from './lib/db/repositories/employees.repo';
import { isMainRegister, isStoreRegister, storePublic } from './lib/store/callPath';
import { RecoveryScreen } from './pages/recovery/RecoveryScreen';
import { LockScreen, type LockScreenProps } from './pages/lock/LockScreen';
import { SetupScreen } from './pages/setup/SetupScreen';
import { OpenShiftScreen } from './pages/shifts/OpenShiftScreen';
import type { LockDeps } from './pages/lock/lockController';
import type { SetupDeps } from './pages/setup/setupController';
import { chooseScreen, navigation, showsLanguageSwitch, type Screen } from './shell/screens';
import { pageInfo, type PageId } from './shell/router';
import { lockApp, router, session, shellStore, startFrame } from './shell/desktop';
import { ToastStack } from './shell/Toasts';
import { LanguageSwitch } from './shell/LanguageSwitch';
import { StoreSetupScreen } from './pages/store-setup/StoreSetupScreen';
import { Message } from './ui/bidi';
import { useObserved } from './ui/useRunner';
import { syncHeaderState } from './shell/syncHeader';
import { toast } from './lib/i18n/toast';
import { UpdateOffer, UpdateProgress } from './shell/UpdatePrompt';

/** Page components, registered by their screens as they are built. */
const pages = new Map<PageId, ComponentType>();

export function registerPage(page: PageId, component: ComponentType): void {
  pages.set(page, component);
}

const lockDeps: LockDeps = {
  readLockout: () => getSetting('pin_lockout'),
  saveLockout: (value) => setSetting('pin_lockout', value),
  login: (pin) => session.login(pin),
  canSignIn: () => !session.isLoggedIn && !session.loginRunning,
  now: () => Date.now(),
  log: (message, error) => console.warn(message, error),
};

// Administrator PIN recovery from the lock screen of a standalone or main PC.
const recoveryDeps: LockScreenProps['recovery'] = {
  forgotPin: (email) => invoke('pos_forgot_pin', { email }),
  verifyReset: (email, otp) => invoke<{ reset_token?: unknown } | null>('pos_verify_pin_reset', { email, otp }),
  resetPin: (resetToken, newPin) => invoke('pos_reset_admin_pin', { resetToken, newPin }),
  scheduleReencryption: () => scheduleDatabaseReencryption(),
  context: () => ({ user: session.user, shiftId: session.shiftId }),
  log: (message, error) => console.warn(message, error),
};

const setupDeps: SetupDeps = {
  isRegister: isStoreRegister,
  onboardAtStore: (input) => storePublic('onboard', input as unknown as Record<string, unknown>),
  hashPin: (pin) => invoke<string>('hash_pin', { pin }),
  // The machine identifier is the data-protection secret of this PC; the
  // page never holds it, so none is stored with the shop's settings.
  saveInitialSettings: (storeName, adminEmail) => setInitialSetupSettings(storeName, adminEmail, ''),
  createAdministrator: (fullName, pinHash) => createEmployee({ fullName, pinHash, role: 'admin' }),
  login: (pin) => session.login(pin),
  complete: () => shellStore.update({ onboardingRequired: false }),
  log: (message, error) => console.warn(message, error),
};

// The session as the frame observes it: a change of who is signed in or of
// their rights first moves the router off a page they may no longer see, so
// the frame never draws that page for them.
const accessCheckedSession = {
  subscribe: (listener: () => void) =>
    session.subscribe(() => {
      router.ensureAccess();
      listener();
    }),
};

function useFrame() {
  useObserved(shellStore, accessCheckedSession, router);
  // After the listeners above are in place, so no change of the start-up is missed.
  useEffect(() => {
    void startFrame();
  }, []);
}

function ErrorScreen({ message, main }: { message: string; main: boolean }) {
  const reload = () => globalThis.location?.reload();
  return (
    <main class="error-screen" id="error-screen">
      <p role="alert">
        <Message k="db.error" values={{ message }} />
      </p>
      <button
        type="button"
        class="primary"
        onClick={() => {
          if (main) invoke('store_setup_retry').then(reload, reload);
          else reload();
        }}
      >
        {t('db.retry')}
      </button>
    </main>
  );
}

// The cloud sync state in the header; a click runs a pass now. Registers
// forward their work to the store and show no cloud state here.
function SyncHeader() {
  const [busy, setBusy] = useState(false);
  if (isStoreRegister()) return null;
  const state = syncHeaderState(shellStore.get().syncStatus);
  const run = async () => {
    if (!state.canSyncNow || busy) return;
    setBusy(true);
    try {
      shellStore.update({ syncStatus: await invoke('sync_now') });
    } catch {
      toast.error({ key: 'sync.manualFailed' });
      try {
        shellStore.update({ syncStatus: await invoke('get_sync_status') });
      } catch {
        // the next refresh shows it
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <button
      type="button"
      class={`sync-state sync-state-${state.key.replace('sync.', '')}`}
      id="sync-state"
      disabled={!state.canSyncNow || busy}
      aria-busy={busy}
      onClick={run}
    >
      {t(state.key, state.values)}
    </button>
  );
}

function navLabel(page: PageId): string {
  const count = shellStore.get().attentionCount;
  if (page === 'attention' && count > 0) return t('nav.attentionWithCount', { count });
  return t(pageInfo(page)?.labelKey ?? page);
}

function MainLayout() {
  const { primary, more } = navigation((page) => router.canVisit(page));
  const current = router.current;
  const visible = router.canVisit(current) || router.hasLeaveLock;
  const Page = pages.get(current);
  const navButton = (page: PageId) => (
    <button
      type="button"
      key={page}
      class={`nav-item${page === current ? ' active' : ''}`}
      data-page={page}
      aria-current={page === current ? 'page' : undefined}
      onClick={(event) => {
        // A page chosen from "More" closes the menu behind it.
        (event.currentTarget as HTMLElement).closest('details')?.removeAttribute('open');
        router.go(page);
      }}
    >
      {navLabel(page)}
    </button>
  );
  return (
    <div class="main-layout" id="main-layout">
      <header class="main-header">
        <nav aria-label={t('app.mainNavigation')} class="main-nav">
          {primary.map(navButton)}
          {more.length > 0 && (
            <details class="nav-more">
              <summary>{t('nav.more')}</summary>
              {more.map(navButton)}
            </details>
          )}
        </nav>
        <SyncHeader />
        <span class="signed-in" id="signed-in-as">
          <Message k="pin.signedInAs" values={{ name: session.user?.full_name ?? '' }} />
        </span>
        <button type="button" class="lock-button" id="lock-button" onClick={lockApp}>
          {t('pin.lock')}
        </button>
      </header>
      <UpdateOffer />
      <section class="page-area" id="page-area" data-page={current}>
        {visible ? (
          Page ? (
            <Page />
          ) : (
            <h1 class="page-title">{t(pageInfo(current)?.labelKey ?? current)}</h1>
          )
        ) : (
          <div class="no-pages" id="no-pages">
            <h1>{t('access.noPagesTitle')}</h1>
            <p>{t('access.noPagesBody')}</p>
            <button type="button" class="primary" onClick={lockApp}>
              {t('access.lockApp')}
            </button>
          </div>
        )}
      </section>
    </div>
  );
}

function ScreenBody({ screen }: { screen: Screen }) {
  const state = shellStore.get();
  switch (screen) {
    case 'storeSetup':
      return (
        <StoreSetupScreen
          pendingMain={state.storeSetup?.main === true}
          pendingJoin={state.storeSetup?.pendingJoin ?? null}
          startupError={state.storeSetup?.error ?? null}
        />
      );
    case 'error':
      return <ErrorScreen message={state.startupError ?? ''} main={state.storeSetup?.main === true} />;
    case 'recovery':
      return <RecoveryScreen />;
    case 'blocked':
      return (
        <main class="blocked-screen" id="blocked-screen">
          <h1>{t('app.blockedTitle')}</h1>
          <p>{state.blockedReason ?? t('app.blockedBody')}</p>
          <p>{t('app.blockedUpdateHint')}</p>
          <UpdateOffer />
        </main>
      );
    case 'onboarding':
      return <SetupScreen deps={setupDeps} />;
    case 'lock':
      return isStoreRegister() && !isMainRegister() ? (
        <LockScreen deps={lockDeps} footer={<p class="lock-note">{t('store.pinRecovery')}</p>} />
      ) : (
        <LockScreen deps={lockDeps} recovery={recoveryDeps} />
      );
    case 'openShift':
      return <OpenShiftScreen />;
    case 'main':
      return <MainLayout />;
    default:
      return (
        <main class="loading-screen" id="loading-screen">
          <p>{t('common.loading')}</p>
        </main>
      );
  }
}

export function FrameView({ screen, locale }: { screen: Screen; locale: Locale }) {
  return (
    <div id="vorthane-root" class={`frame frame-${screen}`} data-ready="true" data-screen={screen} data-locale={locale}>
      {showsLanguageSwitch(screen) && <LanguageSwitch locale={locale} />}
      <ScreenBody screen={screen} />
      <UpdateProgress />
      <ToastStack />
    </div>
  );
}

export function App() {
  useFrame();
  const screen = chooseScreen(shellStore.get(), session, router);
  return <FrameView screen={screen} locale={currentLocale()} />;
}
