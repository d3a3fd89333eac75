// Reading what a cashier or a scanner types: Arabic-Indic digits become ASCII,
// the Arabic decimal separator becomes ".", and amounts and quantities are
// read as exact decimals into minor units or thousandths, never through floats.
import { normalizeArabicDigits } from '../domain/util';
import { milliText, minorUnitsText } from '../domain/money';
import { currentLocale, type Locale } from '../i18n';

export function normalizeEntry(text: string): string {
  return normalizeArabicDigits(text).replace(/\u066b/g, '.');
}

/** A signed decimal with at most `places` fraction digits, scaled to an integer; null when unreadable. */
export function parseScaledDecimal(text: string, places: number): number | null {
  const value = normalizeEntry(text).trim();
  const match = /^([+-]?)(\d*)(?:\.(\d*))?$/.exec(value);
  if (!match) return null;
  const [, sign, whole, fraction = ''] = match;
  if (whole === '' && fraction === '') return null;
  if (fraction.length > places) return null;
  const digits = (whole || '0') + fraction.padEnd(places, '0');
  const scaled = Number(BigInt(digits));
  if (!Number.isSafeInteger(scaled)) return null;
  return sign === '-' ? -scaled : scaled;
}

/** Money text (two decimals at most) in minor units. */
export function parseMoneyText(text: string): number | null {
  const value = parseScaledDecimal(text, 2);
  return value === null ? null : value + 0;
}

/** A line quantity in thousandths: positive, whole for piece lines. */
export function parseQuantityText(text: string, isWeightLine: boolean): number | null {
  const value = parseScaledDecimal(text, 3);
  if (value === null || value <= 0) return null;
  if (!isWeightLine && value % 1000 !== 0) return null;
  return value;
}

/** Minor units as plain text with two decimals ("-12.50"), for amount fields. */
export const moneyInputText = minorUnitsText;

/** Thousandths as plain decimal text for a quantity field ("1.25", "3"). */
export const quantityInputText = milliText;

function numberLocale(locale: Locale): string {
  return locale === 'ar' ? 'ar-EG' : 'en-US';
}

/** Minor units shown with two decimals in the locale's digits. */
export function formatMoney(minor: number, locale: Locale = currentLocale()): string {
  const text = moneyInputText(minor);
  return new Intl.NumberFormat(numberLocale(locale), { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(
    Number(text),
  );
}

/** A quantity in thousandths shown as units with up to three decimals. */
export function formatQuantity(milli: number, locale: Locale = currentLocale()): string {
  return new Intl.NumberFormat(numberLocale(locale), { maximumFractionDigits: 3 }).format(milli / 1000);
}

/** A pending multiplier typed as "3*": a whole 2..999, else null. */
export function parseMultiplier(text: string): number | null {
  const match = /^\s*(\d{1,3})\s*\*\s*$/.exec(normalizeEntry(text));
  if (!match) return null;
  const count = Number(match[1]);
  return count >= 2 && count <= 999 ? count : null;
}

export function isMultiplierTerm(text: string): boolean {
  return /^\d{1,3}\*$/.test(normalizeEntry(text).trim());
}
