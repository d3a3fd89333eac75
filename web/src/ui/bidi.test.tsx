import { afterEach, describe, expect, it } from 'vitest';
import type { ComponentChildren, VNode } from 'preact';
import { messages, setLocale, t, type Locale } from '../lib/i18n';
import { Amount, messageParts, Num } from './bidi';

const en = messages('en');
const ar = messages('ar');

/** The text a list of parts shows, with each isolated value in [brackets]. */
function shown(parts: ComponentChildren[]): string {
  return parts
    .map((part) => {
      if (typeof part === 'string') return part;
      const node = part as VNode<{ children?: ComponentChildren }>;
      if (node.type === Amount) return '[amount]';
      expect(['bdi', Num]).toContain(node.type);
      return `[${String(node.props.children)}]`;
    })
    .join('');
}

afterEach(() => setLocale('ar'));

describe('messageParts', () => {
  it('isolates each value, keeps the words around it, and leaves a placeholder without a value as written', () => {
    setLocale('en');
    expect(shown(messageParts('checkoutui.shift.short', { amount: <Amount minor={100} /> }))).toBe('-[amount] Short');
    expect(shown(messageParts('checkoutui.historyShown', { shown: 3 }))).toBe('Transactions: [3] of {total}');
    expect(shown(messageParts('checkoutui.historyShown', { shown: 0, total: 12n }))).toBe('Transactions: [0] of [12]');
    expect(shown(messageParts('no.such.key', { count: 1 }))).toBe('no.such.key');
  });

  it.each<Locale>(['en', 'ar'])('reads as t does for every text with placeholders (%s)', (locale) => {
    setLocale(locale);
    const dictionary = locale === 'en' ? en : ar;
    for (const [key, text] of Object.entries(dictionary)) {
      const names = [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]);
      if (names.length === 0) continue;
      const values = Object.fromEntries(names.map((name) => [name, `<${name}>`]));
      const expected = t(key, Object.fromEntries(names.map((name) => [name, `[<${name}>]`])));
      expect(shown(messageParts(key, values)), key).toBe(expected);
    }
  });
});
