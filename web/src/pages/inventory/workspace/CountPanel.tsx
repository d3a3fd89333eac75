// The "Count stock" side of the workspace: the products filtered and paged,
// a physical count typed or scanned against each, and the difference from
// the stock expected when the count was taken. A count whose product moved
// since is stale and must be cleared and taken again.
import { useMemo, useState } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { formatQuantity } from '../../../lib/checkout/text';
import type { StockCountItem } from '../../../lib/db/repositories/products.repo';
import type { Category } from '../../../lib/db/repositories/categories.repo';
import {
  COUNT_PAGE_SIZE,
  countStatus,
  filterCountList,
  isStale,
  itemForCode,
  readCount,
  withCount,
  type CountStatusFilter,
  type WorkspaceState,
} from '../../../lib/inventory/workspace';
import { Num, Quantity } from '../../../ui/bidi';
import { CategoryFilter } from '../choices';
import { ScrollTable } from '../../../ui/ScrollTable';
import { fieldId, focusById, type Say } from './common';
import { SearchField } from '../../../ui/fields';

export type CountList = ReturnType<typeof useCountList>;

export function useCountList(state: WorkspaceState, say: Say) {
  const draft = state.draft;
  const [term, setTerm] = useState('');
  const [categoryId, setCategoryId] = useState<string | null>(null);
  const [status, setStatus] = useState<CountStatusFilter>('all');
  const [page, setPage] = useState(0);
  const [quickScan, setQuickScan] = useState(false);
  const [invalidCount, setInvalidCount] = useState<string | null>(null);

  const filtered = useMemo(
    () => filterCountList(state.items, draft.counts, { term, categoryId, status }),
    [state.items, draft.counts, term, categoryId, status],
  );
  const pageCount = Math.max(1, Math.ceil(filtered.length / COUNT_PAGE_SIZE));
  const pageItems = filtered.slice(page * COUNT_PAGE_SIZE, (page + 1) * COUNT_PAGE_SIZE);

  const setCount = (item: StockCountItem, value: string) => {
    state.update({ counts: withCount(draft.counts, item, value) });
    if (invalidCount === item.product.id) setInvalidCount(null);
  };
  const recount = (productId: string) => {
    const counts = { ...draft.counts };
    delete counts[productId];
    state.update({ counts });
  };
  /** Enter on a count: refuse a count that does not read, else go to the next (or, with Shift, the previous) product. */
  const enter = (item: StockCountItem, back: boolean) => {
    const index = pageItems.findIndex((i) => i.product.id === item.product.id);
    const entry = draft.counts[item.product.id];
    if (!back && entry && readCount(entry.value, item.product.unit) === null) {
      setInvalidCount(item.product.id);
      return;
    }
    const next = pageItems[index + (back ? -1 : 1)];
    if (next) focusById(fieldId(next.product.id, 'count'));
    else if (!back) say({ key: 'workspace.endOfList', level: 'info' });
  };

  /** A scan shows its product alone; with quick scan on, a piece product's count goes up by one. */
  const scan = (code: string) => {
    const item = itemForCode(state.items, code);
    if (!item) {
      say({ key: 'workspace.scanNoMatch', level: 'error' });
      return;
    }
    setCategoryId(null);
    setStatus('all');
    setTerm(item.product.sku);
    setPage(0);
    const entry = draft.counts[item.product.id];
    if (quickScan && item.product.unit === 'piece') {
      if (entry && isStale(entry, item)) {
        say({ key: 'workspace.staleEntry', level: 'error' });
      } else {
        const base = entry ? readCount(entry.value, 'piece') : 0;
        if (base !== null) setCount(item, String((base + 1000) / 1000));
      }
    }
    focusById(fieldId(item.product.id, 'count'));
  };

  /** Marks a product's count as wrong and brings it into view. */
  const showInvalid = (productId: string) => {
    setInvalidCount(productId);
    const at = filtered.findIndex((i) => i.product.id === productId);
    if (at >= 0) setPage(Math.floor(at / COUNT_PAGE_SIZE));
    focusById(fieldId(productId, 'count'));
  };

  return {
    term,
    setTerm,
    categoryId,
    setCategoryId,
    status,
    setStatus,
    page,
    setPage,
    quickScan,
    setQuickScan,
    invalidCount,
    filtered,
    pageCount,
    pageItems,
    setCount,
    recount,
    enter,
    scan,
    showInvalid,
  };
}

