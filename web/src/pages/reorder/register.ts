// Puts the reorder planner into the frame.
import { registerPage } from '../../app';
import { ReorderPage } from './ReorderPage';

registerPage('reorder', ReorderPage);
