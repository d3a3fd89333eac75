// The expenses page's state and its flows, apart from the view: the period
// and filters, the history read, the add-expense form, and the three
// exactly-once roads (save an expense, add a category, void). Each road keeps
// its request before sending it, sends that very request again on a retry,
// and retires it only once the recorded effect is confirmed; so a lost reply
// or a closed window never records anything twice, and the page holds the
// cashier on it while an expense is unconfirmed.
import { dateInputValue, moveToDay, reportRangeFor, isReportDate } from '../../lib/domain/reportDates';
import { parseMoneyText, moneyInputText } from '../../lib/checkout/text';
import {
  EXPENSE_PAGE_SIZE,
  normalizeCategoryName,
  normalizeExpenseCategoryRequest,
  normalizeExpenseRequest,
  type AttemptOutcome,
  type ExpenseCategory,
  type ExpenseCategoryRequest,
  type ExpenseFilter,
  type ExpenseHistory,
  type ExpenseRequest,
  type ExpenseRow,
  type ExpenseSource,
  type ExpenseVoidRequest,
} from '../../lib/db/repositories/expenses.repo';

export type ExpensePreset = 'today' | 'yesterday' | '7d' | '30d' | 'custom';
export const EXPENSE_PRESETS: readonly ExpensePreset[] = ['today', 'yesterday', '7d', '30d', 'custom'];
export const HISTORY_DELAY_MS = 150;

export interface ExpenseDeps {
  listExpenseCategories(): Promise<ExpenseCategory[]>;
  getPendingExpense(): Promise<ExpenseRequest | null>;
  getPendingExpenseCategory(): Promise<ExpenseCategoryRequest | null>;
  retainExpenseAttempt(request: ExpenseRequest): Promise<void>;
  recordExpense(request: ExpenseRequest): Promise<string>;
  cancelExpenseAttempt(request: ExpenseRequest): Promise<AttemptOutcome>;
  retainExpenseCategoryAttempt(request: ExpenseCategoryRequest): Promise<void>;
  createExpenseCategory(request: ExpenseCategoryRequest): Promise<string>;
  cancelExpenseCategoryAttempt(request: ExpenseCategoryRequest): Promise<AttemptOutcome>;
  voidExpense(request: ExpenseVoidRequest): Promise<void>;
  getExpenseHistory(filter: ExpenseFilter): Promise<ExpenseHistory>;
  uid(): string;
  now(): Date;
  /** The session's open shift, or null. */
  shiftId(): string | null;
  can(permission: string): boolean;
}

export interface ExpenseForm {
  amountText: string;
  occurredOn: string;
  categoryId: string;
  source: ExpenseSource;
  description: string;
  payee: string;
  reference: string;
}

export interface ExpenseFilters {
  preset: ExpensePreset;
  customFrom: string;
  customTo: string;
  categoryId: string;
  source: '' | ExpenseSource;
  status: 'recorded' | 'voided' | 'all';
  search: string;
  page: number;
}

export interface Notice {
  key: string;
  kind: 'success' | 'error' | 'info';
}

/** The inclusive local dates of a period; `yesterday` is yesterday alone. Null for an invalid custom range. */
export function periodDates(
  preset: ExpensePreset,
  customFrom: string,
  customTo: string,
  now: Date,
): { from: string; to: string } | null {
  if (preset === 'yesterday') {
    const day = dateInputValue(moveToDay(now, -1));
    return { from: day, to: day };
  }
  const range = reportRangeFor(preset, customFrom, customTo, now);
  if (!range) return null;
  return { from: dateInputValue(new Date(range[0])), to: dateInputValue(moveToDay(new Date(range[1]), -1)) };
}

export function pageCount(history: ExpenseHistory | null): number {
  return Math.max(1, Math.ceil((history?.count ?? 0) / EXPENSE_PAGE_SIZE));
}

export class ExpensesController {
  categories: ExpenseCategory[] = [];
  pending: ExpenseRequest | null = null;
  pendingCategory: ExpenseCategoryRequest | null = null;
  loaded = false;
  loadFailed = false;
  history: ExpenseHistory | null = null;
  historyFailed = false;
  form: ExpenseForm;
  formError: string | null = null;
  categoryName = '';
  categoryError: string | null = null;
  notice: Notice | null = null;
  busy = false;
  /** The void request kept after a failed attempt, so a retry sends the same reason. */
  pendingVoid: ExpenseVoidRequest | null = null;
  filters: ExpenseFilters;
  private historyRun = 0;

  constructor(private readonly deps: ExpenseDeps) {
    const today = dateInputValue(deps.now());
    this.filters = {
      preset: '30d',
      customFrom: today,
      customTo: today,
      categoryId: '',
      source: '',
      status: 'recorded',
      search: '',
      page: 0,
    };
    this.form = this.emptyForm();
  }

