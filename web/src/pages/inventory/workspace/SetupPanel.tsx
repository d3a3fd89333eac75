// The "Add products" side of the workspace: rows of new products typed or
// scanned in, each checked as the cashier leaves a field, with the CSV import
// and its undo beside them. Enter walks the fields, then the rows, then adds
// a row; a scan fills the first blank row.
import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { uid } from '../../../lib/runtime';
import type { SetupRowDraft } from '../../../lib/db/repositories/products.repo';
import type { Category } from '../../../lib/db/repositories/categories.repo';
import type { ProductUnit } from '../../../lib/db/repositories/stock';
import { csvAvailable } from '../../../lib/inventory/productsCsv';
import {
  isBlankRow,
  MAX_SETUP_ROWS,
  newSetupRow,
  rowBarcode,
  setupRowInput,
  type knownCodes,
  type SetupField,
  type SetupRowErrors,
  type WorkspaceState,
} from '../../../lib/inventory/workspace';
import { CategoryOptions, UnitOptions } from '../choices';
import { ScrollTable } from '../../../ui/ScrollTable';
import { fieldId, focusById, type Say } from './common';
import type { WorkspaceCsv } from './useWorkspaceCsv';

const SETUP_FIELDS: SetupField[] = ['title', 'barcode', 'price', 'stock'];
const DETAIL_FIELDS: SetupField[] = ['cost'];

export type SetupRows = ReturnType<typeof useSetupRows>;

export function useSetupRows(state: WorkspaceState, known: ReturnType<typeof knownCodes>, say: Say) {
  const draft = state.draft;
  const [rowErrors, setRowErrors] = useState<Map<string, SetupRowErrors>>(new Map());
  const [openDetails, setOpenDetails] = useState<Set<string>>(new Set());

  const setRow = (id: string, change: Partial<SetupRowDraft>) => {
    state.update({ rows: draft.rows.map((row) => (row.id === id ? { ...row, ...change } : row)) });
    setRowErrors((errors) => {
      if (!errors.has(id)) return errors;
      const next = new Map(errors);
      next.delete(id);
      return next;
    });
  };
  const addRow = (): string | null => {
    const blank = draft.rows.find(isBlankRow);
    if (blank) return blank.id;
    if (draft.rows.length >= MAX_SETUP_ROWS) {
      say({ key: 'workspace.rowLimit', level: 'info', values: { count: MAX_SETUP_ROWS } });
      return null;
    }
    const row = newSetupRow(uid());
    state.update({ rows: [...draft.rows, row] });
    return row.id;
  };
  const removeRow = (id: string) => {
    const rows = draft.rows.filter((row) => row.id !== id);
    state.update({ rows: rows.length > 0 ? rows : [newSetupRow(uid())] });
  };
  const rowFields = (rowId: string) => [...SETUP_FIELDS, ...(openDetails.has(rowId) ? DETAIL_FIELDS : [])];

  /** Enter in a setup field: check it, then the next field, the next row, or a new row. */
  const enter = (row: SetupRowDraft, field: SetupField, back: boolean) => {
    const fields = rowFields(row.id);
    const index = fields.indexOf(field);
    const rowIndex = draft.rows.findIndex((r) => r.id === row.id);
    if (back) {
      if (index > 0) focusById(fieldId(row.id, fields[index - 1]));
      else if (rowIndex > 0) focusById(fieldId(draft.rows[rowIndex - 1].id, 'stock'));
      return;
    }
    if (!isBlankRow(row)) {
      const outcome = setupRowInput(row, draft.rows, known);
      if ('errors' in outcome && outcome.errors[field]) {
        setRowErrors((errors) => new Map(errors).set(row.id, outcome.errors));
        return;
      }
    }
    if (index < fields.length - 1) {
      focusById(fieldId(row.id, fields[index + 1]));
      return;
    }
    const next = draft.rows[rowIndex + 1];
    const target = next ? next.id : addRow();
    if (target) focusById(fieldId(target, 'title'));
  };

  const scan = (code: string) => {
    if (known.has(code) || draft.rows.some((row) => rowBarcode(row) === code)) {
      say({ key: 'workspace.alreadyKnown', level: 'info' });
      return;
    }
    const blank = draft.rows.find(isBlankRow);
    if (blank) {
      setRow(blank.id, { barcode: code });
      focusById(fieldId(blank.id, 'title'));
      return;
    }
    if (draft.rows.length >= MAX_SETUP_ROWS) return;
    const row = { ...newSetupRow(uid()), barcode: code };
    state.update({ rows: [...draft.rows, row] });
    focusById(fieldId(row.id, 'title'));
  };

  const toggleDetails = (rowId: string) =>
    setOpenDetails((set) => {
      const next = new Set(set);
      if (next.has(rowId)) next.delete(rowId);
      else next.add(rowId);
      return next;
    });

  return {
    rowErrors,
    showErrors: (errors: Map<string, SetupRowErrors>) => setRowErrors(errors),
    openDetails,
    toggleDetails,
    setRow,
    addRow,
    /** Adds (or finds) a blank row and puts the caret in its name. */
    addRowAndFocus: () => {
      const id = addRow();
      if (id) focusById(fieldId(id, 'title'));
    },
    removeRow,
    enter,
    scan,
  };
}

