// The employees page joins the frame.
import { registerPage } from '../../app';
import { EmployeesPage } from './EmployeesPage';

registerPage('employees', EmployeesPage);
