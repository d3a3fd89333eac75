// The inventory page's title and, for staff who manage inventory, its
// toolbar: a new product, the categories, and the products CSV actions where
// files can be chosen (outside register mode).
import { t } from '../../../lib/i18n';
import { csvAvailable } from '../../../lib/inventory/productsCsv';
import type { Dialog } from './common';
import type { ProductsCsv } from './useProductsCsv';

export function InventoryHeader({
  canManage,
  csv,
  onDialog,
}: {
  canManage: boolean;
  csv: ProductsCsv;
  onDialog: (dialog: Dialog) => void;
}) {
  return (
    <header class="inv-header">
      <div>
        <h1>{t('inventory.title')}</h1>
        <p class="inv-hint">{t('inventory.overviewHint')}</p>
      </div>
      {canManage && (
        <div class="inv-toolbar">
          <button
            type="button"
            class="primary"
            id="inventory-new"
            onClick={() => onDialog({ kind: 'editor', mode: { kind: 'new', code: null } })}
          >
            {t('inventory.new')}
          </button>
          <button type="button" id="inventory-categories" onClick={() => onDialog({ kind: 'categories' })}>
            {t('categories.manage')}
          </button>
          {csvAvailable() && (
            <>
              <button type="button" id="inventory-import" disabled={csv.busy} onClick={() => void csv.importCsv()}>
                {t('inventory.importCsv')}
              </button>
              <button type="button" id="inventory-export" disabled={csv.busy} onClick={() => void csv.exportCsv()}>
                {t('inventory.exportCsv')}
              </button>
              {csv.snapshotId && (
                <button type="button" id="inventory-undo" disabled={csv.busy} onClick={() => void csv.undoImport()}>
                  {t('inventory.undoImport')}
                </button>
              )}
            </>
          )}
        </div>
      )}
    </header>
  );
}
