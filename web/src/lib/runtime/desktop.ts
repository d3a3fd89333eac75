// The desktop UI's binding of the business operations' seam: the local
// database in standalone mode, the store server in register mode.
import { installRuntime, session, type DomainRuntime } from './index';
import { getDb, inNativeTransaction } from '../db/standalone';
import { commitSaleCommand, isStoreRegister, storeCommand, storePublic } from '../store/callPath';
import { newUuidV7 } from '../domain/uuid';
import { PIN_IN_USE } from '../domain/failures';
import { errorText, invoke } from '../native/invoke';

// Standalone the PIN hashes are in this PC's database, which the native
// PIN command compares (its refusal is the answer).
async function pinInUse(pin: string, exceptEmployeeId: string): Promise<boolean> {
  try {
    await invoke('hash_pin', { pin, forEmployee: exceptEmployeeId });
    return false;
  } catch (error) {
    if (errorText(error) === PIN_IN_USE) return true;
    throw error;
  }
}

export const desktopRuntime: DomainRuntime = {
  getDb,
  inNativeTransaction,
  isStoreRegister,
  isStoreDatabase: () => false,
  storeCommand,
  storePublic,
  commitSaleCommand: (input) => commitSaleCommand(input, session.user?.session_token ?? ''),
  pinInUse,
  uid: () => newUuidV7(),
};

export function installDesktopRuntime(): void {
  installRuntime(desktopRuntime);
}
