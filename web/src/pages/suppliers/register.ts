// The supplier page joins the frame.
import { registerPage } from '../../app';
import { SupplierHistoryPage } from './SupplierHistoryPage';

registerPage('supplier-history', SupplierHistoryPage);
