// What product search shares with Fuse.js: the keys, weights and options it
// searches with, the most errors it accepts in a pattern, the shape of its
// index records and the order it ranks results in. Every stage of the search
// reads these from here, so a bound and Fuse.js's own score never disagree on
// a rule.
import Fuse, { type IFuseOptions } from 'fuse.js';
import { foldArabicLetters } from '../domain/util';
import type { Product } from '../db/repositories/stock';

const THRESHOLD = 0.4;

export const PRODUCT_SEARCH_KEYS = [
  { name: 'title', weight: 0.55 },
  { name: 'sku', weight: 0.2 },
  { name: 'barcode', weight: 0.15 },
  { name: 'barcodes', weight: 0.1 },
] as const;

/** A field's text as it is compared: Arabic letter variants folded (the term is folded alike). */
function foldedField(product: Product, path: string | string[]): string | readonly string[] {
  const value = Fuse.config.getFn(product, path) as string | readonly string[] | undefined;
  if (typeof value === 'string') return foldArabicLetters(value);
  return Array.isArray(value) ? value.map((v) => (typeof v === 'string' ? foldArabicLetters(v) : v)) : (value as never);
}

export const PRODUCT_SEARCH_OPTIONS: IFuseOptions<Product> = {
  keys: PRODUCT_SEARCH_KEYS.map((key) => ({ name: key.name, weight: key.weight })),
  getFn: foldedField,
  threshold: THRESHOLD,
  ignoreLocation: true,
  minMatchCharLength: 1,
};

/** Longer patterns are matched by Fuse.js in 32-character chunks; the bounds cover patterns up to this. */
export const MAX_PATTERN = 32;

/** The most errors Fuse.js accepts in an m-character pattern: its score, errors / m, stays within the threshold. */
export function allowedErrors(m: number): number {
  let k = 0;
  while (k + 1 <= m && (k + 1) / m <= THRESHOLD) k += 1;
  return k;
}

/** A field of one of Fuse.js's index records: a text with its norm, or a list of them. */
export type IndexField = { v: string; n: number } | { v: string; i?: number; n: number }[];
export type IndexRecord = { i: number; $: Record<number, IndexField> };
export type Scored = { item: Product; refIndex: number; score?: number };

/** Fuse.js's field norm of a text: 1 / sqrt(its words), to three decimals, words split at its whitespace. */
const normOfWords: number[] = [];
function fieldNorm(text: string): number {
  let words = 0;
  let inWord = false;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if ((code >= 9 && code <= 13) || code === 32 || code === 160) inWord = false;
    else if (!inWord) {
      words += 1;
      inWord = true;
    }
  }
  if (words === 0) words = 1;
  return (normOfWords[words] ??= Math.round(1000 / Math.pow(words, 0.5)) / 1000);
}

/** The text as foldedField gives it: most texts hold no letter to fold, and are their own folding. */
function folded(text: string): string {
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (
      code >= 0x0622 &&
      code <= 0x0671 &&
      (code <= 0x0623 || code === 0x0625 || code === 0x0629 || code === 0x0649 || code === 0x0671)
    ) {
      return foldArabicLetters(text);
    }
  }
  return text;
}

/** Fuse.js leaves out texts that are blank once trimmed; most start with a visible ASCII letter or digit. */
function blank(text: string): boolean {
  const code = text.charCodeAt(0);
  return !(code > 32 && code < 127) && text.trim().length === 0;
}

const KEY_NAMES: readonly string[] = PRODUCT_SEARCH_KEYS.map((key) => key.name);
const NAMED_KEYS = KEY_NAMES.join() === 'title,sku,barcode,barcodes';

/** The product's value under key `field`: read by its name where it can be, which is far quicker than a computed key. */
function valueOf(product: Product, field: number): unknown {
  if (NAMED_KEYS) {
    switch (field) {
      case 0:
        return product.title;
      case 1:
        return product.sku;
      case 2:
        return product.barcode;
      case 3:
        return product.barcodes;
    }
  }
  return (product as unknown as Record<string, unknown>)[KEY_NAMES[field]];
}

