// CSV cells as the shop's spreadsheets read them: text in double quotes with
// inner quotes doubled, and a text that a spreadsheet would evaluate as a
// formula (it begins, after optional white space, with =, +, @ or -, and is
// not a plain decimal number) kept as text by an apostrophe in front.
export const CSV_BOM = '\ufeff';

const PLAIN_NUMBER = /^\s*[+-]?\d+(\.\d+)?\s*$/;

/** The text as a spreadsheet will show it, never evaluated. */
export function protectFormula(text: string): string {
  return /^\s*[=+@-]/.test(text) && !PLAIN_NUMBER.test(text) ? `'${text}` : text;
}

/** A quoted text cell. */
export function csvText(value: string): string {
  return `"${protectFormula(value).replace(/"/g, '""')}"`;
}

export { minorUnitsText as csvMoney, milliText as csvQuantity } from './money';
