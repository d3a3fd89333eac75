// What the database recovery screen does: pick a backup, ask for its
// password when it has one, and restore it with exclusive use of the
// database; the page reloads once the restore succeeded.
import { invoke } from '../../lib/native/invoke';
import { openFileDialog } from '../../lib/native/invoke';
import { runExclusiveDatabaseRestore } from '../../lib/db/standalone';
import { currentLocale, t } from '../../lib/i18n';
import { session } from '../../lib/runtime';
import { errorText } from '../../lib/native/invoke';
import { diskRoomOf, type DiskRoom } from '../../lib/db/diskRoom';

export interface RecoveryState {
  /** The remembered password-protected backup, while its password is asked for. */
  passwordFile: string | null;
  password: string;
  busy: boolean;
  failed: boolean;
  /** A restore refused for want of room on the disk: the room it needs. */
  restoreRoom: DiskRoom | null;
}

export interface RecoveryDeps {
  reload(): void;
}

export const BACKUP_EXTENSIONS = ['vorthane-backup', 'enc', 'bak'];

export function initialRecoveryState(): RecoveryState {
  return { passwordFile: null, password: '', busy: false, failed: false, restoreRoom: null };
}

export function createRecoveryController(deps: RecoveryDeps, onChange: (state: RecoveryState) => void) {
  let state = initialRecoveryState();
  const update = (patch: Partial<RecoveryState>) => {
    state = { ...state, ...patch };
    onChange(state);
  };

  const restore = (source: string, passphrase: string | null) =>
    runExclusiveDatabaseRestore(() =>
      invoke('restore_database', {
        source,
        passphrase,
        locale: currentLocale(),
        sessionToken: session.user?.session_token ?? null,
      }),
    );

  const attempt = async (work: () => Promise<void>) => {
    if (state.busy) return;
    update({ busy: true, failed: false, restoreRoom: null });
    try {
      await work();
    } catch (error) {
      console.error('[startup recovery]', error);
      update({ failed: true, restoreRoom: diskRoomOf(errorText(error)) });
    } finally {
      update({ busy: false });
    }
  };

  return {
    get state() {
      return state;
    },
    setPassword(password: string) {
      update({ password });
    },
    chooseBackup: () =>
      attempt(async () => {
        const file = await openFileDialog({
          title: t('db.recoveryChooseBackup'),
          filters: [{ name: t('db.recoveryBackupType'), extensions: BACKUP_EXTENSIONS }],
        });
        if (!file) return;
        const unlock = await invoke<unknown>('inspect_database_backup', { source: file });
        if (unlock === 'password') {
          update({ passwordFile: file, password: '' });
          return;
        }
        await restore(file, null);
        deps.reload();
      }),
    unlockAndRestore: () =>
      attempt(async () => {
        const file = state.passwordFile;
        if (!file || state.password === '') return;
        await restore(file, state.password);
        update({ password: '' });
        deps.reload();
      }),
  };
}

export type RecoveryController = ReturnType<typeof createRecoveryController>;
