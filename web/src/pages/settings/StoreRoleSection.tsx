// The Data tab's store section on a register (the main PC included): the
// PC's role, the store's registers and the pairing of new ones for an
// administrator, and the connection file of a further register. On a
// standalone PC the tab shows instead the card that turns it into the main
// PC. The state and the refresh are ./storeRoleLogic.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { localeDigits, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { reportUnexpected } from '../../lib/i18n/report';
import { invoke, saveFileDialog } from '../../lib/native/invoke';
import { isMainRegister, isStoreRegister } from '../../lib/store/callPath';
import { getOpenShift } from '../../lib/db/repositories/shifts.repo';
import { session } from '../../shell/desktop';
import { useRunner } from '../../ui/useRunner';
import { Message, Sep } from '../../ui/bidi';
import { PairingCode } from '../../ui/PairingCode';
import { MainPcSetupDialog } from '../store-setup/StoreSetupScreen';
import type { DataSectionContext } from './dataSections';
import { StoreRoleController, type PanelEmployee, type StoreRoleDeps } from './storeRoleLogic';

function panelEmployee(): PanelEmployee | null {
  const user = session.user;
  if (!user) return null;
  const manageData = session.can('manage_data');
  return { user, admin: user.role === 'admin' && manageData, manageData };
}

function RolePanel({ c }: { c: StoreRoleController }) {
  const admin = c.isAdministrator();
  return (
    <section class="st-section" id="settings-store-role" aria-labelledby="settings-store-role-title" data-main={c.main}>
      <h2 id="settings-store-role-title">
        {t(c.main ? 'storeSetup.mainWithRegister' : 'storeSetup.connectedRegister')}
      </h2>
      <p>{t(c.main ? 'storeSetup.mainRoleHelp' : 'storeSetup.registerRoleHelp')}</p>
      {c.setupError && (
        <p class="co-error" role="alert" id="settings-store-setup-error">
          {t(c.setupError)}
        </p>
      )}
      {admin && (
        <>
          {c.registers.length > 0 && (
            <>
              <h3>{t('storeSetup.registers')}</h3>
              <ul class="st-lan-list" id="settings-store-registers">
                {c.registers.map((r) => (
                  <li key={r.id} class="st-lan-item" data-register={r.id}>
                    <span>
                      <Message k="storeSetup.registerNumber" values={{ number: localeDigits(r.terminal_code) }} />
                      <Sep />
                      <bdi>{r.name}</bdi>
                    </span>
                  </li>
                ))}
              </ul>
            </>
          )}
          <div class="st-actions">
            <button
              type="button"
              id="settings-store-add-register"
              disabled={c.busy}
              aria-busy={c.busy}
              onClick={() => void c.act('open')}
            >
              {t('storeSetup.addRegister')}
            </button>
          </div>
          {c.pairing.open && (
            <p class="st-state" id="settings-store-pairing-open">
              {t('storeSetup.pairingOpen')}
            </p>
          )}
          {c.actionError && (
            <p class="co-error" role="alert" id="settings-store-action-error">
              {t(c.actionError)}
            </p>
          )}
          {c.pairing.requests.length > 0 && (
            <ul class="st-lan-list" id="settings-store-requests">
              {c.pairing.requests.map((r) => (
                <li key={r.requestId} class="st-lan-card" data-request={r.requestId}>
                  <strong>{r.name}</strong>
                  <small>{t('storeSetup.confirmCode')}</small>
                  <p class="st-lan-code">
                    <PairingCode code={r.code} />
                  </p>
                  <span class="st-actions">
                    <button
                      type="button"
                      data-approve={r.requestId}
                      aria-busy={c.busy}
                      onClick={() => void c.approve(r)}
                    >
                      {t('storeSetup.approve')}
                    </button>
                    <button
                      type="button"
                      data-deny={r.requestId}
                      disabled={c.busy}
                      aria-busy={c.busy}
                      onClick={() => void c.deny(r)}
                    >
                      {t('storeSetup.deny')}
                    </button>
                  </span>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

function ConnectionExport({ c }: { c: StoreRoleController }) {
  const [name, setName] = useState('');
  const [endpoint, setEndpoint] = useState('');
  const ready = name.trim() !== '' && endpoint.trim() !== '';
  return (
    <section class="st-section" id="settings-store-export" aria-labelledby="settings-store-export-title">
      <h2 id="settings-store-export-title">{t('storeSetup.advanced')}</h2>
      <h3>{t('store.centralService')}</h3>
      {/* The main PC's own backups are its section above; other registers keep none. */}
      {!isMainRegister() && <p>{t('store.serverManagedData')}</p>}
      <div class="st-pair">
        <label class="st-field">
          <span>{t('store.registerName')}</span>
          <input
            id="settings-store-export-name"
            value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
          />
        </label>
        <label class="st-field">
          <span>{t('store.serverEndpoint')}</span>
          <input
            id="settings-store-export-endpoint"
            dir="ltr"
            value={endpoint}
            onInput={(e) => setEndpoint((e.target as HTMLInputElement).value)}
          />
        </label>
      </div>
      <small>{t('store.connectionFileHelp')}</small>
      <div class="st-actions">
        <button
          type="button"
          id="settings-store-export-button"
          disabled={!ready || c.exporting}
          aria-busy={c.exporting}
          onClick={() => void c.exportConnection(name, endpoint)}
        >
          {t('store.exportConnection')}
        </button>
      </div>
    </section>
  );
}

/**
 * What the section's controller works with on the page: the native side, the
 * signed-in employee, the save dialog, and the frame's notices (a failed
 * export is the frame's generic failure, which also records its report).
 */
export function storeRoleSectionDeps(): StoreRoleDeps {
  return {
    invoke: (command, args) => invoke(command, args),
    employee: panelEmployee,
    isRegister: isStoreRegister,
    saveDialog: (options) => saveFileDialog({ title: t('store.exportConnection'), ...options }),
    exported: () => toast.success({ key: 'store.connectionExported' }),
    exportFailed: (error) => reportUnexpected(error),
  };
}

export function StoreRoleSection() {
  const { refresh } = useRunner();
  const c = useMemo(() => new StoreRoleController(storeRoleSectionDeps(), refresh), []);
  useEffect(() => {
    c.start();
    return () => c.stop();
  }, []);
  return (
    <>
      <RolePanel c={c} />
      <ConnectionExport c={c} />
    </>
  );
}

/** A standalone PC's card that opens the main-PC setup in its existing-data mode. */
export function MainPcSetupCard({ context }: { context: DataSectionContext }) {
  const [open, setOpen] = useState(false);
  const [shiftOpen, setShiftOpen] = useState(session.shiftId !== null);
  useEffect(() => {
    let current = true;
    getOpenShift().then(
      (shift) => current && setShiftOpen(shift !== null || session.shiftId !== null),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, []);
  return (
    <section class="st-section" id="settings-main-pc" aria-labelledby="settings-main-pc-title">
      <h2 id="settings-main-pc-title">{t('storeSetup.configureMain')}</h2>
      <p>{t('storeSetup.migrationHelp')}</p>
      <div class="st-actions">
        <button
          type="button"
          id="settings-main-pc-open"
          disabled={shiftOpen || context.actionRunning()}
          onClick={() => setOpen(true)}
        >
          {t('storeSetup.startMain')}
        </button>
      </div>
      {open && <MainPcSetupDialog onClose={() => setOpen(false)} />}
    </section>
  );
}
