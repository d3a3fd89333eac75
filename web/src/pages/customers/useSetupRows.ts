// Editing the rows of a customer setup batch: a change to one row, a row
// added (with the previous row's limit when "repeat limit" is on) or taken
// away, and the Enter key, which walks name, phone, limit, direction,
// balance, then the next row; from the last row it checks that row and
// starts a new one. A row's first problem is named under the table and its
// field takes the focus.
import { useRef, useState } from 'preact/hooks';
import { uid } from '../../lib/runtime';
import { MAX_SETUP_CUSTOMERS } from '../../lib/db/repositories/customers.repo';
import { checkRow, emptyRow, type RowCheck, type SetupRow } from './customersLogic';
import type { SetupField } from './SetupRowsEditor';
import type { SetupDraftState } from './useSetupDraft';

const FIELDS: readonly SetupField[] = ['name', 'phone', 'limit', 'direction', 'balance'];

export type RowProblemShown = { rowId: string | null; field: string | null; key: string };

export function useSetupRows({ draft, setDraft }: Pick<SetupDraftState, 'draft' | 'setDraft'>) {
  const [problem, setProblem] = useState<RowProblemShown | null>(null);
  const table = useRef<HTMLTableElement>(null);

  const updateRow = (id: string, patch: Partial<SetupRow>) => {
    setProblem(null);
    setDraft({ ...draft, rows: draft.rows.map((row) => (row.id === id ? { ...row, ...patch } : row)) });
  };
  const addRow = (after?: SetupRow[]) => {
    const rows = after ?? draft.rows;
    if (rows.length >= MAX_SETUP_CUSTOMERS) return null;
    const previous = rows[rows.length - 1];
    const row = emptyRow(uid(), draft.repeatLimit && previous ? previous.limit : '');
    setDraft({ ...draft, rows: [...rows, row] });
    return row;
  };
  const removeRow = (id: string) => {
    const rows = draft.rows.filter((row) => row.id !== id);
    setDraft({ ...draft, rows: rows.length === 0 ? [emptyRow(uid())] : rows });
  };
  const focusCell = (rowId: string, field: string) =>
    setTimeout(
      () => table.current?.querySelector<HTMLElement>(`[data-row="${rowId}"] [data-field="${field}"]`)?.focus(),
      0,
    );
  const showProblem = (rowId: string, check: RowCheck) => {
    if (check.ok) return;
    setProblem({ rowId, field: check.field, key: check.key });
    focusCell(rowId, check.field);
  };

  const onEnter = (event: KeyboardEvent, row: SetupRow, field: SetupField) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const at = FIELDS.indexOf(field);
    if (at < FIELDS.length - 1) return focusCell(row.id, FIELDS[at + 1]);
    const index = draft.rows.findIndex((r) => r.id === row.id);
    if (index < draft.rows.length - 1) return focusCell(draft.rows[index + 1].id, 'name');
    const check = checkRow(row);
    if (!check.ok) return showProblem(row.id, check);
    const added = addRow();
    if (added) focusCell(added.id, 'name');
  };

  return { problem, table, updateRow, addRow, removeRow, showProblem, onEnter };
}