export function SetupPanel(props: {
  state: WorkspaceState;
  setup: SetupRows;
  csv: WorkspaceCsv;
  categories: Category[];
  editable: boolean;
  busy: boolean;
}) {
  const { setup, csv, editable } = props;
  const draft = props.state.draft;
  return (
    <div class="ws-setup" role="tabpanel" aria-labelledby="ws-tab-setup">
      <div class="inv-toolbar">
        <button type="button" id="ws-add-row" disabled={!editable} onClick={setup.addRowAndFocus}>
          {t('workspace.addRow')}
        </button>
        {csvAvailable() && (
          <>
            <button type="button" id="ws-import" disabled={!editable} onClick={() => void csv.importCsv()}>
              {t('inventory.importCsv')}
            </button>
            <button type="button" id="ws-template" onClick={() => void csv.downloadTemplate()}>
              {t('workspace.downloadTemplate')}
            </button>
            {csv.snapshotId && (
              <button type="button" id="ws-undo" disabled={props.busy} onClick={() => void csv.undoImport()}>
                {t('inventory.undoImport')}
              </button>
            )}
          </>
        )}
      </div>
      <ScrollTable
        id="ws-rows"
        class="ws-rows"
        headers={[
          t('workspace.namePlaceholder'),
          t('workspace.optionalBarcode'),
          t('editor.sellingPrice'),
          t('workspace.openingStock'),
          null,
        ]}
      >
        {draft.rows.map((row, index) => {
          const errors = setup.rowErrors.get(row.id) ?? {};
          const details = setup.openDetails.has(row.id);
          const input = (field: SetupField, extra: Record<string, unknown> = {}) => (
            <input
              id={fieldId(row.id, field)}
              data-row={row.id}
              class={errors[field] ? 'invalid' : ''}
              aria-invalid={errors[field] ? 'true' : undefined}
              disabled={!editable}
              value={row[field]}
              onInput={(e) => setup.setRow(row.id, { [field]: (e.target as HTMLInputElement).value })}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.ctrlKey) {
                  e.preventDefault();
                  setup.enter(row, field, e.shiftKey);
                }
              }}
              {...extra}
            />
          );
          return (
            <Fragment key={row.id}>
              <tr data-row={row.id}>
                <td>{input('title', { 'aria-label': t('workspace.productRow', { number: index + 1 }) })}</td>
                <td>
                  {input('barcode', { dir: 'ltr', inputMode: 'numeric', 'aria-label': t('workspace.optionalBarcode') })}
                </td>
                <td>
                  {input('price', {
                    dir: 'ltr',
                    inputMode: 'decimal',
                    class: `ws-num${errors.price ? ' invalid' : ''}`,
                    'aria-label': t('editor.sellingPrice'),
                  })}
                </td>
                <td>
                  {input('stock', {
                    dir: 'ltr',
                    inputMode: 'decimal',
                    class: `ws-num${errors.stock ? ' invalid' : ''}`,
                    'aria-label': t('workspace.openingStock'),
                  })}
                </td>
                <td class="inv-actions">
                  <button type="button" aria-expanded={details} onClick={() => setup.toggleDetails(row.id)}>
                    {t('workspace.moreDetails')}
                  </button>
                  <button
                    type="button"
                    disabled={!editable}
                    aria-label={t('workspace.removeRow')}
                    onClick={() => setup.removeRow(row.id)}
                  >
                    ✕
                  </button>
                </td>
              </tr>
              {errors.barcode === 'already' && (
                <tr key={`${row.id}-already`} class="ws-row-note">
                  <td colSpan={5} class="co-error">
                    {t('workspace.alreadyKnown')}
                  </td>
                </tr>
              )}
              {details && (
                <tr key={`${row.id}-details`} class="ws-details">
                  <td colSpan={5}>
                    <label class="inv-field">
                      <span>{t('editor.costPrice')}</span>
                      {input('cost', { dir: 'ltr', inputMode: 'decimal' })}
                    </label>
                    <label class="inv-field">
                      <span>{t('editor.unit')}</span>
                      <select
                        value={row.unit}
                        disabled={!editable}
                        onChange={(e) =>
                          setup.setRow(row.id, { unit: (e.target as HTMLSelectElement).value as ProductUnit })
                        }
                      >
                        <UnitOptions />
                      </select>
                    </label>
                    <label class="inv-field">
                      <span>{t('editor.category')}</span>
                      <select
                        value={row.categoryId}
                        disabled={!editable}
                        onChange={(e) => setup.setRow(row.id, { categoryId: (e.target as HTMLSelectElement).value })}
                      >
                        <CategoryOptions categories={props.categories} emptyLabel="editor.noCategory" />
                      </select>
                    </label>
                  </td>
                </tr>
              )}
            </Fragment>
          );
        })}
      </ScrollTable>
    </div>
  );
}
