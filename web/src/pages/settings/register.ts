// Puts the settings page into the frame, with the Data tab's crash-report section.
import { registerPage } from '../../app';
import { SettingsPage } from './SettingsPage';
import { DiagnosticsSection } from './DiagnosticsSection';
import { registerDataSection } from './dataSections';

registerDataSection({ id: 'diagnostics', order: 900, Component: DiagnosticsSection });
registerPage('settings', SettingsPage);
