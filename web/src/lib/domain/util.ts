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

/** Arabic-Indic (U+0660–U+0669) and Extended Arabic-Indic (U+06F0–U+06F9) digits to ASCII. */
export function normalizeArabicDigits(text: string): string {
  return text.replace(/[\u0660-\u0669\u06f0-\u06f9]/g, (ch) => {
    const code = ch.charCodeAt(0);
    return String(code >= 0x06f0 ? code - 0x06f0 : code - 0x0660);
  });
}
