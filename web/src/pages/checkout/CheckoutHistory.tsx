// The shift's transaction history beside the cart: the latest sales with a
// reprint and an archive door, and the full list with its search and
// filters. Each load is dropped when the cashier or the shift changed while
// it ran.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { currentLocale, localeDigits, t } from '../../lib/i18n';
import { listRecentSalesForShift, type SaleSummary } from '../../lib/db/repositories/sales.repo';
import { reprintReceipt, reprintToast } from '../../lib/printing/printing';
import { session } from '../../shell/desktop';
import { Modal } from '../../ui/Modal';
import { Amount, Message, Num, Sep } from '../../ui/bidi';
import { loadShiftRows } from './ui';
import { historyStatus, inDateFilter, matchesHistorySearch, type HistoryStatus } from './checkoutLogic';

const CHECKOUT_REPRINT = { printed: 'checkoutui.reprinted', failed: 'checkoutui.printFailed' };

/** Prints a sale's receipt again and says how it went. */
export function reprintFromCheckout(saleId: string): void {
  void reprintReceipt(saleId).then(
    (outcome) => reprintToast(outcome, CHECKOUT_REPRINT),
    () => reprintToast('failed', CHECKOUT_REPRINT),
  );
}

export type ShiftHistory = SaleSummary[] | 'error' | null;

/** The shift's latest sales, loaded whenever the shift changes and on demand. */
export function useShiftHistory(stillHere: () => () => boolean): { history: ShiftHistory; reload: () => void } {
  const [history, setHistory] = useState<ShiftHistory>(null);
  const reload = useCallback(() => {
    const id = session.shiftId;
    if (!id) return;
    const same = stillHere();
    listRecentSalesForShift(id, 8).then(
      (rows) => same() && setHistory(rows),
      () => same() && setHistory('error'),
    );
  }, []);
  useEffect(reload, [session.shiftId]);
  return { history, reload };
}

const timeLocale = (locale: string) => (locale === 'ar' ? 'ar-EG' : 'en-US');

export function HistoryPanel(props: {
  history: ShiftHistory;
  onReload: () => void;
  onArchive: (sale: SaleSummary) => void;
  onViewAll: () => void;
}) {
  const locale = currentLocale();
  return (
    <section class="co-history" id="transaction-history">
      <h2>{t('checkoutui.historyTitle')}</h2>
      {session.can('view_reports') && (
        <button type="button" onClick={props.onViewAll}>
          {t('checkoutui.viewAll')}
        </button>
      )}
      {props.history === 'error' ? (
        <p class="co-error">{t('checkoutui.historyFailed')}</p>
      ) : props.history && props.history.length === 0 ? (
        <p>{t('checkoutui.historyEmpty')}</p>
      ) : (
        <ul>
          {(props.history ?? []).map((sale) => {
            const status = historyStatus(sale);
            return (
              <li key={sale.id} data-receipt={sale.receipt_no}>
                <Num>#{sale.receipt_no}</Num>
                <span class="co-badge">{t(`checkoutui.status.${status}`)}</span>
                <Num>{new Date(sale.created_at).toLocaleTimeString(timeLocale(locale), { timeStyle: 'short' })}</Num>
                <Amount minor={sale.total} />
                <span class="co-history-actions">
                  <button type="button" onClick={() => reprintFromCheckout(sale.id)}>
                    {t('checkoutui.reprint')}
                  </button>
                  {status === 'completed' && session.can('archive_sale') && (
                    <button type="button" onClick={() => props.onArchive(sale)}>
                      {t('checkoutui.archiveTransaction')}
                    </button>
                  )}
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function HistoryDialog(props: { onClose: () => void }) {
  const [rows, setRows] = useState<ShiftHistory>(null);
  const [query, setQuery] = useState('');
  const [status, setStatus] = useState<'all' | HistoryStatus>('all');
  const [date, setDate] = useState<'any' | 'today' | 'week'>('any');
  useEffect(() => loadShiftRows((id) => listRecentSalesForShift(id), setRows), []);
  const locale = currentLocale();
  const statusText = (s: HistoryStatus) => t(`checkoutui.status.${s}`);
  const all = Array.isArray(rows) ? rows : [];
  const now = new Date();
  const shown = all.filter(
    (s) =>
      (status === 'all' || historyStatus(s) === status) &&
      inDateFilter(s.created_at, date, now) &&
      matchesHistorySearch(s, query, statusText, locale, now),
  );
  const count = (s: HistoryStatus) => all.filter((r) => historyStatus(r) === s).length;
  return (
    <Modal id="history-dialog" title={t('checkoutui.historyTitle')} onClose={props.onClose} wide>
      <input
        value={query}
        placeholder={t('checkoutui.historySearch')}
        onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        autoFocus
      />
      <p>{t('checkoutui.historySearchHelp')}</p>
      <div class="co-row">
        <select value={status} onChange={(e) => setStatus((e.target as HTMLSelectElement).value as never)}>
          <option value="all">
            {t('checkoutui.statusAll')} ({localeDigits(all.length)})
          </option>
          {(['completed', 'refunded', 'archived', 'voided'] as const).map((s) => (
            <option value={s} key={s}>
              {statusText(s)} ({localeDigits(count(s))})
            </option>
          ))}
        </select>
        <select value={date} onChange={(e) => setDate((e.target as HTMLSelectElement).value as never)}>
          <option value="any">{t('checkoutui.dateAny')}</option>
          <option value="today">{t('checkoutui.dateToday')}</option>
          <option value="week">{t('checkoutui.dateWeek')}</option>
        </select>
        <button
          type="button"
          onClick={() => {
            setQuery('');
            setStatus('all');
            setDate('any');
          }}
        >
          {t('checkoutui.clearFilters')}
        </button>
      </div>
      {rows === 'error' && <p class="co-error">{t('checkoutui.historyFailed')}</p>}
      <p>
        <Message k="checkoutui.historyShown" values={{ shown: shown.length, total: all.length }} />
      </p>
      {Array.isArray(rows) && shown.length === 0 ? (
        <p>
          {t('checkoutui.historyNoMatch')} {t('checkoutui.historyNoMatchHint')}
        </p>
      ) : (
        <ul>
          {shown.map((s) => (
            <li key={s.id}>
              <Num>#{s.receipt_no}</Num>
              <Sep />
              {statusText(historyStatus(s))}
              <Sep />
              <Num>{new Date(s.created_at).toLocaleString(timeLocale(locale))}</Num>
              <Sep />
              <Amount minor={s.total} />
            </li>
          ))}
        </ul>
      )}
    </Modal>
  );
}
