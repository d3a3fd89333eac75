// Voiding a recorded expense, with its reason (kept when an earlier void
// attempt is still pending, and then not editable).
import { t } from '../../lib/i18n';
import type { ExpenseRow } from '../../lib/db/repositories/expenses.repo';
import { Modal } from '../../ui/Modal';
import { Sep } from '../../ui/bidi';
import type { Runner } from '../../ui/useRunner';
import type { ExpensesController } from './expenseLogic';
import { Amount } from './expenseParts';

export function VoidExpenseDialog(props: {
  c: ExpensesController;
  run: Runner['run'];
  reloadHistory(): Promise<void>;
  voiding: ExpenseRow;
  setVoiding(row: ExpenseRow | null): void;
  voidReason: string;
  setVoidReason(reason: string): void;
  voidError: string | null;
  setVoidError(error: string | null): void;
}) {
  const { c, run, reloadHistory, voiding, setVoiding, voidReason, setVoidReason, voidError, setVoidError } = props;
  return (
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
        {voiding.description}
        <Sep />
        <Amount minor={voiding.amount} />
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
      {voidError && (
        <p class="co-error" role="alert">
          {t(voidError)}
        </p>
      )}
    </Modal>
  );
}
