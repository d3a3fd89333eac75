// The inventory page's product list: a note while it loads, why it is empty
// or that it failed (with a retry); else a page of rows at a time with a
// button for the next, each row with its category, codes, price, stock and
// stock badge, and the actions the signed-in person may take on the product.
import { t } from '../../../lib/i18n';
import type { Product } from '../../../lib/db/repositories/products.repo';
import { stockBadge } from '../../../lib/inventory/inventoryList';
import { csvAvailable } from '../../../lib/inventory/productsCsv';
import { Amount, Quantity } from '../../../ui/bidi';
import { RetryNote } from '../../../ui/RetryNote';
import { ScrollTable } from '../../../ui/ScrollTable';
import type { Dialog } from './common';
import { SEARCH_LIMIT } from './useInventoryList';

export const PAGE_ROWS = 100;

/** What a row offers: the person's rights, the category names, and what the actions open or do. */
export interface RowActions {
  canManage: boolean;
  canLifecycle: boolean;
  categoryName: (id: string | null) => string;
  onDialog: (dialog: Dialog) => void;
  onReactivate: (product: Product) => void;
}

export function ProductList(props: {
  list: { products: Product[] | null; more: boolean; loadFailed: boolean };
  rows: Product[];
  /** No products at all, nor a search: the catalogue itself is empty. */
  emptyCatalogue: boolean;
  onRetry: () => void;
  shown: number;
  onShowMore: () => void;
  actions: RowActions;
}) {
  const { list, rows, emptyCatalogue, onRetry, shown, onShowMore, actions } = props;
  return (
    <div class="inv-main">
      {list.more && (
        <p class="inv-hint" id="inventory-more">
          {t('inventory.searchLimitHint', { count: SEARCH_LIMIT })}
        </p>
      )}
      {list.loadFailed ? (
        <RetryNote message={t('inventory.loadFailed')} onRetry={onRetry} retryLabel={t('inventory.retry')} />
      ) : list.products === null ? (
        <p>{t('common.loading')}</p>
      ) : rows.length === 0 ? (
        <p class="inv-empty" id="inventory-empty">
          {emptyCatalogue
            ? t(csvAvailable() ? 'inventory.emptyCatalogHint' : 'inventory.emptyCatalogAddHint')
            : t('inventory.emptyFilterHint')}
        </p>
      ) : (
        <ProductTable rows={rows} shown={shown} onShowMore={onShowMore} actions={actions} />
      )}
    </div>
  );
}

function ProductTable({
  rows,
  shown,
  onShowMore,
  actions,
}: {
  rows: Product[];
  shown: number;
  onShowMore: () => void;
  actions: RowActions;
}) {
  return (
    <>
      <ScrollTable
        id="inventory-list"
        headers={[
          t('inventory.col.title'),
          t('inventory.col.sku'),
          t('inventory.col.price'),
          t('inventory.col.stock'),
          null,
        ]}
      >
        {rows.slice(0, shown).map((p) => (
          <ProductRow key={p.id} p={p} actions={actions} />
        ))}
      </ScrollTable>
      {rows.length > shown && (
        <button type="button" class="inv-show-more" id="inventory-show-more" onClick={onShowMore}>
          {t('inventory.showMore', { count: rows.length - shown })}
        </button>
      )}
    </>
  );
}

function ProductRow({ p, actions }: { p: Product; actions: RowActions }) {
  const badge = stockBadge(p);
  return (
    <tr data-product={p.id} class={p.active ? '' : 'inactive'}>
      <td>
        <bdi class="inv-title">{p.title}</bdi>
        {p.category_id && <small class="inv-sub">{actions.categoryName(p.category_id)}</small>}
        {!p.active && <span class="inv-status muted">{t('inventory.inactive')}</span>}
      </td>
      <td dir="ltr" class="inv-code">
        {p.sku}
        {p.barcode && p.barcode !== p.sku && <small class="inv-sub">{p.barcode}</small>}
      </td>
      <td class="inv-num">
        <Amount minor={p.selling_price} />
      </td>
      <td class="inv-num">
        <Quantity milli={p.stock_qty_milli} /> <small>{t(`inventory.unit.${p.unit}`)}</small>
        {badge && (
          <span class={`inv-status ${badge === 'out' ? 'destructive' : 'warning'}`}>
            {t(badge === 'out' ? 'inventory.outOfStock' : 'inventory.lowStock')}
          </span>
        )}
      </td>
      <td class="inv-actions">
        <RowButtons p={p} actions={actions} />
      </td>
    </tr>
  );
}

/** Edit, adjust and history for those who manage inventory; replace, archive or reactivate behind "more" for those who manage the product's life. */
function RowButtons({ p, actions }: { p: Product; actions: RowActions }) {
  const { canManage, canLifecycle, onDialog, onReactivate } = actions;
  return (
    <>
      {canManage && (
        <>
          <button
            type="button"
            data-action="edit"
            onClick={() => onDialog({ kind: 'editor', mode: { kind: 'edit', product: p } })}
          >
            {t('inventory.edit')}
          </button>
          <button type="button" data-action="adjust" onClick={() => onDialog({ kind: 'adjust', product: p })}>
            {t('inventory.adjustStock')}
          </button>
          <button type="button" data-action="history" onClick={() => onDialog({ kind: 'history', product: p })}>
            {t('inventory.history')}
          </button>
        </>
      )}
      {canLifecycle && (
        <details class="inv-more-actions">
          <summary aria-label={t('inventory.moreActions')}>⋯</summary>
          {p.active ? (
            <>
              <button
                type="button"
                data-action="replace"
                onClick={() => onDialog({ kind: 'editor', mode: { kind: 'replace', product: p } })}
              >
                {t('inventory.replaceProduct')}
              </button>
              <button type="button" data-action="archive" onClick={() => onDialog({ kind: 'archive', product: p })}>
                {t('inventory.archiveProduct')}
              </button>
            </>
          ) : (
            <button type="button" data-action="reactivate" onClick={() => onReactivate(p)}>
              {t('inventory.reactivateProduct')}
            </button>
          )}
        </details>
      )}
    </>
  );
}
