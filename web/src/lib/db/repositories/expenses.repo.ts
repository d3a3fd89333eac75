// Expenses: the shop's running costs and non-cash losses. An expense paid
// from the register drawer is also a payout of the open shift, and its void
// puts the money back with a cash-in of the same shift. Every create, post and
// cancel is made exactly-once by retaining the exact request first (one
// attempt row per employee) and confirming it afterwards: the request's
// canonical JSON text is what a retry is compared with, so a repeated request
// finds its first result and a different one under the same id is refused.
//
// Every operation needs an expense administrator (page_expenses and
// manage_expenses) who stays the same signed-in user object throughout. On a
// register each operation normalises its input here and sends the normalised
// record to the store as its only argument.
import { getDb, isStoreRegister, session, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { requireSafeMoney, sumSafeIntegers } from '../../domain/money';
import { guardExecutor } from '../../domain/mutation';
import { foldArabicLetters, foldArabicLettersSql, inTransaction, nowIso } from '../../domain/util';
import { isReportDate } from '../../domain/reportDates';
// The built-in category names of each language, from their own message
// files: the store bundle, which loads afresh for every operation, then
// carries none of the other message texts.
import enCategoryTexts from '../../i18n/en/expenseCategories.json?raw';
import arCategoryTexts from '../../i18n/ar/expenseCategories.json?raw';
import { writeAudit } from './auditLog';
import { enqueueShiftSnapshot, isOpenLocalShift } from './shifts.repo';

// ---------------------------------------------------------------- types

export const EXPENSE_SOURCES = ['cash', 'card', 'wallet', 'bank', 'drawer', 'loss'] as const;
export type ExpenseSource = (typeof EXPENSE_SOURCES)[number];
export const EXPENSE_PAGE_SIZE = 25;

export const BUILTIN_CATEGORY_KEYS = [
  'electricity',
  'water',
  'rent',
  'internet',
  'equipment',
  'repairs',
  'supplies',
  'transport',
  'wages',
  'fees',
  'marketing',
  'damage',
  'other',
] as const;

/** The canonical request, keys in this order; its JSON text is the request's identity. */
export interface ExpenseRequest {
  id: string;
  categoryId: string;
  amount: number;
  occurredOn: string;
  description: string;
  payee: string;
  reference: string;
  source: ExpenseSource;
  shiftId: string | null;
}

export interface ExpenseCategoryRequest {
  id: string;
  name: string;
}

export interface ExpenseCategory {
  id: string;
  name: string;
  name_key: string;
  builtin_key: string | null;
  created_at: string;
}

export interface ExpenseRow {
  id: string;
  category_id: string;
  amount: number;
  occurred_on: string;
  description: string;
  payee: string;
  reference: string;
  source: ExpenseSource;
  shift_id: string | null;
  employee_id: string;
  request_json: string;
  status: 'recorded' | 'voided';
  void_reason: string | null;
  voided_by: string | null;
  created_at: string;
  updated_at: string;
}

export interface ExpenseFilter {
  from: string;
  to: string;
  categoryId?: string;
  source?: string;
  status: 'recorded' | 'voided' | 'all';
  search?: string;
  page: number;
}

export interface ExpenseHistory {
  rows: ExpenseRow[];
  count: number;
  total: number;
  paid: number;
  losses: number;
  byCategory: { categoryId: string; amount: number; count: number }[];
}

export interface ExpenseVoidRequest {
  id: string;
  reason: string;
}

export type AttemptOutcome = 'recorded' | 'cancelled';

// ---------------------------------------------------------------- texts

const INVALID = 'Invalid expense';
const INVALID_TEXT = 'Invalid expense text';
const INVALID_VALUE = 'Invalid expense amount, date or source';
const INVALID_SHIFT = 'Invalid expense shift';
const INVALID_CATEGORY = 'Invalid expense category';
const ADMIN_REQUIRED = 'Expense administrator permission required';
const DRAWER_PERMISSION = 'Active drawer permission required';
const DRAWER_SHIFT = 'Cannot change a closed or foreign expense shift';
const DIFFERENT_REQUEST = 'Expense identity belongs to a different request';
const LEDGER_INCONSISTENT = 'Expense drawer ledger is inconsistent';

// ---------------------------------------------------------------- normalising

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** A trimmed text of min..max characters; optional fields also take an absent value as "". */
function text(value: unknown, min: number, max: number, optional = false): string {
  if (optional && (value === undefined || value === null)) return '';
  if (typeof value !== 'string') throw new Error(INVALID_TEXT);
  const trimmed = value.trim();
  if (trimmed.length < min || trimmed.length > max) throw new Error(INVALID_TEXT);
  return trimmed;
}

function isSource(value: unknown): value is ExpenseSource {
  return typeof value === 'string' && (EXPENSE_SOURCES as readonly string[]).includes(value);
}

/** The request in its one canonical form, or the failure its first fault gives. */
export function normalizeExpenseRequest(value: unknown): ExpenseRequest {
  if (!isRecord(value)) throw new Error(INVALID);
  const id = text(value.id, 1, 100);
  const categoryId = text(value.categoryId, 1, 100);
  const description = text(value.description, 1, 500);
  const payee = text(value.payee, 0, 200, true);
  const reference = text(value.reference, 0, 200, true);
  const { amount, occurredOn, source } = value;
  if (typeof amount !== 'number' || !Number.isSafeInteger(amount) || amount <= 0) throw new Error(INVALID_VALUE);
  if (!isReportDate(occurredOn) || !isSource(source)) throw new Error(INVALID_VALUE);
  let shiftId: string | null = null;
  if (source === 'drawer') {
    if (typeof value.shiftId !== 'string' || value.shiftId.trim() === '') throw new Error(INVALID_SHIFT);
    shiftId = value.shiftId.trim();
  } else if (value.shiftId !== undefined && value.shiftId !== null) {
    throw new Error(INVALID_SHIFT);
  }
  return { id, categoryId, amount, occurredOn, description, payee, reference, source, shiftId };
}

export function expenseRequestText(request: ExpenseRequest): string {
  return JSON.stringify(request);
}

/** A category name as stored: NFKC, trimmed, every run of white space one space. */
export function normalizeCategoryName(name: string): string {
  return name.normalize('NFKC').trim().replace(/\s+/gu, ' ');
}

export function normalizeExpenseCategoryRequest(value: unknown): ExpenseCategoryRequest {
  if (!isRecord(value) || typeof value.id !== 'string' || typeof value.name !== 'string') {
    throw new Error(INVALID_CATEGORY);
  }
  const id = value.id.trim();
  const name = normalizeCategoryName(value.name);
  if (id.length < 1 || id.length > 100 || name.length < 1 || name.length > 80) throw new Error(INVALID_CATEGORY);
  return { id, name };
}

/** Every built-in category's name in either language, as the key a new name must not take. */
function builtinNameKeys(): Set<string> {
  const keys = new Set<string>();
  for (const text of [enCategoryTexts, arCategoryTexts]) {
    const dictionary = JSON.parse(text) as Record<string, unknown>;
    for (const key of BUILTIN_CATEGORY_KEYS) {
      const name = dictionary[`expenses.categories.${key}`];
      if (typeof name === 'string') keys.add(normalizeCategoryName(name).toLowerCase());
    }
  }
  return keys;
}

// ---------------------------------------------------------------- guards

type Check = () => void;

/** The expense administrator as signed in now; the check insists on the very same user object. */
function expenseAdministrator(): { employeeId: string; check: Check } {
  const user = session.user;
  const check: Check = () => {
    if (user === null || session.user !== user || !session.can('page_expenses') || !session.can('manage_expenses')) {
      throw new Error(ADMIN_REQUIRED);
    }
  };
  check();
  return { employeeId: user!.id, check };
}

async function forward<T>(name: string, args: unknown[]): Promise<T> {
  return (await storeCommand(`expenses.${name}`, args)) as T;
}

/** The shift a drawer expense is paid from must be this register's open shift, held by the session. */
async function drawerCheck(tx: Executor, shiftId: string | null, check: Check): Promise<void> {
  check();
  if (!shiftId || session.shiftId !== shiftId || !session.can('open_drawer')) throw new Error(DRAWER_PERMISSION);
  if (!(await isOpenLocalShift(tx, shiftId))) throw new Error(DRAWER_SHIFT);
  check();
}

// ---------------------------------------------------------------- reads of stored rows

const EXPENSE_COLS =
  'id, category_id, amount, occurred_on, description, payee, reference, source, shift_id, employee_id, request_json, ' +
  'status, void_reason, voided_by, created_at, updated_at';

async function readExpense(db: Executor, id: string): Promise<Row | null> {
  const rows = await db.select(`SELECT ${EXPENSE_COLS} FROM expenses WHERE id = $1`, [id]);
  return rows[0] ?? null;
}

/**
 * The stored expense when it is exactly this request by this employee, null
 * when none has the id; any other stored content is refused.
 */
async function recordedExpense(db: Executor, request: ExpenseRequest, employeeId: string): Promise<Row | null> {
  const row = await readExpense(db, request.id);
  if (!row) return null;
  const same =
    row.employee_id === employeeId &&
    row.request_json === expenseRequestText(request) &&
    row.category_id === request.categoryId &&
    row.amount === request.amount &&
    row.occurred_on === request.occurredOn &&
    row.description === request.description &&
    row.payee === request.payee &&
    row.reference === request.reference &&
    row.source === request.source &&
    (row.shift_id ?? null) === request.shiftId;
  if (!same) throw new Error(DIFFERENT_REQUEST);
  if (request.source === 'drawer') {
    const payouts = await db.select<Row>(
      'SELECT id, shift_id, amount, kind, reference_id, employee_id FROM cash_movements WHERE id = $1',
      [request.id],
    );
    const payout = payouts[0];
    if (
      payouts.length !== 1 ||
      payout.amount !== request.amount ||
      payout.shift_id !== request.shiftId ||
      payout.employee_id !== employeeId ||
      payout.reference_id !== request.id ||
      payout.kind !== 'payout'
    ) {
      throw new Error(LEDGER_INCONSISTENT);
    }
  }
  return row;
}

async function readAttempt(db: Executor, table: 'expense_attempts' | 'expense_category_attempts', employeeId: string) {
  const idColumn = table === 'expense_attempts' ? 'expense_id' : 'category_id';
  const rows = await db.select<{ id: unknown; payload: unknown }>(
    `SELECT ${idColumn} AS id, payload FROM ${table} WHERE employee_id = $1`,
    [employeeId],
  );
  const row = rows[0];
  return row ? { id: String(row.id), payload: String(row.payload) } : null;
}

function parsedPayload<T>(payload: string, normalize: (value: unknown) => T, invalid: string): T {
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    throw new Error(invalid);
  }
  return normalize(value);
}

