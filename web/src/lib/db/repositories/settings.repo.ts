// Settings: rows of the settings table in standalone mode and in the store; on
// a register the device's own keys live in the webview's local storage and
// the shop's keys are read from the store's public settings.
import { getDb, isStoreDatabase, isStoreRegister, storeCommand, storePublic, type Executor } from '../../runtime';
import { captureMutationContext, inMutation } from '../../domain/mutation';
import { inTransaction } from '../../domain/util';
import { parseReceiptLogo } from '../../domain/receiptLogo';

/** The shop settings the settings page edits, in the order the page lists them. */
export const EDITABLE_SETTING_KEYS = [
  'store_name',
  'store_address',
  'tax_id',
  'printer_target',
  'paper_mm',
  'receipt_footer',
  'receipt_codepage',
  'receipt_rtl',
  'allow_negative_stock',
  'receipt_logo',
  'auto_print_receipt',
] as const;

export const EDITABLE_SETTINGS: ReadonlySet<string> = new Set(EDITABLE_SETTING_KEYS);

export const INTERNAL_SETTINGS: ReadonlySet<string> = new Set(['locale', 'pin_lockout', 'shift_denominations_pinned']);

/** Editable keys that a register keeps for itself rather than at the store. */
const REGISTER_PRINTER_KEYS: ReadonlySet<string> = new Set([
  'printer_target',
  'paper_mm',
  'receipt_codepage',
  'receipt_rtl',
  'auto_print_receipt',
]);

export const REGISTER_STORAGE_PREFIX = 'vorthane-register:';

export function isRegisterDeviceSetting(key: string): boolean {
  return INTERNAL_SETTINGS.has(key) || REGISTER_PRINTER_KEYS.has(key) || key.startsWith('printer_');
}

function deviceStorage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

function readDeviceSetting(key: string): string | null {
  return deviceStorage()?.getItem(REGISTER_STORAGE_PREFIX + key) ?? null;
}

function writeDeviceSetting(key: string, value: string): void {
  const storage = deviceStorage();
  if (!storage) throw new Error('Device settings storage is unavailable');
  storage.setItem(REGISTER_STORAGE_PREFIX + key, value);
}

const UPSERT_SETTING =
  'INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value';

export async function getSetting(key: string): Promise<string | null> {
  if (isStoreRegister()) {
    if (isRegisterDeviceSetting(key)) return readDeviceSetting(key);
    const shop = (await storePublic('settings')) as Record<string, unknown> | null;
    const value = shop?.[key];
    return typeof value === 'string' ? value : null;
  }
  const db = await getDb();
  const rows = await db.select<{ value: unknown }>('SELECT value FROM settings WHERE key = $1', [key]);
  if (rows.length === 0 || rows[0].value === null || rows[0].value === undefined) return null;
  return String(rows[0].value);
}

export async function setSetting(key: string, value: string): Promise<void> {
  if (isStoreRegister() && isRegisterDeviceSetting(key) && !EDITABLE_SETTINGS.has(key)) {
    writeDeviceSetting(key, value);
    return;
  }
  if (EDITABLE_SETTINGS.has(key)) {
    await setSettings({ [key]: value });
    return;
  }
  if (!INTERNAL_SETTINGS.has(key)) throw new Error(`Setting cannot be written individually: ${key}`);
  const db = await getDb();
  await db.execute(UPSERT_SETTING, [key, value]);
}

export async function setSettings(values: Record<string, string>): Promise<void> {
  const entries = Object.entries(values);
  if (isStoreRegister()) {
    const device = entries.filter(([key]) => REGISTER_PRINTER_KEYS.has(key));
    const store = entries.filter(([key]) => !REGISTER_PRINTER_KEYS.has(key));
    if (store.length > 0) await storeCommand('settings.setSettings', [Object.fromEntries(store)]);
    const hasTarget = Object.prototype.hasOwnProperty.call(values, 'printer_target');
    const hasAuto = Object.prototype.hasOwnProperty.call(values, 'auto_print_receipt');
    if (hasTarget || hasAuto) {
      await storeCommand('store.setPrinterPreferences', [
        hasTarget ? String(values.printer_target).trim() !== '' : null,
        hasAuto ? values.auto_print_receipt !== '0' : null,
      ]);
    }
    for (const [key, value] of device) writeDeviceSetting(key, value);
    return;
  }
  if (entries.length === 0) return;
  const check = captureMutationContext('manage_inventory', 'Settings permission required');
  for (const [key, value] of entries) {
    if (key === 'allow_negative_stock' && value !== '0' && value !== '1') {
      throw new Error('Negative stock policy must be enabled or disabled');
    }
    if (!EDITABLE_SETTINGS.has(key)) throw new Error(`Setting cannot be edited here: ${key}`);
    if (key === 'receipt_logo' && value !== '' && parseReceiptLogo(value) === null) {
      throw new Error('Invalid receipt logo');
    }
  }
  await inMutation(check, async (tx) => {
    for (const [key, value] of entries) await tx.execute(UPSERT_SETTING, [key, value]);
  });
}

