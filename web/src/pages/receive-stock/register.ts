// Puts the receive-stock page into the frame.
import { registerPage } from '../../app';
import { ReceiveStockPage } from './ReceiveStockPage';

registerPage('receive-stock', ReceiveStockPage);