// ---------------------------------------------------------------- categories

export async function listExpenseCategories(): Promise<ExpenseCategory[]> {
  if (isStoreRegister()) return forward('listExpenseCategories', []);
  const { check } = expenseAdministrator();
  const db = guardExecutor(await getDb(), check);
  const rows = await db.select(
    `SELECT id, name, name_key, builtin_key, created_at FROM expense_categories
     ORDER BY builtin_key IS NULL, created_at, id`,
  );
  return rows.map((r) => ({
    id: String(r.id),
    name: String(r.name),
    name_key: String(r.name_key),
    builtin_key: r.builtin_key === null || r.builtin_key === undefined ? null : String(r.builtin_key),
    created_at: String(r.created_at),
  }));
}

export async function getPendingExpenseCategory(): Promise<ExpenseCategoryRequest | null> {
  if (isStoreRegister()) return forward('getPendingExpenseCategory', []);
  const { employeeId, check } = expenseAdministrator();
  const attempt = await readAttempt(guardExecutor(await getDb(), check), 'expense_category_attempts', employeeId);
  if (!attempt) return null;
  const request = parsedPayload(attempt.payload, normalizeExpenseCategoryRequest, INVALID_CATEGORY);
  if (request.id !== attempt.id) throw new Error('Invalid category recovery identity');
  return request;
}

