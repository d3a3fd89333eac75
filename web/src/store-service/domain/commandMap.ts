// The command map: every operation of the command table bound to its
// repository's export, built once while the store bundle is evaluated.
import { COMMAND_GROUPS } from './commandTable';
import { isStoreMutation } from './commandRule';
import { KNOWN_MISSING_COMMANDS } from './missingCommands';

export type CommandHandler = (...args: unknown[]) => unknown;

export interface CommandEntry {
  readonly handler: CommandHandler;
  readonly permission: string | null;
}

/** Repository modules by area name: the exports of each. */
export type RepositoryModules = Readonly<Record<string, Readonly<Record<string, unknown>>>>;

export type StoreCommandPolicyRow = [name: string, permission: string | null, mutation: boolean];

export function missingStoreCommand(name: string): Error {
  return new Error(`Missing store command: ${name}`);
}

/**
 * Binds each operation to its repository's function. An operation that is
 * not a function fails the build of the map, unless it is on the known
 * missing list, where it is bound to a handler that fails with the same text;
 * a listed operation that does exist fails the build too, so the list is
 * kept honest.
 */
export function buildCommandMap(repositories: RepositoryModules): Map<string, CommandEntry> {
  const map = new Map<string, CommandEntry>();
  const missing = new Set(KNOWN_MISSING_COMMANDS);
  for (const group of COMMAND_GROUPS) {
    const repository = repositories[group.area] ?? {};
    for (const operation of group.operations) {
      const name = `${group.area}.${operation}`;
      const exported = Object.prototype.hasOwnProperty.call(repository, operation) ? repository[operation] : undefined;
      if (typeof exported === 'function') {
        if (missing.has(name)) throw new Error(`Store command is no longer missing: ${name}`);
        map.set(name, { handler: exported as CommandHandler, permission: group.permission });
      } else if (missing.has(name)) {
        map.set(name, {
          handler: () => {
            throw missingStoreCommand(name);
          },
          permission: group.permission,
        });
      } else {
        throw missingStoreCommand(name);
      }
    }
  }
  return map;
}

/** [name, permission, mutation] for every entry, in map order: the command policy table. */
export function describeCommands(map: ReadonlyMap<string, CommandEntry>): StoreCommandPolicyRow[] {
  return [...map].map(([name, entry]) => [name, entry.permission, isStoreMutation(name)]);
}
