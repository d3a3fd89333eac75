// The store setup screen: this PC's role (main PC or extra register), the
// main PC's recovery password, the search for stores and the pairing with
// its code, and the last step that restarts the application. Shown full
// window while the PC has no role yet, and in a dialog ("existing data"
// mode) when an administrator turns a standalone PC into the main PC. The
// decisions are ./storeSetupLogic; this file only draws them.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import { useRunner } from '../../ui/useRunner';
import { t } from '../../lib/i18n';
import { invoke } from '../../lib/native/invoke';
import { runExclusiveDatabaseRestore } from '../../lib/db/standalone';
import { session } from '../../shell/desktop';
import { LanguageSwitch } from '../../shell/LanguageSwitch';
import { Modal } from '../../ui/Modal';
import { PairingCode } from '../../ui/PairingCode';
import { StoreSetupController, type StoreSetupDeps, type StoreSetupProps } from './storeSetupLogic';
import './storeSetup.css';

/** The signed-in administrator's right to set up the main PC, and the session token it goes with. */
export function mainSetupAdministrator(): { allowed: boolean; token: string | null } {
  const user = session.user;
  const allowed = user !== null && user.role === 'admin' && session.can('manage_data');
  return { allowed, token: allowed && user?.session_token ? user.session_token : null };
}

const screenDeps = (): StoreSetupDeps => ({
  invoke: (command, args) => invoke(command, args),
  administrator: mainSetupAdministrator,
  runExclusive: (work) => runExclusiveDatabaseRestore(work),
});

function useController(props: StoreSetupProps, deps: StoreSetupDeps): StoreSetupController {
  const { refresh } = useRunner();
  const controller = useMemo(() => new StoreSetupController(deps, props, refresh), []);
  useEffect(() => {
    controller.open();
    return () => controller.close();
  }, []);
  return controller;
}

