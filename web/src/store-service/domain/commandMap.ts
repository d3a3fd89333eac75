// The command map: every operation of the command table bound to its
// repository's export, built while the store bundle is evaluated.
//
// An operation's module is loaded when the operation is dispatched, not
// while the bundle loads: the store evaluates the bundle for every command,
// and a command needs one operation. The bundle build loads every operation
// and checks them (checkCommandAreas), so a bundle whose command table names
// an operation its area lacks is never made; the handler still refuses such
// an operation with the same text.
import { COMMAND_GROUPS } from './commandTable';
import { isStoreMutation } from '../../lib/store/commandRule';
import { KNOWN_MISSING_COMMANDS } from './missingCommands';

export type CommandHandler = (...args: unknown[]) => unknown;

export interface CommandEntry {
  readonly handler: CommandHandler;
  readonly permission: string | null;
}

/** One area's operations, as its repository module exports them. */
export type AreaOperations = Readonly<Record<string, unknown>>;

/** Loads one operation (the export itself) when it is dispatched; undefined for one not known. */
export type OperationLoader = (area: string, operation: string) => Promise<unknown> | undefined;

export type StoreCommandPolicyRow = [name: string, permission: string | null, mutation: boolean];

export function missingStoreCommand(name: string): Error {
  return new Error(`Missing store command: ${name}`);
}

function exported(operations: AreaOperations, operation: string): unknown {
  return Object.prototype.hasOwnProperty.call(operations, operation) ? operations[operation] : undefined;
}

function loadingHandler(load: OperationLoader, area: string, operation: string, name: string): CommandHandler {
  return async (...args) => {
    const pending = load(area, operation);
    const handler = pending ? await pending : undefined;
    if (typeof handler !== 'function') throw missingStoreCommand(name);
    return (handler as CommandHandler)(...args);
  };
}

/** Binds each operation of the command table to its area's export, loaded when dispatched. */
export function buildCommandMap(load: OperationLoader): Map<string, CommandEntry> {
  const map = new Map<string, CommandEntry>();
  for (const group of COMMAND_GROUPS) {
    for (const operation of group.operations) {
      const name = `${group.area}.${operation}`;
      map.set(name, { handler: loadingHandler(load, group.area, operation, name), permission: group.permission });
    }
  }
  return map;
}

/**
 * The bundle build's check of the loaded areas: each operation of the table
 * is a function, unless it is on the known missing list; a listed operation
 * that does exist fails too, so the list is kept honest.
 */
export function checkCommandAreas(areas: Readonly<Record<string, AreaOperations>>): void {
  const missing = new Set(KNOWN_MISSING_COMMANDS);
  for (const group of COMMAND_GROUPS) {
    const operations = areas[group.area] ?? {};
    for (const operation of group.operations) {
      const name = `${group.area}.${operation}`;
      const isFunction = typeof exported(operations, operation) === 'function';
      if (isFunction && missing.has(name)) throw new Error(`Store command is no longer missing: ${name}`);
      if (!isFunction && !missing.has(name)) throw missingStoreCommand(name);
    }
  }
}

/** [name, permission, mutation] for every entry, in map order: the command policy table. */
export function describeCommands(map: ReadonlyMap<string, CommandEntry>): StoreCommandPolicyRow[] {
  return [...map].map(([name, entry]) => [name, entry.permission, isStoreMutation(name)]);
}
