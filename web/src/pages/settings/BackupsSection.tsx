// The Data tab's backup section: the automatic backups (folder, interval,
// on/off, run now), the account's cloud backups (CloudBackups.tsx), a manual backup into a file the user picks, and a
// restore from a backup file. Every call goes through the page's database
// guards: a backup first flushes the page's connection, a restore runs as
// the one exclusive restore and the page reloads after it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { invoke, openFileDialog } from '../../lib/native/invoke';
import { readAutoBackupStatus, type AutoBackupStatus } from '../../lib/native/autoBackupStatus';
import { flushDatabaseBeforeBackup, runExclusiveDatabaseRestore } from '../../lib/db/standalone';
import { diskFullText, diskRoomOf } from '../../lib/db/diskRoom';
import { session } from '../../shell/desktop';
import type { DataSectionContext } from './dataSections';
import { CloudBackups } from './CloudBackups';
import {
  AUTO_BACKUP_INTERVALS,
  backupFileName,
  classifyBackupError,
  manualRecoveryMode,
  needsPassword,
  passwordProblem,
} from './backupLogic';

const KNOWN_CODES = ['destination_same_volume', 'destination_unavailable', 'destination_full', 'backup_failed'];

// A note keeps how to say its text, so a change of language redraws it.
type Note = { kind: 'ok' | 'error'; text: () => string } | null;

const token = () => session.user?.session_token ?? '';

function backupFailureText(error: unknown): string {
  const code = classifyBackupError(error instanceof Error ? error.message : String(error));
  return code === 'backup_failed' ? t('settings.backupFailed') : t(`settings.autoBackupError.${code}`);
}

function restoreFailureText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  if (text === 'Backup could not be unlocked. Check the recovery password or file.')
    return t('settings.restoreWrongPassword');
  const room = diskRoomOf(text);
  if (room) return diskFullText(room, currentLocale(), 'db.restoreDiskFull');
  return t('settings.restoreFailed');
}

function PasswordFields(props: { prefix: string; value: [string, string]; onInput(value: [string, string]): void }) {
  const [password, confirmation] = props.value;
  return (
    <div class="st-pair">
      <label class="st-field">
        <span>{t('settings.backupPassword')}</span>
        <input
          type="password"
          id={`${props.prefix}-password`}
          value={password}
          autocomplete="new-password"
          onInput={(e) => props.onInput([(e.target as HTMLInputElement).value, confirmation])}
        />
      </label>
      <label class="st-field">
        <span>{t('settings.backupPasswordConfirm')}</span>
        <input
          type="password"
          id={`${props.prefix}-password-confirm`}
          value={confirmation}
          autocomplete="new-password"
          onInput={(e) => props.onInput([password, (e.target as HTMLInputElement).value])}
        />
      </label>
    </div>
  );
}

