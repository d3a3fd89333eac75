// Customers and their credit ledger. The stored balance is the customer's
// debt (an on-account sale adds to it, a payment subtracts) and always equals
// the sum of the ledger; every record that leaves here carries the
// customer-facing sign instead (prepaid credit positive, debt negative).
import { getDb, isStoreRegister, session, storeCommand, uid, type Executor, type Row } from '../../runtime';
import {
  deleteDraftIfPending,
  recordedRequestOutcome,
  recordRequest,
  settingText,
} from '../../domain/recordedRequests';
import { captureMutationContext, inMutation, type MutationCheck } from '../../domain/mutation';
import {
  foldArabicLetters,
  foldArabicLettersSql,
  normalizeArabicDigits,
  nowIso,
  searchFold,
  searchTermOf,
} from '../../domain/util';
import { enqueueSync } from './syncOutbox.repo';

const CUSTOMER_PERMISSION = 'manage_customers';
const CUSTOMER_PERMISSION_TEXT = 'Customer management permission required';
const UNAVAILABLE = 'Customer is no longer available';
const NOT_RECONCILED = 'Customer balance does not reconcile with its ledger';
const INVALID_AMOUNT = 'Invalid customer ledger amount';
const INVALID_INTENT = 'Invalid customer ledger intent';
const SETUP_MISMATCH = 'Customer setup retry does not match the original request';
/** Followed by the phones, ", " between them; the screens read them back to name the rows. */
export const PHONE_IN_USE = 'Customer phone is already in use: ';

export const LEDGER_KINDS = ['sale_charge', 'payment', 'adjustment'] as const;
export type LedgerKind = (typeof LEDGER_KINDS)[number];

export const PENDING_LEDGER_PREFIX = 'pending_customer_ledger:';
export const MAX_SETUP_CUSTOMERS = 500;

export interface CustomerRecord {
  id: string;
  name: string;
  phone: string | null;
  loyalty_points: number;
  credit_limit: number;
  /** Customer-facing: prepaid credit positive, an amount owed negative. */
  balance: number;
  notes: string | null;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  is_synced: number;
}

export interface LedgerEntryInput {
  entryId?: string;
  customerId: string;
  /** Stored sign: positive adds debt. */
  delta: number;
  kind: string;
  note?: string;
  referenceId?: string;
}

export interface LedgerEntry {
  id: string;
  customer_id: string;
  /** Customer-facing sign. */
  delta: number;
  kind: string;
  reference_id: string | null;
  employee_id: string | null;
  note: string | null;
  created_at: string;
}

export interface CustomerSetupEntry {
  name: string;
  phone?: string | null;
  creditLimit?: number | null;
  notes?: string | null;
  /** Customer-facing sign: positive is prepaid credit. */
  openingBalance?: number | null;
}

export interface CustomerSetupRequest {
  id: string;
  customers: CustomerSetupEntry[];
}

export interface CustomerSetupResult {
  customerIds: string[];
}

// ---------------------------------------------------------------------------
// Balance and phone helpers (also used by the checkout and the screens)

export function customerAccountBalance(storedBalance: number): number {
  return storedBalance === 0 ? 0 : -storedBalance;
}

export function customerAmountOwed(customerFacingBalance: number): number {
  return Math.max(0, customerAccountBalance(customerFacingBalance));
}

/** Charging `amount` more on account is over the limit (a limit of 0 or less allows no credit). */
export function exceedsCreditLimit(customerFacingBalance: number, creditLimit: number, amount: number): boolean {
  if (creditLimit <= 0) return true;
  return amount - customerFacingBalance > creditLimit;
}

function digitsOf(value: unknown): string {
  return normalizeArabicDigits(String(value ?? '')).replace(/[^0-9]/g, '');
}

const EGYPT_INTERNATIONAL_MOBILE = /^20(10|11|12|15)\d{8}$/;
const EGYPT_LOCAL_MOBILE = /^0(10|11|12|15)\d{8}$/;

