// The expenses page's flows on a real database: the form's checks, a save
// whose reply is lost and its recovery on a reopened page, the category road,
// voids from the drawer, and the periods.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as repo from '../../src/lib/db/repositories/expenses.repo';
import { ExpensesController, periodDates, type ExpenseDeps } from '../../src/pages/expenses/expenseLogic';
import { computeExpectedCash } from '../../src/lib/db/repositories/shifts.repo';
import { newUuidV7 } from '../../src/lib/domain/uuid';
import {
  MANAGER_PERMISSIONS,
  one,
  openPurchasing,
  SHIFT,
  tableCounts,
  type PurchasingShop,
} from '../purchasing/fixture';
import { lostReply } from '../support/lostReply';

let shop: PurchasingShop;

beforeEach(() => {
  shop = openPurchasing();
});
afterEach(() => shop.close());

const NOW = new Date('2026-01-05T10:00:00.000Z');

function controller(overrides: Partial<ExpenseDeps> = {}) {
  return new ExpensesController({
    ...repo,
    uid: () => newUuidV7(),
    now: () => NOW,
    shiftId: () => shop.session.shiftId,
    can: (p) => shop.session.can(p),
    ...overrides,
  });
}

describe('saving an expense', () => {
  it('opens on electricity, paid in cash, today; refuses an incomplete form or a drawer without a shift', async () => {
    const page = controller();
    await page.load();
    expect(page.form).toMatchObject({ occurredOn: '2026-01-05', source: 'cash', amountText: '' });
    expect(page.categoryKey(page.form.categoryId)).toBe('electricity');
    expect(await page.save()).toBe(false);
    expect(page.formError).toBe('expenses.invalidEntry');
    shop.session.setShift(null);
    page.form = { ...page.form, amountText: '20', description: 'Tea', source: 'drawer' };
    expect(page.drawerAvailable()).toBe(false);
    expect(await page.save()).toBe(false);
    expect(page.pending).toBeNull();
    page.form = {
      ...page.form,
      source: 'loss',
      categoryId: page.categories.find((c) => c.builtin_key === 'damage')!.id,
    };
    expect([page.sourceHint(), page.showsInventoryHint()]).toEqual(['expenses.lossHint', true]);
  });

  it('keeps a drawer expense whose reply was lost, offers it again on a reopened page, and records it once', async () => {
    const before = await computeExpectedCash(SHIFT);
    const first = controller({ recordExpense: lostReply(repo.recordExpense) });
    await first.load();
    first.form = { ...first.form, amountText: '20.00', description: ' Cleaning ', source: 'drawer' };
    expect(await first.save()).toBe(false);
    expect(first.notice).toEqual({ key: 'expenses.saveFailed', kind: 'error' });
    const afterLoss = tableCounts(shop.db);
    expect(afterLoss.expenses).toBe(1);

    // The window is closed and opened again: the page finds the kept entry, prefilled.
    const reopened = controller();
    await reopened.load();
    expect(reopened.pending).toEqual(first.pending);
    expect(reopened.form).toMatchObject({ amountText: '20.00', description: 'Cleaning', source: 'drawer' });
    expect(await reopened.save()).toBe(true);
    expect(reopened.notice?.key).toBe('expenses.saved');
    expect(reopened.pending).toBeNull();
    expect(tableCounts(shop.db)).toEqual(afterLoss);
    expect(await computeExpectedCash(SHIFT)).toBe(before - 2_000);
  });

  it('tells a checked entry that was recorded from one that was not', async () => {
    const page = controller({ recordExpense: lostReply(repo.recordExpense) });
    await page.load();
    page.form = { ...page.form, amountText: '5', description: 'Bulbs' };
    await page.save();
    await page.checkPending();
    expect(page.notice?.key).toBe('expenses.alreadySaved');

    const never = controller({ recordExpense: async () => Promise.reject(new Error('offline')) });
    await never.load();
    never.form = { ...never.form, amountText: '7', description: 'Fuel' };
    await never.save();
    await never.checkPending();
    expect(never.notice?.key).toBe('expenses.cancelled');
    expect(one(shop.db, 'SELECT COUNT(*) AS n FROM expenses')).toEqual({ n: 1 });
    expect(one(shop.db, 'SELECT COUNT(*) AS n FROM expense_attempts')).toEqual({ n: 0 });
  });
});

describe('categories and voids on the page', () => {
  it('adds a category once after a lost reply and selects it', async () => {
    const page = controller({ createExpenseCategory: lostReply(repo.createExpenseCategory) });
    await page.load();
    page.categoryName = '  Cleaning ';
    expect(await page.addCategory()).toBe(false);
    expect(page.pendingCategory?.name).toBe('Cleaning');
    expect(await page.addCategory()).toBe(true);
    expect(page.categories.map((c) => c.name)).toContain('Cleaning');
    expect(page.categoryKey(page.form.categoryId)).toBeNull();
    expect(page.categories.find((c) => c.id === page.form.categoryId)?.name).toBe('Cleaning');
    page.categoryName = ' ';
    expect(await page.addCategory()).toBe(false);
    expect(page.categoryError).toBe('expenses.categoryInvalid');
  });

  it('voids a drawer expense only from its own open shift, retrying with the kept reason', async () => {
    const page = controller();
    await page.load();
    page.form = { ...page.form, amountText: '3', description: 'Water', source: 'drawer' };
    await page.save();
    await page.loadHistory();
    const row = page.history!.rows[0];
    expect(page.canVoid(row)).toBe('yes');
    shop.signInManager(MANAGER_PERMISSIONS.filter((p) => p !== 'open_drawer'));
    expect(page.canVoid(row)).toBe('drawer');
    shop.signInManager();

    const flaky = controller({ voidExpense: lostReply(repo.voidExpense) });
    await flaky.load();
    expect(await flaky.voidExpense(row.id, '  ')).toBe('invalid');
    expect(await flaky.voidExpense(row.id, ' wrong ')).toBe('failed');
    expect(flaky.keptVoidReason(row.id)).toBe('wrong');
    expect(await flaky.voidExpense(row.id, 'typed again differently')).toBe('voided');
    expect(one(shop.db, 'SELECT status, void_reason FROM expenses')).toEqual({
      status: 'voided',
      void_reason: 'wrong',
    });
  });
});

describe('periods', () => {
  it.each<[string, string, string, { from: string; to: string } | null]>([
    ['today', '', '', { from: '2026-01-05', to: '2026-01-05' }],
    ['yesterday', '', '', { from: '2026-01-04', to: '2026-01-04' }],
    ['7d', '', '', { from: '2025-12-30', to: '2026-01-05' }],
    ['30d', '', '', { from: '2025-12-07', to: '2026-01-05' }],
    ['custom', '2026-01-02', '2026-01-03', { from: '2026-01-02', to: '2026-01-03' }],
    ['custom', '2026-01-03', '2026-01-02', null],
  ])('%s %s %s', (preset, from, to, expected) => {
    expect(periodDates(preset as never, from, to, NOW)).toEqual(expected);
  });
});
