// The product library of the reorder planner: the suggestions (what sold
// this week against what is on hand) or the whole catalogue, searched, each
// product added to the order with a click.
import { t } from '../../lib/i18n';
import { quantityInputText } from '../../lib/checkout/text';
import { Quantity, Sep } from '../../ui/bidi';
import { SearchField } from '../../ui/fields';
import type { ReorderSuggestion } from '../../lib/db/repositories/reorder.repo';
import type { Product } from '../../lib/db/repositories/stock';
import { filterSuggestions, PAGE_STEP, type ReorderController } from './reorderLogic';

export type LibrarySource = 'suggestions' | 'catalogue';

const inputValue = (e: Event) => (e.target as HTMLInputElement).value;

export function ProductLibrary(props: {
  c: ReorderController;
  refresh(): void;
  source: LibrarySource;
  setSource(source: LibrarySource): void;
  term: string;
  setTerm(term: string): void;
  shown: number;
  setShown(shown: number): void;
}) {
  const { c, refresh, source, setSource, term, setTerm, shown, setShown } = props;
  const visibleSuggestions = filterSuggestions(c.suggestions, term);
  const catalogue = c.catalogueResults ?? c.activeProducts();
  return (
    <section class="inv-panel ro-library" aria-labelledby="ro-library-title">
      <h2 id="ro-library-title">{t('reorder.productLibrary')}</h2>
      <div class="ro-tabs" role="tablist">
        {(
          [
            ['suggestions', 'reorder.recommendations'],
            ['catalogue', 'reorder.allProducts'],
          ] as const
        ).map(([id, label]) => (
          <button
            type="button"
            role="tab"
            key={id}
            id={`ro-tab-${id}`}
            aria-selected={source === id}
            class={source === id ? 'on' : ''}
            onClick={() => setSource(id)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      <SearchField
        id="ro-search"
        label={t('reorder.searchProducts')}
        value={term}
        onText={setTerm}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && source === 'catalogue' && catalogue[0]) {
            e.preventDefault();
            c.addProduct(catalogue[0]);
            refresh();
          }
        }}
      />
      {source === 'suggestions' ? (
        <SuggestionList
          c={c}
          refresh={refresh}
          visibleSuggestions={visibleSuggestions}
          shown={shown}
          setShown={setShown}
        />
      ) : (
        <CatalogueList c={c} refresh={refresh} catalogue={catalogue} shown={shown} setShown={setShown} />
      )}
    </section>
  );
}

type ListProps = { c: ReorderController; refresh(): void; shown: number; setShown(shown: number): void };

function SuggestionList(props: ListProps & { visibleSuggestions: readonly ReorderSuggestion[] }) {
  const { c, refresh, visibleSuggestions, shown, setShown } = props;
  const selectedCount = c.suggestions.filter((s) => c.selected.has(s.product.id) && !c.inOrder(s.product.id)).length;
  return (
    <>
      <p class="inv-hint ro-formula">{t('reorder.formula')}</p>
      <div class="ro-row">
        <span>{t('reorder.recommendationCount', { count: c.suggestions.length })}</span>
        <button
          type="button"
          id="ro-select-all"
          onClick={() => {
            c.toggleSelectAll(visibleSuggestions.slice(0, shown));
            refresh();
          }}
        >
          {t('reorder.selectAll')}
        </button>
        <button
          type="button"
          class="primary"
          id="ro-add-selected"
          disabled={selectedCount === 0}
          onClick={() => {
            c.addSelected();
            refresh();
          }}
        >
          {t('reorder.addSelected', { count: selectedCount })}
        </button>
      </div>
      {visibleSuggestions.length === 0 && (
        <p class="inv-empty">{t(c.suggestions.length === 0 ? 'reorder.none' : 'reorder.noResults')}</p>
      )}
      <ul class="ro-list" id="ro-suggestions">
        {visibleSuggestions.slice(0, shown).map((s) => {
          const id = s.product.id;
          const added = c.inOrder(id);
          return (
            <li key={id} data-product={id}>
              <label class="ro-pick">
                <input
                  type="checkbox"
                  disabled={added}
                  checked={!added && c.selected.has(id)}
                  onChange={() => {
                    c.toggleSelected(id);
                    refresh();
                  }}
                />
                <span>
                  <strong>{s.product.title}</strong>
                  <small>
                    {t('reorder.sold7')} <Quantity milli={s.sold7Milli} />
                    <Sep />
                    {t('reorder.onHand')} <Quantity milli={s.onHandMilli} />
                  </small>
                </span>
              </label>
              <input
                class="ro-qty"
                aria-label={t('reorder.quantity')}
                inputMode="decimal"
                value={c.suggestionQty.get(id) ?? quantityInputText(s.suggestedQtyMilli)}
                onInput={(e) => {
                  c.suggestionQty.set(id, inputValue(e));
                  refresh();
                }}
              />
              <button
                type="button"
                class="ro-add"
                disabled={added}
                onClick={() => {
                  c.addSuggestion(s);
                  refresh();
                }}
              >
                {t(added ? 'reorder.inOrder' : 'reorder.add')}
              </button>
            </li>
          );
        })}
      </ul>
      {visibleSuggestions.length > shown && (
        <button type="button" class="inv-show-more" onClick={() => setShown(shown + PAGE_STEP)}>
          {t('reorder.showMore')}
        </button>
      )}
    </>
  );
}

function CatalogueList(props: ListProps & { catalogue: readonly Product[] }) {
  const { c, refresh, catalogue, shown, setShown } = props;
  return (
    <>
      <p class="inv-hint">{t('reorder.catalogHint')}</p>
      {catalogue.length === 0 && <p class="inv-empty">{t('reorder.noResults')}</p>}
      <ul class="ro-list" id="ro-catalogue">
        {catalogue.slice(0, shown).map((product) => {
          const added = c.inOrder(product.id);
          return (
            <li key={product.id} data-product={product.id}>
              <span class="ro-pick">
                <span>
                  <strong>{product.title}</strong>
                  <small>
                    {product.sku}
                    <Sep />
                    {t('reorder.onHand')} <Quantity milli={product.stock_qty_milli} />
                  </small>
                </span>
              </span>
              <button
                type="button"
                class="ro-add"
                disabled={added}
                onClick={() => {
                  c.addProduct(product);
                  refresh();
                }}
              >
                {t(added ? 'reorder.inOrder' : 'reorder.add')}
              </button>
            </li>
          );
        })}
      </ul>
      {catalogue.length > shown && (
        <button type="button" class="inv-show-more" onClick={() => setShown(shown + PAGE_STEP)}>
          {t('reorder.showMore')}
        </button>
      )}
    </>
  );
}