export function normalizePhoneNumber(value: unknown): string {
  let digits = digitsOf(value);
  if (digits.startsWith('00')) digits = digits.slice(2);
  if (EGYPT_INTERNATIONAL_MOBILE.test(digits)) digits = `0${digits.slice(2)}`;
  return digits;
}

export function customerPhoneSearchTerms(value: unknown): string[] {
  const digits = digitsOf(value);
  if (digits === '') return [];
  const terms: string[] = [];
  const add = (term: string) => {
    if (term !== '' && !terms.includes(term)) terms.push(term);
  };
  add(normalizePhoneNumber(value));
  add(digits);
  if (digits.startsWith('20') && digits.length > 2) add(`0${digits.slice(2)}`);
  else if (/^01[0125]/.test(digits)) add(`20${digits.slice(1)}`);
  return terms;
}

export function whatsappPhoneNumber(value: unknown): string {
  let digits = digitsOf(value);
  if (digits.startsWith('00')) digits = digits.slice(2);
  if (EGYPT_LOCAL_MOBILE.test(digits)) digits = `20${digits.slice(1)}`;
  return digits;
}

export interface CustomerSearchKey {
  name: string;
  phoneDigits: string;
  phoneNormalized: string;
}

export function customerSearchKey(name: unknown, phone: unknown): CustomerSearchKey {
  return {
    name: searchFold(String(name ?? '')),
    phoneDigits: digitsOf(phone),
    phoneNormalized: normalizePhoneNumber(phone),
  };
}

export function customerSearchFilter(term: unknown): (key: CustomerSearchKey) => boolean {
  const needle = searchFold(searchTermOf(String(term ?? '')));
  if (needle === '') return () => true;
  const phoneTerms = customerPhoneSearchTerms(needle);
  return (key) => {
    if (key.name.includes(needle)) return true;
    if (key.phoneDigits === '') return false;
    return phoneTerms.some((t) => key.phoneDigits.includes(t) || key.phoneNormalized.includes(t));
  };
}

// ---------------------------------------------------------------------------
// Validation

export function assertMoney(value: unknown, label: string, allowNegative = false): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || (!allowNegative && value < 0)) {
    throw new Error(`${label} must be a ${allowNegative ? '' : 'non-negative '}integer amount`);
  }
  return value;
}

export function customerName(name: unknown): string {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  if (trimmed === '') throw new Error('Customer name is required');
  return trimmed;
}

function safeAmount(value: unknown, label: string): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value))
    throw new Error(`${label} is not a safe integer amount`);
  return value;
}

function textOrNull(value: unknown): string | null {
  return value === undefined || value === null ? null : String(value);
}

function forward(name: string, args: IArguments): Promise<never> {
  return storeCommand(name, Array.from(args)) as Promise<never>;
}

// ---------------------------------------------------------------------------
// Records

const CUSTOMER_COLUMNS = `c.id, c.name, c.phone, c.loyalty_points, c.credit_limit, c.balance, c.notes,
  c.created_at, c.updated_at, c.deleted_at, c.is_synced,
  (SELECT COALESCE(SUM(l.delta), 0) FROM customer_ledger AS l WHERE l.customer_id = c.id) AS ledger_sum`;

/** Builds the customer-facing record; refuses a row whose balance and ledger disagree. */
export function customerRecord(row: Row): CustomerRecord {
  const balance = safeAmount(row.balance, 'Customer balance');
  const ledgerSum = safeAmount(row.ledger_sum, 'Customer ledger balance');
  const creditLimit = safeAmount(row.credit_limit, 'Customer credit limit');
  if (ledgerSum !== balance) throw new Error(NOT_RECONCILED);
  if (creditLimit < 0) throw new Error('Customer credit limit cannot be negative');
  return {
    id: String(row.id),
    name: String(row.name ?? ''),
    phone: textOrNull(row.phone),
    loyalty_points: Number(row.loyalty_points ?? 0),
    credit_limit: creditLimit,
    balance: customerAccountBalance(balance),
    notes: textOrNull(row.notes),
    created_at: String(row.created_at ?? ''),
    updated_at: String(row.updated_at ?? ''),
    deleted_at: textOrNull(row.deleted_at),
    is_synced: Number(row.is_synced ?? 0),
  };
}

