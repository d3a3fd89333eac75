// The desktop UI's binding of the business operations' seam: the local
// database in standalone mode, the store server in register mode.
import { installRuntime, session, type DomainRuntime } from './index';
import { getDb, inNativeTransaction } from '../db/standalone';
import { commitSaleCommand, isStoreRegister, storeCommand, storePublic } from '../store/callPath';
import { newUuidV7 } from '../domain/uuid';

export const desktopRuntime: DomainRuntime = {
  getDb,
  inNativeTransaction,
  isStoreRegister,
  storeCommand,
  storePublic,
  commitSaleCommand: (input) => commitSaleCommand(input, session.user?.session_token ?? ''),
  uid: () => newUuidV7(),
};

export function installDesktopRuntime(): void {
  installRuntime(desktopRuntime);
}
