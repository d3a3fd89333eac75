import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  cancelExpenseAttempt,
  cancelExpenseCategoryAttempt,
  createExpenseCategory,
  getExpenseHistory,
  getPendingExpense,
  getPendingExpenseCategory,
  listExpenseCategories,
  normalizeExpenseRequest,
  recordExpense,
  retainExpenseAttempt,
  retainExpenseCategoryAttempt,
  voidExpense,
  type ExpenseFilter,
  type ExpenseRequest,
} from '../../src/lib/db/repositories/expenses.repo';
import { computeExpectedCash } from '../../src/lib/db/repositories/shifts.repo';
import {
  all,
  failureOf,
  MANAGER,
  one,
  openPurchasing,
  run,
  SHIFT,
  tableCounts,
  type PurchasingShop,
} from '../purchasing/fixture';

const ELECTRICITY = 'eb6db6e0-932b-517e-91bf-f584ec22fb1e';
const RENT = '25b7672e-a30d-505d-a039-2b8c9e4280eb';

let shop: PurchasingShop;
let counter = 0;

beforeEach(() => {
  shop = openPurchasing();
});
afterEach(() => shop.close());

function expense(extra: Partial<ExpenseRequest> = {}): ExpenseRequest {
  counter += 1;
  return {
    id: `exp-${String(counter).padStart(4, '0')}`,
    categoryId: ELECTRICITY,
    amount: 2_000,
    occurredOn: '2026-01-05',
    description: 'Electricity bill',
    payee: '',
    reference: '',
    source: 'cash',
    shiftId: null,
    ...extra,
  };
}

/** The page's road: retain, record, then retire the attempt. */
async function save(request: ExpenseRequest): Promise<string> {
  await retainExpenseAttempt(request);
  const id = await recordExpense(request);
  expect(await cancelExpenseAttempt(request)).toBe('recorded');
  return id;
}

function filter(extra: Partial<ExpenseFilter> = {}): ExpenseFilter {
  return { from: '2026-01-01', to: '2026-01-31', status: 'recorded', page: 0, ...extra };
}

describe('expense requests', () => {
  it('normalises to one canonical text with its keys in order', () => {
    const request = normalizeExpenseRequest({
      shiftId: null,
      source: 'card',
      reference: ' R ',
      description: ' Water ',
      occurredOn: '2026-01-05',
      amount: 150,
      categoryId: ' c1 ',
      id: ' e1 ',
    });
    expect(JSON.stringify(request)).toBe(
      '{"id":"e1","categoryId":"c1","amount":150,"occurredOn":"2026-01-05","description":"Water","payee":"","reference":"R","source":"card","shiftId":null}',
    );
  });

  it.each<[string, unknown, string]>([
    ['not an object', 'x', 'Invalid expense'],
    ['a blank description', { ...expense(), description: '  ' }, 'Invalid expense text'],
    ['a payee that is too long', { ...expense(), payee: 'x'.repeat(201) }, 'Invalid expense text'],
    ['an amount of 0', { ...expense(), amount: 0 }, 'Invalid expense amount, date or source'],
    ['an amount of 12.5', { ...expense(), amount: 12.5 }, 'Invalid expense amount, date or source'],
    [
      'a date that does not exist',
      { ...expense(), occurredOn: '2026-02-30' },
      'Invalid expense amount, date or source',
    ],
    ['an unknown source', { ...expense(), source: 'cheque' }, 'Invalid expense amount, date or source'],
    ['a card expense with a shift', { ...expense(), source: 'card', shiftId: SHIFT }, 'Invalid expense shift'],
    ['a drawer expense without a shift', { ...expense(), source: 'drawer', shiftId: ' ' }, 'Invalid expense shift'],
  ])('refuses %s', (_name, value, message) => {
    expect(() => normalizeExpenseRequest(value)).toThrow(message);
  });
});

