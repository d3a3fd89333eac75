// Where each business operation runs: in the UI against the local database
// (standalone), or at the store server as a store command (register mode,
// also on the main PC, whose UI uses its own store like any register). A
// store failure comes back with the kind and message the operation has on a
// standalone PC, so every screen reads it the same way in both modes.
import { invoke, errorText } from '../native/invoke';
import { recordDiagnosticsEvent } from '../diagnostics/diagnostics';
import { isStoreMutation } from './commandRule';
import { typedFailure } from '../domain/failures';

export interface StoreModeRecord {
  mode: 'standalone' | 'register';
  storeId?: string;
  registerId?: string;
  main?: boolean;
}

export interface StorePermissionRow {
  key: string;
  min_role: string;
}

interface BootRecord {
  permissions: StorePermissionRow[];
  onboarding: { required?: boolean } | null;
}

/** Texts shown for store failures the cashier can act on (dictionary keys store.refreshCart / store.connectionLost). */
export const STORE_REFRESH_CART = 'Stock, price or tax changed. Refresh the cart before checkout.';
export const STORE_CONNECTION_LOST =
  'Cannot reach the store server. Reconnect to continue. Pending requests are retained.';

let modeRecord: StoreModeRecord = { mode: 'standalone' };
let bootRecord: BootRecord | null = null;

export function isStoreRegister(): boolean {
  return modeRecord.mode === 'register';
}

export function isMainRegister(): boolean {
  return modeRecord.mode === 'register' && modeRecord.main === true;
}

export function storeMode(): Readonly<StoreModeRecord> {
  return modeRecord;
}

export async function refreshStoreMode(): Promise<void> {
  bootRecord = null;
  const status = await invoke<StoreModeRecord | null>('store_register_status');
  modeRecord =
    status?.mode === 'register'
      ? { mode: 'register', storeId: status.storeId, registerId: status.registerId, main: status.main === true }
      : { mode: 'standalone' };
  if (modeRecord.mode === 'register') {
    const boot = await invoke<Partial<BootRecord> | null>('store_register_boot');
    bootRecord = {
      permissions: Array.isArray(boot?.permissions) ? boot.permissions : [],
      onboarding: boot?.onboarding ?? null,
    };
  }
}

export function storePermissions(): StorePermissionRow[] {
  return bootRecord?.permissions ?? [];
}

export function storeOnboardingRequired(): boolean {
  const required = bootRecord?.onboarding?.required;
  return typeof required === 'boolean' ? required : true;
}

export function storeLogin(pin: string): Promise<unknown> {
  return invoke('store_register_login', { pin });
}

export async function storeLogout(): Promise<void> {
  await invoke('store_register_logout');
}

export function storePublic(action: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return invoke('store_register_public', { action, args });
}

/** Reads are not journalled by the native client; every other command is durable. */
export function isDurableCommand(name: string): boolean {
  return isStoreMutation(name);
}

function carriesLocalHandle(value: unknown): boolean {
  if (typeof value === 'function') return true;
  return value !== null && typeof value === 'object' && 'execute' in value;
}

/** Objects of the single key "$map" become Maps again, at any depth. */
export function reviveMaps(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(reviveMaps);
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value);
    const entries = (value as { $map?: unknown }).$map;
    if (keys.length === 1 && keys[0] === '$map' && Array.isArray(entries)) {
      return new Map(
        entries.map((pair) => {
          const [k, v] = Array.isArray(pair) ? pair : [pair, undefined];
          return [reviveMaps(k), reviveMaps(v)] as [unknown, unknown];
        }),
      );
    }
    const out: Record<string, unknown> = {};
    for (const key of keys) out[key] = reviveMaps((value as Record<string, unknown>)[key]);
    return out;
  }
  return value;
}

/** The store client's failure for a store that did not answer (down, unplugged, or lost mid-reply). */
export function isStoreUnreachable(text: string): boolean {
  return text.includes('connection lost') || text.includes('reply lost');
}