export function CountPanel(props: {
  state: WorkspaceState;
  count: CountList;
  categories: Category[];
  editable: boolean;
}) {
  const { count, editable } = props;
  const draft = props.state.draft;
  const { filtered, pageItems, page, pageCount, invalidCount } = count;
  return (
    <div class="ws-count" role="tabpanel" aria-labelledby="ws-tab-count">
      <div class="inv-filters">
        <SearchField
          id="ws-search"
          label={t('inventory.searchPlaceholder')}
          value={count.term}
          onText={(text) => {
            count.setTerm(text);
            count.setPage(0);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && pageItems[0]) {
              e.preventDefault();
              focusById(fieldId(pageItems[0].product.id, 'count'));
            }
          }}
        />
        <CategoryFilter
          id="ws-category"
          categories={props.categories}
          value={count.categoryId}
          onPick={(categoryId) => {
            count.setCategoryId(categoryId);
            count.setPage(0);
          }}
        />
        <select
          id="ws-status"
          aria-label={t('workspace.countFilter')}
          value={count.status}
          onChange={(e) => {
            count.setStatus((e.target as HTMLSelectElement).value as CountStatusFilter);
            count.setPage(0);
          }}
        >
          {(['all', 'uncounted', 'counted', 'differences'] as CountStatusFilter[]).map((s) => (
            <option value={s} key={s}>
              {t(`workspace.filter.${s}`)}
            </option>
          ))}
        </select>
        <label class="inv-radio">
          <input
            type="checkbox"
            id="ws-quick-scan"
            checked={count.quickScan}
            onChange={(e) => count.setQuickScan((e.target as HTMLInputElement).checked)}
          />
          {t('workspace.quickScanAdds')}
        </label>
      </div>
      {filtered.length === 0 ? (
        <p class="inv-empty">{t('workspace.noProducts')}</p>
      ) : (
        <>
          <ScrollTable
            id="ws-counts"
            class="ws-counts"
            headers={[
              t('inventory.col.title'),
              t('workspace.pendingStock'),
              t('workspace.physicalStock'),
              t('workspace.physicalCount'),
              t('workspace.difference'),
            ]}
          >
            {pageItems.map((item) => {
              const entry = draft.counts[item.product.id];
              const stale = entry ? isStale(entry, item) : false;
              const qty = entry ? readCount(entry.value, item.product.unit) : null;
              const wrong = invalidCount === item.product.id;
              const difference = qty !== null && entry ? qty - entry.snapshot.expectedQtyMilli : null;
              return (
                <tr
                  key={item.product.id}
                  data-product={item.product.id}
                  class={`${stale ? 'stale' : ''} ${countStatus(entry, item.product.unit)}`}
                >
                  <td>
                    <bdi class="inv-title">{item.product.title}</bdi>
                    <small class="inv-sub" dir="ltr">
                      {item.product.sku}
                    </small>
                    {stale && (
                      <span class="ws-stale">
                        {t('workspace.staleMark')}{' '}
                        <button
                          type="button"
                          data-action="recount"
                          disabled={!editable}
                          onClick={() => count.recount(item.product.id)}
                        >
                          {t('workspace.clearRecount')}
                        </button>
                      </span>
                    )}
                  </td>
                  <td class="inv-num">
                    <Quantity milli={item.pendingQtyMilli} />
                  </td>
                  <td class="inv-num">
                    <Quantity milli={entry ? entry.snapshot.expectedQtyMilli : item.expectedQtyMilli} />
                  </td>
                  <td>
                    <input
                      id={fieldId(item.product.id, 'count')}
                      class={`ws-num${wrong ? ' invalid' : ''}`}
                      dir="ltr"
                      inputMode="decimal"
                      aria-label={t('workspace.countFor', { name: item.product.title })}
                      aria-invalid={wrong ? 'true' : undefined}
                      disabled={!editable}
                      value={entry?.value ?? ''}
                      onInput={(e) => count.setCount(item, (e.target as HTMLInputElement).value)}
                      onKeyDown={(e) => {
                        if (e.key === 'Enter' && !e.ctrlKey) {
                          e.preventDefault();
                          count.enter(item, e.shiftKey);
                        }
                      }}
                    />
                    {wrong && <small class="inv-field-error">{t('workspace.invalidCount')}</small>}
                  </td>
                  <td class="inv-num">
                    <bdi>{difference === null ? '' : (difference > 0 ? '+' : '') + formatQuantity(difference)}</bdi>
                  </td>
                </tr>
              );
            })}
          </ScrollTable>
          {page === pageCount - 1 && (
            <p class="inv-hint" id="ws-end-of-list">
              {t('workspace.endOfList')}
            </p>
          )}
        </>
      )}
      {pageCount > 1 && (
        <div class="ws-pager">
          <button type="button" disabled={page === 0} onClick={() => count.setPage((p) => p - 1)}>
            {t('workspace.previous')}
          </button>
          <span>
            <Num>{page + 1}</Num> / <Num>{pageCount}</Num>
          </span>
          <button type="button" disabled={page >= pageCount - 1} onClick={() => count.setPage((p) => p + 1)}>
            {t('workspace.next')}
          </button>
        </div>
      )}
    </div>
  );
}
