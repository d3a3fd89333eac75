// The Data tab's backup section on the main PC. The main PC holds no
// database of its own: its store server writes an encrypted snapshot set of
// the shop's data every hour into a folder of the data directory, and those
// sets are the main PC's backups. The section says where they are and when
// the newest was written; copying them to another drive is the owner's step.
import { useEffect, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { invoke } from '../../lib/native/invoke';

export interface StoreSnapshotStatus {
  folder: string;
  sets: number;
  lastAt: string | null;
}

export function StoreSnapshotsSection() {
  const [status, setStatus] = useState<StoreSnapshotStatus | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let current = true;
    invoke<StoreSnapshotStatus | null>('store_snapshot_status').then(
      (answer) => current && setStatus(answer),
      () => current && setFailed(true),
    );
    return () => {
      current = false;
    };
  }, []);
  const last =
    status?.lastAt != null
      ? t('store.snapshotsLast', {
          time: new Date(status.lastAt).toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB'),
        })
      : t('store.snapshotsNone');
  return (
    <section class="st-section" id="settings-store-snapshots" aria-labelledby="settings-store-snapshots-title">
      <h2 id="settings-store-snapshots-title">{t('store.snapshotsTitle')}</h2>
      <p>{t('store.snapshotsHelp')}</p>
      {failed ? (
        <p class="co-error" role="alert" id="settings-store-snapshots-failed">
          {t('store.snapshotsUnavailable')}
        </p>
      ) : (
        status && (
          <div class="st-field">
            <span>{t('store.snapshotsFolder')}</span>
            <bdi class="st-path" id="settings-store-snapshots-folder" dir="ltr">
              {status.folder}
            </bdi>
            <small id="settings-store-snapshots-last">{last}</small>
          </div>
        )
      )}
      <small>{t('store.snapshotsCopy')}</small>
    </section>
  );
}
