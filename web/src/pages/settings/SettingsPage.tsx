// The settings page: tabs for the store, the receipts, the data and the app.
// The fields of the store and receipts tabs are one form saved automatically
// by ./settingsLogic; the data tab draws the sections registered in
// ./dataSections; the app tab shows the version and checks for updates.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { invoke } from '../../lib/native/invoke';
import { recordDiagnosticsEvent } from '../../lib/diagnostics/diagnostics';
import { getSetting, setSettings } from '../../lib/db/repositories/settings.repo';
import { decodeBase64Strict } from '../../lib/domain/base64';
import { parseReceiptLogo, type ReceiptLogo } from '../../lib/domain/receiptLogo';
import { LOGO_REFUSAL_KEYS, prepareReceiptLogo } from '../../lib/printing/logo';
import {
  canTestDrawer,
  codepageOptions,
  isPrinterTargetForm,
  runDrawerTest,
  runTestPrint,
} from '../../lib/printing/printerSettings';
import { appVersion, knownAppVersion, session } from '../../shell/desktop';
import { CheckField } from '../../ui/fields';
import { useObserved, useRunner } from '../../ui/useRunner';
import { updateNow } from '../../shell/UpdatePrompt';
import { dataSections, type DataSectionContext } from './dataSections';
import { SettingsController, type SettingsTab } from './settingsLogic';
import './settings.css';

const TAB_LABELS: Record<SettingsTab, string> = {
  store: 'settings.tabs.store',
  printer: 'settings.tabs.printer',
  data: 'settings.tabs.data',
  updates: 'settings.tabs.updates',
};

export function SettingsPage() {
  useObserved(session);
  return <SettingsView key={session.user?.id ?? ''} />;
}

function SettingsView() {
  const { refresh } = useRunner();
  const controller = useMemo(
    () =>
      new SettingsController(
        {
          readSettings: (keys) => Promise.all(keys.map((key) => getSetting(key))),
          setSettings,
          session,
          reportSaveFailure: (error) => {
            recordDiagnosticsEvent('operation_failed', error);
            toast.error({ key: 'common.unexpectedError' });
          },
          log: (message, error) => console.warn(message, error),
        },
        refresh,
      ),
    [],
  );
  const c = controller;
  useEffect(() => {
    void c.load();
    return () => c.leave();
  }, []);

  if (!c.mayEdit()) {
    return (
      <div class="st-page" id="settings-page">
        <h1>{t('nav.settings')}</h1>
        <p id="settings-no-permission">{t('reports.noPermission')}</p>
      </div>
    );
  }

  const status = c.status();
  const tabs = c.visibleTabs();
  return (
    <div class="st-page" id="settings-page">
      <header class="st-header">
        <div>
          <p class="st-eyebrow">{t('settings.eyebrow')}</p>
          <h1>{t('nav.settings')}</h1>
        </div>
        <div class="st-status" id="settings-status" role="status">
          {status === 'unsaved' && <span>{t('settings.unsavedChanges')}</span>}
          {status === 'saved' && <span class="st-saved">{t('settings.saved')}</span>}
          {status === 'automatic' && <span>{t('settings.autosave')}</span>}
          {status === 'retry' && (
            <>
              <span>{t('settings.unsavedChanges')}</span>
              <button type="button" class="primary" id="settings-save" onClick={() => void c.flush()}>
                {t('common.save')}
              </button>
            </>
          )}
        </div>
      </header>

      <div
        class="st-tabs"
        role="tablist"
        aria-label={t('settings.tabs.label')}
        onKeyDown={(e) => {
          const next = c.tabAfterKey(e.key, currentLocale() === 'ar');
          if (!next) return;
          e.preventDefault();
          c.setTab(next);
          (document.getElementById(`settings-tab-${next}`) as HTMLElement | null)?.focus();
        }}
      >
        {tabs.map((tab) => (
          <button
            type="button"
            role="tab"
            key={tab}
            id={`settings-tab-${tab}`}
            aria-selected={c.tab === tab}
            aria-controls={`settings-panel-${tab}`}
            tabIndex={c.tab === tab ? 0 : -1}
            class={c.tab === tab ? 'on' : ''}
            onClick={() => c.setTab(tab)}
          >
            {t(TAB_LABELS[tab])}
          </button>
        ))}
      </div>

      <section
        class="st-panel"
        role="tabpanel"
        id={`settings-panel-${c.tab}`}
        aria-labelledby={`settings-tab-${c.tab}`}
      >
        {(c.tab === 'store' || c.tab === 'printer') && <FormTab controller={c} tab={c.tab} />}
        {c.tab === 'data' && <DataTab controller={c} />}
        {c.tab === 'updates' && <UpdatesTab />}
      </section>
    </div>
  );
}

function FormTab({ controller: c, tab }: { controller: SettingsController; tab: 'store' | 'printer' }) {
  if (c.loadFailed) {
    return (
      <div class="st-load-failed" id="settings-load-failed" role="alert">
        <p>{t('settings.loadFailed')}</p>
        <button type="button" class="primary" onClick={() => void c.load()}>
          {t('common.refresh')}
        </button>
      </div>
    );
  }
  if (!c.loaded || !c.fields) return <p>{t('common.loading')}</p>;
  return tab === 'store' ? <StoreTab controller={c} /> : <PrinterTab controller={c} />;
}

