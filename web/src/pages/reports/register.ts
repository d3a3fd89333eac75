// Puts the Reports page into the frame.
import { registerPage } from '../../app';
import { ReportsPage } from './ReportsPage';

registerPage('reports', ReportsPage);
