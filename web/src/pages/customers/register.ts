// The customers page joins the frame.
import { registerPage } from '../../app';
import { CustomersPage } from './CustomersPage';

registerPage('customers', CustomersPage);