describe('recording and voiding', () => {
  it('takes a drawer expense out of the shift and puts it back on void', async () => {
    const before = await computeExpectedCash(SHIFT);
    const request = expense({ source: 'drawer', shiftId: SHIFT, amount: 2_000 });
    await save(request);
    expect(await computeExpectedCash(SHIFT)).toBe(before - 2_000);
    expect(all(shop.db, 'SELECT id, kind, reason, reference_id FROM cash_movements')).toEqual([
      { id: request.id, kind: 'payout', reason: 'expense', reference_id: request.id },
    ]);
    await voidExpense({ id: request.id, reason: ' wrong bill ' });
    await voidExpense({ id: request.id, reason: 'wrong bill' });
    expect(await computeExpectedCash(SHIFT)).toBe(before);
    expect(one(shop.db, 'SELECT status, void_reason, voided_by FROM expenses')).toEqual({
      status: 'voided',
      void_reason: 'wrong bill',
      voided_by: MANAGER,
    });
    expect(all(shop.db, "SELECT action FROM audit_log WHERE action LIKE 'expense_%' ORDER BY id")).toEqual([
      { action: 'expense_recorded' },
      { action: 'expense_voided' },
    ]);
    expect(await failureOf(voidExpense({ id: request.id, reason: 'another reason' }))).toBe(
      'Expense already voided by a different request',
    );
    expect(
      JSON.parse(one<{ payload: string }>(shop.db, "SELECT payload FROM sync_outbox WHERE entity = 'shift'").payload)
        .cash_movements,
    ).toHaveLength(2);
  });

  it('refuses a drawer expense or its void once the shift has closed, or without drawer permission', async () => {
    const request = expense({ source: 'drawer', shiftId: SHIFT });
    await save(request);
    run(shop.db, "UPDATE shifts SET status = 'closed' WHERE id = ?", SHIFT);
    expect(await failureOf(voidExpense({ id: request.id, reason: 'late' }))).toBe(
      'Cannot change a closed or foreign expense shift',
    );
    const second = expense({ source: 'drawer', shiftId: SHIFT });
    await retainExpenseAttempt(second);
    expect(await failureOf(recordExpense(second))).toBe('Cannot change a closed or foreign expense shift');
    run(shop.db, "UPDATE shifts SET status = 'open' WHERE id = ?", SHIFT);
    shop.signInManager(['page_expenses', 'manage_expenses']);
    expect(await failureOf(recordExpense(second))).toBe('Active drawer permission required');
  });

  it('needs the attempt retained first, a known category, and an expense administrator', async () => {
    const request = expense();
    expect(await failureOf(recordExpense(request))).toBe('Retain the expense before posting');
    await retainExpenseAttempt(request);
    expect(await failureOf(retainExpenseAttempt(expense()))).toBe('Resolve the pending expense first');
    const missing = expense({ categoryId: 'nope' });
    expect(await cancelExpenseAttempt(request)).toBe('cancelled');
    await retainExpenseAttempt(missing);
    expect(await failureOf(recordExpense(missing))).toBe('Expense category not found');
    shop.signInManager(['page_expenses']);
    expect(await failureOf(getPendingExpense())).toBe('Expense administrator permission required');
  });

  it('repeats a record without a second write and refuses another request under its id', async () => {
    const request = expense({ source: 'drawer', shiftId: SHIFT });
    await retainExpenseAttempt(request);
    await recordExpense(request);
    const after = tableCounts(shop.db);
    expect(await recordExpense(request)).toBe(request.id);
    expect(tableCounts(shop.db)).toEqual(after);
    expect(await getPendingExpense()).toEqual(request);
    expect(await failureOf(recordExpense({ ...request, amount: 2_001 }))).toBe(
      'Expense identity belongs to a different request',
    );
    expect(await failureOf(cancelExpenseAttempt({ ...request, description: 'other' }))).toBe(
      'Expense identity belongs to a different request',
    );
    run(shop.db, 'UPDATE cash_movements SET amount = 1 WHERE id = ?', request.id);
    expect(await failureOf(recordExpense(request))).toBe('Expense drawer ledger is inconsistent');
  });
});

