// Clock, transaction and text helpers of the business operations.
import { inNativeTransaction, type Executor } from '../runtime';

/** Current time as ISO 8601 UTC text with milliseconds and "Z". */
export function nowIso(): string {
  return new Date().toISOString();
}

/**
 * Runs fn inside one transaction; any failure undoes everything it wrote and
 * is raised again. Nested work takes the executor passed in, never opens a
 * second transaction.
 */
export function inTransaction<T>(fn: (tx: Executor) => Promise<T>): Promise<T> {
  return inNativeTransaction(fn);
}

/**
 * Arabic letters that people write one for another, folded to one form for
 * searching: taa marbuta as haa, the hamza and madda forms of alef as bare
 * alef, alef maqsura as yaa. One letter for one letter, so a text keeps its
 * length; what is shown is never folded, only what is compared.
 */
export function foldArabicLetters(text: string): string {
  return text.replace(/[\u0629\u0622\u0623\u0625\u0671\u0649]/g, (ch) => ARABIC_FOLDS[ch] ?? ch);
}

const ARABIC_FOLDS: Record<string, string> = {
  '\u0629': '\u0647', // ة → ه
  '\u0622': '\u0627', // آ → ا
  '\u0623': '\u0627', // أ → ا
  '\u0625': '\u0627', // إ → ا
  '\u0671': '\u0627', // ٱ → ا
  '\u0649': '\u064a', // ى → ي
};

/**
 * The same folding as SQL over a text expression, for searches that compare
 * in the database: the stored text folded there, the term folded in script.
 */
export function foldArabicLettersSql(expression: string): string {
  let sql = expression;
  for (const [from, to] of Object.entries(ARABIC_FOLDS)) sql = `REPLACE(${sql}, '${from}', '${to}')`;
  return sql;
}

/**
 * A text as staff searches compare it: Arabic-Indic digits as ASCII, the
 * Arabic letter variants folded, lower case. Both the searched text and the
 * term go through it, so "اعاده طلب" finds "إعادة طلب".
 */
export function searchFold(text: string): string {
  return foldArabicLetters(normalizeArabicDigits(text)).toLocaleLowerCase();
}

/** Arabic-Indic (U+0660–U+0669) and Extended Arabic-Indic (U+06F0–U+06F9) digits to ASCII. */
export function normalizeArabicDigits(text: string): string {
  return text.replace(/[\u0660-\u0669\u06f0-\u06f9]/g, (ch) => {
    const code = ch.charCodeAt(0);
    return String(code >= 0x06f0 ? code - 0x06f0 : code - 0x0660);
  });
}

/** The most characters a search term keeps: more than a person types or a scanner sends. */
export const SEARCH_TERM_MAX = 200;

/**
 * A search or match term as the indexes and queries get it: trimmed, its
 * Arabic-Indic digits as ASCII, and cut after SEARCH_TERM_MAX characters
 * (never inside a surrogate pair), so that a term sent from outside cannot
 * make a search's work grow with its length. Anything but a string is ''.
 */
export function searchTermOf(value: unknown): string {
  return typeof value === 'string' ? normalizeArabicDigits(cutSearchTerm(value)) : '';
}

/** The text trimmed and cut as searchTermOf cuts it, its digits left as they are. */
export function cutSearchTerm(value: string): string {
  const text = value.trim();
  if (text.length <= SEARCH_TERM_MAX) return text;
  return Array.from(text.slice(0, 2 * SEARCH_TERM_MAX))
    .slice(0, SEARCH_TERM_MAX)
    .join('')
    .trim();
}
