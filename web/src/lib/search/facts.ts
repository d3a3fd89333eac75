// The facts the cheap bound reads about a field, and how a character or an
// adjacent pair is filed among them. A field's facts are rows of bits, a bit
// per product (a 32-bit word holds 32 products in list order): the field
// holds a character bucket, holds a pair bucket, holds digit d at least u
// times (u from 1 to 7, 7 standing for 7 or more, in the text that holds it
// most often), holds a text at all. Buckets may be shared by several
// characters or pairs: a fact can only say "may hold", never miss a holder.

export const BUCKETS = 256; // a field's characters (ASCII by code, the rest folded) or hashed pairs
export const DIGITS = 10;
export const DIGIT_MOST = 7; // a digit's count in a field, 7 standing for 7 or more

export const CHAR_ROWS = 0;
export const PAIR_ROWS = CHAR_ROWS + BUCKETS;
export const DIGIT_ROWS = PAIR_ROWS + BUCKETS;
export const PRESENT_ROW = DIGIT_ROWS + DIGITS * DIGIT_MOST;
export const FIELD_ROWS = PRESENT_ROW + 1;

/**
 * Codes (every field but the title: SKUs, barcodes) are short, and a term
 * typed as a code is held whole by far fewer of them than hold its
 * characters and pairs. Their facts also tell which character bucket each
 * of a short text's first POSITIONS units falls in (a text longer than that
 * is only marked long), so that a field can be seen to hold the term
 * itself, without errors, only where some offset holds each of its units.
 */
export const POSITIONS = 16;
export const POSITION_BUCKETS = 16;
export const LONG_ROW = POSITIONS * POSITION_BUCKETS;
export const POSITION_FIELD_ROWS = LONG_ROW + 1;

/** A unit's bucket at a position: digits each their own. */
export function positionBucket(code: number): number {
  return code & (POSITION_BUCKETS - 1);
}

export function bucket(code: number): number {
  return code < 128 ? code : 128 + (code & 127);
}

export function pairBucket(a: number, b: number): number {
  return Math.imul(Math.imul(a, 0x10001) ^ b, 0x9e3779b1) >>> 24;
}

export function digitOf(code: number): number {
  return code >= 48 && code <= 57 ? code - 48 : -1;
}

/** FNV-1a over UTF-16 units: the hash that files each text for the lookup of texts equal to a pattern. */
export const TEXT_HASH_SEED = 0x811c9dc5 | 0;
export const TEXT_HASH_PRIME = 0x01000193;

export function textHashOf(text: string): number {
  let hash = TEXT_HASH_SEED;
  for (let i = 0; i < text.length; i += 1) hash = Math.imul(hash ^ text.charCodeAt(i), TEXT_HASH_PRIME);
  return hash;
}

/** Arabic, its supplement and presentation forms, and the joiners and marks written with them: no case. */
export function caseless(code: number): boolean {
  return (
    (code >= 0x0600 && code <= 0x06ff) ||
    (code >= 0x0750 && code <= 0x077f) ||
    (code >= 0x200b && code <= 0x200f) ||
    (code >= 0xfb50 && code <= 0xfdff) ||
    (code >= 0xfe70 && code <= 0xfeff)
  );
}