export async function retainExpenseCategoryAttempt(value: ExpenseCategoryRequest): Promise<void> {
  const request = normalizeExpenseCategoryRequest(value);
  if (isStoreRegister()) return forward('retainExpenseCategoryAttempt', [request]);
  const { employeeId, check } = expenseAdministrator();
  const payload = JSON.stringify(request);
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const stored = await readAttempt(tx, 'expense_category_attempts', employeeId);
    if (stored) {
      if (stored.payload !== payload) throw new Error('Resolve the pending category first');
      return;
    }
    await tx.execute(
      'INSERT INTO expense_category_attempts (employee_id, category_id, payload, created_at) VALUES ($1, $2, $3, $4)',
      [employeeId, request.id, payload, nowIso()],
    );
  });
}

export async function createExpenseCategory(value: ExpenseCategoryRequest): Promise<string> {
  const request = normalizeExpenseCategoryRequest(value);
  if (isStoreRegister()) return forward('createExpenseCategory', [request]);
  const { check } = expenseAdministrator();
  const nameKey = request.name.toLowerCase();
  return inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const rows = await tx.select<{ id: unknown; name: unknown }>(
      'SELECT id, name FROM expense_categories WHERE id = $1 OR name_key = $2',
      [request.id, nameKey],
    );
    if (rows.length === 1 && rows[0].id === request.id && rows[0].name === request.name) return request.id;
    if (rows.length > 0 || builtinNameKeys().has(nameKey)) throw new Error('Expense category already exists');
    await tx.execute(
      'INSERT INTO expense_categories (id, name, name_key, builtin_key, created_at) VALUES ($1, $2, $3, NULL, $4)',
      [request.id, request.name, nameKey, nowIso()],
    );
    return request.id;
  });
}