const LEDGER_COLUMNS = 'id, customer_id, delta, kind, reference_id, employee_id, note, created_at';

/** Queues the customer's sync snapshot: the stored (debt) sign and its whole ledger. */
export async function enqueueCustomerSnapshot(tx: Executor, customerId: string, now: string): Promise<void> {
  const rows = await tx.select(
    `SELECT id, name, phone, loyalty_points, credit_limit, balance, notes, created_at, updated_at, deleted_at, is_synced
       FROM customers WHERE id = $1`,
    [customerId],
  );
  if (rows.length === 0) return;
  const c = rows[0];
  const ledger = await tx.select(
    `SELECT ${LEDGER_COLUMNS} FROM customer_ledger WHERE customer_id = $1 ORDER BY created_at, id`,
    [customerId],
  );
  const payload = {
    id: c.id,
    name: c.name,
    phone: c.phone ?? null,
    loyalty_points: c.loyalty_points,
    credit_limit: c.credit_limit,
    balance: c.balance,
    notes: c.notes ?? null,
    created_at: c.created_at,
    updated_at: c.updated_at,
    deleted_at: c.deleted_at ?? null,
    is_synced: c.is_synced,
    ledger: ledger.map((l) => ({
      id: l.id,
      customer_id: l.customer_id,
      delta: l.delta,
      kind: l.kind,
      reference_id: l.reference_id ?? null,
      employee_id: l.employee_id ?? null,
      note: l.note ?? null,
      created_at: l.created_at,
    })),
  };
  await enqueueSync(tx, 'customer', customerId, payload, now);
}

// ---------------------------------------------------------------------------
// Reads

/**
 * The live customers by name. With `withDeleted` the deleted ones come too:
 * a phone stays unique over them, so a batch of new customers is checked
 * against all of them before it is sent.
 */
export async function listCustomers(
  limit?: number | null,
  options?: { withDeleted?: boolean },
): Promise<CustomerRecord[]> {
  if (isStoreRegister()) return forward('customers.listCustomers', arguments);
  const db = await getDb();
  const bounded = typeof limit === 'number' && Number.isFinite(limit);
  const live = options?.withDeleted === true ? '' : 'WHERE c.deleted_at IS NULL ';
  const rows = await db.select(
    `SELECT ${CUSTOMER_COLUMNS} FROM customers AS c ${live}ORDER BY c.name${bounded ? ' LIMIT $1' : ''}`,
    bounded ? [Math.max(0, Math.trunc(limit))] : [],
  );
  return rows.map(customerRecord);
}

export async function getCustomer(id: string): Promise<CustomerRecord | null> {
  if (isStoreRegister()) return forward('customers.getCustomer', arguments);
  const db = await getDb();
  const rows = await db.select(`SELECT ${CUSTOMER_COLUMNS} FROM customers AS c WHERE c.id = $1`, [id]);
  return rows.length === 0 ? null : customerRecord(rows[0]);
}

function escapeLike(text: string): string {
  return text.replace(/[\\%_]/g, (ch) => `\\${ch}`);
}

const ARABIC_DIGITS = [...'٠١٢٣٤٥٦٧٨٩'].map((ch, i) => [ch, String(i)] as const);
const EXTENDED_DIGITS = [...'۰۱۲۳۴۵۶۷۸۹'].map((ch, i) => [ch, String(i)] as const);
const PHONE_PUNCTUATION = [' ', '-', '+', '(', ')', '.', '/'];

/** The stored phone with Arabic digits mapped and separators removed, as SQL. */
const NORMALIZED_PHONE_SQL = (() => {
  let sql = "COALESCE(c.phone, '')";
  for (const [from, to] of [...ARABIC_DIGITS, ...EXTENDED_DIGITS]) sql = `REPLACE(${sql}, '${from}', '${to}')`;
  for (const ch of PHONE_PUNCTUATION) sql = `REPLACE(${sql}, '${ch}', '')`;
  return sql;
})();

