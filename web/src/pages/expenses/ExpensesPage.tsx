// The expenses page: the period's summary and history of the shop's running
// costs, the form that adds one (from the drawer or paid elsewhere, or a
// loss), categories, and voids. The flows live in ./expenseLogic; this view
// draws them and keeps the page from being left while an expense is
// unconfirmed.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { uid } from '../../lib/runtime';
import * as expenses from '../../lib/db/repositories/expenses.repo';
import type { ExpenseRow } from '../../lib/db/repositories/expenses.repo';
import { router, session } from '../../shell/desktop';
import { useObserved, useRunner } from '../../ui/useRunner';
import { ExpensesController, HISTORY_DELAY_MS } from './expenseLogic';
import { Amount, type SetFilter } from './expenseParts';
import { ExpenseFilters } from './ExpenseFilters';
import { CategoryBreakdown, ExpenseHistory } from './ExpenseHistory';
import { CategoryManager, ExpenseForm, PendingExpense } from './ExpenseForm';
import { VoidExpenseDialog } from './VoidExpenseDialog';
import '../checkout/checkout.css';
import './expenses.css';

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
  const setFilter: SetFilter = (patch) => {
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
  const categoryName = (id: string) =>
    c.categoryLabel(
      c.categories.find((x) => x.id === id),
      t,
    );
  const fixed = c.pending !== null;
  const startVoid = (row: ExpenseRow) => {
    if (c.canVoid(row) !== 'yes') {
      c.notice = { key: 'expenses.closedDrawerHint', kind: 'error' };
      refresh();
      return;
    }
    setVoiding(row);
    setVoidReason(c.keptVoidReason(row.id) ?? '');
    setVoidError(null);
  };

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
        <p
          class={`ex-notice ${c.notice.kind}`}
          id="expense-notice"
          role={c.notice.kind === 'error' ? 'alert' : 'status'}
        >
          {t(c.notice.key)}
        </p>
      )}

      <PendingExpense c={c} run={run} reloadHistory={reloadHistory} categoryName={categoryName} />

      <ExpenseFilters c={c} setFilter={setFilter} />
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
        <ExpenseHistory c={c} refresh={refresh} categoryName={categoryName} startVoid={startVoid} />

        <aside class="ex-side">
          <CategoryBreakdown c={c} categoryName={categoryName} setFilter={setFilter} />

          <ExpenseForm c={c} run={run} reloadHistory={reloadHistory} fixed={fixed} setForm={setForm} />

          <CategoryManager c={c} refresh={refresh} run={run} />
        </aside>
      </div>

      {voiding && (
        <VoidExpenseDialog
          c={c}
          run={run}
          reloadHistory={reloadHistory}
          voiding={voiding}
          setVoiding={setVoiding}
          voidReason={voidReason}
          setVoidReason={setVoidReason}
          voidError={voidError}
          setVoidError={setVoidError}
        />
      )}
    </div>
  );
}