export function BackupsSection({ context }: { context: DataSectionContext }) {
  const [status, setStatus] = useState<AutoBackupStatus | null>(null);
  const [statusFailed, setStatusFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNoteState] = useState<Note>(null);
  // Counts the messages shown, so each one is told from the one before.
  const shown = useRef(0);
  const setNote = (next: Note) => {
    if (next) shown.current += 1;
    setNoteState(next);
  };
  const [folder, setFolder] = useState<string | null>(null);
  const [interval, setIntervalHours] = useState<number>(24);
  // The new recovery password, asked for only while no key of that kind is stored.
  const [password, setPassword] = useState<[string, string]>(['', '']);
  const [restore, setRestore] = useState<{ source: string; kind: string; password: string } | null>(null);
  const pending = useRef<number | undefined>(undefined);

  const load = async () => {
    try {
      const s = readAutoBackupStatus(await invoke('get_auto_backup_status', { sessionToken: token() }));
      setStatus(s);
      setStatusFailed(s === null);
      if (s) {
        setFolder((f) => f ?? s.destination);
        if (s.enabled) setIntervalHours(s.intervalHours);
      }
    } catch {
      setStatusFailed(true);
    }
  };
  useEffect(() => {
    void load();
    return () => window.clearTimeout(pending.current);
  }, []);

  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setNote(null);
    try {
      await context.runAction(work);
    } finally {
      setBusy(false);
    }
  };

  const configure = (destination: string | null, hours: number) =>
    act(async () => {
      if (!destination) {
        setNote({ kind: 'error', text: () => t('settings.autoBackupNoLocation') });
        return;
      }
      const fresh = !status?.configured;
      if (fresh) {
        const problem = passwordProblem(...password);
        if (problem) {
          setNote({
            kind: 'error',
            text: () =>
              t(problem === 'tooShort' ? 'settings.backupPasswordTooShort' : 'settings.backupPasswordMismatch'),
          });
          return;
        }
      }
      try {
        await flushDatabaseBeforeBackup();
        const s = readAutoBackupStatus(
          await invoke('configure_auto_backup', {
            destination,
            intervalHours: hours,
            passphrase: fresh ? password[0] : null,
            sessionToken: token(),
          }),
        );
        setStatus(s);
        setPassword(['', '']);
        setNote({ kind: 'ok', text: () => t('settings.autoBackupOn') });
      } catch (error) {
        setNote({ kind: 'error', text: () => backupFailureText(error) });
        await load();
      }
    });

  // While automatic backups are on, a changed folder or interval is applied 400 ms later.
  const changeLater = (destination: string | null, hours: number) => {
    if (!status?.enabled) return;
    window.clearTimeout(pending.current);
    pending.current = window.setTimeout(() => void configure(destination, hours), 400);
  };

  const chooseFolder = async () => {
    const chosen = await invoke<string | string[] | null>('shell:dialog.open', {
      title: t('settings.autoBackupChooseLocation'),
      directory: true,
      multiple: false,
    }).catch(() => null);
    const path = Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
    if (!path) return;
    setFolder(path);
    changeLater(path, interval);
  };

  const disable = () =>
    act(async () => {
      try {
        setStatus(readAutoBackupStatus(await invoke('disable_auto_backup', { sessionToken: token() })));
      } catch {
        setNote({ kind: 'error', text: () => t('settings.autoBackupStatusUnavailable') });
      }
    });

  const runNow = () =>
    act(async () => {
      try {
        await flushDatabaseBeforeBackup();
        setStatus(readAutoBackupStatus(await invoke('run_auto_backup_now', { sessionToken: token() })));
        setNote({ kind: 'ok', text: () => t('settings.backupSuccess') });
      } catch (error) {
        setNote({ kind: 'error', text: () => backupFailureText(error) });
        await load();
      }
    });

  const backUp = (offline: boolean) =>
    act(async () => {
      const ask = needsPassword(status, offline);
      if (ask) {
        const problem = passwordProblem(...password);
        if (problem) {
          setNote({
            kind: 'error',
            text: () =>
              t(problem === 'tooShort' ? 'settings.backupPasswordTooShort' : 'settings.backupPasswordMismatch'),
          });
          return;
        }
      }
      const destination = await invoke<string | null>('shell:dialog.save', {
        title: t('settings.backupChooseLocation'),
        defaultPath: backupFileName(new Date(), offline),
        filters: [{ name: t('settings.backupFileType'), extensions: ['vorthane-backup'] }],
      }).catch(() => null);
      if (!destination) return;
      try {
        await flushDatabaseBeforeBackup();
        await invoke('backup_database', {
          destination,
          passphrase: ask ? password[0] : null,
          recoveryMode: manualRecoveryMode(status, offline),
          sessionToken: token(),
        });
        setPassword(['', '']);
        setNote({ kind: 'ok', text: () => t('settings.backupSuccess') });
      } catch (error) {
        setNote({ kind: 'error', text: () => backupFailureText(error) });
      }
      await load();
    });

  const chooseRestore = async () => {
    setNote(null);
    const source = await openFileDialog({
      title: t('settings.restoreChooseFile'),
      filters: [{ name: t('settings.backupFileType'), extensions: ['vorthane-backup', 'enc', 'bak'] }],
    }).catch(() => null);
    if (!source) return;
    try {
      const kind = await invoke<string>('inspect_database_backup', { source });
      setRestore({ source, kind, password: '' });
    } catch (error) {
      setNote({ kind: 'error', text: () => restoreFailureText(error) });
    }
  };

  const runRestore = () =>
    act(async () => {
      if (!restore) return;
      try {
        await runExclusiveDatabaseRestore(() =>
          invoke('restore_database', {
            source: restore.source,
            passphrase: restore.kind === 'password' ? restore.password : null,
            locale: currentLocale(),
            sessionToken: token(),
          }),
        );
        setRestore(null);
        setNote({ kind: 'ok', text: () => t('settings.restoreSuccess') });
        window.setTimeout(() => window.location.reload(), 1500);
      } catch (error) {
        setNote({ kind: 'error', text: () => restoreFailureText(error) });
      }
    });

  const fresh =
    status !== null && (needsPassword(status, false) || (status.accountRecovery && needsPassword(status, true)));
  const lastSuccess =
    status?.lastSuccessEpoch != null
      ? t('settings.autoBackupLastSuccess', {
          time: new Date(status.lastSuccessEpoch * 1000).toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB'),
        })
      : t('settings.autoBackupNever');
  return (
    <section class="st-section" id="settings-backups" aria-labelledby="settings-backups-title">
      <h2 id="settings-backups-title">{t('settings.autoBackupTitle')}</h2>
      <p>{t('settings.autoBackupHelp')}</p>
      <p class="st-state" id="settings-backup-state">
        {statusFailed
          ? t('settings.autoBackupStatusUnavailable')
          : status === null
            ? '—'
            : t(
                status.enabled
                  ? 'settings.autoBackupOn'
                  : status.configured
                    ? 'settings.autoBackupOff'
                    : 'settings.autoBackupNotConfigured',
              )}
      </p>
      {status?.enabled && <small id="settings-backup-last">{lastSuccess}</small>}
      {status?.lastError && (
        <p class="co-error" id="settings-backup-last-error">
          {t(`settings.autoBackupError.${KNOWN_CODES.includes(status.lastError) ? status.lastError : 'backup_failed'}`)}
        </p>
      )}
      <div class="st-pair">
        <div class="st-field">
          <span>{t('settings.autoBackupLocation')}</span>
          <bdi class="st-path" id="settings-backup-folder" dir="ltr">
            {folder ?? t('settings.autoBackupNoLocation')}
          </bdi>
          <div class="st-actions">
            <button
              type="button"
              id="settings-backup-choose-folder"
              disabled={busy}
              onClick={() => void chooseFolder()}
            >
              {t('settings.autoBackupChooseLocation')}
            </button>
          </div>
        </div>
        <label class="st-field">
          <span>{t('settings.autoBackupInterval')}</span>
          <select
            id="settings-backup-interval"
            value={String(interval)}
            disabled={busy}
            onChange={(e) => {
              const hours = Number((e.target as HTMLSelectElement).value);
              setIntervalHours(hours);
              changeLater(folder, hours);
            }}
          >
            {AUTO_BACKUP_INTERVALS.map((h) => (
              <option key={h} value={String(h)}>
                {t(h === 1 ? 'settings.autoBackup1Hour' : `settings.autoBackup${h}Hours`)}
              </option>
            ))}
          </select>
        </label>
      </div>
      {fresh && (
        <>
          <h3>{t('settings.backupPasswordTitle')}</h3>
          <small>{t('settings.backupPasswordHelp')}</small>
          <PasswordFields prefix="settings-backup" value={password} onInput={setPassword} />
        </>
      )}
      <div class="st-actions">
        {!status?.enabled && (
          <button
            type="button"
            id="settings-backup-enable"
            disabled={busy || status === null}
            onClick={() => void configure(folder, interval)}
          >
            {t('settings.autoBackupEnable')}
          </button>
        )}
        {status?.enabled && (
          <>
            <button type="button" id="settings-backup-run-now" disabled={busy} onClick={() => void runNow()}>
              {t('settings.autoBackupRunNow')}
            </button>
            <button type="button" id="settings-backup-disable" disabled={busy} onClick={() => void disable()}>
              {t('settings.autoBackupDisable')}
            </button>
          </>
        )}
      </div>

      <CloudBackups context={context} status={status} onStatus={(s) => s && setStatus(s)} />

      <h3>{t('settings.offlineRecovery')}</h3>
      <div class="st-actions">
        <button
          type="button"
          id="settings-backup-create"
          disabled={busy || status === null}
          onClick={() => void backUp(false)}
        >
          {t('settings.createBackup')}
        </button>
        {status?.accountRecovery && (
          <button type="button" id="settings-backup-create-offline" disabled={busy} onClick={() => void backUp(true)}>
            {t('settings.createOfflineBackup')}
          </button>
        )}
        <button type="button" id="settings-backup-restore" disabled={busy} onClick={() => void chooseRestore()}>
          {t('settings.restoreBackup')}
        </button>
      </div>
      {restore && (
        <div class="st-restore" id="settings-restore-panel">
          {restore.kind === 'password' && (
            <>
              <h3>{t('settings.restorePasswordTitle')}</h3>
              <small>{t('settings.restorePasswordHelp')}</small>
              <label class="st-field">
                <span>{t('settings.restorePassword')}</span>
                <input
                  type="password"
                  id="settings-restore-password"
                  value={restore.password}
                  onInput={(e) => setRestore({ ...restore, password: (e.target as HTMLInputElement).value })}
                />
              </label>
            </>
          )}
          <p>{t('settings.restoreConfirm')}</p>
          <div class="st-actions">
            <button type="button" id="settings-restore-confirm" disabled={busy} onClick={() => void runRestore()}>
              {t(restore.kind === 'password' ? 'settings.restoreNow' : 'settings.restoreBackup')}
            </button>
            <button type="button" id="settings-restore-cancel" disabled={busy} onClick={() => setRestore(null)}>
              {t('common.cancel')}
            </button>
          </div>
        </div>
      )}
      {note && (
        <p
          class={note.kind === 'ok' ? 'st-saved' : 'co-error'}
          id="settings-backup-note"
          data-shown={shown.current}
          role={note.kind === 'ok' ? 'status' : 'alert'}
        >
          {note.text()}
        </p>
      )}
    </section>
  );
}