  private emptyForm(): ExpenseForm {
    const electricity = this.categories.find((c) => c.builtin_key === 'electricity') ?? this.categories[0];
    return {
      amountText: '',
      occurredOn: dateInputValue(this.deps.now()),
      categoryId: electricity?.id ?? '',
      source: 'cash',
      description: '',
      payee: '',
      reference: '',
    };
  }

  private formOf(request: ExpenseRequest): ExpenseForm {
    return {
      amountText: moneyInputText(request.amount),
      occurredOn: request.occurredOn,
      categoryId: request.categoryId,
      source: request.source,
      description: request.description,
      payee: request.payee,
      reference: request.reference,
    };
  }

  /** Categories and the two retained requests, together; a failure keeps the page from adding anything. */
  async load(): Promise<void> {
    this.loadFailed = false;
    try {
      const [categories, pending, pendingCategory] = await Promise.all([
        this.deps.listExpenseCategories(),
        this.deps.getPendingExpense(),
        this.deps.getPendingExpenseCategory(),
      ]);
      this.categories = categories;
      this.pending = pending;
      this.pendingCategory = pendingCategory;
      this.form = pending ? this.formOf(pending) : this.emptyForm();
      if (pendingCategory) this.categoryName = pendingCategory.name;
      this.loaded = true;
    } catch {
      this.loadFailed = true;
      this.loaded = false;
    }
  }

  // ---------------------------------------------------------------- filters and history

  range(): { from: string; to: string } | null {
    return periodDates(this.filters.preset, this.filters.customFrom, this.filters.customTo, this.deps.now());
  }

  /** Any filter change starts again at the first page. */
  setFilter(patch: Partial<Omit<ExpenseFilters, 'page'>>): void {
    this.filters = { ...this.filters, ...patch, page: 0 };
  }

  setPage(page: number): void {
    this.filters = { ...this.filters, page: Math.min(Math.max(0, page), pageCount(this.history) - 1) };
  }

  /** Reads the history for the current filters; a slower earlier read never overwrites a later one. */
  async loadHistory(): Promise<void> {
    const run = ++this.historyRun;
    const range = this.range();
    if (!range) {
      this.history = null;
      return;
    }
    const { categoryId, source, status, search, page } = this.filters;
    try {
      const history = await this.deps.getExpenseHistory({
        from: range.from,
        to: range.to,
        categoryId,
        source,
        status,
        search,
        page,
      });
      if (run !== this.historyRun) return;
      this.history = history;
      this.historyFailed = false;
    } catch {
      if (run !== this.historyRun) return;
      this.historyFailed = true;
    }
  }

  // ---------------------------------------------------------------- the form

  drawerAvailable(): boolean {
    return this.deps.shiftId() !== null && this.deps.can('open_drawer');
  }

  categoryKey(categoryId: string): string | null {
    return this.categories.find((c) => c.id === categoryId)?.builtin_key ?? null;
  }

  /** The hint under the source, and whether the stock reminder applies. */
  sourceHint(): string {
    if (this.form.source === 'drawer') return 'expenses.drawerHint';
    if (this.form.source === 'loss') return 'expenses.lossHint';
    return 'expenses.externalHint';
  }

  showsInventoryHint(): boolean {
    return this.form.source === 'loss' || this.categoryKey(this.form.categoryId) === 'damage';
  }

  private requestFromForm(): ExpenseRequest | null {
    const f = this.form;
    const amount = parseMoneyText(f.amountText);
    const drawer = f.source === 'drawer';
    if (
      amount === null ||
      amount <= 0 ||
      f.description.trim() === '' ||
      !this.categories.some((c) => c.id === f.categoryId) ||
      !isReportDate(f.occurredOn) ||
      (drawer && !this.drawerAvailable())
    ) {
      return null;
    }
    try {
      return normalizeExpenseRequest({
        id: this.deps.uid(),
        categoryId: f.categoryId,
        amount,
        occurredOn: f.occurredOn,
        description: f.description,
        payee: f.payee,
        reference: f.reference,
        source: f.source,
        shiftId: drawer ? this.deps.shiftId() : null,
      });
    } catch {
      return null;
    }
  }

  /**
   * Saves the form, or resumes the pending expense: retain, record, then
   * retire the retained request, which must report it recorded.
   */
  async save(): Promise<boolean> {
    if (this.busy) return false;
    this.formError = null;
    let request = this.pending;
    if (!request) {
      request = this.requestFromForm();
      if (!request) {
        this.formError = 'expenses.invalidEntry';
        return false;
      }
      this.pending = request;
    }
    this.busy = true;
    try {
      await this.deps.retainExpenseAttempt(request);
      await this.deps.recordExpense(request);
      if ((await this.deps.cancelExpenseAttempt(request)) !== 'recorded') throw new Error('Expense was not recorded');
    } catch {
      this.notice = { key: 'expenses.saveFailed', kind: 'error' };
      return false;
    } finally {
      this.busy = false;
    }
    this.pending = null;
    this.form = this.emptyForm();
    this.notice = { key: 'expenses.saved', kind: 'success' };
    return true;
  }

