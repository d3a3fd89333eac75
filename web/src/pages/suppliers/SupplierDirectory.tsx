// The supplier directory: every supplier identity with its invoice count and
// balance, searched; choosing one opens its history beside the list.
import { t } from '../../lib/i18n';
import type { SupplierDirectoryRow } from '../../lib/db/repositories/supplierHistory.repo';
import { Amount, Message, Num } from '../../ui/bidi';
import { SearchField } from '../../ui/fields';
import { DIRECTORY_STEP } from './supplierLogic';

export function SupplierDirectory(props: {
  matches: readonly SupplierDirectoryRow[];
  search: string;
  setSearch(text: string): void;
  shown: number;
  setShown(update: number | ((n: number) => number)): void;
  selectedKey: string | null;
  choose(key: string): void;
}) {
  const { matches, search, setSearch, shown, setShown, selectedKey, choose } = props;
  return (
    <aside class="sup-directory inv-panel" aria-label={t('supplierHistory.directory')}>
      <SearchField
        id="supplier-search"
        label={t('supplierHistory.search')}
        value={search}
        onText={(text) => {
          setSearch(text);
          setShown(DIRECTORY_STEP);
        }}
      />
      {matches.length === 0 ? (
        <p class="inv-hint" id="supplier-directory-empty">
          {t('supplierHistory.empty')}
        </p>
      ) : (
        <ul id="supplier-directory">
          {matches.slice(0, shown).map((row) => (
            <li key={row.key}>
              <button
                type="button"
                data-key={row.key}
                class={row.key === selectedKey ? 'on' : ''}
                aria-pressed={row.key === selectedKey}
                onClick={() => choose(row.key)}
              >
                <bdi class="sup-name">{row.name}</bdi>
                {row.legacy && <span class="inv-status muted">{t('supplierHistory.unlinked')}</span>}
                {!row.legacy && !row.active && <span class="inv-status muted">{t('inventory.supplierInactive')}</span>}
                <small class="inv-sub sup-parts">
                  <span>
                    <Message k="supplierHistory.invoiceCount" values={{ count: <Num>{row.invoiceCount}</Num> }} />
                  </span>
                  <Amount minor={row.balance} />
                </small>
              </button>
            </li>
          ))}
        </ul>
      )}
      {matches.length > shown && (
        <button
          type="button"
          class="inv-show-more"
          id="supplier-directory-more"
          onClick={() => setShown((n) => n + DIRECTORY_STEP)}
        >
          {t('supplierHistory.showMore')}
        </button>
      )}
    </aside>
  );
}