function Logo() {
  return (
    <svg class="ss-logo" viewBox="0 0 40 40" aria-hidden="true" focusable="false">
      <rect x="2" y="2" width="36" height="36" rx="9" fill="#1f6feb" />
      <path
        d="M11 12 L20 29 L29 12"
        fill="none"
        stroke="#fff"
        stroke-width="4"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}

function Field(props: {
  id: string;
  label: string;
  value: string;
  type?: string;
  help?: string;
  ltr?: boolean;
  onInput(value: string): void;
}) {
  return (
    <label class="ss-field">
      <span>{props.label}</span>
      <input
        id={props.id}
        type={props.type ?? 'text'}
        dir={props.ltr ? 'ltr' : undefined}
        autocomplete={props.type === 'password' ? 'off' : undefined}
        value={props.value}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
      {props.help && <small>{props.help}</small>}
    </label>
  );
}

function RoleChoice({ c }: { c: StoreSetupController }) {
  const option = (step: 'main' | 'join', id: string, label: string, help: string, choose: () => void) => (
    <button
      type="button"
      id={id}
      class={`ss-role${c.step === step ? ' on' : ''}`}
      aria-pressed={c.step === step}
      onClick={choose}
    >
      <strong>{t(label)}</strong>
      <small>{t(help)}</small>
    </button>
  );
  return (
    <div class="ss-roles" role="group" aria-label={t('storeSetup.subtitle')}>
      {option('main', 'store-setup-role-main', 'storeSetup.main', 'storeSetup.mainHelp', () => c.chooseMain())}
      {option('join', 'store-setup-role-join', 'storeSetup.join', 'storeSetup.joinHelp', () => c.chooseJoin())}
    </div>
  );
}

function MainStep({ c }: { c: StoreSetupController }) {
  return (
    <div class="ss-step" id="store-setup-main">
      {/* In the dialog its title is the heading. */}
      {c.existing && <p>{t('storeSetup.migrationHelp')}</p>}
      <p class="ss-note">{t('storeSetup.keepMainOn')}</p>
      <div class="ss-pair">
        <Field
          id="store-setup-password"
          type="password"
          label={t('storeSetup.password')}
          value={c.password}
          onInput={(v) => c.setField('password', v)}
        />
        <Field
          id="store-setup-password-confirm"
          type="password"
          label={t('storeSetup.passwordConfirm')}
          value={c.confirmation}
          onInput={(v) => c.setField('confirmation', v)}
        />
      </div>
      <small>{t('storeSetup.passwordHelp')}</small>
    </div>
  );
}

function JoinStep({ c }: { c: StoreSetupController }) {
  return (
    <div class="ss-step" id="store-setup-join">
      <p class="ss-note">{t('storeSetup.openPairingHelp')}</p>
      <ul class="ss-stores" id="store-setup-stores" aria-busy={c.searching}>
        {c.stores.map((s) => (
          <li key={s.endpoint}>
            <button
              type="button"
              class={`ss-store${c.endpoint === s.endpoint ? ' on' : ''}`}
              aria-pressed={c.endpoint === s.endpoint}
              data-endpoint={s.endpoint}
              onClick={() => c.chooseStore(s)}
            >
              <strong>{s.name}</strong>
              <small>{s.pc}</small>
            </button>
          </li>
        ))}
        {!c.searching && c.stores.length === 0 && (
          <li class="ss-empty" id="store-setup-no-stores">
            {t('storeSetup.noStores')}
          </li>
        )}
        {c.searching && <li class="ss-empty">{t('common.loading')}</li>}
      </ul>
      <div class="ss-links">
        <button type="button" id="store-setup-search" disabled={c.searching} onClick={() => void c.search()}>
          {t('storeSetup.searchAgain')}
        </button>
        <button type="button" id="store-setup-manual" aria-expanded={c.manual} onClick={() => c.showManual()}>
          {t('storeSetup.manual')}
        </button>
      </div>
      <div class="ss-pair">
        {c.manual && (
          <Field
            id="store-setup-address"
            label={t('storeSetup.address')}
            help={t('storeSetup.addressHelp')}
            ltr
            value={c.endpoint}
            onInput={(v) => c.setField('endpoint', v)}
          />
        )}
        <Field
          id="store-setup-name"
          label={t('store.registerName')}
          value={c.name}
          onInput={(v) => c.setField('name', v)}
        />
      </div>
    </div>
  );
}

function PairingStep({ c }: { c: StoreSetupController }) {
  const pairing = c.pairing!;
  return (
    <div class="ss-step ss-pairing" id="store-setup-pairing" data-state={pairing.state ?? ''}>
      <h2>{t('storeSetup.join')}</h2>
      <p id="store-setup-pairing-text">
        {t(pairing.state === 'denied' ? 'storeSetup.denied' : 'storeSetup.compareCode')}
      </p>
      <PairingCode code={pairing.code} id="store-setup-code" />
      <p class="ss-note">{t('storeSetup.ownerApprove')}</p>
    </div>
  );
}

function ReadyStep({ c }: { c: StoreSetupController }) {
  return (
    <div class="ss-step" id="store-setup-ready" data-starting={c.mainStarting}>
      <h2>{t(c.mainStarting ? 'storeSetup.mainStarting' : 'storeSetup.ready')}</h2>
      <p>{t(c.mainStarting ? 'storeSetup.mainStartingHelp' : 'storeSetup.readyHelp')}</p>
    </div>
  );
}

/** The button that moves the current step on. */
function StepAction({ c }: { c: StoreSetupController }) {
  if (c.step === 'main') {
    return (
      <button
        type="submit"
        form="store-setup-form"
        class="primary"
        id="store-setup-start-main"
        disabled={c.busy}
        aria-busy={c.busy}
      >
        {t('storeSetup.startMain')}
      </button>
    );
  }
  if (c.step === 'join' && c.pairing === null) {
    return (
      <button
        type="submit"
        form="store-setup-form"
        class="primary"
        id="store-setup-connect"
        disabled={c.busy || !c.canConnect}
        aria-busy={c.busy}
      >
        {t('storeSetup.connect')}
      </button>
    );
  }
  if (c.step === 'join') {
    return (
      <button
        type="button"
        id="store-setup-cancel-pairing"
        disabled={c.busy || c.polling}
        onClick={() => void c.cancel()}
      >
        {t('storeSetup.cancelPairing')}
      </button>
    );
  }
  return (
    <button
      type="button"
      class="primary"
      id="store-setup-finish"
      disabled={c.busy}
      aria-busy={c.busy}
      onClick={() => void c.finish()}
    >
      {t(c.mainStarting ? 'storeSetup.retryMain' : 'storeSetup.finish')}
    </button>
  );
}

function Body({ c, actions }: { c: StoreSetupController; actions?: ComponentChildren }) {
  return (
    <form
      id="store-setup-form"
      class="ss-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void (c.step === 'main' ? c.submitMain() : c.submitJoin());
      }}
    >
      {!c.existing && (
        <header class="ss-header">
          <Logo />
          <h1>{t('storeSetup.title')}</h1>
        </header>
      )}
      {!c.existing && !c.mainStarting && c.pairing === null && <p class="ss-subtitle">{t('storeSetup.subtitle')}</p>}
      {c.error && (
        <p class="ss-error" role="alert" id="store-setup-error">
          {t(c.error)}
        </p>
      )}
      {c.showsRoleChoice && <RoleChoice c={c} />}
      {c.step === 'main' && <MainStep c={c} />}
      {c.step === 'join' && (c.pairing === null ? <JoinStep c={c} /> : <PairingStep c={c} />)}
      {c.step === 'ready' && <ReadyStep c={c} />}
      {actions}
    </form>
  );
}

/** Full window, before the PC has a role: start-up hands over what `store_setup_status` said. */
export function StoreSetupScreen(props: StoreSetupProps) {
  const c = useController(props, screenDeps());
  return (
    <main class="store-setup-screen" id="store-setup-screen" data-step={c.step} aria-busy={c.busy}>
      <div class="ss-language">
        <LanguageSwitch />
      </div>
      <Body
        c={c}
        actions={
          <div class="ss-actions">
            <StepAction c={c} />
          </div>
        }
      />
    </main>
  );
}

/** The existing-data mode: a standalone PC's administrator makes it the main PC. */
export function MainPcSetupDialog({ onClose }: { onClose(): void }) {
  const c = useController({ existing: true }, screenDeps());
  const close = () => {
    if (!c.busy) onClose();
  };
  return (
    <Modal
      id="store-setup-dialog"
      editor
      title={t('storeSetup.configureMain')}
      busy={c.busy}
      onClose={close}
      actions={
        <>
          <StepAction c={c} />
          <button type="button" id="store-setup-close" disabled={c.busy} onClick={close}>
            {t('common.close')}
          </button>
        </>
      }
    >
      <div class="store-setup-existing" id="store-setup-screen" data-step={c.step} aria-busy={c.busy}>
        <Body c={c} />
      </div>
    </Modal>
  );
}
