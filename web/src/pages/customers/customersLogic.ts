// What the customer screens decide without the screen: filters and pages of
// the list, amounts typed in pounds, the setup batch's rows, review and
// draft, and the WhatsApp statement link. Balances here are customer-facing
// (prepaid credit positive, an amount owed negative).
import { parseMoneyText } from '../../lib/checkout/text';
import {
  MAX_SETUP_CUSTOMERS,
  customerSearchFilter,
  customerSearchKey,
  normalizePhoneNumber,
  whatsappPhoneNumber,
  type CustomerRecord,
  type CustomerSearchKey,
  type CustomerSetupEntry,
  type CustomerSetupRequest,
} from '../../lib/db/repositories/customers.repo';

export type BalanceFilter = 'all' | 'due' | 'credit' | 'settled';
export type BalanceClass = Exclude<BalanceFilter, 'all'>;

export const PAGE_SIZE = 50;

export function balanceClass(balance: number): BalanceClass {
  return balance < 0 ? 'due' : balance > 0 ? 'credit' : 'settled';
}

export function balanceLabelKey(balance: number): string {
  const c = balanceClass(balance);
  return c === 'due' ? 'cust.amountDue' : c === 'credit' ? 'cust.creditBalance' : 'cust.settled';
}

/** An opening balance brought over by a setup batch is named as such. */
export function ledgerLabelKey(entry: { kind: string; reference_id?: string | null }): string {
  if (entry.kind === 'payment') return 'cust.ledger.payment';
  if (entry.kind === 'sale_charge') return 'cust.ledger.charge';
  return entry.reference_id?.startsWith('customer-opening:') ? 'cust.setup.openingEntry' : 'cust.ledger.adjustment';
}

/** The list with its search keys, built once per load so a keystroke only filters. */
export interface IndexedCustomer {
  customer: CustomerRecord;
  key: CustomerSearchKey;
  balance: BalanceClass;
}

export function indexCustomers(list: readonly CustomerRecord[]): IndexedCustomer[] {
  return list.map((customer) => ({
    customer,
    key: customerSearchKey(customer.name, customer.phone),
    balance: balanceClass(customer.balance),
  }));
}

export function countByBalance(list: readonly IndexedCustomer[]): Record<BalanceFilter, number> {
  const counts: Record<BalanceFilter, number> = { all: list.length, due: 0, credit: 0, settled: 0 };
  for (const entry of list) counts[entry.balance] += 1;
  return counts;
}

