// The period's expenses, a page at a time, each recorded one with its void
// button; and the sums per category, each of which filters the history.
import { t, separator } from '../../lib/i18n';
import type { ExpenseRow } from '../../lib/db/repositories/expenses.repo';
import { pageCount, type ExpensesController } from './expenseLogic';
import { Amount, shownDate, type SetFilter } from './expenseParts';

export function ExpenseHistory(props: {
  c: ExpensesController;
  refresh(): void;
  categoryName(id: string): string;
  startVoid(row: ExpenseRow): void;
}) {
  const { c, refresh, categoryName, startVoid } = props;
  const history = c.history;
  return (
    <section class="ex-history" aria-labelledby="expense-history-title">
      <div class="ex-section-head">
        <h2 id="expense-history-title">{t('expenses.history')}</h2>
        {history && <span>{t('expenses.entries', { count: history.count })}</span>}
      </div>
      {c.historyFailed && (
        <p class="co-error" role="alert">
          {t('expenses.loadFailed')}
        </p>
      )}
      {history && history.rows.length === 0 && (
        <p class="ex-empty">
          {t('expenses.empty')}
          <br />
          <small>{t('expenses.emptyHint')}</small>
        </p>
      )}
      {history && history.rows.length > 0 && (
        <table class="ex-table" id="expense-history">
          <thead>
            <tr>
              <th>{t('expenses.date')}</th>
              <th>{t('expenses.description')}</th>
              <th>{t('expenses.source')}</th>
              <th class="num">{t('expenses.amount')}</th>
              <th>{t('common.actions')}</th>
            </tr>
          </thead>
          <tbody>
            {history.rows.map((row) => (
              <tr key={row.id} data-expense-id={row.id} class={row.status === 'voided' ? 'voided' : ''}>
                <td>{shownDate(row.occurred_on)}</td>
                <td>
                  <span class="ex-desc">{row.description}</span>
                  <small>
                    {categoryName(row.category_id)}
                    {row.payee ? `${separator()}${row.payee}` : ''}
                    {row.reference ? `${separator()}${row.reference}` : ''}
                    {row.status === 'voided' ? `${separator()}${t('expenses.voided')}: ${row.void_reason ?? ''}` : ''}
                  </small>
                </td>
                <td>{t(`expenses.sources.${row.source}`)}</td>
                <td class="num">
                  <Amount minor={row.amount} />
                </td>
                <td>
                  {row.status === 'recorded' && (
                    <button type="button" class="ex-void" onClick={() => startVoid(row)}>
                      {t('expenses.void')}
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {history && history.count > 0 && (
        <div class="ex-pager">
          <button
            type="button"
            disabled={c.filters.page === 0}
            onClick={() => (c.setPage(c.filters.page - 1), refresh())}
          >
            {t('expenses.previous')}
          </button>
          <span id="expense-page-label">
            {t('expenses.page', { page: c.filters.page + 1, count: pageCount(history) })}
          </span>
          <button
            type="button"
            disabled={c.filters.page + 1 >= pageCount(history)}
            onClick={() => (c.setPage(c.filters.page + 1), refresh())}
          >
            {t('expenses.next')}
          </button>
        </div>
      )}
    </section>
  );
}

export function CategoryBreakdown(props: {
  c: ExpensesController;
  categoryName(id: string): string;
  setFilter: SetFilter;
}) {
  const { c, categoryName, setFilter } = props;
  const history = c.history;
  return (
    <section class="ex-breakdown" aria-labelledby="expense-breakdown-title">
      <h2 id="expense-breakdown-title">{t('expenses.breakdown')}</h2>
      <small>{t('expenses.breakdownHint')}</small>
      {history && history.byCategory.length === 0 && <p class="ex-empty">{t('expenses.noBreakdown')}</p>}
      <ul>
        {history?.byCategory.map((entry) => (
          <li key={entry.categoryId}>
            <button
              type="button"
              class={c.filters.categoryId === entry.categoryId ? 'on' : ''}
              onClick={() =>
                setFilter({ categoryId: c.filters.categoryId === entry.categoryId ? '' : entry.categoryId })
              }
            >
              <span>{categoryName(entry.categoryId)}</span>
              <Amount minor={entry.amount} />
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
