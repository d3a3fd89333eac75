// Message lookup and the UI language. Arabic (Egypt, right to left) is the
// default; the PC's own choice is kept in local storage and wins over the
// shop's `locale` setting.
import { messages, type Locale } from './messages';

export { messages, type Locale } from './messages';

export type MessageValues = Record<string, string | number | bigint | boolean | null | undefined>;

export const LOCALE_STORAGE_KEY = 'vorthanepos-locale';

function storage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

function storedChoice(): Locale | null {
  try {
    const value = storage()?.getItem(LOCALE_STORAGE_KEY);
    return value === 'ar' || value === 'en' ? value : null;
  } catch {
    return null;
  }
}

let locale: Locale = storedChoice() ?? 'ar';
const listeners = new Set<(locale: Locale) => void>();

export function currentLocale(): Locale {
  return locale;
}

export function textDirection(forLocale: Locale = locale): 'rtl' | 'ltr' {
  return forLocale === 'ar' ? 'rtl' : 'ltr';
}

export function htmlLang(forLocale: Locale = locale): string {
  return forLocale === 'ar' ? 'ar-EG' : 'en';
}

/** Replaces {name} placeholders that have a value; others stay as written. */
export function formatMessage(text: string, values?: MessageValues): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The current locale's text, else the English text, else the key itself. */
export function t(key: string, values?: MessageValues): string {
  return tIn(locale, key, values);
}

/** The same lookup in a given locale. */
export function tIn(forLocale: Locale, key: string, values?: MessageValues): string {
  const text = messages(forLocale)[key] ?? messages('en')[key] ?? key;
  return formatMessage(text, values);
}

export function hasMessage(key: string): boolean {
  return key in messages('en') || key in messages('ar');
}

function applyLocale(next: Locale): void {
  locale = next;
  const root = (globalThis as { document?: Document }).document?.documentElement;
  if (root) {
    root.setAttribute('lang', htmlLang(next));
    root.setAttribute('dir', textDirection(next));
  }
  for (const listener of [...listeners]) listener(next);
}

export function setLocale(next: Locale): void {
  try {
    storage()?.setItem(LOCALE_STORAGE_KEY, next);
  } catch {
    // A full or unavailable storage only loses the remembered choice.
  }
  applyLocale(next);
}

/** Applies the shop's `locale` setting unless this PC has made its own choice. */
export function applyLocaleSetting(value?: string | null): void {
  const choice = storedChoice();
  if (choice) applyLocale(choice);
  else if (value === 'ar' || value === 'en') setLocale(value);
  else applyLocale('ar');
}

export function onLocaleChange(listener: (locale: Locale) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Re-reads the stored choice as a page load does; for tests. */
export function resetLocaleFromStorage(): void {
  locale = storedChoice() ?? 'ar';
}
