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

/**
 * Replaces {name} placeholders that have a value; others stay as written.
 * With a locale, number values are written in its digits (`shownValue`).
 */
export function formatMessage(text: string, values?: MessageValues, forLocale?: Locale): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? shownValue(values[name], forLocale) : whole,
  );
}

/**
 * A value as a text shows it: a number in the locale's digits, so that a
 * count reads like the amounts around it ("٣ كاشيرات", never "3 كاشيرات");
 * anything else as it is (a text that is already formatted keeps its digits).
 */
export function shownValue(value: unknown, forLocale?: Locale): string {
  if ((typeof value === 'number' || typeof value === 'bigint') && forLocale !== undefined)
    return localeDigits(String(value), forLocale);
  return String(value);
}

/**
 * The number a value stands for, whatever digits show it: a number, or a
 * text of Western or Arabic-Indic digits (with grouping marks and the Arabic
 * decimal point), or an element whose content is one of those. NaN when it
 * holds no number. The plural choice reads this, never the shown text.
 */
export function countOf(value: unknown): number {
  if (typeof value === 'number') return value;
  if (typeof value === 'bigint') return Number(value);
  if (typeof value === 'string') {
    const text = value
      .trim()
      .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x0660))
      .replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x06f0))
      .replace(/[\u066c,\u00a0\u202f\u200e\u200f\u061c]/g, '')
      .replace(/\u066b/g, '.')
      .replace(/^\u2212/, '-');
    return /^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(text) ? Number(text) : NaN;
  }
  if (value !== null && typeof value === 'object' && 'props' in value) {
    const children = (value as { props?: { children?: unknown } }).props?.children;
    return countOf(Array.isArray(children) && children.length === 1 ? children[0] : children);
  }
  return NaN;
}

/** The current locale's text, else the English text, else the key itself. */
export function t(key: string, values?: MessageValues): string {
  return tIn(locale, key, values);
}

/** The same lookup in a given locale. */
export function tIn(forLocale: Locale, key: string, values?: MessageValues): string {
  return formatMessage(messageText(forLocale, key, values), values, forLocale);
}

/**
 * The text of `key` with its plural choices made for the numbers in
 * `values`, placeholders still unfilled. A choice is written
 *
 *   {count, plural, one {# register paired} other {# registers paired}}
 *
 * with the categories of the language's plural rules (Arabic has zero, one,
 * two, few, many and other; English one and other); `#` stands for
 * `{count}`. Without a number for it, or without its category, "other" is
 * taken.
 */
export function messageText(forLocale: Locale, key: string, values?: Record<string, unknown>): string {
  const text = messages(forLocale)[key] ?? messages('en')[key] ?? key;
  const found = messages(forLocale)[key] !== undefined ? forLocale : 'en';
  return text.includes(', plural,') ? choosePlurals(text, found, values ?? {}) : text;
}

const pluralRules = new Map<Locale, Intl.PluralRules>();

function choosePlurals(text: string, forLocale: Locale, values: Record<string, unknown>): string {
  let rules = pluralRules.get(forLocale);
  if (!rules) pluralRules.set(forLocale, (rules = new Intl.PluralRules(htmlLang(forLocale))));
  let out = '';
  let at = 0;
  for (;;) {
    const start = text.indexOf('{', at);
    const head = start < 0 ? null : /^\{([A-Za-z0-9_]+), plural,/.exec(text.slice(start));
    if (start < 0) return out + text.slice(at);
    if (!head) {
      out += text.slice(at, start + 1);
      at = start + 1;
      continue;
    }
    // The branches: "category {text}" pairs up to the closing brace.
    const name = head[1];
    const branches = new Map<string, string>();
    let i = start + head[0].length;
    for (;;) {
      while (text[i] === ' ') i += 1;
      if (i >= text.length || text[i] === '}') break;
      const category = /^[a-z]+/.exec(text.slice(i))?.[0] ?? '';
      i += category.length;
      while (text[i] === ' ') i += 1;
      if (category === '' || text[i] !== '{') return out + text.slice(at); // not a choice after all: left as written
      let depth = 0;
      const open = i;
      for (; i < text.length; i += 1) {
        if (text[i] === '{') depth += 1;
        else if (text[i] === '}' && --depth === 0) break;
      }
      branches.set(category, text.slice(open + 1, i));
      i += 1;
    }
    const count = countOf(values[name]);
    const category = Number.isFinite(count) ? rules.select(count) : 'other';
    const chosen = branches.get(category) ?? branches.get('other') ?? '';
    out += text.slice(at, start) + chosen.replace(/#/g, `{${name}}`);
    at = i + 1;
  }
}

/**
 * What stands between two items on one line. A middle dot next to Arabic-Indic
 * digits reads as a zero ("٥٠٠٫٠٠ · ٣" looks like one number), so each
 * language has a separator that no digit resembles.
 */
export function separator(): string {
  return t('common.separator');
}

/**
 * A count or a number-like code (a register's number) in the language's
 * digits, so that it reads like the amounts around it: Arabic-Indic on an
 * Arabic screen. Only the digits change.
 */
export function localeDigits(value: number | string, forLocale: Locale = locale): string {
  const text = String(value);
  return forLocale === 'ar' ? text.replace(/[0-9]/g, (d) => String.fromCharCode(0x0660 + d.charCodeAt(0) - 48)) : text;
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