function TextField(props: {
  id: string;
  label: string;
  value: string;
  hint?: string;
  placeholder?: string;
  /** An address or path: typed and shown left to right in both languages. */
  ltr?: boolean;
  /** Shown in place of the hint while the value is not usable. */
  problem?: string | null;
  onInput: (value: string) => void;
}) {
  return (
    <label class="st-field">
      <span>{props.label}</span>
      <input
        id={props.id}
        value={props.value}
        placeholder={props.placeholder}
        dir={props.ltr ? 'ltr' : undefined}
        aria-invalid={props.problem ? true : undefined}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
      {props.problem ? (
        <small class="st-field-problem" role="alert" id={`${props.id}-problem`}>
          {props.problem}
        </small>
      ) : (
        props.hint && <small>{props.hint}</small>
      )}
    </label>
  );
}

function StoreTab({ controller: c }: { controller: SettingsController }) {
  const f = c.fields!;
  return (
    <>
      <section class="st-section" aria-labelledby="settings-store-title">
        <h2 id="settings-store-title">{t('settings.store')}</h2>
        <TextField
          id="settings-store-name"
          label={t('settings.storeName')}
          value={f.store_name}
          onInput={(v) => c.change({ store_name: v })}
        />
        <TextField
          id="settings-store-address"
          label={t('settings.storeAddress')}
          value={f.store_address}
          onInput={(v) => c.change({ store_address: v })}
        />
        <TextField
          id="settings-tax-id"
          label={t('settings.taxIdField')}
          value={f.tax_id}
          onInput={(v) => c.change({ tax_id: v })}
        />
      </section>
      <section class="st-section" aria-labelledby="settings-selling-title">
        <h2 id="settings-selling-title">{t('settings.selling')}</h2>
        <CheckField
          fieldClass="st-check"
          label={
            <>
              {t('settings.allowNegativeStock')}
              <small>{t('settings.allowNegativeStockHint')}</small>
            </>
          }
          id="settings-allow-negative-stock"
          checked={f.allow_negative_stock}
          disabled={!c.loaded || !session.can('manage_inventory')}
          onCheck={(allow_negative_stock) => c.change({ allow_negative_stock })}
        />
      </section>
    </>
  );
}

function LogoPreview({ logo }: { logo: ReceiptLogo }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    const bytes = decodeBase64Strict(logo.data_base64);
    if (!ctx || !bytes) return;
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, logo.width, logo.height);
    ctx.fillStyle = '#000';
    const stride = logo.width / 8;
    for (let y = 0; y < logo.height; y++) {
      for (let x = 0; x < logo.width; x++) {
        if (bytes[y * stride + (x >> 3)] & (0x80 >> (x & 7))) ctx.fillRect(x, y, 1, 1);
      }
    }
  }, [logo]);
  return <canvas ref={canvas} width={logo.width} height={logo.height} />;
}

