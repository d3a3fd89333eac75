// The filters of the expense history: the period (a preset or a custom
// range), the category, the source, the status and a search.
import { t } from '../../lib/i18n';
import { EXPENSE_SOURCES, type ExpenseSource } from '../../lib/db/repositories/expenses.repo';
import { EXPENSE_PRESETS, type ExpensePreset, type ExpensesController } from './expenseLogic';
import type { SetFilter } from './expenseParts';

export function ExpenseFilters({ c, setFilter }: { c: ExpensesController; setFilter: SetFilter }) {
  return (
    <section class="ex-filters" aria-label={t('expenses.filters')}>
      <div class="ex-presets" role="group" aria-label={t('expenses.period')}>
        {EXPENSE_PRESETS.map((preset: ExpensePreset) => (
          <button
            type="button"
            key={preset}
            data-preset={preset}
            class={c.filters.preset === preset ? 'on' : ''}
            aria-pressed={c.filters.preset === preset}
            onClick={() => setFilter({ preset })}
          >
            {t(`expenses.presets.${preset}`)}
          </button>
        ))}
      </div>
      {c.filters.preset === 'custom' && (
        <div class="ex-custom">
          <label>
            {t('expenses.from')}
            <input
              type="date"
              id="expense-from"
              value={c.filters.customFrom}
              onInput={(e) => setFilter({ customFrom: (e.target as HTMLInputElement).value })}
            />
          </label>
          <label>
            {t('expenses.to')}
            <input
              type="date"
              id="expense-to"
              value={c.filters.customTo}
              onInput={(e) => setFilter({ customTo: (e.target as HTMLInputElement).value })}
            />
          </label>
        </div>
      )}
      <select
        id="expense-filter-category"
        aria-label={t('expenses.category')}
        value={c.filters.categoryId}
        onChange={(e) => setFilter({ categoryId: (e.target as HTMLSelectElement).value })}
      >
        <option value="">{t('expenses.allCategories')}</option>
        {c.categories.map((category) => (
          <option key={category.id} value={category.id}>
            {c.categoryLabel(category, t)}
          </option>
        ))}
      </select>
      <select
        id="expense-filter-source"
        aria-label={t('expenses.source')}
        value={c.filters.source}
        onChange={(e) => setFilter({ source: (e.target as HTMLSelectElement).value as ExpenseSource | '' })}
      >
        <option value="">{t('expenses.allSources')}</option>
        {EXPENSE_SOURCES.map((source) => (
          <option key={source} value={source}>
            {t(`expenses.sources.${source}`)}
          </option>
        ))}
      </select>
      <select
        id="expense-filter-status"
        aria-label={t('expenses.status')}
        value={c.filters.status}
        onChange={(e) => setFilter({ status: (e.target as HTMLSelectElement).value as 'recorded' })}
      >
        <option value="recorded">{t('expenses.recorded')}</option>
        <option value="voided">{t('expenses.voided')}</option>
        <option value="all">{t('expenses.allStatuses')}</option>
      </select>
      <input
        type="search"
        id="expense-search"
        maxLength={200}
        placeholder={t('expenses.searchHint')}
        aria-label={t('expenses.search')}
        value={c.filters.search}
        onInput={(e) => setFilter({ search: (e.target as HTMLInputElement).value })}
      />
    </section>
  );
}
