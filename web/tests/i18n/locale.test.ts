import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBrowserStandIns } from '../support/browser';
import {
  LOCALE_STORAGE_KEY,
  applyLocaleSetting,
  currentLocale,
  formatMessage,
  resetLocaleFromStorage,
  setLocale,
  t,
  textDirection,
  tIn,
  messages,
} from '../../src/lib/i18n';
import { clearToasts, toast, toastText, visibleToasts } from '../../src/lib/i18n/toast';

const en = messages('en');
const ar = messages('ar');

let browser: ReturnType<typeof installBrowserStandIns>;

beforeEach(() => {
  browser = installBrowserStandIns();
  resetLocaleFromStorage();
});
afterEach(() => {
  clearToasts();
  vi.useRealTimers();
  browser.restore();
});

describe('t', () => {
  it('falls back from the locale to English to the key', () => {
    setLocale('ar');
    expect(t('db.recoveryTitle')).toBe(ar['db.recoveryTitle']);
    expect(t('no.such.key')).toBe('no.such.key');
    setLocale('en');
    expect(t('db.recoveryTitle')).toBe('Database recovery required');
  });

  it('fills only the placeholders it has values for', () => {
    const text = '{count} item(s) need review';
    expect(formatMessage(text, { count: 3 })).toBe('3 item(s) need review');
    expect(formatMessage(text)).toBe(text);
    expect(formatMessage('{a} and {b} and {a}', { a: 'x' })).toBe('x and {b} and x');
    expect(formatMessage('{n}', { n: 0 })).toBe('0');
    expect(formatMessage('{ not_a_placeholder }', { not_a_placeholder: 1 })).toBe('{ not_a_placeholder }');
  });
});

describe('locale', () => {
  it('starts Arabic and right to left without storing anything', () => {
    applyLocaleSetting(null);
    expect(currentLocale()).toBe('ar');
    expect(browser.root.attributes).toEqual({ lang: 'ar-EG', dir: 'rtl' });
    expect(browser.storage.getItem(LOCALE_STORAGE_KEY)).toBeNull();
    expect(textDirection()).toBe('rtl');
  });

  it("keeps the PC's own choice over the shop setting", () => {
    browser.storage.setItem(LOCALE_STORAGE_KEY, 'en');
    resetLocaleFromStorage();
    applyLocaleSetting('ar');
    expect(currentLocale()).toBe('en');
    expect(browser.root.attributes).toEqual({ lang: 'en', dir: 'ltr' });
  });

  it('adopts and stores a valid setting when the PC has no choice; ignores an invalid stored value', () => {
    browser.storage.setItem(LOCALE_STORAGE_KEY, 'fr');
    resetLocaleFromStorage();
    expect(currentLocale()).toBe('ar');
    applyLocaleSetting('en');
    expect(currentLocale()).toBe('en');
    expect(browser.storage.getItem(LOCALE_STORAGE_KEY)).toBe('en');
  });

  it('switches even when the choice cannot be stored', () => {
    browser.storage.failWrites = true;
    setLocale('en');
    expect(currentLocale()).toBe('en');
    expect(browser.root.attributes.dir).toBe('ltr');
  });
});

describe('toasts', () => {
  it('re-translates key toasts on a language switch; fixed texts of the old language go with the next toast', () => {
    setLocale('en');
    toast.info({ key: 'db.recoveryTitle' });
    toast.warning('Printer is offline');
    setLocale('ar');
    expect(visibleToasts().map(toastText)).toEqual([ar['db.recoveryTitle']]);
    toast.success('تم الحفظ');
    setLocale('en');
    expect(visibleToasts().map(toastText)).toEqual([en['db.recoveryTitle']]);
  });

  it('replaces a toast of the same kind and text, keeps at most four, and expires by kind', () => {
    vi.useFakeTimers();
    setLocale('en');
    toast.error('A');
    toast.error('B');
    toast.error('A');
    expect(visibleToasts().map(toastText)).toEqual(['B', 'A']);
    toast.info('A');
    toast.success('C');
    toast.warning('D');
    expect(visibleToasts().map((x) => `${x.kind}:${toastText(x)}`)).toEqual([
      'error:A',
      'info:A',
      'success:C',
      'warning:D',
    ]);
    vi.advanceTimersByTime(4000);
    expect(visibleToasts().map((x) => x.kind)).toEqual(['error', 'warning']);
    vi.advanceTimersByTime(1000);
    expect(visibleToasts().map((x) => x.kind)).toEqual(['error']);
    vi.advanceTimersByTime(1000);
    expect(visibleToasts()).toEqual([]);
  });
});

describe('plural forms', () => {
  it.each([
    ['en', 1, '1 register paired'],
    ['en', 2, '2 registers paired'],
    ['en', 0, '0 registers paired'],
    ['ar', 1, 'كاشير واحد مربوط'],
    ['ar', 2, 'كاشيرين مربوطين'],
    ['ar', 3, '٣ كاشيرات مربوطة'],
    ['ar', 11, '١١ كاشير مربوط'],
    ['ar', 100, '١٠٠ كاشير مربوط'],
    ['ar', 0, 'مفيش كاشير مربوط'],
  ] as const)('%s, %i: %s', (locale, count, expected) => {
    expect(tIn(locale, 'settings.lanSyncSummary', { count })).toBe(expected);
  });

  it('chooses the form by the count, however its digits are written', () => {
    // A count passed already in Arabic-Indic digits, or isolated in an element, picks the same form as the number.
    for (const count of [3, '3', '٣', '۳', { props: { children: '٣' } }]) {
      expect(tIn('ar', 'checkout.items', { count: count as never })).toMatch(/أصناف$/);
    }
    expect(tIn('ar', 'checkout.items', { count: '١٢' })).toBe('١٢ صنف');
    expect(tIn('ar', 'checkout.items', { count: '٢' })).toBe('صنفين');
    expect(tIn('ar', 'checkout.items', { count: '١٬٠٠٣' })).toBe('١٬٠٠٣ أصناف');
    expect(tIn('en', 'checkout.items', { count: 1 })).toBe('1 item');
    expect(tIn('en', 'checkout.items', { count: 1.5 })).toBe('1.5 items');
    expect(tIn('en', 'checkout.items', { count: 'many' })).toBe('many items');
  });

  it("writes numbers in the language's digits and leaves texts as given", () => {
    expect(tIn('ar', 'settings.lanPeerCount', { count: 5 })).toBe('٥ كاشيرات');
    expect(tIn('en', 'settings.lanPeerCount', { count: 5 })).toBe('5 registers');
    expect(tIn('ar', 'storeSetup.registerNumber', { number: 12 })).toContain('١٢');
    expect(tIn('ar', 'storeSetup.registerNumber', { number: 'R-12' })).toContain('R-12');
  });

  it('takes "other" without a number, and leaves text that only looks like a choice as written', () => {
    expect(tIn('en', 'settings.lanSyncSummary')).toBe('{count} registers paired');
    expect(formatMessage('{a} {b}', { a: 1 })).toBe('1 {b}');
  });

  it('gives every plural text of both dictionaries an "other" form', () => {
    for (const dictionary of [en, ar]) {
      for (const [key, text] of Object.entries(dictionary)) {
        if (text.includes(', plural,')) expect(text, key).toMatch(/ other \{/);
      }
    }
  });
});
