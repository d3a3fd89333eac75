// Puts the settings page into the frame, with the Data tab's backup, register-sync and crash-report sections.
import { registerPage } from '../../app';
import { SettingsPage } from './SettingsPage';
import { DiagnosticsSection } from './DiagnosticsSection';
import { registerDataSection } from './dataSections';
import { BackupsSection } from './BackupsSection';
import { LanSection } from './LanSection';
import { isStoreRegister } from '../../lib/store/callPath';

// Local backups belong to the PC that owns the business database.
registerDataSection({ id: 'backups', order: 200, Component: BackupsSection, visible: () => !isStoreRegister() });
// Register sync keeps this PC's own database in step; a store's register has none.
registerDataSection({ id: 'lan', order: 300, Component: LanSection, visible: () => !isStoreRegister() });
registerDataSection({ id: 'diagnostics', order: 900, Component: DiagnosticsSection });
registerPage('settings', SettingsPage);