export async function cancelExpenseCategoryAttempt(value: ExpenseCategoryRequest): Promise<AttemptOutcome> {
  const request = normalizeExpenseCategoryRequest(value);
  if (isStoreRegister()) return forward('cancelExpenseCategoryAttempt', [request]);
  const { employeeId, check } = expenseAdministrator();
  return inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const rows = await tx.select<{ name: unknown }>('SELECT name FROM expense_categories WHERE id = $1', [request.id]);
    if (rows.length > 0 && rows[0].name !== request.name)
      throw new Error('Category identity belongs to another request');
    await tx.execute(
      'DELETE FROM expense_category_attempts WHERE employee_id = $1 AND category_id = $2 AND payload = $3',
      [employeeId, request.id, JSON.stringify(request)],
    );
    return rows.length > 0 ? 'recorded' : 'cancelled';
  });
}

// ---------------------------------------------------------------- expenses

export async function getPendingExpense(): Promise<ExpenseRequest | null> {
  if (isStoreRegister()) return forward('getPendingExpense', []);
  const { employeeId, check } = expenseAdministrator();
  const attempt = await readAttempt(guardExecutor(await getDb(), check), 'expense_attempts', employeeId);
  if (!attempt) return null;
  const request = parsedPayload(attempt.payload, normalizeExpenseRequest, INVALID);
  if (request.id !== attempt.id) throw new Error('Invalid expense recovery identity');
  return request;
}

export async function retainExpenseAttempt(value: ExpenseRequest): Promise<void> {
  const request = normalizeExpenseRequest(value);
  if (isStoreRegister()) return forward('retainExpenseAttempt', [request]);
  const { employeeId, check } = expenseAdministrator();
  const payload = expenseRequestText(request);
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const stored = await readAttempt(tx, 'expense_attempts', employeeId);
    if (stored) {
      if (stored.payload !== payload) throw new Error('Resolve the pending expense first');
      return;
    }
    await tx.execute(
      'INSERT INTO expense_attempts (employee_id, expense_id, payload, created_at) VALUES ($1, $2, $3, $4)',
      [employeeId, request.id, payload, nowIso()],
    );
  });
}

/** Records the retained request once; a repeat returns the recorded id and writes nothing. */
export async function recordExpense(value: ExpenseRequest): Promise<string> {
  const request = normalizeExpenseRequest(value);
  if (isStoreRegister()) return forward('recordExpense', [request]);
  const { employeeId, check } = expenseAdministrator();
  const payload = expenseRequestText(request);
  return inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    if (await recordedExpense(tx, request, employeeId)) return request.id;
    const attempt = await readAttempt(tx, 'expense_attempts', employeeId);
    if (!attempt || attempt.id !== request.id || attempt.payload !== payload) {
      throw new Error('Retain the expense before posting');
    }
    const categories = await tx.select('SELECT id FROM expense_categories WHERE id = $1', [request.categoryId]);
    if (categories.length === 0) throw new Error('Expense category not found');
    const drawer = request.source === 'drawer';
    if (drawer) await drawerCheck(tx, request.shiftId, check);
    const now = nowIso();
    await tx.execute(
      `INSERT INTO expenses (id, category_id, amount, occurred_on, description, payee, reference, source, shift_id,
         employee_id, request_json, status, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 'recorded', $12, $12)`,
      [
        request.id,
        request.categoryId,
        request.amount,
        request.occurredOn,
        request.description,
        request.payee,
        request.reference,
        request.source,
        request.shiftId,
        employeeId,
        payload,
        now,
      ],
    );
    if (drawer) {
      await tx.execute(
        `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at, is_synced)
         VALUES ($1, $2, $3, 'payout', 'expense', $1, $4, $5, 0)`,
        [request.id, request.shiftId, request.amount, employeeId, now],
      );
      await enqueueShiftSnapshot(tx, request.shiftId!, now);
      await drawerCheck(tx, request.shiftId, check);
    }
    await writeAudit(tx, employeeId, 'expense_recorded', { expenseId: request.id }, now);
    return request.id;
  });
}