export async function searchCustomers(term: string, limit: number = 12): Promise<CustomerRecord[]> {
  if (isStoreRegister()) return forward('customers.searchCustomers', arguments);
  const needle = searchTermOf(String(term ?? ''));
  if (needle === '') return [];
  const pattern = (text: string) => `%${escapeLike(text)}%`;
  const values: unknown[] = [pattern(needle), pattern(foldArabicLetters(needle))];
  const conditions = [`${foldArabicLettersSql('c.name')} LIKE $2 ESCAPE '\\'`, "c.phone LIKE $1 ESCAPE '\\'"];
  for (const variant of customerPhoneSearchTerms(needle)) {
    values.push(pattern(variant));
    conditions.push(`${NORMALIZED_PHONE_SQL} LIKE $${values.length} ESCAPE '\\'`);
  }
  const count = Number.isFinite(limit) ? Math.max(0, Math.trunc(limit)) : 12;
  values.push(count);
  const db = await getDb();
  const rows = await db.select(
    `SELECT ${CUSTOMER_COLUMNS} FROM customers AS c
      WHERE c.deleted_at IS NULL AND (${conditions.join(' OR ')})
      ORDER BY c.name, c.id LIMIT $${values.length}`,
    values,
  );
  return rows.map(customerRecord);
}

export async function listLedger(customerId: string, limit: number = 100): Promise<LedgerEntry[]> {
  if (isStoreRegister()) return forward('customers.listLedger', arguments);
  const raw = Number.isFinite(limit) ? Math.trunc(limit) : 100;
  const bounded = Math.min(500, Math.max(1, raw));
  const db = await getDb();
  const rows = await db.select(
    `SELECT ${LEDGER_COLUMNS} FROM customer_ledger WHERE customer_id = $1 ORDER BY created_at DESC, id DESC LIMIT $2`,
    [customerId, bounded],
  );
  return rows.map((r) => ({
    id: String(r.id),
    customer_id: String(r.customer_id),
    delta: customerAccountBalance(safeAmount(r.delta, 'Customer ledger amount')),
    kind: String(r.kind),
    reference_id: textOrNull(r.reference_id),
    employee_id: textOrNull(r.employee_id),
    note: textOrNull(r.note),
    created_at: String(r.created_at),
  }));
}

// ---------------------------------------------------------------------------
// Mutations

function customerContext(): MutationCheck {
  return captureMutationContext(CUSTOMER_PERMISSION, CUSTOMER_PERMISSION_TEXT);
}

function signedInId(): string {
  const id = session.user?.id;
  if (!id) throw new Error(CUSTOMER_PERMISSION_TEXT);
  return id;
}

async function requireOneLiveRow(tx: Executor, query: string, values: unknown[]): Promise<void> {
  const result = await tx.execute(query, values);
  if (result.rowsAffected !== 1) throw new Error(UNAVAILABLE);
}

export async function createCustomer(input: {
  name: string;
  phone?: string | null;
  creditLimit?: number | null;
  notes?: string | null;
}): Promise<string> {
  if (isStoreRegister()) return forward('customers.createCustomer', arguments);
  const check = customerContext();
  const creditLimit = assertMoney(input?.creditLimit ?? 0, 'Credit limit');
  const name = customerName(input?.name);
  return inMutation(check, async (tx) => {
    const id = uid();
    const now = nowIso();
    await tx.execute(
      `INSERT INTO customers (id, name, phone, loyalty_points, credit_limit, balance, notes, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, 0, $4, 0, $5, $6, $6, 0)`,
      [id, name, input.phone ?? null, creditLimit, input.notes ?? null, now],
    );
    await enqueueCustomerSnapshot(tx, id, now);
    return id;
  });
}

