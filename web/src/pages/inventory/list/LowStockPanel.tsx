// The inventory page's side panel: the products furthest below their
// low-stock threshold, each with how much brings it back to the threshold.
import { t } from '../../../lib/i18n';
import type { Product } from '../../../lib/db/repositories/products.repo';
import { Message, Quantity } from '../../../ui/bidi';

export function LowStockPanel({ low }: { low: { product: Product; shortfallMilli: number }[] }) {
  return (
    <aside class="inv-side">
      <section class="inv-panel" id="inventory-low-stock">
        <h2>{t('inventory.restockSuggestions')}</h2>
        <p class="inv-hint">{t('inventory.restockSuggestionHint')}</p>
        {low.length === 0 ? (
          <p class="inv-hint">{t('inventory.noLowStock')}</p>
        ) : (
          <ul>
            {low.map(({ product, shortfallMilli }) => (
              <li key={product.id}>
                <bdi>{product.title}</bdi>
                <small>
                  <Message k="inventory.toThreshold" values={{ quantity: <Quantity milli={shortfallMilli} /> }} />
                </small>
              </li>
            ))}
          </ul>
        )}
      </section>
    </aside>
  );
}
