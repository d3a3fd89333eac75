// The product search of the receive-stock screen: results follow the term,
// the arrow keys move the highlight, Enter adds the highlighted product and
// Escape clears the search.
import { t } from '../../lib/i18n';
import { Quantity, Sep } from '../../ui/bidi';
import type { Runner } from '../../ui/useRunner';
import type { ReceiveStockController } from './receiveStockLogic';
import { inputValue } from './receiveParts';

export function ProductSearch(props: {
  c: ReceiveStockController;
  refresh(): void;
  run: Runner['run'];
  editable: boolean;
}) {
  const { c, refresh, run, editable } = props;
  const form = c.form;
  const searchKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void run(() => c.addHighlighted());
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      c.moveHighlight(e.key === 'ArrowDown' ? 1 : -1);
      refresh();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      c.clearSearch();
      refresh();
    }
  };

  return (
    <div class="rs-search">
      <input
        type="search"
        id="rs-search"
        autoComplete="off"
        placeholder={t('inventory.receivePageHint')}
        aria-label={t('inventory.receiveSearch')}
        disabled={!editable}
        value={form.term}
        onInput={(e) => {
          c.edit({ term: inputValue(e) });
          refresh();
        }}
        onKeyDown={searchKey}
      />
      {form.term.trim() !== '' && c.resultsTerm === form.term && (
        <ul class="rs-results" id="rs-results" role="listbox" aria-label={t('inventory.receiveSearch')}>
          {c.results.length === 0 && <li class="rs-empty-result">{t('receive.noResults')}</li>}
          {c.results.map((product, i) => (
            <li key={product.id} role="option" aria-selected={i === c.highlight}>
              <button
                type="button"
                class={`rs-result${i === c.highlight ? ' on' : ''}`}
                data-product={product.id}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => {
                  c.addProduct(product);
                  refresh();
                }}
              >
                <span>{product.title}</span>
                <small>
                  {product.sku}
                  <Sep />
                  <Quantity milli={product.stock_qty_milli} /> {t(`unit.${product.unit}`)}
                  {Number(product.active) !== 1 && (
                    <>
                      <Sep />
                      {t('inventory.inactive')}
                    </>
                  )}
                </small>
              </button>
            </li>
          ))}
        </ul>
      )}
      <small class="inv-hint">{t('inventory.receiveSearchKeyboardHint')}</small>
    </div>
  );
}
