// The Data tab's crash-report section: whether failure categories may be sent
// to the maker, switched by an employee who may manage data.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { invoke } from '../../lib/native/invoke';
import { session } from '../../shell/desktop';
import type { DataSectionContext } from './dataSections';

export function DiagnosticsSection({ context }: { context: DataSectionContext }) {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    invoke<boolean>('get_monitoring_consent', {}).then(
      (value) => setEnabled(value === true),
      () => setEnabled(null),
    );
  }, []);
  const toggle = async () => {
    if (enabled === null) return;
    const user = session.user;
    setBusy(true);
    setFailed(false);
    try {
      await context.runAction(() =>
        invoke('set_monitoring_consent', { enabled: !enabled, sessionToken: user?.session_token ?? '' }),
      );
      if (session.user === user) setEnabled(!enabled);
    } catch {
      if (session.user === user) setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="st-section" id="settings-diagnostics" aria-labelledby="settings-diagnostics-title">
      <h2 id="settings-diagnostics-title">{t('settings.diagnosticsTitle')}</h2>
      <p>{t('settings.diagnosticsHelp')}</p>
      <p class="st-state" id="settings-diagnostics-state">
        {enabled === null ? '—' : t(enabled ? 'settings.diagnosticsOn' : 'settings.diagnosticsOff')}
      </p>
      <small>{t('settings.diagnosticsPrivacy')}</small>
      <div class="st-actions">
        <button
          type="button"
          id="settings-diagnostics-toggle"
          disabled={busy || enabled === null}
          onClick={() => void toggle()}
        >
          {t(enabled ? 'settings.diagnosticsDisable' : 'settings.diagnosticsEnable')}
        </button>
      </div>
      {failed && (
        <p class="co-error" role="alert">
          {t('settings.diagnosticsFailed')}
        </p>
      )}
    </section>
  );
}