/** A product's texts as Fuse.js indexes them, in key order; one is reused from product to product. */
export class IndexTexts {
  count = 0;
  readonly field: number[] = [];
  readonly text: string[] = [];
  readonly norm: number[] = [];
  /** A text's position in its field's list, or -1 in a field that is one text. */
  readonly item: number[] = [];
  /** Fields that are lists: their record holds the list even when it holds no text. */
  lists = 0;

  push(field: number, text: string, norm: number, item: number): void {
    const at = this.count++;
    this.field[at] = field;
    this.text[at] = text;
    this.norm[at] = norm;
    this.item[at] = item;
  }
}

/** Builds Fuse.js's own record of a product, for one whose values readIndexTexts leaves to it. */
const fuseOwn = Fuse.createIndex(PRODUCT_SEARCH_OPTIONS.keys ?? [], [], { getFn: PRODUCT_SEARCH_OPTIONS.getFn });

/**
 * Reads product r's texts into `out` as Fuse.js's index reads them with the
 * options above (through foldedField), without its general path lookup: a
 * field that is a text gives its folded text, one that is a list its texts as
 * they are, each with its position in the list; blank texts and missing
 * fields are left out. A product holding any other kind of value (a number,
 * an object) is read from the record Fuse.js itself makes of it.
 */
export function readIndexTexts(product: Product, r: number, out: IndexTexts): void {
  out.count = 0;
  out.lists = 0;
  for (let field = 0; field < KEY_NAMES.length; field += 1) {
    const value = valueOf(product, field);
    if (value === undefined || value === null) continue;
    if (typeof value === 'string') {
      const v = folded(value);
      if (!blank(v)) out.push(field, v, fieldNorm(v), -1);
      continue;
    }
    if (!Array.isArray(value)) return readFuseRecord(product, r, out);
    out.lists |= 1 << field;
    for (let i = 0; i < value.length; i += 1) {
      const v: unknown = value[i];
      if (v === undefined || v === null) continue;
      if (typeof v !== 'string') return readFuseRecord(product, r, out);
      if (!blank(v)) out.push(field, v, fieldNorm(v), i);
    }
  }
}

function readFuseRecord(product: Product, r: number, out: IndexTexts): void {
  const record = fuseOwn.add(product, r) as unknown as IndexRecord;
  fuseOwn.setIndexRecords([]);
  out.count = 0;
  out.lists = 0;
  for (let field = 0; field < KEY_NAMES.length; field += 1) {
    const value = record.$[field];
    if (value === undefined) continue;
    if (!Array.isArray(value)) {
      out.push(field, value.v, value.n, -1);
      continue;
    }
    out.lists |= 1 << field;
    for (const text of value) out.push(field, text.v, text.n, text.i ?? -1);
  }
}

const recordTexts = new IndexTexts();

/** Product r's record in Fuse.js's index, made from its texts. */
export function indexRecordOf(product: Product, r: number): IndexRecord {
  readIndexTexts(product, r, recordTexts);
  const { count, field, text, norm, item, lists } = recordTexts;
  const $: Record<number, IndexField> = {};
  for (let f = 0; f < KEY_NAMES.length; f += 1) if (lists & (1 << f)) $[f] = [];
  for (let at = 0; at < count; at += 1) {
    const list = $[field[at]];
    if (Array.isArray(list)) list.push({ v: text[at], i: item[at], n: norm[at] });
    else $[field[at]] = { v: text[at], n: norm[at] };
  }
  return { i: r, $ };
}

/** Fuse.js's order: score, then position in the list. */
export function byScore(a: Scored, b: Scored): number {
  return (a.score ?? 0) - (b.score ?? 0) || a.refIndex - b.refIndex;
}
