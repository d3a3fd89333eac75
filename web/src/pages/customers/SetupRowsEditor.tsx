// The rows of a customer setup batch as they are typed: name, phone, credit
// limit, balance direction and amount, notes; Enter walks the fields (the
// page's onEnter), and the first problem found is named under the table.
import type { Ref } from 'preact';
import { t } from '../../lib/i18n';
import { MAX_SETUP_CUSTOMERS } from '../../lib/db/repositories/customers.repo';
import { CheckField } from '../../ui/fields';
import { Message, Sep } from '../../ui/bidi';
import type { SetupDraft, SetupRow } from './customersLogic';

export type SetupField = 'name' | 'phone' | 'limit' | 'direction' | 'balance';

export function SetupRowsEditor(props: {
  draft: SetupDraft;
  setDraft(next: SetupDraft): void;
  problem: { rowId: string | null; field: string | null; key: string } | null;
  locked: boolean;
  ready: number;
  table: Ref<HTMLTableElement>;
  updateRow(id: string, patch: Partial<SetupRow>): void;
  addRow(): unknown;
  removeRow(id: string): void;
  onEnter(event: KeyboardEvent, row: SetupRow, field: SetupField): void;
}) {
  const { draft, setDraft, problem, locked, ready, table, updateRow, addRow, removeRow, onEnter } = props;
  return (
    <>
      <p class="form-hint">{t('cust.setup.keyboardHint')}</p>
      {draft.pending !== null && (
        <p class="pending-note" role="status" id="setup-pending">
          {t('cust.setup.retryHint')}
        </p>
      )}
      <CheckField
        fieldClass="form-check"
        label={t('cust.setup.repeatLimit')}
        id="setup-repeat-limit"
        checked={draft.repeatLimit}
        disabled={locked}
        onCheck={(repeatLimit) => setDraft({ ...draft, repeatLimit })}
      />
      <table class="setup-rows" id="setup-rows" ref={table}>
        <thead>
          <tr>
            <th>{t('cust.name')}</th>
            <th>{t('cust.phone')}</th>
            <th>{t('cust.setup.limit')}</th>
            <th>{t('cust.setup.balanceType')}</th>
            <th>{t('cust.setup.balance')}</th>
            <th>{t('cust.notes')}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {draft.rows.map((row, index) => {
            const bad = problem?.rowId === row.id ? problem.field : null;
            const input = (
              field: 'name' | 'phone' | 'limit' | 'balance' | 'notes',
              extra: Record<string, unknown> = {},
            ) => (
              <input
                data-field={field}
                class={bad === field ? 'bad' : ''}
                aria-label={`${t('cust.setup.row', { number: index + 1 })} ${t(field === 'limit' ? 'cust.setup.limit' : field === 'balance' ? 'cust.setup.balance' : `cust.${field}`)}`}
                value={row[field]}
                disabled={locked}
                onInput={(event) => updateRow(row.id, { [field]: (event.currentTarget as HTMLInputElement).value })}
                onKeyDown={field === 'notes' ? undefined : (event) => onEnter(event, row, field)}
                {...extra}
              />
            );
            return (
              <tr key={row.id} data-row={row.id} class={bad ? 'invalid' : ''}>
                <td>{input('name')}</td>
                <td>{input('phone', { dir: 'ltr', inputMode: 'tel' })}</td>
                <td>{input('limit', { dir: 'ltr', inputMode: 'decimal', placeholder: '0' })}</td>
                <td>
                  <select
                    data-field="direction"
                    value={row.direction}
                    disabled={locked}
                    onChange={(event) =>
                      updateRow(row.id, {
                        direction: (event.currentTarget as HTMLSelectElement).value as SetupRow['direction'],
                      })
                    }
                    onKeyDown={(event) => onEnter(event, row, 'direction')}
                  >
                    <option value="due">{t('cust.setup.due')}</option>
                    <option value="credit">{t('cust.setup.credit')}</option>
                  </select>
                </td>
                <td>{input('balance', { dir: 'ltr', inputMode: 'decimal', placeholder: '0' })}</td>
                <td>{input('notes')}</td>
                <td>
                  <button
                    type="button"
                    class="link-button"
                    disabled={locked}
                    aria-label={t('cust.setup.removeRow')}
                    onClick={() => removeRow(row.id)}
                  >
                    ×
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {problem && (
        <p class="form-error" role="alert" id="setup-row-error">
          {t(problem.key)}
        </p>
      )}
      <p class="form-hint">
        <button
          type="button"
          class="link-button"
          id="setup-add-row"
          disabled={locked || draft.rows.length >= MAX_SETUP_CUSTOMERS}
          onClick={() => addRow()}
        >
          {t('cust.setup.addRow')}
        </button>{' '}
        <Sep />
        <Message k="cust.setup.ready" values={{ count: ready }} />
        <Sep />
        {t('cust.setup.amountHint')}
      </p>
    </>
  );
}