export async function updateCustomer(
  id: string,
  patch: { name?: string | null; phone?: string | null; creditLimit?: number | null; notes?: string | null },
): Promise<void> {
  if (isStoreRegister()) return forward('customers.updateCustomer', arguments);
  const check = customerContext();
  const has = (key: string) =>
    patch !== null && typeof patch === 'object' && Object.prototype.hasOwnProperty.call(patch, key);
  const sets: string[] = [];
  const values: unknown[] = [];
  const set = (column: string, value: unknown) => {
    values.push(value);
    sets.push(`${column} = $${values.length}`);
  };
  if (has('name') && patch.name !== undefined && patch.name !== null) set('name', customerName(patch.name));
  if (has('phone')) set('phone', patch.phone ?? null);
  if (has('creditLimit')) set('credit_limit', assertMoney(patch.creditLimit ?? 0, 'Credit limit'));
  if (has('notes')) set('notes', patch.notes ?? null);
  if (sets.length === 0) return;
  await inMutation(check, async (tx) => {
    const now = nowIso();
    set('updated_at', now);
    values.push(id);
    await requireOneLiveRow(
      tx,
      `UPDATE customers SET ${sets.join(', ')}, is_synced = 0 WHERE id = $${values.length} AND deleted_at IS NULL`,
      values,
    );
    await enqueueCustomerSnapshot(tx, id, now);
  });
}

export async function softDeleteCustomer(id: string): Promise<void> {
  if (isStoreRegister()) return forward('customers.softDeleteCustomer', arguments);
  const check = customerContext();
  await inMutation(check, async (tx) => {
    const pending = await tx.select(
      `SELECT 1 AS found FROM settings
        WHERE substr(key, 1, length($1)) = $1
          AND CASE WHEN json_valid(value) THEN json_extract(value, '$.customerId') END = $2
        LIMIT 1`,
      [PENDING_LEDGER_PREFIX, id],
    );
    if (pending.length > 0) throw new Error('Resolve pending customer payments before deleting the customer');
    const now = nowIso();
    await requireOneLiveRow(
      tx,
      'UPDATE customers SET deleted_at = $1, updated_at = $1, is_synced = 0 WHERE id = $2 AND deleted_at IS NULL',
      [now, id],
    );
    await enqueueCustomerSnapshot(tx, id, now);
  });
}

interface LedgerRequest {
  entryId: string | null;
  customerId: string;
  delta: number;
  kind: LedgerKind;
  note: string | null;
  referenceId: string | null;
}

/** Checks a ledger entry; payments must reduce debt and no entry may be zero. */
export function ledgerRequest(entry: LedgerEntryInput): LedgerRequest {
  const delta = assertMoney(entry?.delta, 'Ledger amount', true);
  const customerId = entry?.customerId;
  const kind = entry?.kind;
  const entryId = entry?.entryId;
  if (
    typeof customerId !== 'string' ||
    customerId === '' ||
    !(LEDGER_KINDS as readonly string[]).includes(kind as string) ||
    delta === 0 ||
    (kind === 'payment' && delta > 0) ||
    (entryId !== undefined && entryId !== null && (typeof entryId !== 'string' || entryId.trim() === ''))
  ) {
    throw new Error(INVALID_AMOUNT);
  }
  return {
    entryId: typeof entryId === 'string' ? entryId : null,
    customerId,
    delta,
    kind: kind as LedgerKind,
    note: entry.note === undefined || entry.note === null ? null : String(entry.note),
    referenceId: entry.referenceId === undefined || entry.referenceId === null ? null : String(entry.referenceId),
  };
}

export function pendingLedgerKey(employeeId: string, customerId: string): string {
  return `${PENDING_LEDGER_PREFIX}${employeeId}:${customerId}`;
}

/** The retained form of an entry; two intents are equal when these texts are. */
export function canonicalLedgerIntent(request: LedgerRequest): string {
  if (request.entryId === null) throw new Error(INVALID_INTENT);
  const intent: Record<string, unknown> = {
    version: 1,
    entryId: request.entryId,
    customerId: request.customerId,
    delta: request.delta,
    kind: request.kind,
  };
  if (request.note !== null) intent.note = request.note;
  if (request.referenceId !== null) intent.referenceId = request.referenceId;
  return JSON.stringify(intent);
}

