// Puts the dashboard into the frame.
import { registerPage } from '../../app';
import { DashboardPage } from './DashboardPage';

registerPage('dashboard', DashboardPage);
