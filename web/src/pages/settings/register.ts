// Puts the settings page into the frame, with the Data tab's store, backup, register-sync and crash-report sections.
import { registerPage } from '../../app';
import { SettingsPage } from './SettingsPage';
import { DiagnosticsSection } from './DiagnosticsSection';
import { registerDataSection } from './dataSections';
import { BackupsSection } from './BackupsSection';
import { LanSection } from './LanSection';
import { MainPcSetupCard, StoreRoleSection } from './StoreRoleSection';
import { isMainRegister, isStoreRegister } from '../../lib/store/callPath';
import { StoreSnapshotsSection } from './StoreSnapshotsSection';
import { session } from '../../shell/desktop';
import { mainSetupAdministrator } from '../store-setup/StoreSetupScreen';

// A register's role, its store's registers and their connection files.
registerDataSection({
  id: 'store',
  order: 100,
  Component: StoreRoleSection,
  visible: () => isStoreRegister() && session.can('manage_data'),
});
// The main PC's backups are its store's hourly snapshot sets.
registerDataSection({
  id: 'store-snapshots',
  order: 150,
  Component: StoreSnapshotsSection,
  visible: () => isMainRegister() && session.can('manage_data'),
});
// Local backups belong to the PC that owns the business database.
registerDataSection({ id: 'backups', order: 200, Component: BackupsSection, visible: () => !isStoreRegister() });
// A standalone PC's administrator may make it the store's main PC.
registerDataSection({
  id: 'main-pc',
  order: 250,
  Component: MainPcSetupCard,
  visible: () => !isStoreRegister() && mainSetupAdministrator().allowed,
});
// Register sync keeps this PC's own database in step; a store's register has none.
registerDataSection({ id: 'lan', order: 300, Component: LanSection, visible: () => !isStoreRegister() });
registerDataSection({ id: 'diagnostics', order: 900, Component: DiagnosticsSection });
registerPage('settings', SettingsPage);