/** Retires the caller's retained request: "recorded" when its expense exists, else "cancelled". */
export async function cancelExpenseAttempt(value: ExpenseRequest): Promise<AttemptOutcome> {
  const request = normalizeExpenseRequest(value);
  if (isStoreRegister()) return forward('cancelExpenseAttempt', [request]);
  const { employeeId, check } = expenseAdministrator();
  return inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const recorded = await recordedExpense(tx, request, employeeId);
    await tx.execute('DELETE FROM expense_attempts WHERE employee_id = $1 AND expense_id = $2 AND payload = $3', [
      employeeId,
      request.id,
      expenseRequestText(request),
    ]);
    return recorded ? 'recorded' : 'cancelled';
  });
}

function normalizeVoidRequest(value: unknown): ExpenseVoidRequest {
  const v = isRecord(value) ? value : {};
  const id = typeof v.id === 'string' ? v.id.trim() : '';
  const reason = typeof v.reason === 'string' ? v.reason.trim() : '';
  if (id === '' || reason === '' || reason.length > 500) throw new Error('Expense void reason required');
  return { id, reason };
}

/** Voids a recorded expense; a drawer expense's cash goes back into its still-open shift. A repeat succeeds. */
export async function voidExpense(value: ExpenseVoidRequest): Promise<void> {
  const request = normalizeVoidRequest(value);
  if (isStoreRegister()) return forward('voidExpense', [request]);
  const { employeeId, check } = expenseAdministrator();
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const row = await readExpense(tx, request.id);
    if (!row) throw new Error('Expense not found');
    const drawer = row.source === 'drawer';
    const shiftId = (row.shift_id as string | null) ?? null;
    if (row.status === 'voided') {
      if (row.void_reason !== request.reason || row.voided_by !== employeeId) {
        throw new Error('Expense already voided by a different request');
      }
      if (drawer) {
        const found = await tx.select<Row>(
          "SELECT amount, shift_id, employee_id FROM cash_movements WHERE reference_id = $1 AND kind = 'cash_in' AND reason = 'expense_void'",
          [request.id],
        );
        const back = found[0];
        if (
          found.length !== 1 ||
          back.amount !== row.amount ||
          back.shift_id !== shiftId ||
          back.employee_id !== employeeId
        ) {
          throw new Error('Expense void drawer ledger is inconsistent');
        }
      }
      return;
    }
    const now = nowIso();
    if (drawer) {
      const stored = parsedPayload(String(row.request_json), normalizeExpenseRequest, DIFFERENT_REQUEST);
      await recordedExpense(tx, stored, String(row.employee_id));
      await drawerCheck(tx, shiftId, check);
      await tx.execute(
        `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at, is_synced)
         VALUES ($1, $2, $3, 'cash_in', 'expense_void', $4, $5, $6, 0)`,
        [uid(), shiftId, row.amount, request.id, employeeId, now],
      );
    }
    const update = await tx.execute(
      `UPDATE expenses SET status = 'voided', void_reason = $2, voided_by = $3, updated_at = $4
       WHERE id = $1 AND status = 'recorded'`,
      [request.id, request.reason, employeeId, now],
    );
    if (update.rowsAffected !== 1) throw new Error('Expense already voided by a different request');
    if (drawer) {
      await enqueueShiftSnapshot(tx, shiftId!, now);
      await drawerCheck(tx, shiftId, check);
    }
    await writeAudit(tx, employeeId, 'expense_voided', { expenseId: request.id, reason: request.reason }, now);
  });
}

// ---------------------------------------------------------------- history

function normalizeFilter(value: unknown): Required<ExpenseFilter> {
  const invalid = () => new Error('Invalid expense filters');
  if (!isRecord(value)) throw invalid();
  const { from, to, status, page } = value;
  const optionalText = (v: unknown) => (v === undefined || v === null ? '' : v);
  const categoryId = optionalText(value.categoryId);
  const search = optionalText(value.search);
  const source = optionalText(value.source);
  if (!isReportDate(from) || !isReportDate(to) || from > to) throw invalid();
  if (status !== 'recorded' && status !== 'voided' && status !== 'all') throw invalid();
  if (source !== '' && !isSource(source)) throw invalid();
  if (typeof categoryId !== 'string' || typeof search !== 'string' || search.length > 200) throw invalid();
  if (typeof page !== 'number' || !Number.isSafeInteger(page) || page < 0 || page > 1_000_000) throw invalid();
  return { from, to, categoryId, source: source as string, status, search, page };
}