/**
 * The checkout's sale commit: its stale price, tax, cost or stock is mended by
 * refreshing the cart, so only there do those refusals become the one
 * refresh text. Anywhere else "Stock changed" means what the screen says it
 * means (a stock count that went stale, for one).
 */
const CART_REFRESH_COMMANDS: ReadonlySet<string> = new Set(['sales.commitSale']);
const CART_REFRESH_PARTS = ['price changed', 'tax changed', 'cost changed', 'Stock changed'];

const REFUSED = 'store_http_400: ';
const THROWN = 'Error: ';

/**
 * One line of the engine's stack: a function name (or "global code" and its
 * kin, or nothing), an at sign, and where it ran: a script position, native
 * code, or nothing at all.
 */
const STACK_FRAME = /^(?:[^\s@]*|(?:global|eval|module) code)@(?:\S*:\d+:\d+|\[native code\])?$/;

/**
 * The operation's own message inside a store refusal. The store answers a
 * refused command with status 400 and the engine's text of what was thrown:
 * "Error: " and the message (a store of an earlier version added a line
 * break and the engine's stack). The message may itself hold line breaks, so
 * only trailing lines that are stack frames go. Other failures (transport,
 * other statuses) are kept whole.
 */
export function storeRefusalMessage(text: string): string {
  if (!text.startsWith(REFUSED)) return text;
  const refusal = text.slice(REFUSED.length);
  if (!refusal.startsWith(THROWN)) return refusal;
  const lines = refusal.slice(THROWN.length).split('\n');
  let end = lines.length;
  while (end > 1 && STACK_FRAME.test(lines[end - 1])) end -= 1;
  return lines.slice(0, end).join('\n');
}

/** What a failed store command throws: the same kind and message the operation throws on a standalone PC. */
export function storeFailure(command: string, text: string): Error {
  const message = storeRefusalMessage(text);
  if (CART_REFRESH_COMMANDS.has(command) && CART_REFRESH_PARTS.some((part) => message.includes(part))) {
    return new Error(STORE_REFRESH_CART);
  }
  if (isStoreUnreachable(text)) return new Error(STORE_CONNECTION_LOST);
  return typedFailure(message) ?? new Error(message);
}

/**
 * The native client runs this register's store commands one at a time and
 * lets only four wait behind the running one, each waiter holding one of its
 * threads; a command past them is refused at once as if the store were
 * unavailable (store_http_503). Screens open with several reads at once
 * (Reports, Admin attention, the dashboard, beside the frame's own timers),
 * so the page holds its commands back here, where waiting costs nothing,
 * and hands them on in the order they came, never more at a time than four:
 * that leaves a place for the one store command the native side sends of
 * its own (the monitoring consent's check).
 */
export const STORE_COMMANDS_AT_ONCE = 4;
let commandsSent = 0;
const commandsWaiting: Array<() => void> = [];

async function inCommandTurn<T>(send: () => Promise<T>): Promise<T> {
  if (commandsSent < STORE_COMMANDS_AT_ONCE) commandsSent += 1;
  else await new Promise<void>((turn) => commandsWaiting.push(turn));
  try {
    return await send();
  } finally {
    // The place passes straight to the next waiter, so the count never dips in between.
    const next = commandsWaiting.shift();
    if (next) next();
    else commandsSent -= 1;
  }
}

export async function storeCommand(name: string, args: unknown[]): Promise<unknown> {
  if (args.some(carriesLocalHandle)) {
    throw new Error('Store commands cannot contain local callbacks or database handles');
  }
  const durable = isDurableCommand(name);
  let result: unknown;
  try {
    result = await inCommandTurn(() => invoke('store_register_command', { command: name, args, durable }));
  } catch (error) {
    recordDiagnosticsEvent('operation_failed', error);
    throw storeFailure(name, errorText(error));
  }
  return reviveMaps(result);
}

export function commitSaleCommand(input: unknown, sessionToken: string | null): Promise<unknown> {
  return invoke('commit_sale', { input, sessionToken });
}

/** Back to the state before the first refresh; for tests. */
export function resetStoreMode(): void {
  modeRecord = { mode: 'standalone' };
  bootRecord = null;
}
