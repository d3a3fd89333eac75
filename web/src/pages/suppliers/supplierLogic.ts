// What the supplier and return screens decide without the screen: the
// directory search, the activity list grown page by page, supplier terms and
// payment amounts as typed, the quantities of a return line, and the
// messages a refused stock return is told with. Amounts are minor units,
// quantities thousandths; nothing here reads the database.
import { normalizeArabicDigits, searchFold } from '../../lib/domain/util';
import { roundMulDiv, sumSafeIntegers } from '../../lib/domain/money';
import { parseMoneyText, parseScaledDecimal } from '../../lib/checkout/text';
import { allocatePurchaseReturnAmount, type PurchaseLineView } from '../../lib/db/repositories/purchases.repo';
import type { ActivityEntry, SupplierDirectoryRow } from '../../lib/db/repositories/supplierHistory.repo';
import type { SupplierPaymentMethod } from '../../lib/db/repositories/purchases.repo';

/** Rows shown at first, and how many more each "Show more" adds. */
export const DIRECTORY_STEP = 30;
export const PRODUCTS_STEP = 30;
export const ACTIVITY_SEARCH_DELAY_MS = 200;

// ---------------------------------------------------------------- directory

function searchText(text: string): string {
  return searchFold(text.trim());
}

function phoneText(text: string): string {
  return normalizeArabicDigits(text)
    .replace(/[\s()+-]/g, '')
    .toLowerCase();
}

/** The text occurs in "name address", or (without spaces, brackets and signs) in the phone number. */
export function directoryMatches(
  row: Pick<SupplierDirectoryRow, 'name' | 'address' | 'phone'>,
  search: string,
): boolean {
  const term = searchText(search);
  if (term === '') return true;
  if (searchFold(`${row.name} ${row.address ?? ''}`).includes(term)) return true;
  const digits = phoneText(term);
  return digits !== '' && row.phone !== null && phoneText(row.phone).includes(digits);
}

// ---------------------------------------------------------------- activity

export const entryKey = (entry: Pick<ActivityEntry, 'kind' | 'id'>) => `${entry.kind}:${entry.id}`;

/** The shown entries followed by those of the next page that are not shown yet. */
export function appendActivity(shown: readonly ActivityEntry[], page: readonly ActivityEntry[]): ActivityEntry[] {
  const seen = new Set(shown.map(entryKey));
  return [...shown, ...page.filter((entry) => !seen.has(entryKey(entry)))];
}

/** An activity search term as the history reads it: Arabic-Indic digits made ASCII. */
export function activityTerm(text: string): string {
  return normalizeArabicDigits(text).trim();
}

// ---------------------------------------------------------------- supplier form

/** Whole days of credit as typed; blank is 0; null when not a whole number of days ≥ 0. */
export function parseTermsDays(text: string): number | null {
  const value = normalizeArabicDigits(text).trim();
  if (value === '') return 0;
  const days = Number(value);
  return Number.isSafeInteger(days) && days >= 0 ? days : null;
}

export const blankToNull = (text: string): string | null => (text.trim() === '' ? null : text.trim());

// ---------------------------------------------------------------- supplier payments

export interface PaymentForm {
  amountText: string;
  method: SupplierPaymentMethod;
  reference: string;
  note: string;
}

export const EMPTY_PAYMENT_FORM: PaymentForm = { amountText: '', method: 'cash', reference: '', note: '' };

/** The amount of a payment form, or the dictionary key of why it cannot be sent. */
export function checkPayment(
  form: PaymentForm,
  balance: number,
  shiftId: string | null,
): { amount: number } | { problem: string } {
  const amount = parseMoneyText(form.amountText);
  if (amount === null || amount <= 0) return { problem: 'suppliers.paymentAmountInvalid' };
  if (amount > Math.max(0, balance)) return { problem: 'suppliers.paymentExceedsBalance' };
  if (form.method !== 'cash' && form.reference.trim() === '') return { problem: 'suppliers.paymentReferenceRequired' };
  if (form.method === 'cash' && !shiftId) return { problem: 'suppliers.paymentNeedsShift' };
  return { amount };
}

// ---------------------------------------------------------------- return lines

export type LineCheck =
  { state: 'empty' } | { state: 'invalid' } | { state: 'valid'; qtyMilli: number; amount: number };

