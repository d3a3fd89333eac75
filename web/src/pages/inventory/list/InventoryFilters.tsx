// The inventory page's filters: the search text (Enter takes it as a scanned
// code), the category, the stock filter with its counts, and the stock sort.
import type { Category } from '../../../lib/db/repositories/categories.repo';
import { localeDigits, t } from '../../../lib/i18n';
import { STOCK_FILTERS, type StockFilter, type StockSort } from '../../../lib/inventory/inventoryList';
import { SearchField } from '../../../ui/fields';
import { CategoryFilter } from '../choices';
import type { SetView, ViewState } from './common';

export function InventoryFilters(props: {
  view: ViewState;
  setView: SetView;
  categories: Category[];
  /** Products per category under the stock filter. */
  perCategory: Map<string, number>;
  /** Products per stock filter in the category. */
  counts: Record<StockFilter, number>;
  onCode: (code: string) => void;
}) {
  const { view, setView, categories, perCategory, counts, onCode } = props;
  const onSearchKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter') return;
    const code = (event.target as HTMLInputElement).value.trim();
    if (code !== '') onCode(code);
  };
  return (
    <div class="inv-filters">
      <SearchField
        id="inventory-search"
        label={t('inventory.searchPlaceholder')}
        value={view.term}
        onText={(term) => setView((v) => ({ ...v, term }))}
        onKeyDown={onSearchKey}
      />
      <CategoryFilter
        id="inventory-category"
        categories={categories}
        value={view.selectedCategoryId}
        onPick={(selectedCategoryId) => setView((v) => ({ ...v, selectedCategoryId }))}
        count={(id) => perCategory.get(id) ?? 0}
      />
      <div class="inv-stock-filters" role="group" aria-label={t('inventory.stockFilters')}>
        {STOCK_FILTERS.map((filter) => (
          <button
            type="button"
            key={filter}
            data-filter={filter}
            class={view.stockFilter === filter ? 'on' : ''}
            aria-pressed={view.stockFilter === filter}
            onClick={() => setView((v) => ({ ...v, stockFilter: filter }))}
          >
            {t(`inventory.filter.${filter}`)} <bdi class="inv-count">{localeDigits(counts[filter])}</bdi>
          </button>
        ))}
      </div>
      <select
        id="inventory-sort"
        aria-label={t('inventory.sortStock')}
        value={view.stockSort}
        onChange={(e) => setView((v) => ({ ...v, stockSort: (e.target as HTMLSelectElement).value as StockSort }))}
      >
        <option value="name">{t('inventory.sortName')}</option>
        <option value="stock-asc">{t('inventory.sortStockAscending')}</option>
        <option value="stock-desc">{t('inventory.sortStockDescending')}</option>
      </select>
    </div>
  );
}
