// Adding an expense: the form (amount, day, category, source, description,
// payee, reference), the entry whose saving was interrupted, and the shop's
// own categories.
import { t } from '../../lib/i18n';
import { EXPENSE_SOURCES, type ExpenseSource } from '../../lib/db/repositories/expenses.repo';
import { router } from '../../shell/desktop';
import { Sep } from '../../ui/bidi';
import type { Runner } from '../../ui/useRunner';
import type { ExpensesController } from './expenseLogic';
import { Amount } from './expenseParts';

type FormProps = { c: ExpensesController; run: Runner['run']; reloadHistory(): Promise<void> };

export function ExpenseForm(
  props: FormProps & { fixed: boolean; setForm(patch: Partial<ExpensesController['form']>): void },
) {
  const { c, run, reloadHistory, fixed, setForm } = props;
  return (
    <form
      class="ex-form"
      id="expense-form"
      onSubmit={(e) => {
        e.preventDefault();
        void run(async () => (await c.save()) && reloadHistory());
      }}
    >
      <h2>{t('expenses.add')}</h2>
      <label class="co-field">
        {t('expenses.amount')}
        <input
          id="expense-amount"
          inputMode="decimal"
          value={c.form.amountText}
          disabled={fixed}
          onInput={(e) => setForm({ amountText: (e.target as HTMLInputElement).value })}
        />
      </label>
      <label class="co-field">
        {t('expenses.date')}
        <input
          id="expense-date"
          type="date"
          value={c.form.occurredOn}
          disabled={fixed}
          onInput={(e) => setForm({ occurredOn: (e.target as HTMLInputElement).value })}
        />
      </label>
      <label class="co-field">
        {t('expenses.category')}
        <select
          id="expense-category"
          value={c.form.categoryId}
          disabled={fixed}
          onChange={(e) => setForm({ categoryId: (e.target as HTMLSelectElement).value })}
        >
          {c.categories.map((category) => (
            <option key={category.id} value={category.id}>
              {c.categoryLabel(category, t)}
            </option>
          ))}
        </select>
      </label>
      <label class="co-field">
        {t('expenses.source')}
        <select
          id="expense-source"
          value={c.form.source}
          disabled={fixed}
          onChange={(e) => setForm({ source: (e.target as HTMLSelectElement).value as ExpenseSource })}
        >
          {EXPENSE_SOURCES.map((source) => (
            <option key={source} value={source} disabled={source === 'drawer' && !c.drawerAvailable()}>
              {t(`expenses.sources.${source}`)}
            </option>
          ))}
        </select>
        <small id="expense-source-hint">{t(c.sourceHint())}</small>
      </label>
      {c.showsInventoryHint() && (
        <p class="ex-hint" id="expense-inventory-hint">
          {t('expenses.inventoryHint')}{' '}
          {router.canVisit('inventory') && (
            <button type="button" class="ex-link" onClick={() => router.go('inventory')}>
              {t('expenses.openInventory')}
            </button>
          )}
        </p>
      )}
      <label class="co-field">
        {t('expenses.description')}
        <input
          id="expense-description"
          maxLength={500}
          placeholder={t('expenses.descriptionHint')}
          value={c.form.description}
          disabled={fixed}
          onInput={(e) => setForm({ description: (e.target as HTMLInputElement).value })}
        />
      </label>
      <div class="ex-pair">
        <label class="co-field">
          {t('expenses.payee')}
          <input
            id="expense-payee"
            maxLength={200}
            value={c.form.payee}
            disabled={fixed}
            onInput={(e) => setForm({ payee: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label class="co-field">
          {t('expenses.reference')}
          <input
            id="expense-reference"
            maxLength={200}
            value={c.form.reference}
            disabled={fixed}
            onInput={(e) => setForm({ reference: (e.target as HTMLInputElement).value })}
          />
        </label>
      </div>
      {c.formError && (
        <p class="co-error" role="alert" id="expense-form-error">
          {t(c.formError)}
        </p>
      )}
      {!fixed && (
        <button type="submit" class="primary" id="expense-save" disabled={c.busy}>
          {c.busy ? t('expenses.saving') : t('expenses.save')}
        </button>
      )}
    </form>
  );
}

/** The expense whose saving was interrupted: saved again, or checked and let go. */
export function PendingExpense(props: FormProps & { categoryName(id: string): string }) {
  const { c, run, reloadHistory, categoryName } = props;
  if (!c.pending) return null;
  return (
    <section class="ex-pending" id="expense-pending" aria-labelledby="expense-pending-title">
      <h2 id="expense-pending-title">{t('expenses.pendingTitle')}</h2>
      <p>{t('expenses.pendingHint')}</p>
      <p>
        <Amount minor={c.pending.amount} />
        <Sep />
        {categoryName(c.pending.categoryId)}
        <Sep />
        {c.pending.description}
      </p>
      <div class="co-row">
        <button
          type="button"
          class="primary"
          id="expense-retry"
          disabled={c.busy}
          onClick={() => void run(async () => (await c.save()) && reloadHistory())}
        >
          {t('expenses.retrySave')}
        </button>
        <button
          type="button"
          id="expense-check"
          disabled={c.busy}
          onClick={() =>
            void run(async () => {
              await c.checkPending();
              await reloadHistory();
            })
          }
        >
          {t('expenses.cancelAttempt')}
        </button>
        <small>{t('expenses.cancelHint')}</small>
      </div>
    </section>
  );
}

export function CategoryManager({ c, refresh, run }: { c: ExpensesController; refresh(): void; run: Runner['run'] }) {
  return (
    <section class="ex-categories" aria-labelledby="expense-categories-title">
      <h2 id="expense-categories-title">{t('expenses.manageCategories')}</h2>
      <small>{t('expenses.categoriesHint')}</small>
      {c.pendingCategory && <p class="ex-hint">{t('expenses.categoryPending')}</p>}
      <div class="co-row">
        <input
          id="expense-category-name"
          maxLength={80}
          aria-label={t('expenses.categoryName')}
          placeholder={t('expenses.categoryName')}
          value={c.categoryName}
          disabled={c.pendingCategory !== null}
          onInput={(e) => {
            c.categoryName = (e.target as HTMLInputElement).value;
            c.categoryError = null;
            refresh();
          }}
        />
        <button
          type="button"
          id="expense-category-add"
          disabled={c.busy}
          onClick={() => void run(() => c.addCategory())}
        >
          {c.pendingCategory ? t('expenses.retryCategory') : t('expenses.addCategory')}
        </button>
        {c.pendingCategory && (
          <button
            type="button"
            id="expense-category-cancel"
            disabled={c.busy}
            onClick={() => void run(() => c.cancelCategory())}
          >
            {t('common.cancel')}
          </button>
        )}
      </div>
      {c.categoryError && (
        <p class="co-error" role="alert">
          {t(c.categoryError)}
        </p>
      )}
    </section>
  );
}
