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
export type IndexField = { v: string; n: number } | { v: string; n: number }[];
export type IndexRecord = { i: number; $: Record<number, IndexField> };
export type Scored = { item: Product; refIndex: number; score?: number };

/** Fuse.js's order: score, then position in the list. */
export function byScore(a: Scored, b: Scored): number {
  return (a.score ?? 0) - (b.score ?? 0) || a.refIndex - b.refIndex;
}