function parseLedgerIntent(text: string, customerId: string): LedgerEntryInput {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(INVALID_INTENT);
  }
  const v = value as Record<string, unknown> | null;
  if (
    v === null ||
    typeof v !== 'object' ||
    v.version !== 1 ||
    v.customerId !== customerId ||
    typeof v.entryId !== 'string' ||
    (v.note !== undefined && typeof v.note !== 'string') ||
    (v.referenceId !== undefined && typeof v.referenceId !== 'string')
  ) {
    throw new Error(INVALID_INTENT);
  }
  const entry: LedgerEntryInput = {
    entryId: v.entryId,
    customerId,
    delta: v.delta as number,
    kind: v.kind as string,
  };
  if (typeof v.note === 'string') entry.note = v.note;
  if (typeof v.referenceId === 'string') entry.referenceId = v.referenceId;
  ledgerRequest(entry);
  return entry;
}

/** True when the entry is already recorded; a recorded entry with other content is refused. */
async function ledgerEntryRecorded(tx: Executor, request: LedgerRequest, employeeId: string): Promise<boolean> {
  if (request.entryId === null) return false;
  const rows = await tx.select(
    'SELECT customer_id, delta, kind, reference_id, employee_id, note FROM customer_ledger WHERE id = $1',
    [request.entryId],
  );
  if (rows.length === 0) return false;
  const r = rows[0];
  const same =
    r.customer_id === request.customerId &&
    r.delta === request.delta &&
    r.kind === request.kind &&
    (r.reference_id ?? null) === request.referenceId &&
    (r.note ?? null) === request.note &&
    (r.employee_id ?? null) === employeeId;
  if (!same) throw new Error('Customer ledger retry does not match the recorded entry');
  return true;
}

async function liveCustomer(tx: Executor, id: string): Promise<Row | null> {
  const rows = await tx.select(
    `SELECT ${CUSTOMER_COLUMNS} FROM customers AS c WHERE c.id = $1 AND c.deleted_at IS NULL`,
    [id],
  );
  return rows[0] ?? null;
}

export async function postLedgerEntry(entry: LedgerEntryInput, requireRetained: boolean = false): Promise<void> {
  if (isStoreRegister()) return forward('customers.postLedgerEntry', arguments);
  const check = customerContext();
  const employeeId = signedInId();
  const request = ledgerRequest(entry);
  const suppliedId = request.entryId !== null;
  await inMutation(check, async (tx) => {
    if (suppliedId && (await ledgerEntryRecorded(tx, request, employeeId))) return;
    if (requireRetained) {
      const retained = await settingText(tx, pendingLedgerKey(employeeId, request.customerId));
      if (retained === null || retained !== canonicalLedgerIntent(request)) {
        throw new Error('Customer payment intent is no longer retained');
      }
    }
    const row = await liveCustomer(tx, request.customerId);
    if (!row) throw new Error(UNAVAILABLE);
    customerRecord(row);
    const next = BigInt(row.balance as number) + BigInt(request.delta);
    const nextBalance =
      next >= BigInt(Number.MIN_SAFE_INTEGER) && next <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(next) : NaN;
    assertMoney(nextBalance, 'Customer balance', true);
    const now = nowIso();
    await tx.execute(
      `INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, note, created_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0)`,
      [
        request.entryId ?? uid(),
        request.customerId,
        request.delta,
        request.kind,
        request.referenceId,
        employeeId,
        request.note,
        now,
      ],
    );
    await requireOneLiveRow(
      tx,
      'UPDATE customers SET balance = balance + $1, updated_at = $2, is_synced = 0 WHERE id = $3 AND deleted_at IS NULL',
      [request.delta, now, request.customerId],
    );
    await enqueueCustomerSnapshot(tx, request.customerId, now);
  });
}

export async function getPendingLedgerEntry(customerId: string): Promise<LedgerEntryInput | null> {
  if (isStoreRegister()) return forward('customers.getPendingLedgerEntry', arguments);
  const check = customerContext();
  const employeeId = signedInId();
  const db = await getDb();
  const value = await settingText(db, pendingLedgerKey(employeeId, customerId));
  check();
  return value === null ? null : parseLedgerIntent(value, customerId);
}