  /** Settles the pending expense: reports it recorded, or cancels it when it never was. */
  async checkPending(): Promise<void> {
    const request = this.pending;
    if (!request || this.busy) return;
    this.busy = true;
    try {
      const outcome = await this.deps.cancelExpenseAttempt(request);
      this.pending = null;
      this.form = this.emptyForm();
      this.notice = { key: outcome === 'recorded' ? 'expenses.alreadySaved' : 'expenses.cancelled', kind: 'info' };
    } catch {
      this.notice = { key: 'expenses.checkCancel', kind: 'error' };
    } finally {
      this.busy = false;
    }
  }

  // ---------------------------------------------------------------- categories

  async addCategory(): Promise<boolean> {
    if (this.busy) return false;
    this.categoryError = null;
    let request = this.pendingCategory;
    if (!request) {
      const name = normalizeCategoryName(this.categoryName);
      if (name === '') {
        this.categoryError = 'expenses.categoryInvalid';
        return false;
      }
      try {
        request = normalizeExpenseCategoryRequest({ id: this.deps.uid(), name });
      } catch {
        this.categoryError = 'expenses.categoryInvalid';
        return false;
      }
      this.pendingCategory = request;
    }
    this.busy = true;
    try {
      await this.deps.retainExpenseCategoryAttempt(request);
      await this.deps.createExpenseCategory(request);
      if ((await this.deps.cancelExpenseCategoryAttempt(request)) !== 'recorded')
        throw new Error('Category was not recorded');
      await this.categoryRecorded(request);
      return true;
    } catch {
      this.notice = { key: 'expenses.categoryFailed', kind: 'error' };
      return false;
    } finally {
      this.busy = false;
    }
  }

  private async categoryRecorded(request: ExpenseCategoryRequest): Promise<void> {
    this.pendingCategory = null;
    this.categoryName = '';
    this.notice = { key: 'expenses.categorySaved', kind: 'success' };
    try {
      this.categories = await this.deps.listExpenseCategories();
    } catch {
      // The category exists; the list shows it on the next load.
    }
    if (!this.pending) this.form = { ...this.form, categoryId: request.id };
  }

  async cancelCategory(): Promise<void> {
    const request = this.pendingCategory;
    if (!request || this.busy) return;
    this.busy = true;
    try {
      if ((await this.deps.cancelExpenseCategoryAttempt(request)) === 'recorded') {
        await this.categoryRecorded(request);
      } else {
        this.pendingCategory = null;
        this.categoryName = '';
        this.notice = { key: 'expenses.categoryCancelled', kind: 'info' };
      }
    } catch {
      this.notice = { key: 'expenses.checkCancel', kind: 'error' };
    } finally {
      this.busy = false;
    }
  }

  categoryLabel(category: ExpenseCategory | undefined, translate: (key: string) => string): string {
    if (!category) return '';
    return category.builtin_key ? translate(`expenses.categories.${category.builtin_key}`) : category.name;
  }

  // ---------------------------------------------------------------- voids

  /** A drawer expense may be voided only from the drawer of the session's current shift. */
  canVoid(row: ExpenseRow): 'yes' | 'drawer' | 'no' {
    if (row.status !== 'recorded') return 'no';
    if (row.source !== 'drawer') return 'yes';
    return row.shift_id === this.deps.shiftId() && this.deps.can('open_drawer') ? 'yes' : 'drawer';
  }

  /** The reason a retry must send, when a void of this expense is still unconfirmed. */
  keptVoidReason(expenseId: string): string | null {
    return this.pendingVoid?.id === expenseId ? this.pendingVoid.reason : null;
  }

  async voidExpense(expenseId: string, reasonText: string): Promise<'voided' | 'failed' | 'invalid'> {
    if (this.busy) return 'failed';
    const kept = this.pendingVoid?.id === expenseId ? this.pendingVoid : null;
    const reason = kept ? kept.reason : reasonText.trim();
    if (reason === '') return 'invalid';
    const request = kept ?? { id: expenseId, reason };
    this.pendingVoid = request;
    this.busy = true;
    try {
      await this.deps.voidExpense(request);
      this.pendingVoid = null;
      this.notice = { key: 'expenses.voidedSuccess', kind: 'success' };
      return 'voided';
    } catch {
      this.notice = { key: 'expenses.voidFailed', kind: 'error' };
      return 'failed';
    } finally {
      this.busy = false;
    }
  }
}