export function filterCustomers(
  list: readonly IndexedCustomer[],
  search: string,
  filter: BalanceFilter,
): IndexedCustomer[] {
  const matches = customerSearchFilter(search);
  return list.filter((entry) => (filter === 'all' || entry.balance === filter) && matches(entry.key));
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

/** The page number kept within range when the list shrinks (pages count from 1). */
export function clampPage(page: number, total: number): number {
  return Math.min(Math.max(1, Math.trunc(page) || 1), pageCount(total));
}

/**
 * Pounds typed on these screens (two decimals at most, Arabic-Indic digits
 * and the Arabic decimal separator accepted) in minor units; null when
 * unreadable or negative. A sign is never part of an amount here: the
 * screen decides direction (a payment, a debt).
 */
export function parsePounds(text: string): number | null {
  const value = parseMoneyText(text);
  if (value === null || value < 0 || /^[\s]*[+-]/.test(text)) return null;
  return value;
}

/** Blank is 0. */
export function parsePoundsOrZero(text: string): number | null {
  return text.trim() === '' ? 0 : parsePounds(text);
}

export function whatsappLink(phone: string | null, message: string): string | null {
  const digits = whatsappPhoneNumber(phone ?? '');
  if (!/^[0-9]{1,15}$/.test(digits)) return null;
  return `https://wa.me/${digits}?text=${encodeURIComponent(message)}`;
}

// ---------------------------------------------------------------- single creation

/** A pending single creation: an id and exactly one customer with opening balance 0. */
export function pendingCreation(draft: unknown): CustomerSetupRequest | null | 'invalid' {
  if (draft === null || draft === undefined) return null;
  if (typeof draft !== 'object') return 'invalid';
  const pending = (draft as { pending?: unknown }).pending;
  if (pending === null || pending === undefined) return null;
  const request = setupRequest(pending);
  if (request === null || request.customers.length !== 1 || (request.customers[0].openingBalance ?? 0) !== 0)
    return 'invalid';
  return request;
}

/**
 * Why each of this page's single creations last failed, by employee and
 * request id, so that a creation reopened after a failure says why it is
 * still pending. The draft itself must stay exactly {pending: request} (the
 * commit checks it), so the reason lives here, for as long as the page does;
 * a creation reopened after a restart has no reason to show.
 */
const creationFailures = new Map<string, string>();
const failureKey = (employeeId: string, requestId: string) => `${employeeId}\n${requestId}`;

export function rememberCreationFailure(employeeId: string, requestId: string, reason: string): void {
  creationFailures.set(failureKey(employeeId, requestId), reason);
}

export function creationFailure(employeeId: string, requestId: string): string | null {
  return creationFailures.get(failureKey(employeeId, requestId)) ?? null;
}

export function forgetCreationFailure(employeeId: string, requestId: string): void {
  creationFailures.delete(failureKey(employeeId, requestId));
}

/** The phones that customers hold, deleted customers included, as stored. */
export function phonesHeld(customers: readonly CustomerRecord[]): Set<string> {
  return new Set(customers.flatMap((c) => (c.phone === null ? [] : [c.phone])));
}

/** A failure's own text, as the reason shown; an empty one says nothing of it. */
export function failureReason(error: unknown): string {
  return (error instanceof Error ? error.message : String(error ?? '')).trim();
}

// ---------------------------------------------------------------- setup batch

export type Direction = 'due' | 'credit';

export interface SetupRow {
  id: string;
  name: string;
  phone: string;
  limit: string;
  balance: string;
  notes: string;
  direction: Direction;
}

export interface SetupDraft {
  rows: SetupRow[];
  repeatLimit: boolean;
  pending: CustomerSetupRequest | null;
}

export function emptyRow(id: string, limit = ''): SetupRow {
  return { id, name: '', phone: '', limit, balance: '', notes: '', direction: 'due' };
}

function isText(value: unknown): value is string {
  return typeof value === 'string';
}

function safeInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value);
}

function setupRequest(value: unknown): CustomerSetupRequest | null {
  if (value === null || typeof value !== 'object') return null;
  const { id, customers } = value as { id?: unknown; customers?: unknown };
  if (!isText(id) || id === '' || !Array.isArray(customers)) return null;
  if (customers.length < 1 || customers.length > MAX_SETUP_CUSTOMERS) return null;
  for (const c of customers as CustomerSetupEntry[]) {
    if (c === null || typeof c !== 'object' || !isText(c.name) || c.name.trim() === '') return null;
    if (!safeInteger(c.creditLimit) || c.creditLimit < 0 || !safeInteger(c.openingBalance)) return null;
  }
  return value as CustomerSetupRequest;
}

/** A stored draft in the shape the batch writes, or null when it is not. */
export function parseSetupDraft(value: unknown): SetupDraft | null {
  if (value === null || typeof value !== 'object') return null;
  const { rows, repeatLimit, pending } = value as Partial<SetupDraft>;
  if (!Array.isArray(rows) || rows.length > MAX_SETUP_CUSTOMERS || typeof repeatLimit !== 'boolean') return null;
  const ids = new Set<string>();
  for (const row of rows as SetupRow[]) {
    if (row === null || typeof row !== 'object' || !isText(row.id) || row.id === '' || ids.has(row.id)) return null;
    ids.add(row.id);
    if (![row.name, row.phone, row.limit, row.balance, row.notes].every(isText)) return null;
    if (row.direction !== 'due' && row.direction !== 'credit') return null;
  }
  const request = pending === null || pending === undefined ? null : setupRequest(pending);
  if (pending !== null && pending !== undefined && request === null) return null;
  return { rows: rows as SetupRow[], repeatLimit, pending: request };
}

/** A row counts when any of name, phone, balance or notes is not blank. */
export function rowCounts(row: SetupRow): boolean {
  return [row.name, row.phone, row.balance, row.notes].some((text) => text.trim() !== '');
}

export type RowProblem = 'editor.err.required' | 'cust.setup.invalidAmount';

