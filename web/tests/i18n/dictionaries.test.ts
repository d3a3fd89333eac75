import { describe, expect, it } from 'vitest';
import { messages } from '../../src/lib/i18n';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const en = messages('en');
const ar = messages('ar');

const SRC = fileURLToPath(new URL('../../src/', import.meta.url));

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

// t('key'), tr('key'), tIn(locale, 'key') and toast messages { key: 'key' }
const USES = [
  /\bt\(\s*['"]([A-Za-z][\w]*(?:\.[\w]+)+)['"]/g,
  /\btr\(\s*['"]([A-Za-z][\w]*(?:\.[\w]+)+)['"]/g,
  /\btIn\([^,()]+,\s*['"]([A-Za-z][\w]*(?:\.[\w]+)+)['"]/g,
  /\bkey:\s*['"]([A-Za-z][\w]*(?:\.[\w]+)+)['"]/g,
];

function usedKeys(): Map<string, string> {
  const used = new Map<string, string>();
  for (const file of sourceFiles(SRC)) {
    const text = readFileSync(file, 'utf8');
    for (const pattern of USES) {
      for (const match of text.matchAll(pattern)) used.set(match[1], file.slice(SRC.length));
    }
  }
  return used;
}

// A plural choice "{count, plural, …}" uses its value as "{count}" does.
const placeholders = (text: string) =>
  [
    ...new Set(
      [...text.replace(/\b(zero|one|two|few|many|other) \{/g, '(').matchAll(/\{([A-Za-z0-9_]+)(?:\}|, plural,)/g)].map(
        (m) => m[1],
      ),
    ),
  ].sort();

describe('message dictionaries', () => {
  it('hold every key the code looks up, in both languages', () => {
    const used = usedKeys();
    expect(used.size).toBeGreaterThan(0);
    const missing = [...used].filter(([key]) => !(key in en) || !(key in ar)).map(([key, file]) => `${key} (${file})`);
    expect(missing).toEqual([]);
  });

  it('have the same keys, each with a non-empty text and the same placeholders in both', () => {
    expect(Object.keys(ar).filter((key) => !(key in en))).toEqual([]);
    expect(Object.keys(en).filter((key) => !(key in ar))).toEqual([]);
    const mismatched = Object.keys(en).filter((key) => placeholders(en[key]).join() !== placeholders(ar[key]).join());
    expect(mismatched).toEqual([]);
    const empty = Object.keys(en).filter((key) => en[key].trim() === '' || ar[key].trim() === '');
    expect(empty).toEqual([]);
  });

  it('write a count with the plural forms of its language, never as "item(s)", but for texts kept word for word', () => {
    // English texts whose wording is fixed word for word keep their neutral "(s)".
    const wordForWord = ['reports.moneyIntegrityWarning'];
    expect(Object.keys(en).filter((key) => /\w\(s\)/.test(en[key]))).toEqual(wordForWord);
    const categories = { en: ['one', 'other'], ar: ['zero', 'one', 'two', 'few', 'many', 'other'] };
    for (const [language, dictionary] of [
      ['en', en],
      ['ar', ar],
    ] as const) {
      for (const [key, text] of Object.entries(dictionary)) {
        for (const choice of text.matchAll(/\{[A-Za-z0-9_]+, plural,((?:\s*[a-z]+\s*\{[^{}]*\})+)\s*\}/g)) {
          const used = [...choice[1].matchAll(/([a-z]+)\s*\{/g)].map((m) => m[1]);
          expect([key, used.filter((c) => !categories[language].includes(c))]).toEqual([key, []]);
          expect([key, used.includes('other')]).toEqual([key, true]);
        }
        if (text.includes(', plural,'))
          expect([key, /\{[A-Za-z0-9_]+, plural,(\s*[a-z]+\s*\{[^{}]*\})+\s*\}/.test(text)]).toEqual([key, true]);
      }
    }
  });

  it('are every area file of their folder, merged, with no key in two areas (so no merge order matters)', () => {
    for (const [language, dictionary] of [
      ['en', en],
      ['ar', ar],
    ] as const) {
      const folder = join(SRC, 'lib/i18n', language);
      const home = new Map<string, string>();
      const twice: string[] = [];
      for (const file of readdirSync(folder).filter((name) => name.endsWith('.json'))) {
        const area = JSON.parse(readFileSync(join(folder, file), 'utf8')) as Record<string, string>;
        for (const [key, text] of Object.entries(area)) {
          if (home.has(key)) twice.push(`${language} ${key}: ${home.get(key)} and ${file}`);
          home.set(key, file);
          expect([language, key, dictionary[key]]).toEqual([language, key, text]);
        }
      }
      expect(twice).toEqual([]);
      expect(Object.keys(dictionary).length).toBe(home.size);
    }
  });

  it('use dotted lower-camel keys whose first part names the area', () => {
    const bad = Object.keys(en).filter((key) => !/^[a-z][A-Za-z]*(\.[A-Za-z0-9_]+)+$/.test(key));
    expect(bad).toEqual([]);
  });
});
