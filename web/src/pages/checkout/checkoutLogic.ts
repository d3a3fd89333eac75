// Decisions of the checkout screen that do not need the page: the quantity
// summary, the discount dialog's arithmetic and the history search.
import { roundMulDiv } from '../../lib/domain/money';
import { normalizeEntry, parseMoneyText, formatMoney, formatQuantity, moneyInputText } from '../../lib/checkout/text';
import type { CartLine } from '../../lib/checkout/types';
import type { Locale } from '../../lib/i18n';

/** Signed piece and weight sums: "3 + 1.25 kg", or whichever is not zero. */
export function totalQuantityText(lines: readonly CartLine[], locale: Locale, kg = 'kg'): string {
  let pieces = 0;
  let weight = 0;
  for (const line of lines) {
    const signed = line.isReturn ? -line.qtyMilli : line.qtyMilli;
    if (line.isWeightLine) weight += signed;
    else pieces += signed;
  }
  const p = formatQuantity(pieces, locale);
  const w = `${formatQuantity(weight, locale)} ${kg}`;
  if (pieces !== 0 && weight !== 0) return `${p} + ${w}`;
  return weight !== 0 ? w : p;
}

export type DiscountMode = 'amount' | 'percent';
export type DiscountValue = { ok: true; amount: number } | { ok: false; key: string; values?: Record<string, string> };

/** The discount a dialog entry stands for, capped at the maximum. */
export function discountFromEntry(mode: DiscountMode, text: string, maximum: number, locale: Locale): DiscountValue {
  if (mode === 'amount') {
    const amount = text.trim() === '' ? 0 : parseMoneyText(text);
    if (amount === null || amount < 0)
      return { ok: false, key: 'checkoutui.discountExceeds', values: { max: formatMoney(maximum, locale) } };
    if (amount > maximum)
      return { ok: false, key: 'checkoutui.discountExceeds', values: { max: formatMoney(maximum, locale) } };
    return { ok: true, amount };
  }
  const normal = normalizeEntry(text).replace(',', '.').trim();
  const match = /^(\d{1,3})(?:\.(\d{0,2}))?$/.exec(normal === '' ? '0' : normal);
  if (!match) return { ok: false, key: 'checkoutui.percentRange' };
  // Hundredths of a percent, so the rate stays an integer.
  const hundredths = Number(match[1]) * 100 + Number((match[2] ?? '').padEnd(2, '0'));
  if (hundredths > 10000) return { ok: false, key: 'checkoutui.percentRange' };
  return { ok: true, amount: Math.min(maximum, roundMulDiv(maximum, hundredths, 10000)) };
}

/** The current discount as a percentage of the maximum with one decimal, for reopening in percent mode. */
export function percentText(discount: number, maximum: number): string {
  if (maximum <= 0) return '0';
  const tenths = roundMulDiv(discount, 1000, maximum);
  return `${Math.floor(tenths / 10)}${tenths % 10 ? `.${tenths % 10}` : ''}`;
}

export function amountText(discount: number): string {
  return discount > 0 ? moneyInputText(discount) : '';
}

// ---------------------------------------------------------------- history

export interface HistorySale {
  id: string;
  receipt_no: number;
  created_at: string;
  total: number;
  status: string;
  note: string | null;
}

export type HistoryStatus = 'completed' | 'refunded' | 'archived' | 'voided';

export const ARCHIVE_NOTE = '__checkout_archive__';

export function historyStatus(sale: Pick<HistorySale, 'status' | 'note'>): HistoryStatus {
  if (sale.status === 'voided') return sale.note === ARCHIVE_NOTE ? 'archived' : 'voided';
  return sale.status === 'refunded' ? 'refunded' : 'completed';
}

function localDayStart(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

export function inDateFilter(iso: string, filter: 'any' | 'today' | 'week', now: Date): boolean {
  if (filter === 'any') return true;
  const at = new Date(iso).getTime();
  const today = localDayStart(now);
  if (filter === 'today') return at >= today && at < localDayStart(new Date(today + 36 * 3600 * 1000));
  const sixDaysAgo = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6).getTime();
  return at >= sixDaysAgo && at <= now.getTime();
}

function amountRenderings(total: number, locale: Locale): string[] {
  const plain = moneyInputText(total);
  return [plain, plain.replace(/\.\d+$/, ''), String(total), formatMoney(total, locale), formatMoney(total, 'en')].map(
    (s) => s.toLowerCase(),
  );
}

function dateRenderings(iso: string, locale: Locale): string[] {
  const date = new Date(iso);
  const tag = locale === 'ar' ? 'ar-EG' : 'en-US';
  return [
    iso,
    date.toLocaleDateString(tag, { dateStyle: 'medium' }),
    date.toLocaleDateString(tag, { dateStyle: 'short' }),
    date.toLocaleTimeString(tag, { timeStyle: 'short' }),
    date.toLocaleDateString('en-US', { dateStyle: 'medium' }),
  ].map((s) => normalizeEntry(s).toLowerCase());
}

/**
 * The history search: every word must match. "#N" matches receipt numbers,
 * "status:", "amount:" and "date:" narrow to one field, other words match any.
 */
export function matchesHistorySearch(
  sale: HistorySale,
  query: string,
  statusText: (status: HistoryStatus) => string,
  locale: Locale,
  now: Date = new Date(),
): boolean {
  const words = normalizeEntry(query).toLowerCase().split(/\s+/).filter(Boolean);
  const receipt = String(sale.receipt_no);
  const status = historyStatus(sale);
  const statusWords = [status, statusText(status).toLowerCase()];
  const amounts = amountRenderings(sale.total, locale);
  const dates = dateRenderings(sale.created_at, locale);
  const dayOf = (d: Date) => localDayStart(d);
  const at = new Date(sale.created_at);
  return words.every((word) => {
    if (word.startsWith('#')) return receipt.includes(word.slice(1));
    if (word.startsWith('status:')) {
      const x = word.slice(7);
      if (['completed', 'refunded', 'archived', 'voided'].includes(x)) return status === x;
      return statusWords.some((s) => s.includes(x));
    }
    if (word.startsWith('amount:')) {
      const x = word.slice(7);
      return amounts.some((a) => a.includes(x));
    }
    if (word.startsWith('date:')) {
      const x = word.slice(5);
      if (x === 'today') return dayOf(at) === dayOf(now);
      if (x === 'yesterday')
        return dayOf(at) === new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1).getTime();
      return dates.some((d) => d.includes(x));
    }
    return (
      receipt.includes(word) ||
      amounts.some((a) => a.includes(word)) ||
      statusWords.some((s) => s.includes(word)) ||
      dates.some((d) => d.includes(word))
    );
  });
}