export async function retainLedgerEntry(entry: LedgerEntryInput): Promise<void> {
  if (isStoreRegister()) return forward('customers.retainLedgerEntry', arguments);
  const check = customerContext();
  const employeeId = signedInId();
  const request = ledgerRequest(entry);
  const intent = canonicalLedgerIntent(request);
  const key = pendingLedgerKey(employeeId, request.customerId);
  await inMutation(check, async (tx) => {
    const existing = await settingText(tx, key);
    if (existing !== null) {
      if (existing !== intent) throw new Error('Resolve the pending customer payment first');
      return;
    }
    if (!(await liveCustomer(tx, request.customerId))) throw new Error(UNAVAILABLE);
    await tx.execute('INSERT INTO settings (key, value) VALUES ($1, $2)', [key, intent]);
  });
}

export async function cancelLedgerEntry(entry: LedgerEntryInput): Promise<boolean> {
  if (isStoreRegister()) return forward('customers.cancelLedgerEntry', arguments);
  const check = customerContext();
  const employeeId = signedInId();
  const request = ledgerRequest(entry);
  const intent = canonicalLedgerIntent(request);
  return inMutation(check, async (tx) => {
    const posted = await ledgerEntryRecorded(tx, request, employeeId);
    await tx.execute('DELETE FROM settings WHERE key = $1 AND value = $2', [
      pendingLedgerKey(employeeId, request.customerId),
      intent,
    ]);
    return posted;
  });
}

// ---------------------------------------------------------------------------
// Customer setup batches: created exactly once per request id

function draftKey(employeeId: string, scope?: string): string {
  return `${scope === 'single' ? 'customer_creation' : 'customer_setup'}:${employeeId}`;
}

export async function loadCustomerSetupDraft(scope?: string): Promise<unknown> {
  if (isStoreRegister()) return forward('customers.loadCustomerSetupDraft', arguments);
  const check = customerContext();
  const employeeId = signedInId();
  const db = await getDb();
  const value = await settingText(db, draftKey(employeeId, scope));
  check();
  if (value === null) return null;
  try {
    return JSON.parse(value);
  } catch {
    return null;
  }
}

export async function saveCustomerSetupDraft(draft: unknown, scope?: string): Promise<void> {
  if (isStoreRegister()) return forward('customers.saveCustomerSetupDraft', arguments);
  const check = customerContext();
  const employeeId = signedInId();
  const key = draftKey(employeeId, scope);
  await inMutation(check, async (tx) => {
    // Clearing the single draft discards its pending creation: a commit of
    // that request finds its intent gone and writes nothing, so once this has
    // run the caller learns from the outcome whether it had been created.
    if (draft === null || draft === undefined) {
      await tx.execute('DELETE FROM settings WHERE key = $1', [key]);
      return;
    }
    const text = JSON.stringify(draft);
    if (scope === 'single') {
      const stored = await settingText(tx, key);
      if (stored !== null && stored !== text)
        throw new Error('Resolve the pending customer creation before replacing it');
    }
    await tx.execute(
      'INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value',
      [key, text],
    );
  });
}

/**
 * The phones of a batch that cannot be stored: held by any customer, deleted
 * ones included (the phone stays unique over them), or given twice in the
 * batch. Compared as the database does, on the trimmed text.
 */
async function phonesInUse(tx: Executor, phones: readonly (string | null)[]): Promise<string[]> {
  const given = phones.filter((p): p is string => p !== null);
  const taken = new Set<string>();
  const seen = new Set<string>();
  for (const phone of given) {
    if (seen.has(phone)) taken.add(phone);
    seen.add(phone);
  }
  const distinct = [...seen];
  for (let start = 0; start < distinct.length; start += 400) {
    const chunk = distinct.slice(start, start + 400);
    const marks = chunk.map((_, i) => `$${i + 1}`).join(', ');
    const rows = await tx.select<{ phone: string }>(`SELECT phone FROM customers WHERE phone IN (${marks})`, chunk);
    for (const row of rows) taken.add(String(row.phone));
  }
  return distinct.filter((phone) => taken.has(phone));
}

