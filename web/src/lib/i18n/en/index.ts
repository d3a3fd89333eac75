// Generated from the per-area message files of this folder.
import adjustMessages from './adjust.json';
import appMessages from './app.json';
import categoriesMessages from './categories.json';
import checkoutMessages from './checkout.json';
import commonMessages from './common.json';
import custMessages from './cust.json';
import dbMessages from './db.json';
import editorMessages from './editor.json';
import inventoryMessages from './inventory.json';
import navMessages from './nav.json';
import paymentMessages from './payment.json';
import pinMessages from './pin.json';
import searchMessages from './search.json';
import settingsMessages from './settings.json';
import shiftMessages from './shift.json';
import shiftsMessages from './shifts.json';
import storeMessages from './store.json';
import syncMessages from './sync.json';
import unitMessages from './unit.json';
import workspaceMessages from './workspace.json';

const messages: Readonly<Record<string, string>> = Object.freeze({
  ...adjustMessages,
  ...appMessages,
  ...categoriesMessages,
  ...checkoutMessages,
  ...commonMessages,
  ...custMessages,
  ...dbMessages,
  ...editorMessages,
  ...inventoryMessages,
  ...navMessages,
  ...paymentMessages,
  ...pinMessages,
  ...searchMessages,
  ...settingsMessages,
  ...shiftMessages,
  ...shiftsMessages,
  ...storeMessages,
  ...syncMessages,
  ...unitMessages,
  ...workspaceMessages,
});

export default messages;
