// The expenses page: the period's summary and history of the shop's running
// costs, the form that adds one (from the drawer or paid elsewhere, or a
// loss), categories, and voids. The flows live in ./expenseLogic; this view
// draws them and keeps the page from being left while an expense is
// unconfirmed.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { currentLocale, t, separator } from '../../lib/i18n';
import { uid } from '../../lib/runtime';
import * as expenses from '../../lib/db/repositories/expenses.repo';
import { EXPENSE_SOURCES, type ExpenseRow, type ExpenseSource } from '../../lib/db/repositories/expenses.repo';
import { parseDateInput } from '../../lib/domain/reportDates';
import { router, session } from '../../shell/desktop';
import { useRunner } from '../../ui/useRunner';
import { useObserved } from '../../ui/useRunner';
import { Modal } from '../../shell/Modal';
import { Amount as ShownAmount, Sep } from '../../shell/bidi';
import { EXPENSE_PRESETS, ExpensesController, HISTORY_DELAY_MS, pageCount, type ExpensePreset } from './expenseLogic';
import '../checkout/checkout.css';
import './expenses.css';

function shownDate(text: string): string {
  const date = parseDateInput(text);
  if (!date) return text;
  return date.toLocaleDateString(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB', { dateStyle: 'medium' });
}

function Amount({ minor }: { minor: number }) {
  return (
    <span class="ex-amount">
      <ShownAmount minor={minor} />
    </span>
  );
}

export function ExpensesPage() {
  useObserved(session);
  // A new employee gets a page of their own: their own pending entries and filters.
  return <ExpensesView key={session.user?.id ?? ''} />;
}

function ExpensesView() {
  const controller = useMemo(
    () =>
      new ExpensesController({
        ...expenses,
        uid: () => uid(),
        now: () => new Date(),
        shiftId: () => session.shiftId,
        can: (permission) => session.can(permission),
      }),
    [],
  );
  const [voiding, setVoiding] = useState<ExpenseRow | null>(null);
  const [voidReason, setVoidReason] = useState('');
  const [voidError, setVoidError] = useState<string | null>(null);
  const c = controller;
  const user = session.user;
  const stillHere = () => session.user === user;
  const { refresh, run } = useRunner(stillHere);

  useEffect(() => {
    void run(() => c.load());
  }, []);

  // The history follows the filters 150 ms after their last change.
  const filterKey = JSON.stringify(c.filters);
  useEffect(() => {
    if (!c.loaded) return undefined;
    const timer = setTimeout(() => void run(() => c.loadHistory()), HISTORY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [filterKey, c.loaded]);

  // An unconfirmed expense keeps the cashier on this page until it is settled.
  const holding = c.pending !== null;
  useEffect(() => {
    if (!holding) return undefined;
    return router.acquireLeaveLock(() => {
      c.notice = { key: 'expenses.pendingHint', kind: 'error' };
      refresh();
    });
  }, [holding]);

  const reloadHistory = () => run(() => c.loadHistory());
  const setForm = (patch: Partial<typeof c.form>) => {
    c.form = { ...c.form, ...patch };
    c.formError = null;
    refresh();
  };
  const setFilter = (patch: Parameters<ExpensesController['setFilter']>[0]) => {
    c.setFilter(patch);
    refresh();
  };

  if (c.loadFailed) {
    return (
      <div class="ex-page" id="expenses-page">
        <h1>{t('expenses.title')}</h1>
        <p class="co-error" role="alert" id="expenses-load-failed">
          {t('expenses.loadFailed')}
        </p>
        <button type="button" class="primary" onClick={() => void run(() => c.load())}>
          {t('common.retry')}
        </button>
      </div>
    );
  }
  if (!c.loaded) return <p class="ex-page">{t('common.loading')}</p>;

  const history = c.history;
  const range = c.range();
  const categoryName = (id: string) => c.categoryLabel(c.categories.find((x) => x.id === id), t);
  const fixed = c.pending !== null;

  return (
    <div class="ex-page" id="expenses-page">
      <header class="ex-header">
        <div>
          <p class="ex-eyebrow">{t('expenses.eyebrow')}</p>
          <h1>{t('expenses.title')}</h1>
          <p class="ex-subtitle">{t('expenses.subtitle')}</p>
        </div>
      </header>

      {c.notice && (
        <p class={`ex-notice ${c.notice.kind}`} id="expense-notice" role={c.notice.kind === 'error' ? 'alert' : 'status'}>
          {t(c.notice.key)}
        </p>
      )}

      {c.pending && (
        <section class="ex-pending" id="expense-pending" aria-labelledby="expense-pending-title">
          <h2 id="expense-pending-title">{t('expenses.pendingTitle')}</h2>
          <p>{t('expenses.pendingHint')}</p>
          <p>
            <Amount minor={c.pending.amount} /><Sep />{categoryName(c.pending.categoryId)}<Sep />{c.pending.description}
          </p>
          <div class="co-row">
            <button type="button" class="primary" id="expense-retry" disabled={c.busy} onClick={() => void run(async () => (await c.save()) && reloadHistory())}>
              {t('expenses.retrySave')}
            </button>
            <button type="button" id="expense-check" disabled={c.busy} onClick={() => void run(async () => {
              await c.checkPending();
              await reloadHistory();
            })}>
              {t('expenses.cancelAttempt')}
            </button>
            <small>{t('expenses.cancelHint')}</small>
          </div>
        </section>
      )}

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
              <input type="date" id="expense-from" value={c.filters.customFrom} onInput={(e) => setFilter({ customFrom: (e.target as HTMLInputElement).value })} />
            </label>
            <label>
              {t('expenses.to')}
              <input type="date" id="expense-to" value={c.filters.customTo} onInput={(e) => setFilter({ customTo: (e.target as HTMLInputElement).value })} />
            </label>
          </div>
        )}
        <select id="expense-filter-category" aria-label={t('expenses.category')} value={c.filters.categoryId} onChange={(e) => setFilter({ categoryId: (e.target as HTMLSelectElement).value })}>
          <option value="">{t('expenses.allCategories')}</option>
          {c.categories.map((category) => (
            <option key={category.id} value={category.id}>
              {c.categoryLabel(category, t)}
            </option>
          ))}
        </select>
        <select id="expense-filter-source" aria-label={t('expenses.source')} value={c.filters.source} onChange={(e) => setFilter({ source: (e.target as HTMLSelectElement).value as ExpenseSource | '' })}>
          <option value="">{t('expenses.allSources')}</option>
          {EXPENSE_SOURCES.map((source) => (
            <option key={source} value={source}>
              {t(`expenses.sources.${source}`)}
            </option>
          ))}
        </select>
        <select id="expense-filter-status" aria-label={t('expenses.status')} value={c.filters.status} onChange={(e) => setFilter({ status: (e.target as HTMLSelectElement).value as 'recorded' })}>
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
      {!range && (
        <p class="co-error" role="alert" id="expense-range-invalid">
          {t('expenses.invalidRange')}
        </p>
      )}

      <section class="ex-cards" aria-label={t('expenses.summary')}>
        {(
          [
            ['total', 'expenses.total', 'expenses.totalHint', history?.total],
            ['paid', 'expenses.paid', 'expenses.paidHint', history?.paid],
            ['losses', 'expenses.losses', 'expenses.lossesHint', history?.losses],
          ] as const
        ).map(([id, label, hint, value]) => (
          <div class="ex-card" key={id}>
            <span>{t(label)}</span>
            <strong id={`expense-${id}`}>{value === undefined ? '—' : <Amount minor={value} />}</strong>
            <small>{t(hint)}</small>
          </div>
        ))}
      </section>

      <div class="ex-main">
        <section class="ex-history" aria-labelledby="expense-history-title">
          <div class="ex-section-head">
            <h2 id="expense-history-title">{t('expenses.history')}</h2>
            {history && <span>{t('expenses.entries', { count: history.count })}</span>}
          </div>
          {c.historyFailed && <p class="co-error" role="alert">{t('expenses.loadFailed')}</p>}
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
                        <button
                          type="button"
                          class="ex-void"
                          onClick={() => {
                            if (c.canVoid(row) !== 'yes') {
                              c.notice = { key: 'expenses.closedDrawerHint', kind: 'error' };
                              refresh();
                              return;
                            }
                            setVoiding(row);
                            setVoidReason(c.keptVoidReason(row.id) ?? '');
                            setVoidError(null);
                          }}
                        >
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
              <button type="button" disabled={c.filters.page === 0} onClick={() => (c.setPage(c.filters.page - 1), refresh())}>
                {t('expenses.previous')}
              </button>
              <span id="expense-page-label">{t('expenses.page', { page: c.filters.page + 1, count: pageCount(history) })}</span>
              <button type="button" disabled={c.filters.page + 1 >= pageCount(history)} onClick={() => (c.setPage(c.filters.page + 1), refresh())}>
                {t('expenses.next')}
              </button>
            </div>
          )}
        </section>

        <aside class="ex-side">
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
                    onClick={() => setFilter({ categoryId: c.filters.categoryId === entry.categoryId ? '' : entry.categoryId })}
                  >
                    <span>{categoryName(entry.categoryId)}</span>
                    <Amount minor={entry.amount} />
                  </button>
                </li>
              ))}
            </ul>
          </section>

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
              <input id="expense-amount" inputMode="decimal" value={c.form.amountText} disabled={fixed} onInput={(e) => setForm({ amountText: (e.target as HTMLInputElement).value })} />
            </label>
            <label class="co-field">
              {t('expenses.date')}
              <input id="expense-date" type="date" value={c.form.occurredOn} disabled={fixed} onInput={(e) => setForm({ occurredOn: (e.target as HTMLInputElement).value })} />
            </label>
            <label class="co-field">
              {t('expenses.category')}
              <select id="expense-category" value={c.form.categoryId} disabled={fixed} onChange={(e) => setForm({ categoryId: (e.target as HTMLSelectElement).value })}>
                {c.categories.map((category) => (
                  <option key={category.id} value={category.id}>
                    {c.categoryLabel(category, t)}
                  </option>
                ))}
              </select>
            </label>
            <label class="co-field">
              {t('expenses.source')}
              <select id="expense-source" value={c.form.source} disabled={fixed} onChange={(e) => setForm({ source: (e.target as HTMLSelectElement).value as ExpenseSource })}>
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
              <input id="expense-description" maxLength={500} placeholder={t('expenses.descriptionHint')} value={c.form.description} disabled={fixed} onInput={(e) => setForm({ description: (e.target as HTMLInputElement).value })} />
            </label>
            <div class="ex-pair">
              <label class="co-field">
                {t('expenses.payee')}
                <input id="expense-payee" maxLength={200} value={c.form.payee} disabled={fixed} onInput={(e) => setForm({ payee: (e.target as HTMLInputElement).value })} />
              </label>
              <label class="co-field">
                {t('expenses.reference')}
                <input id="expense-reference" maxLength={200} value={c.form.reference} disabled={fixed} onInput={(e) => setForm({ reference: (e.target as HTMLInputElement).value })} />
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
              <button type="button" id="expense-category-add" disabled={c.busy} onClick={() => void run(() => c.addCategory())}>
                {c.pendingCategory ? t('expenses.retryCategory') : t('expenses.addCategory')}
              </button>
              {c.pendingCategory && (
                <button type="button" id="expense-category-cancel" disabled={c.busy} onClick={() => void run(() => c.cancelCategory())}>
                  {t('common.cancel')}
                </button>
              )}
            </div>
            {c.categoryError && <p class="co-error" role="alert">{t(c.categoryError)}</p>}
          </section>
        </aside>
      </div>

      {voiding && (
        <Modal
          id="expense-void-dialog"
          editor
          title={t('expenses.void')}
          busy={c.busy}
          onClose={() => setVoiding(null)}
          actions={
            <>
              <button type="button" onClick={() => setVoiding(null)}>
                {t('common.close')}
              </button>
              <button
                type="button"
                class="primary"
                id="expense-void-confirm"
                disabled={c.busy}
                onClick={() =>
                  void run(async () => {
                    const outcome = await c.voidExpense(voiding.id, voidReason);
                    if (outcome === 'invalid') {
                      setVoidError('expenses.reasonRequired');
                      return;
                    }
                    if (outcome === 'voided') setVoiding(null);
                    await reloadHistory();
                  })
                }
              >
                {t('expenses.void')}
              </button>
            </>
          }
        >
          <p>
            {voiding.description}<Sep /><Amount minor={voiding.amount} />
          </p>
          <p class="ex-hint">{t('expenses.voidHint')}</p>
          <label class="co-field">
            {t('expenses.voidReason')}
            <input
              id="expense-void-reason"
              maxLength={500}
              value={voidReason}
              disabled={c.keptVoidReason(voiding.id) !== null}
              onInput={(e) => {
                setVoidReason((e.target as HTMLInputElement).value);
                setVoidError(null);
              }}
              autoFocus
            />
          </label>
          {voidError && <p class="co-error" role="alert">{t(voidError)}</p>}
        </Modal>
      )}
    </div>
  );
}
