// The inventory pages' own navigation: the main navigation lists only the
// inventory page, and its children (the workspace, receiving, suppliers,
// reorder) are reached from here. Each of those pages draws it at its top;
// the styles (`inv-nav`) are in pages/inventory/inventory.css.
import { t } from '../lib/i18n';
import { router } from '../shell/desktop';
import { pageInfo, type PageId } from '../shell/router';

const FAMILY: readonly PageId[] = ['inventory', 'inventory-workspace', 'receive-stock', 'supplier-history', 'reorder'];

export function InventoryNav() {
  const pages = FAMILY.filter((page) => router.canVisit(page));
  if (pages.length < 2) return null;
  return (
    <nav class="inv-nav" aria-label={t('nav.inventoryNavigation')}>
      {pages.map((page) => (
        <button
          type="button"
          key={page}
          data-page={page}
          class={router.current === page ? 'on' : ''}
          aria-current={router.current === page ? 'page' : undefined}
          onClick={() => router.go(page)}
        >
          {t(page === 'inventory' ? 'nav.products' : (pageInfo(page)?.labelKey ?? page))}
        </button>
      ))}
    </nav>
  );
}