function PrinterTab({ controller: c }: { controller: SettingsController }) {
  const f = c.fields!;
  const [busy, setBusy] = useState(false);
  const logo = parseReceiptLogo(f.receipt_logo);
  const act = async (work: () => Promise<{ ok: boolean; message: string }>) => {
    setBusy(true);
    try {
      // The test reads the saved settings: save what was just typed first.
      const outcome = await c.runPrinterAction(async () => {
        await c.flush();
        return work();
      });
      if (outcome.ok) toast.success(outcome.message);
      else toast.error(outcome.message);
    } finally {
      setBusy(false);
    }
  };
  const chooseLogo = async (file: File | undefined) => {
    if (!file) return;
    const result = await c.runPrinterAction(() => prepareReceiptLogo(file));
    if (typeof result === 'string') toast.error({ key: LOGO_REFUSAL_KEYS[result] });
    else c.change({ receipt_logo: JSON.stringify(result) });
  };
  return (
    <>
      <section class="st-section" aria-labelledby="settings-printer-title">
        <h2 id="settings-printer-title">{t('settings.printer')}</h2>
        <TextField
          id="settings-printer-target"
          label={t('settings.printerTarget')}
          hint={t('settings.printerTargetHint')}
          placeholder={t('settings.printerTargetExample')}
          ltr
          problem={
            f.printer_target.trim() !== '' && !isPrinterTargetForm(f.printer_target)
              ? t('settings.printerTargetForm')
              : null
          }
          value={f.printer_target}
          onInput={(v) => c.change({ printer_target: v })}
        />
        <div class="st-pair">
          <label class="st-field">
            <span>{t('settings.paper')}</span>
            <select
              id="settings-paper"
              value={f.paper_mm}
              onChange={(e) => c.change({ paper_mm: (e.target as HTMLSelectElement).value === '58' ? '58' : '80' })}
            >
              <option value="80">{t('settings.paper80')}</option>
              <option value="58">{t('settings.paper58')}</option>
            </select>
          </label>
          <label class="st-field">
            <span>{t('settings.codepage')}</span>
            <select
              id="settings-codepage"
              value={f.receipt_codepage}
              onChange={(e) => c.change({ receipt_codepage: (e.target as HTMLSelectElement).value })}
            >
              {codepageOptions().map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
        </div>
        <CheckField
          fieldClass="st-check"
          label={t('settings.rtl')}
          id="settings-rtl"
          checked={f.receipt_rtl}
          onCheck={(receipt_rtl) => c.change({ receipt_rtl })}
        />
        <CheckField
          fieldClass="st-check"
          label={
            <>
              {t('settings.autoPrintReceipt')}
              <small>{t('settings.autoPrintReceiptHint')}</small>
            </>
          }
          id="settings-auto-print"
          checked={f.auto_print_receipt}
          onCheck={(auto_print_receipt) => c.change({ auto_print_receipt })}
        />
        <div class="st-actions">
          <button
            type="button"
            id="settings-test-print"
            disabled={busy}
            onClick={() => void act(() => runTestPrint(f.printer_target))}
          >
            {t('settings.testPrint')}
          </button>
          {canTestDrawer() && (
            <button
              type="button"
              id="settings-test-drawer"
              disabled={busy}
              onClick={() => void act(() => runDrawerTest(f.printer_target))}
            >
              {t('settings.testDrawer')}
            </button>
          )}
        </div>
      </section>
      <section class="st-section" aria-labelledby="settings-receipt-title">
        <h2 id="settings-receipt-title">{t('settings.receiptDesign')}</h2>
        <TextField
          id="settings-footer"
          label={t('settings.receiptFooter')}
          value={f.receipt_footer}
          onInput={(v) => c.change({ receipt_footer: v })}
        />
        <div class="st-field">
          <span>{t('settings.receiptLogo')}</span>
          <small>{t('settings.receiptLogoHint')}</small>
          {logo && (
            <span class="st-logo" aria-label={t('settings.receiptLogoPreview')}>
              <LogoPreview logo={logo} />
            </span>
          )}
          <div class="st-actions">
            <label class="st-file">
              {t(logo ? 'settings.replaceLogo' : 'settings.uploadLogo')}
              <input
                type="file"
                id="settings-logo"
                accept="image/png,image/jpeg"
                onChange={(e) => void chooseLogo((e.target as HTMLInputElement).files?.[0])}
              />
            </label>
            {logo && (
              <button type="button" id="settings-remove-logo" onClick={() => c.change({ receipt_logo: '' })}>
                {t('settings.removeLogo')}
              </button>
            )}
          </div>
        </div>
      </section>
    </>
  );
}

function DataTab({ controller: c }: { controller: SettingsController }) {
  return (
    <div class="st-data" id="settings-data">
      {dataSections().map((section) => {
        const context: DataSectionContext = {
          runAction: async (action) => {
            c.setDataActionRunning(true);
            try {
              return await action();
            } finally {
              c.setDataActionRunning(false);
            }
          },
          actionRunning: () => c.dataActionRunning,
          choice: <T,>() => c.dataChoices[section.id] as T | undefined,
          keepChoice: (value) => c.setDataChoice(section.id, value),
        };
        const Section = section.Component;
        return <Section key={section.id} context={context} />;
      })}
    </div>
  );
}

function UpdatesTab() {
  const [state, setState] = useState<
    { kind: 'idle' | 'checking' | 'failed' | 'current' } | { kind: 'available'; version: string }
  >({ kind: 'idle' });
  const [running, setRunning] = useState<string>(knownAppVersion() ?? '');
  useEffect(() => {
    void appVersion().then(setRunning);
  }, []);
  const check = async () => {
    setState({ kind: 'checking' });
    try {
      const reply = await invoke<{ available?: unknown; version?: unknown }>('shell:updater.check', {});
      setState(
        reply?.available === true ? { kind: 'available', version: String(reply.version ?? '') } : { kind: 'current' },
      );
    } catch {
      setState({ kind: 'failed' });
    }
  };
  return (
    <section class="st-section" aria-labelledby="settings-updates-title">
      <h2 id="settings-updates-title">{t('settings.updates')}</h2>
      <p id="settings-version">{t('settings.currentVersion', { version: running })}</p>
      <button
        type="button"
        id="settings-check-updates"
        disabled={state.kind === 'checking'}
        onClick={() => void check()}
      >
        {t('settings.checkUpdates')}
      </button>
      <p id="settings-update-status" role="status">
        {state.kind === 'checking' && t('common.loading')}
        {state.kind === 'current' && t('settings.upToDate')}
        {state.kind === 'failed' && t('settings.updateCheckFailed')}
        {state.kind === 'available' && t('settings.updateAvailable', { version: state.version })}
      </p>
      {state.kind === 'available' && (
        <button type="button" class="primary" id="settings-update-now" onClick={() => void updateNow()}>
          {t('updater.update')}
        </button>
      )}
    </section>
  );
}
