// The installed binding of the business operations' seam. The desktop UI
// installs its own at start-up, the store bundle its host glue, tests theirs.
import type { DomainRuntime, DomainSession, Executor, SessionUser } from './types';

export type { DomainRuntime, DomainSession, Executor, ExecuteResult, Row, SessionUser } from './types';

let installed: DomainRuntime | null = null;

const signedOut: DomainSession = { user: null, shiftId: null, can: () => false };
let sessionSource: DomainSession = signedOut;

export function installRuntime(runtime: DomainRuntime): void {
  installed = runtime;
}

export function installSession(source: DomainSession | null): void {
  sessionSource = source ?? signedOut;
}

function current(): DomainRuntime {
  if (!installed) throw new Error('Business operation runtime is not installed');
  return installed;
}

/** The current session; reads go to whatever session source is installed. */
export const session: DomainSession = {
  get user(): SessionUser | null {
    return sessionSource.user;
  },
  get shiftId(): string | null {
    return sessionSource.shiftId;
  },
  can(permission: string): boolean {
    return sessionSource.can(permission);
  },
};

export function getDb(): Promise<Executor> {
  return current().getDb();
}

export function inNativeTransaction<T>(fn: (tx: Executor) => Promise<T>): Promise<T> {
  return current().inNativeTransaction(fn);
}

export function isStoreRegister(): boolean {
  return installed ? installed.isStoreRegister() : false;
}

export function isStoreDatabase(): boolean {
  return installed ? installed.isStoreDatabase() : false;
}

export function storeCommand(name: string, args: unknown[]): Promise<unknown> {
  return current().storeCommand(name, args);
}

export function storePublic(action: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return current().storePublic(action, args);
}

export function commitSaleCommand(input: unknown): Promise<unknown> {
  return current().commitSaleCommand(input);
}

export function pinInUse(pin: string, exceptEmployeeId: string): Promise<boolean> {
  return current().pinInUse(pin, exceptEmployeeId);
}

export function uid(): string {
  return current().uid();
}
