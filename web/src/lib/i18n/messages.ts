// The message dictionaries: every text of one language, merged from its area
// files (./en, ./ar) in their order. A dictionary is parsed on its first
// lookup, not when this module loads: the store server loads the business
// operations afresh for every operation, and most operations show no
// message. This module touches nothing of the browser, so the store bundle
// may import it.
import enTexts from './en';
import arTexts from './ar';

export type Locale = 'ar' | 'en';

const texts: Record<Locale, readonly string[]> = { en: enTexts, ar: arTexts };
const parsed: Partial<Record<Locale, Readonly<Record<string, string>>>> = {};

export function messages(forLocale: Locale): Readonly<Record<string, string>> {
  const known = parsed[forLocale];
  if (known) return known;
  const merged: Record<string, string> = {};
  for (const text of texts[forLocale]) Object.assign(merged, JSON.parse(text) as Record<string, string>);
  return (parsed[forLocale] = Object.freeze(merged));
}