/** The phones named by a refusal for phones already in use, or null for any other failure. */
export function phonesOfInUseFailure(message: string): string[] | null {
  const at = message.indexOf(PHONE_IN_USE);
  return at < 0 ? null : message.slice(at + PHONE_IN_USE.length).split(', ');
}

function setupOutcome(
  tx: Executor,
  request: CustomerSetupRequest,
  employeeId: string,
): Promise<CustomerSetupResult | null> {
  return recordedRequestOutcome<CustomerSetupResult>(tx, 'customer_setup_saved', request, employeeId, SETUP_MISMATCH);
}

export async function customerSetupOutcome(
  request: CustomerSetupRequest,
  scope?: string,
): Promise<CustomerSetupResult | null> {
  if (isStoreRegister()) return forward('customers.customerSetupOutcome', arguments);
  const check = customerContext();
  const employeeId = signedInId();
  return inMutation(check, async (tx) => {
    const result = await setupOutcome(tx, request, employeeId);
    if (result !== null && scope === 'single')
      await deleteDraftIfPending(tx, draftKey(employeeId, 'single'), String(request.id));
    return result;
  });
}

export async function commitCustomerSetup(request: CustomerSetupRequest, scope?: string): Promise<CustomerSetupResult> {
  if (isStoreRegister()) return forward('customers.commitCustomerSetup', arguments);
  const check = customerContext();
  const employeeId = signedInId();
  const list = request?.customers;
  if (
    typeof request?.id !== 'string' ||
    request.id.trim() === '' ||
    !Array.isArray(list) ||
    list.length < 1 ||
    list.length > MAX_SETUP_CUSTOMERS
  ) {
    throw new Error('Invalid customer setup request');
  }
  const entries = list.map((entry) => ({
    name: customerName(entry?.name),
    phone: typeof entry?.phone === 'string' && entry.phone.trim() !== '' ? entry.phone.trim() : null,
    creditLimit: assertMoney(entry?.creditLimit ?? 0, 'Credit limit'),
    notes: typeof entry?.notes === 'string' && entry.notes.trim() !== '' ? entry.notes.trim() : null,
    openingBalance: assertMoney(entry?.openingBalance ?? 0, 'Opening balance', true),
  }));
  return inMutation(check, async (tx) => {
    const recorded = await setupOutcome(tx, request, employeeId);
    if (recorded !== null) return recorded;
    if (scope === 'single') {
      if (entries.length !== 1 || entries[0].openingBalance !== 0) throw new Error('Invalid customer creation request');
      const draft = await settingText(tx, draftKey(employeeId, 'single'));
      if (draft !== JSON.stringify({ pending: request }))
        throw new Error('Customer creation intent is missing or changed');
    }
    const inUse = await phonesInUse(
      tx,
      entries.map((entry) => entry.phone),
    );
    if (inUse.length > 0) throw new Error(PHONE_IN_USE + inUse.join(', '));
    const now = nowIso();
    const customerIds: string[] = [];
    for (const entry of entries) {
      const id = uid();
      const stored = entry.openingBalance === 0 ? 0 : -entry.openingBalance;
      await tx.execute(
        `INSERT INTO customers (id, name, phone, loyalty_points, credit_limit, balance, notes, created_at, updated_at, is_synced)
         VALUES ($1, $2, $3, 0, $4, $5, $6, $7, $7, 0)`,
        [id, entry.name, entry.phone, entry.creditLimit, stored, entry.notes, now],
      );
      if (stored !== 0) {
        await tx.execute(
          `INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, note, created_at, is_synced)
           VALUES ($1, $2, $3, 'adjustment', $4, $5, NULL, $6, 0)`,
          [uid(), id, stored, `customer-opening:${request.id}`, employeeId, now],
        );
      }
      await enqueueCustomerSnapshot(tx, id, now);
      customerIds.push(id);
    }
    const result: CustomerSetupResult = { customerIds };
    await recordRequest(tx, 'customer_setup_saved', employeeId, request, result, now);
    if (scope !== 'single') await deleteDraftIfPending(tx, draftKey(employeeId, scope), request.id);
    return result;
  });
}
