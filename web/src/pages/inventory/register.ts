// Puts the catalogue screens into the frame: the inventory page with the
// product editor, and the inventory workspace.
import { registerPage } from '../../app';
import { InventoryPage } from './InventoryPage';
import { WorkspacePage } from './WorkspacePage';

registerPage('inventory', InventoryPage);
registerPage('inventory-workspace', WorkspacePage);
