// The cloud part of the Data tab's backup section: link this PC to the
// shop's account (the owner approves in the browser), back up to the cloud
// now, the list of cloud backups, and a restore from one of them. A backup
// first flushes the page's database connection; a restore runs as the one
// exclusive restore and the page reloads after it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { invoke } from '../../lib/native/invoke';
import { readAutoBackupStatus, type AutoBackupStatus } from '../../lib/native/autoBackupStatus';
import { flushDatabaseBeforeBackup, runExclusiveDatabaseRestore } from '../../lib/db/standalone';
import { diskFullText, diskRoomOf } from '../../lib/db/diskRoom';
import { session } from '../../shell/desktop';
import type { DataSectionContext } from './dataSections';
import {
  cloudBackupFailureKey,
  cloudBackupSize,
  readCloudBackupOne,
  readCloudBackups,
  type CloudBackup,
} from './backupLogic';

type Note = { kind: 'ok' | 'error' | 'wait'; text: () => string } | null;

const token = () => session.user?.session_token ?? '';

function when(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB');
}

export function CloudBackups(props: {
  context: DataSectionContext;
  status: AutoBackupStatus | null;
  onStatus(status: AutoBackupStatus | null): void;
}) {
  const linked = props.status?.accountRecovery === true;
  const [busy, setBusy] = useState(false);
  const [list, setList] = useState<CloudBackup[] | null>(null);
  const [listFailed, setListFailed] = useState(false);
  const [confirming, setConfirming] = useState<CloudBackup | null>(null);
  const [note, setNoteState] = useState<Note>(null);
  const shown = useRef(0);
  const setNote = (next: Note) => {
    if (next) shown.current += 1;
    setNoteState(next);
  };

  const loadList = async () => {
    try {
      const backups = readCloudBackups(await invoke('list_cloud_backups', { sessionToken: token() }));
      setList(backups);
      setListFailed(backups === null);
    } catch {
      setListFailed(true);
    }
  };
  useEffect(() => {
    if (linked) void loadList();
  }, [linked]);

  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setNote(null);
    try {
      await props.context.runAction(work);
    } finally {
      setBusy(false);
    }
  };

  const connect = () =>
    act(async () => {
      setNote({ kind: 'wait', text: () => t('settings.backupAccountWaiting') });
      try {
        const s = readAutoBackupStatus(
          await invoke('connect_auto_backup_account', { locale: currentLocale(), sessionToken: token() }),
        );
        props.onStatus(s);
        setNote({ kind: 'ok', text: () => t('settings.backupAccountConnected') });
        await loadList();
      } catch {
        setNote({ kind: 'error', text: () => t('settings.backupAccountConnectFailed') });
      }
    });

  const backUpNow = () =>
    act(async () => {
      setNote({ kind: 'wait', text: () => t('settings.cloudBackupInProgress') });
      try {
        await flushDatabaseBeforeBackup();
        const made = readCloudBackupOne(await invoke('cloud_backup_now', { sessionToken: token() }));
        // Formatted when drawn, so a change of language redraws the date too.
        setNote({
          kind: 'ok',
          text: () => t('settings.cloudBackupCreatedAt', { date: made ? when(made.created_at) : '' }),
        });
        await loadList();
      } catch (error) {
        const key = cloudBackupFailureKey(error);
        setNote({ kind: 'error', text: () => t(key) });
      }
    });

  const restore = (backup: CloudBackup) =>
    act(async () => {
      setNote({ kind: 'wait', text: () => t('settings.backupAccountWaiting') });
      try {
        await runExclusiveDatabaseRestore(() =>
          invoke('restore_cloud_backup', { backupId: backup.id, locale: currentLocale(), sessionToken: token() }),
        );
        setConfirming(null);
        setNote({ kind: 'ok', text: () => t('settings.restoreSuccess') });
        window.setTimeout(() => window.location.reload(), 1500);
      } catch (error) {
        const text = error instanceof Error ? error.message : String(error);
        const key = text.startsWith('Cloud backup checksum mismatch')
          ? 'settings.cloudRestoreDamaged'
          : 'settings.restoreFailed';
        const room = diskRoomOf(text);
        setNote({
          kind: 'error',
          text: () => (room ? diskFullText(room, currentLocale(), 'db.restoreDiskFull') : t(key)),
        });
      }
    });

  return (
    <div class="st-cloud" id="settings-cloud-backups">
      <h3>{t('settings.cloudBackupTitle')}</h3>
      <small>{t(linked ? 'settings.cloudBackupHelp' : 'settings.cloudBackupConnectHelp')}</small>
      <div class="st-actions">
        {!linked && (
          <button
            type="button"
            id="settings-cloud-connect"
            disabled={busy || props.status === null}
            onClick={() => void connect()}
          >
            {t('settings.autoBackupAccountConnect')}
          </button>
        )}
        {linked && (
          <>
            <button type="button" id="settings-cloud-backup-now" disabled={busy} onClick={() => void backUpNow()}>
              {t('settings.cloudBackupNow')}
            </button>
            <button type="button" id="settings-cloud-refresh" disabled={busy} onClick={() => void loadList()}>
              {t('settings.cloudBackupRefresh')}
            </button>
          </>
        )}
      </div>
      {linked && (
        <>
          <h4>{t('settings.cloudBackupAvailable')}</h4>
          {listFailed && (
            <p class="co-error" id="settings-cloud-list-failed">
              {t('settings.cloudBackupListFailed')}
            </p>
          )}
          {list !== null && list.length === 0 && <p id="settings-cloud-empty">{t('settings.cloudBackupEmpty')}</p>}
          {list !== null && list.length > 0 && (
            <table class="st-cloud-list" id="settings-cloud-list">
              <thead>
                <tr>
                  <th>{t('settings.cloudBackupCreatedColumn')}</th>
                  <th>{t('settings.cloudBackupSizeColumn')}</th>
                  <th>{t('settings.cloudBackupExpiresColumn')}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {list.map((b) => (
                  <tr key={b.id} data-backup-id={b.id}>
                    <td>{when(b.created_at)}</td>
                    <td>{t('settings.cloudBackupSize', { size: cloudBackupSize(b.byte_length, currentLocale()) })}</td>
                    <td>{b.expires_at ? when(b.expires_at) : '—'}</td>
                    <td>
                      <button type="button" class="st-cloud-restore" disabled={busy} onClick={() => setConfirming(b)}>
                        {t('settings.cloudBackupRestore')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
      {confirming && (
        <div class="st-restore" id="settings-cloud-restore-panel">
          <p>{t('settings.cloudBackupRestoreConfirm', { date: when(confirming.created_at) })}</p>
          <div class="st-actions">
            <button
              type="button"
              id="settings-cloud-restore-confirm"
              disabled={busy}
              onClick={() => void restore(confirming)}
            >
              {t('settings.cloudBackupRestore')}
            </button>
            <button
              type="button"
              id="settings-cloud-restore-cancel"
              disabled={busy}
              onClick={() => setConfirming(null)}
            >
              {t('common.cancel')}
            </button>
          </div>
        </div>
      )}
      {note && (
        <p
          class={note.kind === 'error' ? 'co-error' : 'st-saved'}
          id="settings-cloud-note"
          data-shown={shown.current}
          data-kind={note.kind}
          role={note.kind === 'error' ? 'alert' : 'status'}
        >
          {note.text()}
        </p>
      )}
    </div>
  );
}