export async function setInitialSetupSettings(
  storeName: string,
  adminEmail: string,
  machineUid: string,
): Promise<void> {
  await inTransaction(async (tx) => {
    const rows = await tx.select<{ count: number }>('SELECT COUNT(*) AS count FROM employees');
    if (Number(rows[0]?.count ?? 0) !== 0) throw new Error('Initial setup has already been completed');
    await tx.execute(UPSERT_SETTING, ['store_name', storeName]);
    await tx.execute(UPSERT_SETTING, ['admin_email', adminEmail]);
    await tx.execute(UPSERT_SETTING, ['machine_uid_cached', machineUid]);
  });
}

async function executorOr(tx?: Executor): Promise<Executor> {
  return tx ?? (await getDb());
}

const INT64_MAX = 9223372036854775807n;
const TERMINAL_BLOCK = 1000000n;

/** The native writer's reading of a stored number: an optional sign, then digits only, in 64 bits. */
function decimalInt64(text: string): bigint | null {
  if (!/^[+-]?[0-9]+$/.test(text)) return null;
  const value = BigInt(text);
  return value > INT64_MAX || value < -INT64_MAX - 1n ? null : value;
}

async function settingText(db: Executor, key: string): Promise<string | null> {
  const rows = await db.select<{ value: unknown }>(
    "SELECT COALESCE(CAST(value AS TEXT), '') AS value FROM settings WHERE key = $1",
    [key],
  );
  return rows.length === 0 ? null : String(rows[0].value);
}

/** The failure texts of one document counter. */
interface CounterTexts {
  invalid: string;
  exhausted: string;
  terminalExhausted: string;
  numberExhausted: string;
}

const RECEIPT_TEXTS: CounterTexts = {
  invalid: 'Receipt counter is invalid',
  exhausted: 'Receipt counter is exhausted',
  terminalExhausted: 'Terminal receipt counter is exhausted',
  numberExhausted: 'Receipt number is exhausted',
};
const PURCHASE_TEXTS: CounterTexts = {
  invalid: 'Purchase counter is invalid',
  exhausted: 'Purchase counter is exhausted',
  terminalExhausted: 'Terminal purchase counter is exhausted',
  numberExhausted: 'Purchase number is exhausted',
};
const PURCHASE_RETURN_TEXTS: CounterTexts = {
  invalid: 'Purchase return counter is invalid',
  exhausted: 'Purchase return counter is exhausted',
  terminalExhausted: 'Terminal purchase return counter is exhausted',
  numberExhausted: 'Purchase return number is exhausted',
};

/**
 * The next number of a document counter, by the rule the native sale writer
 * follows for receipts and every counter here follows alike: a counter that
 * is not a decimal number is refused; in the terminal's block (with a
 * positive terminal code) the number is code × 1,000,000 + counter, and a
 * counter that still holds a whole number of this terminal continues from
 * its own part. Registers of one shop have codes of their own, so numbers
 * they give out apart never meet (purchases and purchase returns are unique
 * over the whole shop). The counter is written only when a number is given.
 */
async function nextDocumentNo(
  db: Executor,
  key: string,
  texts: CounterTexts,
  inTerminalBlock: boolean,
): Promise<number> {
  const stored = await settingText(db, key);
  let counter = 0n;
  if (stored !== null) {
    const value = decimalInt64(stored);
    if (value === null) throw new Error(texts.invalid);
    counter = value;
  }
  const codeText = inTerminalBlock ? await settingText(db, 'terminal_code') : null;
  const code = codeText === null ? null : decimalInt64(codeText);
  const prefix = code !== null && code > 0n ? code : null;
  if (prefix !== null && counter / TERMINAL_BLOCK === prefix && counter % TERMINAL_BLOCK >= 1n)
    counter %= TERMINAL_BLOCK;
  if (counter === INT64_MAX) throw new Error(texts.exhausted);
  counter += 1n;
  let documentNo = counter;
  if (prefix !== null) {
    if (counter < 1n || counter > 999999n) throw new Error(texts.terminalExhausted);
    documentNo = prefix * TERMINAL_BLOCK + counter;
    if (documentNo > INT64_MAX) throw new Error(texts.exhausted);
  }
  // Within 64 bits but beyond what a number here holds exactly.
  if (documentNo > BigInt(Number.MAX_SAFE_INTEGER) || documentNo < BigInt(Number.MIN_SAFE_INTEGER)) {
    throw new Error(texts.numberExhausted);
  }
  await db.execute(UPSERT_SETTING, [key, counter.toString()]);
  return Number(documentNo);
}

/** Receipts are numbered per register everywhere: at the store from the calling register's code and counter. */
export async function nextReceiptNo(tx?: Executor): Promise<number> {
  return nextDocumentNo(await executorOr(tx), 'receipt_no', RECEIPT_TEXTS, true);
}

// Purchases and purchase returns take the terminal's block on a PC's own
// database, whose numbers LAN sync brings together with other registers'.
// The store's database is the one every register works in: there the
// counter alone is one sequence for the whole shop, whichever register asks.
function purchaseNumbersInTerminalBlock(): boolean {
  return !isStoreDatabase();
}

export async function nextPurchaseNo(tx?: Executor): Promise<number> {
  return nextDocumentNo(await executorOr(tx), 'purchase_no', PURCHASE_TEXTS, purchaseNumbersInTerminalBlock());
}

/** Shared by purchase returns and supplier stock returns. */
export async function nextPurchaseReturnNo(tx?: Executor): Promise<number> {
  return nextDocumentNo(
    await executorOr(tx),
    'purchase_return_no',
    PURCHASE_RETURN_TEXTS,
    purchaseNumbersInTerminalBlock(),
  );
}
