// Puts the shifts page into the frame.
import { registerPage } from '../../app';
import { ShiftsPage } from './ShiftsPage';

registerPage('shifts', ShiftsPage);