describe('categories', () => {
  it('lists built-in categories first and adds one exactly once', async () => {
    const request = { id: 'cat-1', name: '  Cleaning\u3000 service ' };
    await retainExpenseCategoryAttempt(request);
    expect(await getPendingExpenseCategory()).toEqual({ id: 'cat-1', name: 'Cleaning service' });
    expect(await createExpenseCategory(request)).toBe('cat-1');
    const after = tableCounts(shop.db);
    expect(await createExpenseCategory(request)).toBe('cat-1');
    expect(tableCounts(shop.db)).toEqual(after);
    expect(await cancelExpenseCategoryAttempt(request)).toBe('recorded');
    expect(await getPendingExpenseCategory()).toBeNull();
    const categories = await listExpenseCategories();
    expect(categories).toHaveLength(14);
    expect(categories.slice(0, 13).every((c) => c.builtin_key !== null)).toBe(true);
    expect(categories[13]).toMatchObject({ id: 'cat-1', name: 'Cleaning service', name_key: 'cleaning service' });
    expect(await failureOf(cancelExpenseCategoryAttempt({ id: 'cat-1', name: 'Other name' }))).toBe(
      'Category identity belongs to another request',
    );
  });

  it.each([' electricity ', 'ELECTRICITY', 'إيجار', 'Internet  and phone', 'Cleaning service'])(
    'refuses a new category named %j',
    async (name) => {
      await createExpenseCategory({ id: 'cat-1', name: 'Cleaning service' });
      expect(await failureOf(createExpenseCategory({ id: 'cat-2', name }))).toBe('Expense category already exists');
    },
  );
});

describe('expense history', () => {
  it('pages 25 at a time and sums only recorded entries, by category', async () => {
    for (let i = 0; i < 26; i++)
      await save(expense({ amount: 100, occurredOn: `2026-01-${String((i % 28) + 1).padStart(2, '0')}` }));
    const lost = expense({ categoryId: RENT, source: 'loss', amount: 5_000, description: 'Broken shelf' });
    await save(lost);
    const voided = expense({ amount: 999 });
    await save(voided);
    await voidExpense({ id: voided.id, reason: 'duplicate' });

    const first = await getExpenseHistory(filter());
    expect(first.rows).toHaveLength(25);
    expect(first).toMatchObject({ count: 27, total: 7_600, paid: 2_600, losses: 5_000 });
    expect(first.byCategory).toEqual([
      { categoryId: RENT, amount: 5_000, count: 1 },
      { categoryId: ELECTRICITY, amount: 2_600, count: 26 },
    ]);
    const second = await getExpenseHistory(filter({ page: 1 }));
    expect(second.rows).toHaveLength(2);
    expect(second.rows.map((r) => r.occurred_on)).toEqual([...second.rows.map((r) => r.occurred_on)].sort().reverse());
    const everything = await getExpenseHistory(filter({ status: 'all' }));
    expect([everything.count, everything.total]).toEqual([28, 7_600]);
    const onlyVoided = await getExpenseHistory(filter({ status: 'voided' }));
    expect([onlyVoided.count, onlyVoided.total, onlyVoided.byCategory]).toEqual([1, 0, []]);
    expect((await getExpenseHistory(filter({ source: 'loss' }))).rows.map((r) => r.id)).toEqual([lost.id]);
    expect((await getExpenseHistory(filter({ categoryId: RENT }))).count).toBe(1);
    expect((await getExpenseHistory(filter({ from: '2026-01-02', to: '2026-01-02' }))).count).toBe(1);
  });

  it('searches description, payee and reference for the literal text, % and _ included', async () => {
    await save(expense({ description: 'Discount 50% on bags' }));
    await save(expense({ description: 'Bags at 500 each' }));
    await save(expense({ description: 'Fuel', payee: 'Station_1' }));
    await save(expense({ description: 'Fuel', reference: 'station-1' }));
    const found = async (search: string) => (await getExpenseHistory(filter({ search }))).count;
    expect([await found('50%'), await found('Station_1'), await found('station'), await found('  ')]).toEqual([
      1, 1, 2, 4,
    ]);
  });

  it.each<[string, Partial<ExpenseFilter>]>([
    ['an end before the start', { from: '2026-02-01', to: '2026-01-01' }],
    ['an unknown status', { status: 'open' as never }],
    ['an unknown source', { source: 'cheque' }],
    ['a long search', { search: 'x'.repeat(201) }],
    ['a page past the bound', { page: 1_000_001 }],
    ['a date that does not exist', { from: '2026-02-30' }],
  ])('refuses %s', async (_name, extra) => {
    expect(await failureOf(getExpenseHistory(filter(extra)))).toBe('Invalid expense filters');
  });
});