function readQuantity(text: string, limitMilli: number, unit: string): number | null {
  const qty = parseScaledDecimal(text, 3);
  if (qty === null || qty <= 0 || qty > limitMilli) return null;
  if (unit === 'piece' && qty % 1000 !== 0) return null;
  return qty;
}

/** A purchase line's typed quantity: up to what is still available, whole for pieces, with its prorated amount. */
export function checkPurchaseReturnLine(text: string, line: PurchaseLineView): LineCheck {
  if (text.trim() === '') return { state: 'empty' };
  const qty = readQuantity(text, line.available_qty_milli, line.unit);
  if (qty === null) return { state: 'invalid' };
  try {
    return { state: 'valid', qtyMilli: qty, amount: allocatePurchaseReturnAmount(line, qty) };
  } catch {
    return { state: 'invalid' };
  }
}

/** A stock return line's typed quantity: up to the product's stock, whole for pieces, valued at its cost. */
export function checkStockReturnLine(
  text: string,
  product: { stock_qty_milli: number; cost_price: number; unit: string },
): LineCheck {
  if (text.trim() === '') return { state: 'empty' };
  const qty = readQuantity(text, product.stock_qty_milli, product.unit);
  if (qty === null) return { state: 'invalid' };
  try {
    const amount = roundMulDiv(product.cost_price, qty, 1000);
    return Number.isSafeInteger(amount) ? { state: 'valid', qtyMilli: qty, amount } : { state: 'invalid' };
  } catch {
    return { state: 'invalid' };
  }
}

/**
 * The lines to send and their total when every line is valid, at least one
 * has a quantity, and the total stays a safe amount; else null. Empty lines
 * are left out unless `emptyIsInvalid`.
 */
export function returnTotal<T>(
  checks: readonly { line: T; check: LineCheck }[],
  emptyIsInvalid: boolean,
): { lines: { line: T; qtyMilli: number }[]; total: number } | null {
  const lines: { line: T; qtyMilli: number }[] = [];
  const amounts: number[] = [];
  for (const { line, check } of checks) {
    if (check.state === 'invalid' || (check.state === 'empty' && emptyIsInvalid)) return null;
    if (check.state === 'valid') {
      lines.push({ line, qtyMilli: check.qtyMilli });
      amounts.push(check.amount);
    }
  }
  if (lines.length === 0) return null;
  try {
    return { lines, total: sumSafeIntegers(amounts, 'Return total') };
  } catch {
    return null;
  }
}

/** A supplier credit as typed: blank means the stock value; null when unreadable or negative. */
export function parseCredit(text: string): { given: boolean; amount: number } | null {
  if (text.trim() === '') return { given: false, amount: 0 };
  const amount = parseMoneyText(text);
  return amount === null || amount < 0 ? null : { given: true, amount };
}

const STOCK_RETURN_FAILURES: readonly [string[], string][] = [
  [['reserved for an unposted sale'], 'supplierReturns.stockReserved'],
  [['not enough stock'], 'supplierReturns.notEnoughStock'],
  [['Supplier is not available'], 'supplierReturns.supplierGone'],
  [['Product is not available'], 'supplierReturns.productGone'],
  [['open shift', 'active shift'], 'supplierReturns.needsShift'],
];

/** The message of a stock return that failed, chosen from its failure text. */
export function stockReturnFailureKey(message: string): string {
  const text = message.toLowerCase();
  for (const [needles, key] of STOCK_RETURN_FAILURES) {
    if (needles.some((needle) => text.includes(needle.toLowerCase()))) return key;
  }
  return 'supplierReturns.stockReturnUnconfirmed';
}

// ---------------------------------------------------------------- purchase lists

export type PurchaseView = 'recent' | 'archived';

/** With no recent purchase but archived ones, the archive is what there is to see. */
export function purchaseViewAfterLoad(view: PurchaseView, recentCount: number, archivedCount: number): PurchaseView {
  return recentCount === 0 && archivedCount > 0 ? 'archived' : view;
}

// ---------------------------------------------------------------- dates

/** Medium date and short time, in Egyptian Arabic or British English. */
export function formatWhen(iso: string | null, locale: 'ar' | 'en'): string {
  if (!iso) return '—';
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return iso;
  return when.toLocaleString(locale === 'ar' ? 'ar-EG' : 'en-GB', { dateStyle: 'medium', timeStyle: 'short' });
}
