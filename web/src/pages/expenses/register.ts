// Puts the expenses page into the frame.
import { registerPage } from '../../app';
import { ExpensesPage } from './ExpensesPage';

registerPage('expenses', ExpensesPage);
