// The store bundle: evaluated by the store's engine as a classic script, once
// per command, it defines the global VorthaneStoreDomain with describe,
// dispatch, publicSettings and serialize. Loading it only binds the seam and
// builds the command map: nothing here or in what it imports may reach for
// window, localStorage, timers or crypto while it loads.
//
// The operations are loaded when dispatched (see commandMap), so a command
// compiles the code of its own operation's module and what that imports.
import { installRuntime, installSession } from '../../lib/runtime';
import { storeRuntime, storeSession } from './glue';
import { buildCommandMap, describeCommands, type StoreCommandPolicyRow } from '../domain/commandMap';
import { dispatchCommand, publicSettings } from '../domain/dispatch';
import { serialize } from '../domain/serialize';
// The loader of the command table's operations (of the repositories and the
// register module store), made by the bundle build.
import { loadOperation } from 'store-repositories';

installRuntime(storeRuntime);
installSession(storeSession);

const commands = buildCommandMap(loadOperation);

function describe(): StoreCommandPolicyRow[] {
  return describeCommands(commands);
}

function dispatch(name: string, args: unknown[]): Promise<unknown> {
  return dispatchCommand(commands, name, args);
}

(globalThis as { VorthaneStoreDomain?: unknown }).VorthaneStoreDomain = {
  describe,
  dispatch,
  publicSettings,
  serialize,
};