/** The term as a LIKE pattern that matches it literally anywhere (ESCAPE backslash). */
function containsPattern(term: string): string {
  return `%${term.replace(/[\\%_]/g, (ch) => `\\${ch}`)}%`;
}

const ROW_OBJECT = `json_object(${EXPENSE_COLS.split(', ')
  .map((c) => `'${c}', ${c}`)
  .join(', ')})`;

/**
 * One page of the matching expenses (newest first) with the counts and sums
 * of every matching entry, read by one statement so both describe the same
 * database version.
 */
export async function getExpenseHistory(value: ExpenseFilter): Promise<ExpenseHistory> {
  const filter = normalizeFilter(value);
  if (isStoreRegister()) return forward('getExpenseHistory', [filter]);
  const { check } = expenseAdministrator();
  const db = guardExecutor(await getDb(), check);
  const term = filter.search.trim();
  const rows = await db.select<{
    part: string;
    page: unknown;
    category_id: unknown;
    source: unknown;
    status: unknown;
    amount: unknown;
    n: unknown;
  }>(
    `WITH matched AS (
       SELECT ${EXPENSE_COLS} FROM expenses
       WHERE occurred_on BETWEEN $1 AND $2
         AND ($3 = '' OR category_id = $3)
         AND ($4 = '' OR source = $4)
         AND ($5 = 'all' OR status = $5)
         AND ($6 = '' OR ${foldArabicLettersSql('description')} LIKE $6 ESCAPE '\\' OR ${foldArabicLettersSql('payee')} LIKE $6 ESCAPE '\\' OR ${foldArabicLettersSql('reference')} LIKE $6 ESCAPE '\\')
     ),
     page AS (
       SELECT * FROM matched ORDER BY occurred_on DESC, created_at DESC, id DESC LIMIT ${EXPENSE_PAGE_SIZE} OFFSET $7
     )
     SELECT 'page' AS part, (SELECT json_group_array(${ROW_OBJECT}) FROM page) AS page,
            NULL AS category_id, NULL AS source, NULL AS status, NULL AS amount, NULL AS n
     UNION ALL
     SELECT 'group', NULL, category_id, source, status, SUM(amount), COUNT(*) FROM matched
     GROUP BY category_id, source, status`,
    [
      filter.from,
      filter.to,
      filter.categoryId,
      filter.source,
      filter.status,
      term === '' ? '' : containsPattern(foldArabicLetters(term)),
      filter.page * EXPENSE_PAGE_SIZE,
    ],
  );
  let page: ExpenseRow[] = [];
  const counts: number[] = [];
  const totals: number[] = [];
  const paid: number[] = [];
  const losses: number[] = [];
  const byCategory = new Map<string, { amounts: number[]; count: number }>();
  for (const row of rows) {
    if (row.part === 'page') {
      page = JSON.parse(String(row.page ?? '[]')) as ExpenseRow[];
      continue;
    }
    const amount = requireSafeMoney(row.amount, 'Expense total');
    const n = Number(row.n);
    counts.push(n);
    if (row.status !== 'recorded') continue;
    totals.push(amount);
    (row.source === 'loss' ? losses : paid).push(amount);
    const category = byCategory.get(String(row.category_id)) ?? { amounts: [], count: 0 };
    category.amounts.push(amount);
    category.count += n;
    byCategory.set(String(row.category_id), category);
  }
  // json_group_array keeps the order it is fed; sort again so the page never depends on it.
  page.sort((a, b) =>
    a.occurred_on !== b.occurred_on
      ? a.occurred_on < b.occurred_on
        ? 1
        : -1
      : a.created_at !== b.created_at
        ? a.created_at < b.created_at
          ? 1
          : -1
        : a.id < b.id
          ? 1
          : a.id > b.id
            ? -1
            : 0,
  );
  return {
    rows: page,
    count: sumSafeIntegers(counts, 'Expense count'),
    total: sumSafeIntegers(totals, 'Expense total'),
    paid: sumSafeIntegers(paid, 'Paid expense total'),
    losses: sumSafeIntegers(losses, 'Expense loss total'),
    byCategory: [...byCategory.entries()]
      .map(([categoryId, c]) => ({
        categoryId,
        amount: sumSafeIntegers(c.amounts, 'Expense category total'),
        count: c.count,
      }))
      .sort((a, b) => b.amount - a.amount || (a.categoryId < b.categoryId ? -1 : a.categoryId > b.categoryId ? 1 : 0)),
  };
}
