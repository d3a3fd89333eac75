// Reading the numbers printed on a supplier's invoice. Suppliers write them
// with Arabic-Indic digits, Arabic separators, currency marks and thousands
// commas; cleaning strips those, and the values are then read with the UI's
// own exact decimal parser, never through floats. A comma is never taken for
// a decimal separator: "12,5" stays unreadable and is left for the manager.
import { normalizeArabicDigits } from '../domain/util';
import { parseScaledDecimal } from '../checkout/text';

const CURRENCY_MARKS = /E£|EGP|ج\.م|جم/giu;
// A comma followed by exactly three digits, then a non-digit or the end.
const THOUSANDS_COMMA = /,(?=\d{3}(?!\d))/g;

export function cleanInvoiceNumber(text: string): string {
  return normalizeArabicDigits(text)
    .replace(/\u066c/g, ',')
    .replace(/\u066b/g, '.')
    .replace(CURRENCY_MARKS, '')
    .replace(THOUSANDS_COMMA, '')
    .trim();
}

function scaled(text: string, places: number): number | null {
  const value = parseScaledDecimal(text, places);
  // "-0" reads as zero, not as negative zero.
  return value === null ? null : value + 0;
}

/** A quantity in thousandths (up to three decimals); null when unreadable. */
export function parseInvoiceQuantity(text: string): number | null {
  return scaled(text, 3);
}

/** An amount in minor units (up to two decimals); null when unreadable. */
export function parseInvoiceMoney(text: string): number | null {
  return scaled(text, 2);
}
