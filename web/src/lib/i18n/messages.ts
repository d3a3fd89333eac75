// The message dictionaries: every text of one language, merged from its area
// files (./en/*.json, ./ar/*.json). The area files of a language are the
// .json files of its folder, so a new area is a new file in both folders and
// nothing else; no key stands in two areas of a language, so the order they
// merge in changes nothing. A dictionary is parsed on its first lookup, not
// when this module loads: the store server loads the business operations
// afresh for every operation, and most operations show no message. This
// module touches nothing of the browser, so the store bundle may import it.
export type Locale = 'ar' | 'en';

// Each file's text, by its path, as the web build and the store bundle's
// build both read them (raw, unparsed).
const texts: Record<Locale, Readonly<Record<string, string>>> = {
  en: import.meta.glob('./en/*.json', { query: '?raw', import: 'default', eager: true }),
  ar: import.meta.glob('./ar/*.json', { query: '?raw', import: 'default', eager: true }),
};
const parsed: Partial<Record<Locale, Readonly<Record<string, string>>>> = {};

export function messages(forLocale: Locale): Readonly<Record<string, string>> {
  const known = parsed[forLocale];
  if (known) return known;
  const merged: Record<string, string> = {};
  for (const text of Object.values(texts[forLocale])) Object.assign(merged, JSON.parse(text) as Record<string, string>);
  return (parsed[forLocale] = Object.freeze(merged));
}
