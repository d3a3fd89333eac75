// The database recovery screen, shown alone while a start-up recovery notice
// is set: the sales screen stays locked until a backup is restored. A notice
// that the disk has no room for the start is no damage: the screen then says
// how much room to make and offers no restore, which would replace an intact
// database with an older one.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { currentLocale, htmlLang, onLocaleChange, tIn, textDirection, type Locale } from '../../lib/i18n';
import { getStartupWarning } from '../../lib/db/standalone';
import { diskFullText, diskRoomOf, type DiskRoom } from '../../lib/db/diskRoom';
import { createRecoveryController, initialRecoveryState, type RecoveryState } from './recoveryController';

export function DiskFullView({ locale, room }: { locale: Locale; room: DiskRoom }) {
  const tr = (key: string) => tIn(locale, key);
  return (
    <main
      class="recovery-screen"
      id="recovery-screen"
      data-cause="disk-full"
      lang={htmlLang(locale)}
      dir={textDirection(locale)}
    >
      <h1>{tr('db.diskFullTitle')}</h1>
      <p class="recovery-body" role="alert">
        {diskFullText(room, locale)}
      </p>
      <p class="recovery-backup">{tr('db.diskFullKept')}</p>
    </main>
  );
}

export interface RecoveryViewProps {
  locale: Locale;
  state: RecoveryState;
  onChooseBackup(): void;
  onPasswordInput(value: string): void;
  onUnlockAndRestore(): void;
}

export function RecoveryView({
  locale,
  state,
  onChooseBackup,
  onPasswordInput,
  onUnlockAndRestore,
}: RecoveryViewProps) {
  const tr = (key: string) => tIn(locale, key);
  return (
    <main
      class="recovery-screen"
      id="recovery-screen"
      lang={htmlLang(locale)}
      dir={textDirection(locale)}
      aria-busy={state.busy}
    >
      <h1>{tr('db.recoveryTitle')}</h1>
      <p class="recovery-body">{tr('db.recoveryBody')}</p>
      <p class="recovery-backup">{tr('db.recoveryBackup')}</p>
      <div class="recovery-actions">
        <button
          type="button"
          class="primary"
          id="recovery-choose-backup"
          disabled={state.busy}
          aria-busy={state.busy}
          onClick={onChooseBackup}
        >
          {tr('db.recoveryChooseBackup')}
        </button>
        {state.passwordFile !== null && (
          <form
            class="recovery-password"
            onSubmit={(event) => {
              event.preventDefault();
              onUnlockAndRestore();
            }}
          >
            <label for="recovery-password">{tr('settings.restorePassword')}</label>
            <input
              id="recovery-password"
              type="password"
              autocomplete="off"
              value={state.password}
              disabled={state.busy}
              onInput={(event) => onPasswordInput((event.currentTarget as HTMLInputElement).value)}
            />
            <button
              type="submit"
              class="primary"
              id="recovery-restore"
              disabled={state.busy || state.password === ''}
              aria-busy={state.busy}
            >
              {tr('settings.restoreNow')}
            </button>
          </form>
        )}
      </div>
      {state.failed && (
        <p class="recovery-failed" role="alert">
          {state.restoreRoom ? diskFullText(state.restoreRoom, locale, 'db.restoreDiskFull') : tr('db.recoveryFailed')}
        </p>
      )}
    </main>
  );
}

export function RecoveryScreen({ reload = () => globalThis.location?.reload() }: { reload?: () => void }) {
  const [state, setState] = useState<RecoveryState>(initialRecoveryState);
  const [locale, setLocaleState] = useState<Locale>(currentLocale());
  const controller = useMemo(() => createRecoveryController({ reload }, setState), []);
  // undefined until the notice is read: neither view is shown before it.
  const [room, setRoom] = useState<DiskRoom | null | undefined>(undefined);
  useEffect(() => onLocaleChange(setLocaleState), []);
  useEffect(() => {
    getStartupWarning().then(
      (warning) => setRoom(diskRoomOf(warning)),
      () => setRoom(null),
    );
  }, []);
  if (room === undefined) return <main class="recovery-screen" id="recovery-screen-loading" aria-busy="true" />;
  if (room) return <DiskFullView locale={locale} room={room} />;
  return (
    <RecoveryView
      locale={locale}
      state={state}
      onChooseBackup={() => void controller.chooseBackup()}
      onPasswordInput={(value) => controller.setPassword(value)}
      onUnlockAndRestore={() => void controller.unlockAndRestore()}
    />
  );
}