export type RowCheck =
  { ok: true; entry: CustomerSetupEntry } | { ok: false; field: 'name' | 'limit' | 'balance'; key: RowProblem };

export function checkRow(row: SetupRow): RowCheck {
  const name = row.name.trim();
  if (name === '') return { ok: false, field: 'name', key: 'editor.err.required' };
  const limit = parsePoundsOrZero(row.limit);
  if (limit === null) return { ok: false, field: 'limit', key: 'cust.setup.invalidAmount' };
  const amount = parsePoundsOrZero(row.balance);
  if (amount === null) return { ok: false, field: 'balance', key: 'cust.setup.invalidAmount' };
  const phone = row.phone.trim();
  const notes = row.notes.trim();
  return {
    ok: true,
    entry: {
      name,
      phone: phone === '' ? null : phone,
      creditLimit: limit,
      notes: notes === '' ? null : notes,
      openingBalance: amount === 0 ? 0 : row.direction === 'due' ? -amount : amount,
    },
  };
}

export interface ReviewRow {
  rowId: string;
  entry: CustomerSetupEntry;
  duplicate: boolean;
  overLimit: boolean;
  /** The phone cannot be stored: another customer or row has it. Blocks the save. */
  phoneInUse: boolean;
}

function nameKey(name: unknown): string {
  return customerSearchKey(String(name ?? '').trim(), '').name;
}

/**
 * The rows to save, each marked as a possible duplicate (its name or phone
 * occurs more than once among the existing customers and the batch) and as
 * an opening debt over its credit limit, both warnings only; and marked when
 * its phone, as it will be stored, is held by a listed customer, by another
 * row, or is one of `takenPhones`: the phones of every customer, deleted
 * ones included, read before the review, and any the store refused as in
 * use since. Such a batch cannot be saved.
 */
export function reviewRows(
  rows: readonly SetupRow[],
  existing: readonly CustomerRecord[],
  takenPhones: ReadonlySet<string> = new Set(),
): ReviewRow[] | { rowId: string; check: RowCheck } {
  const entries: { rowId: string; entry: CustomerSetupEntry }[] = [];
  for (const row of rows) {
    if (!rowCounts(row)) continue;
    const check = checkRow(row);
    if (!check.ok) return { rowId: row.id, check };
    entries.push({ rowId: row.id, entry: check.entry });
  }
  const names = new Map<string, number>();
  const phones = new Map<string, number>();
  const add = (map: Map<string, number>, key: string) => {
    if (key !== '') map.set(key, (map.get(key) ?? 0) + 1);
  };
  for (const c of existing) {
    add(names, nameKey(c.name));
    add(phones, normalizePhoneNumber(c.phone));
  }
  for (const { entry } of entries) {
    add(names, nameKey(entry.name));
    add(phones, normalizePhoneNumber(entry.phone));
  }
  const stored = new Map<string, number>();
  for (const c of existing) if (c.phone !== null) stored.set(c.phone, (stored.get(c.phone) ?? 0) + 1);
  for (const { entry } of entries) if (entry.phone) stored.set(entry.phone, (stored.get(entry.phone) ?? 0) + 1);
  return entries.map(({ rowId, entry }) => {
    const phone = normalizePhoneNumber(entry.phone);
    const debt = Math.max(0, -(entry.openingBalance ?? 0));
    return {
      rowId,
      entry,
      duplicate: (names.get(nameKey(entry.name)) ?? 0) > 1 || (phone !== '' && (phones.get(phone) ?? 0) > 1),
      overLimit: debt > (entry.creditLimit ?? 0),
      phoneInUse: !!entry.phone && ((stored.get(entry.phone) ?? 0) > 1 || takenPhones.has(entry.phone)),
    };
  });
}

/**
 * Runs draft saves one after another per employee, so that two saves of the
 * same draft never overlap and the last one written is the last one asked.
 */
const draftChains = new Map<string, Promise<void>>();

export function chainDraftSave(employeeId: string, save: () => Promise<void>): Promise<void> {
  const previous = draftChains.get(employeeId) ?? Promise.resolve();
  const next = previous.catch(() => undefined).then(save);
  const settled = next.catch(() => undefined);
  draftChains.set(employeeId, settled);
  void settled.then(() => {
    if (draftChains.get(employeeId) === settled) draftChains.delete(employeeId);
  });
  return next;
}
