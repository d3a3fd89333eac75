// Generated from the per-area message files of this folder.
import appMessages from './app.json';
import commonMessages from './common.json';
import dbMessages from './db.json';
import navMessages from './nav.json';
import pinMessages from './pin.json';
import searchMessages from './search.json';
import settingsMessages from './settings.json';
import shiftMessages from './shift.json';
import storeMessages from './store.json';
import syncMessages from './sync.json';
import unitMessages from './unit.json';

const messages: Readonly<Record<string, string>> = Object.freeze({
  ...appMessages,
  ...commonMessages,
  ...dbMessages,
  ...navMessages,
  ...pinMessages,
  ...searchMessages,
  ...settingsMessages,
  ...shiftMessages,
  ...storeMessages,
  ...syncMessages,
  ...unitMessages,
});

export default messages;
