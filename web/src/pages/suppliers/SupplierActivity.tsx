// The chosen supplier's activity: its invoices, returns and payments newest
// first, a page at a time, searched and filtered by kind; an entry with
// lines opens them beneath it.
import { t, type Locale } from '../../lib/i18n';
import {
  ACTIVITY_KINDS,
  type ActivityEntry,
  type ActivityItem,
  type ActivityKind,
  type HistoryCursor,
  type SupplierDirectoryRow,
} from '../../lib/db/repositories/supplierHistory.repo';
import { Amount, Message, Num } from '../../ui/bidi';
import { RetryNote } from '../../ui/RetryNote';
import { SearchField } from '../../ui/fields';
import { AmountCell, QuantityCell, TextCell } from '../../ui/cells';
import { entryKey, formatWhen } from './supplierLogic';

type Expanded = { key: string; items: ActivityItem[] | null } | null;

export function SupplierActivity(props: {
  selected: SupplierDirectoryRow;
  locale: Locale;
  termText: string;
  setTermText(text: string): void;
  term: string;
  kind: ActivityKind | 'all';
  setKind(kind: ActivityKind | 'all'): void;
  activityState: 'idle' | 'loading' | 'failed';
  entries: readonly ActivityEntry[];
  cursor: HistoryCursor | null;
  expanded: Expanded;
  loadActivity(key: string, filter: ActivityKind | 'all', text: string, after: HistoryCursor | null): Promise<void>;
  toggleEntry(entry: ActivityEntry): Promise<void>;
}) {
  const {
    selected,
    locale,
    termText,
    setTermText,
    term,
    kind,
    setKind,
    activityState,
    entries,
    cursor,
    expanded,
    loadActivity,
    toggleEntry,
  } = props;
  return (
    <section class="inv-panel" id="supplier-activity">
      <h2>{t('supplierHistory.history')}</h2>
      <div class="inv-filters">
        <SearchField
          id="supplier-activity-search"
          label={t('supplierHistory.searchHistory')}
          value={termText}
          onText={(text) => setTermText(text)}
        />
        <select
          id="supplier-activity-kind"
          aria-label={t('supplierHistory.filter')}
          value={kind}
          onChange={(e) => setKind((e.target as HTMLSelectElement).value as ActivityKind | 'all')}
        >
          <option value="all">{t('supplierHistory.allActivity')}</option>
          {ACTIVITY_KINDS.map((k) => (
            <option value={k} key={k}>
              {t(`supplierHistory.kind.${k}`)}
            </option>
          ))}
        </select>
      </div>
      {activityState === 'failed' && (
        <RetryNote
          id="supplier-activity-failed"
          message={t('supplierHistory.loadError')}
          onRetry={() => void loadActivity(selected.key, kind, term, entries.length > 0 ? cursor : null)}
        />
      )}
      {entries.length === 0 && activityState === 'idle' ? (
        <p class="inv-hint" id="supplier-activity-empty">
          {t('supplierHistory.noActivity')}
        </p>
      ) : (
        <ul class="sup-activity" id="supplier-activity-list">
          {entries.map((entry) => (
            <ActivityRow
              key={entryKey(entry)}
              entry={entry}
              expanded={expanded}
              locale={locale}
              toggleEntry={toggleEntry}
            />
          ))}
        </ul>
      )}
      {activityState === 'loading' && <p class="inv-hint">{t('common.loading')}</p>}
      {cursor !== null && activityState === 'idle' && (
        <button
          type="button"
          class="inv-show-more"
          id="supplier-activity-more"
          onClick={() => void loadActivity(selected.key, kind, term, cursor)}
        >
          {t('supplierHistory.showMore')}
        </button>
      )}
    </section>
  );
}

function ActivityRow(props: {
  entry: ActivityEntry;
  expanded: Expanded;
  locale: Locale;
  toggleEntry(entry: ActivityEntry): Promise<void>;
}) {
  const { entry, expanded, locale, toggleEntry } = props;
  const key = entryKey(entry);
  const open = expanded?.key === key;
  return (
    <li data-entry={key} class={open ? 'open' : ''}>
      <button
        type="button"
        class="sup-entry"
        disabled={entry.kind === 'payment'}
        aria-expanded={entry.kind === 'payment' ? undefined : open}
        onClick={() => void toggleEntry(entry)}
      >
        <span class="sup-entry-main">
          <strong>{t(`supplierHistory.kind.${entry.kind}`)}</strong>
          {entry.number !== null && <Num>#{entry.number}</Num>}
          <span class={`inv-status ${entry.status === 'voided' || entry.status === 'archived' ? 'muted' : 'info'}`}>
            {t(`supplierHistory.status.${entry.status}`)}
          </span>
          {entry.method && <small>{t(`suppliers.method.${entry.method}`)}</small>}
        </span>
        <span class="sup-entry-sub">
          {(entry.kind === 'purchase_return' || entry.kind === 'payment') && entry.purchaseNo !== null && (
            <small>
              <Message k="supplierHistory.fromInvoice" values={{ number: <Num>{entry.purchaseNo}</Num> }} />
            </small>
          )}
          {entry.reference && (
            <small>
              {t('supplierHistory.reference')}: <bdi>{entry.reference}</bdi>
            </small>
          )}
          {entry.note && (
            <small>
              <bdi>{entry.note}</bdi>
            </small>
          )}
          <small>
            <bdi>{formatWhen(entry.createdAt, locale)}</bdi>
          </small>
        </span>
        <span class="inv-num">
          <Amount minor={entry.amount} />
        </span>
      </button>
      {open && (
        <div class="sup-items">
          {expanded?.items === null ? (
            <p class="inv-hint">{t('common.loading')}</p>
          ) : expanded?.items.length === 0 ? (
            <p class="inv-hint">{t('supplierHistory.noLines')}</p>
          ) : (
            <table class="inv-table">
              <tbody>
                {expanded?.items.map((item, i) => (
                  <tr key={i}>
                    <TextCell text={item.title} />
                    <QuantityCell milli={item.qtyMilli} unit={item.unit} />
                    <AmountCell minor={item.lineTotal} />
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </li>
  );
}
