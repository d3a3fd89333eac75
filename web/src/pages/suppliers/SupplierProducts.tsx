// The products bought from the chosen supplier, read when asked for: what
// was received and returned of each, on how many invoices, for how much.
import { useMemo } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { searchFold } from '../../lib/domain/util';
import type { SupplierProductRow } from '../../lib/db/repositories/supplierHistory.repo';
import { Num, Quantity } from '../../ui/bidi';
import { SearchField } from '../../ui/fields';
import { ScrollTable } from '../../ui/ScrollTable';
import { AmountCell, QuantityCell, TextCell } from '../../ui/cells';
import { PRODUCTS_STEP } from './supplierLogic';

export function SupplierProducts(props: {
  products: readonly SupplierProductRow[] | null;
  productsFailed: boolean;
  loadProducts(): Promise<void>;
  productSearch: string;
  setProductSearch(text: string): void;
  productsShown: number;
  setProductsShown(update: number | ((n: number) => number)): void;
}) {
  const { products, productsFailed, loadProducts, productSearch, setProductSearch, productsShown, setProductsShown } =
    props;
  const productMatches = useMemo(() => {
    const needle = searchFold(productSearch.trim());
    return (products ?? []).filter((p) => searchFold(p.title).includes(needle));
  }, [products, productSearch]);
  return (
    <section class="inv-panel" id="supplier-products">
      <h2>{t('supplierHistory.purchasedProducts')}</h2>
      {products === null ? (
        <>
          {productsFailed && (
            <p class="co-error" role="alert">
              {t('supplierHistory.loadError')}
            </p>
          )}
          <button type="button" id="supplier-products-load" onClick={() => void loadProducts()}>
            {t('supplierHistory.showProducts')}
          </button>
        </>
      ) : (
        <>
          <div class="inv-filters">
            <SearchField
              id="supplier-products-search"
              label={t('supplierHistory.searchProducts')}
              value={productSearch}
              onText={(text) => {
                setProductSearch(text);
                setProductsShown(PRODUCTS_STEP);
              }}
            />
          </div>
          {productMatches.length === 0 ? (
            <p class="inv-hint">{t('supplierHistory.noProducts')}</p>
          ) : (
            <ScrollTable
              id="supplier-products-list"
              headers={[
                t('inventory.col.title'),
                t('supplierHistory.receivedQty'),
                t('supplierHistory.returnedQty'),
                t('supplierHistory.invoices'),
                t('common.total'),
              ]}
            >
              {productMatches.slice(0, productsShown).map((p) => (
                <tr key={p.id}>
                  <TextCell text={p.title} />
                  <QuantityCell milli={p.qtyMilli} unit={p.unit} />
                  <td class="inv-num">
                    <Quantity milli={p.returnedQtyMilli} />
                  </td>
                  <td class="inv-num">
                    <Num>{p.invoiceCount}</Num>
                  </td>
                  <AmountCell minor={p.total} />
                </tr>
              ))}
            </ScrollTable>
          )}
          {productMatches.length > productsShown && (
            <button
              type="button"
              class="inv-show-more"
              id="supplier-products-more"
              onClick={() => setProductsShown((n) => n + PRODUCTS_STEP)}
            >
              {t('supplierHistory.showMore')}
            </button>
          )}
        </>
      )}
    </section>
  );
}
