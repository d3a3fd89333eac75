// The in-memory product search index: Fuse.js with the product keys and
// options, plus what it takes to answer a search without asking Fuse.js to
// score the whole catalogue. Results are exactly those of Fuse.js's own
// search of the same list: the same products, scores and order.
//
// Fuse.js accepts a text when the pattern (m characters) matches a stretch of
// it with e edits, e at most k (the most its threshold allows), and scores the
// text max(0.001, e / m) (0 when the text is the pattern itself, which counts
// as EPSILON). Its matcher only ever finds real alignments, so e is never
// below the edit distance from the pattern to the closest stretch of the text.
// A product's score is the product, over its matching texts in key order, of
// each text's score raised to its key's weight times the text's norm; every
// factor is at most 1. Fuse.js ranks by score, then by position in the list.
//
// A search has three levels of work per product, each a lower bound of the
// score the next one gives, and does the costlier ones only for products
// still able to enter the best `limit`:
// 1. the cheap bound, for every product, from facts kept per field at build
//    time: which characters and which adjacent pairs it holds, and how often
//    it holds each digit. At least m - e of the pattern's characters lie in a
//    matching stretch (for a digit, no more times than the field holds it),
//    and of k + 1 pieces of the pattern at least k + 1 - e lie in it
//    untouched. The facts are kept as rows of bits, a bit per product, so
//    32 products are bounded at once, and a product's bound, which depends
//    only on its per-field errors and the exponents of its texts, is worked
//    out once for all products alike (a group).
// 2. the exact bound: per text the true edit distance to its closest stretch
//    (Myers' bit-parallel scan).
// 3. Fuse.js's own score, for the few the exact bound cannot rule out.
// Both bounds multiply the same factors (the same powers, taken from one
// table) in the order Fuse.js multiplies them, so a bound equals Fuse.js's
// score exactly when its errors are Fuse.js's, and ties are told apart by
// position as Fuse.js tells them. Products are taken best bound first, then
// by position (the groups by bound, each in list order); once the best
// `limit` scored all beat the next bound, or tie it from an earlier position,
// none of the rest can enter.
import Fuse, { type IFuseOptions } from 'fuse.js';
import { foldArabicLetters } from '../../domain/util';
import type { Product } from './stock';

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

const MAX_PATTERN = 32; // longer patterns are matched by Fuse.js in 32-character chunks
const BUCKETS = 256; // a field's characters (ASCII by code, the rest folded) or hashed pairs
const DIGITS = 10;
const DIGIT_MOST = 7; // a digit's count in a field, 7 standing for 7 or more
const SCAN_STEP = 8192; // products bounded between two turns of the page
const BOUND_STEP = 2048; // exact bounds worked out between two turns of the page
const SLICE = 1024; // most products Fuse.js scores at once
const DENSE_GROUP_KEYS = 1 << 18; // most group keys of a search kept in a table rather than a map

type IndexField = { v: string; n: number } | { v: string; n: number }[];
type IndexRecord = { i: number; $: Record<number, IndexField> };
type Scored = { item: Product; refIndex: number; score?: number };

/** What a search cost: products that passed the cheap bound, that got the exact bound, that Fuse.js scored. */
export type SearchWork = { matchable: number; bounded: number; scored: number };

export interface ProductSearchIndex {
  readonly fuse: Fuse<Product>;
  readonly products: readonly Product[];
  search(term: string, limit: number): Product[];
  /**
   * The same answer, worked out a stretch at a time with a turn for the page
   * in between; rejects with an AbortError once the signal is aborted.
   */
  searchInTurns(term: string, limit: number, signal: AbortSignal): Promise<Product[]>;
  /** What searching the term for its best `limit` (20 unless given) takes. */
  work(term: string, limit?: number): SearchWork;
}

function bucket(code: number): number {
  return code < 128 ? code : 128 + (code & 127);
}

function pairBucket(a: number, b: number): number {
  return Math.imul(Math.imul(a, 0x10001) ^ b, 0x9e3779b1) >>> 24;
}

function digitOf(code: number): number {
  return code >= 48 && code <= 57 ? code - 48 : -1;
}

/** The most errors Fuse.js accepts in an m-character pattern: its score, errors / m, stays within the threshold. */
function allowedErrors(m: number): number {
  let k = 0;
  while (k + 1 <= m && (k + 1) / m <= THRESHOLD) k += 1;
  return k;
}

/**
 * The fewest edits that turn the pattern into some stretch of the text in
 * units[start .. end) (Myers' bit-parallel edit distance, searching: a match
 * may start anywhere); 0 exactly when the text holds the pattern. `eq` holds, per UTF-16 unit, bit i for each position i of the
 * pattern that holds it; m is at most 32.
 */
function closestStretch(units: Uint16Array, start: number, end: number, eq: Int32Array, m: number): number {
  const high = 1 << (m - 1);
  let pv = -1;
  let mv = 0;
  let distance = m;
  let best = m;
  for (let j = start; j < end; j += 1) {
    const e = eq[units[j]];
    const xv = e | mv;
    // The sum may carry past 32 bits; the xor keeps the low 32, as intended.
    const xh = (((e & pv) + pv) ^ pv) | e;
    let ph = mv | ~(xh | pv);
    let mh = pv & xh;
    if (ph & high) distance += 1;
    else if (mh & high) distance -= 1;
    ph <<= 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    if (distance < best) best = distance;
  }
  return best;
}

/** Gives the page a turn: input events queued meanwhile run before this resolves. */
export function nextTurn(): Promise<void> {
  if (typeof MessageChannel === 'function') {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function abortError(): Error {
  const error = new Error('The search was replaced by a newer one');
  error.name = 'AbortError';
  return error;
}

/** Fuse.js's order: score, then position in the list. */
function byScore(a: Scored, b: Scored): number {
  return (a.score ?? 0) - (b.score ?? 0) || a.refIndex - b.refIndex;
}

/**
 * Rows of a field's facts, each a bit per product (a 32-bit word holds 32
 * products in list order): the field holds a character bucket, holds a pair
 * bucket, holds digit d at least u times (u from 1 to 7, 7 standing for 7 or
 * more, in the text that holds it most often), holds a text at all.
 */
const CHAR_ROWS = 0;
const PAIR_ROWS = CHAR_ROWS + BUCKETS;
const DIGIT_ROWS = PAIR_ROWS + BUCKETS;
const PRESENT_ROW = DIGIT_ROWS + DIGITS * DIGIT_MOST;
const FIELD_ROWS = PRESENT_ROW + 1;

/** FNV-1a over UTF-16 units: the hash that files each text for the lookup of texts equal to a pattern. */
const TEXT_HASH_SEED = 0x811c9dc5 | 0;
const TEXT_HASH_PRIME = 0x01000193;

function textHashOf(text: string): number {
  let hash = TEXT_HASH_SEED;
  for (let i = 0; i < text.length; i += 1) hash = Math.imul(hash ^ text.charCodeAt(i), TEXT_HASH_PRIME);
  return hash;
}

/** Arabic, its supplement and presentation forms, and the joiners and marks written with them: no case. */
function caseless(code: number): boolean {
  return (
    (code >= 0x0600 && code <= 0x06ff) ||
    (code >= 0x0750 && code <= 0x077f) ||
    (code >= 0x200b && code <= 0x200f) ||
    (code >= 0xfb50 && code <= 0xfdff) ||
    (code >= 0xfe70 && code <= 0xfeff)
  );
}

/** A power of two at least twice `count`, so the chains stay short. */
function hashTableSize(count: number): number {
  let size = 16;
  while (size < 2 * count) size *= 2;
  return size;
}

/** The array at twice its length, holding what it held. */
function grown<A extends Int32Array<ArrayBuffer> | Uint16Array<ArrayBuffer>>(array: A): A {
  const next = new (array.constructor as new (length: number) => A)(array.length * 2);
  next.set(array);
  return next;
}

/** Products indexed between two looks at the clock while the index is built in turns. */
const BUILD_STEP = 256;

/**
 * The index, built a step of BUILD_STEP products at a time: each `yield` is a
 * point where the builder may give the page a turn. Running it to the end
 * without pausing is the plain synchronous build.
 */
export function* indexSteps(list: readonly Product[]): Generator<void, ProductSearchIndex, void> {
  const products = [...list];
  // Fuse.js's own records, added one by one exactly as its constructor would create them.
  const fuseIndex = Fuse.createIndex(PRODUCT_SEARCH_OPTIONS.keys ?? [], [], { getFn: PRODUCT_SEARCH_OPTIONS.getFn });
  for (let i = 0; i < products.length; i += 1) {
    fuseIndex.add(products[i], i);
    if ((i + 1) % BUILD_STEP === 0) yield;
  }
  const fuse = new Fuse(products, PRODUCT_SEARCH_OPTIONS, fuseIndex);
  const { keys, records } = fuseIndex.toJSON() as unknown as { keys: unknown[]; records: IndexRecord[] };
  const fieldCount = keys.length;
  const recordCount = records.length;
  // Fuse.js divides the weights by their sum, added in key order.
  let totalWeight = 0;
  for (const key of PRODUCT_SEARCH_KEYS) totalWeight += key.weight;
  const weights = PRODUCT_SEARCH_KEYS.map((key) => key.weight / totalWeight);
  const slots = recordCount * fieldCount;
  // Words of products, and the facts: row `row` of field f spans bits[((f * FIELD_ROWS) + row) * words ...] for `words` words.
  const words = Math.ceil(recordCount / 32);
  const bits = new Int32Array(fieldCount * FIELD_ROWS * words);
  // Which fields of a record hold a text, one bit each.
  const present = new Uint8Array(recordCount);
  // Each field's texts in Fuse.js's order: field f of record r owns texts firstText[r * fieldCount + f] up to the next.
  const firstText = new Int32Array(slots + 1);
  // The texts as Fuse.js compares them, lower-cased, one after another in one array of UTF-16 units: text t
  // spans chars[textStart[t] .. textStart[t + 1]), so a record's texts lie together.
  let chars: Uint16Array<ArrayBuffer> = new Uint16Array(1 << 16);
  let textStart: Int32Array<ArrayBuffer> = new Int32Array(1024);
  let textCount = 0;
  let charCount = 0;
  // A text's exponent in Fuse.js's product (weight times norm), as an index into `exponents`.
  let textExponent: Int32Array<ArrayBuffer> = new Int32Array(1024);
  // The last norm met in each field and its exponent's index: texts of a field mostly share one.
  const lastNorm = new Float64Array(fieldCount).fill(-1);
  const lastExponent = new Int32Array(fieldCount);
  const exponents: number[] = [];
  const exponentIds = new Map<number, number>();
  // Per text its record and a hash of it, so that the texts equal to a pattern (they score EPSILON) are found
  // without a map of every text: chained by hash in `equalHead` / `equalNext` once all are known.
  let textRecord: Int32Array<ArrayBuffer> = new Int32Array(1024);
  let textHash: Int32Array<ArrayBuffer> = new Int32Array(1024);
  // A record's exponents, field by field in text order, as one of few shapes shared by many records.
  const shapeOf = new Int32Array(recordCount);
  const shapes: number[][][] = [];
  const shapeIds = new Map<number, number[]>();
  const shapeRecord: number[] = [];
  /** Whether records a and b have one shape: as many texts per field, of the same exponents. */
  function sameShape(a: number, b: number): boolean {
    for (let field = 0; field < fieldCount; field += 1) {
      const at = firstText[a * fieldCount + field];
      const bt = firstText[b * fieldCount + field];
      const count = firstText[a * fieldCount + field + 1] - at;
      if (firstText[b * fieldCount + field + 1] - bt !== count) return false;
      for (let i = 0; i < count; i += 1) if (textExponent[at + i] !== textExponent[bt + i]) return false;
    }
    return true;
  }
  const counts = new Uint8Array(DIGITS);
  const most = new Uint8Array(DIGITS);
  for (let r = 0; r < recordCount; r += 1) {
    if (r > 0 && r % BUILD_STEP === 0) yield;
    const record = records[r];
    const word = r >>> 5;
    const bit = 1 << (r & 31);
    for (let field = 0; field < fieldCount; field += 1) {
      const slot = r * fieldCount + field;
      const rows = field * FIELD_ROWS;
      firstText[slot] = textCount;
      const value = record.$[field];
      if (value === undefined) continue;
      most.fill(0);
      let digitsSeen = 0;
      const many = Array.isArray(value) ? value : null;
      for (let x = 0, count = many === null ? 1 : many.length; x < count; x += 1) {
        const { v, n } = many === null ? (value as { v: string; n: number }) : many[x];
        // Fuse.js compares lower-cased text, one UTF-16 unit at a time. ASCII is
        // lowered unit by unit on the way; Arabic has no case; a text holding any
        // other unit is lowered whole first and gone through again (what was set
        // on the way stays true: the units before that one lower alike).
        let text = v;
        let lowered = false;
        let hash = TEXT_HASH_SEED;
        const t = textCount;
        if (t + 1 >= textStart.length) {
          textStart = grown(textStart);
          textExponent = grown(textExponent);
          textRecord = grown(textRecord);
          textHash = grown(textHash);
        }
        for (;;) {
          counts.fill(0);
          hash = TEXT_HASH_SEED;
          charCount = textStart[t];
          while (charCount + text.length > chars.length) chars = grown(chars);
          let previous = -1;
          let whole = true;
          for (let i = 0; i < text.length; i += 1) {
            let code = text.charCodeAt(i);
            if (code < 128) {
              if (code >= 65 && code <= 90) code += 32;
            } else if (!lowered && !caseless(code)) {
              whole = false;
              break;
            }
            chars[charCount++] = code;
            hash = Math.imul(hash ^ code, TEXT_HASH_PRIME);
            bits[(rows + CHAR_ROWS + bucket(code)) * words + word] |= bit;
            if (previous >= 0) bits[(rows + PAIR_ROWS + pairBucket(previous, code)) * words + word] |= bit;
            previous = code;
            const d = digitOf(code);
            if (d >= 0) {
              if (counts[d] < DIGIT_MOST) counts[d] += 1;
              digitsSeen |= 1 << d;
            }
          }
          if (whole) break;
          text = v.toLowerCase();
          lowered = true;
        }
        textCount += 1;
        textStart[textCount] = charCount;
        if (n !== lastNorm[field]) {
          const exponent = weights[field] * n;
          let id = exponentIds.get(exponent);
          if (id === undefined) {
            id = exponents.length;
            exponents.push(exponent);
            exponentIds.set(exponent, id);
          }
          lastNorm[field] = n;
          lastExponent[field] = id;
        }
        textExponent[t] = lastExponent[field];
        textRecord[t] = r;
        textHash[t] = hash;
        present[r] |= 1 << field;
        for (let d = 0; d < DIGITS; d += 1) if (counts[d] > most[d]) most[d] = counts[d];
      }
      bits[(rows + PRESENT_ROW) * words + word] |= bit;
      for (let d = 0; digitsSeen !== 0; d += 1, digitsSeen >>>= 1) {
        if ((digitsSeen & 1) === 0) continue;
        for (let u = 1; u <= most[d]; u += 1) bits[(rows + DIGIT_ROWS + d * DIGIT_MOST + u - 1) * words + word] |= bit;
      }
    }
    firstText[(r + 1) * fieldCount] = textCount;
    // Shapes are few: filed by a small hash of their ids, told apart by comparing with the first record of each.
    let key = 0;
    for (let slot = r * fieldCount; slot < (r + 1) * fieldCount; slot += 1) {
      for (let t = firstText[slot]; t < firstText[slot + 1]; t += 1) key = (Math.imul(key, 31) + textExponent[t] + 1) & 0x3fffffff;
      key = Math.imul(key, 31) & 0x3fffffff;
    }
    let sameKey = shapeIds.get(key);
    let id = -1;
    if (sameKey === undefined) shapeIds.set(key, (sameKey = []));
    for (const other of sameKey) if (sameShape(shapeRecord[other], r)) id = other;
    if (id < 0) {
      id = shapes.length;
      const shape: number[][] = [];
      for (let slot = r * fieldCount; slot < (r + 1) * fieldCount; slot += 1) shape.push(Array.from(textExponent.subarray(firstText[slot], firstText[slot + 1])));
      shapes.push(shape);
      shapeRecord.push(r);
      sameKey.push(id);
    }
    shapeOf[r] = id;
  }
  firstText[slots] = textCount;
  const equalHead = new Int32Array(hashTableSize(textCount)).fill(-1);
  const equalNext = new Int32Array(textCount);
  const equalMask = equalHead.length - 1;
  for (let t = textCount - 1; t >= 0; t -= 1) {
    const at = textHash[t] & equalMask;
    equalNext[t] = equalHead[at];
    equalHead[at] = t;
  }

  /** Whether text t is the pattern. */
  function textIs(t: number, pattern: string): boolean {
    const start = textStart[t];
    if (textStart[t + 1] - start !== pattern.length) return false;
    for (let i = 0; i < pattern.length; i += 1) if (chars[start + i] !== pattern.charCodeAt(i)) return false;
    return true;
  }
  // Per word of products, the shapes its products have, each with the word's bits of those having it.
  const wordShapeStart = new Int32Array(words + 1);
  const shapesOfWords: number[] = [];
  const masksOfWords: number[] = [];
  for (let w = 0; w < words; w += 1) {
    wordShapeStart[w] = shapesOfWords.length;
    for (let r = w << 5; r < Math.min(recordCount, (w + 1) << 5); r += 1) {
      let at = wordShapeStart[w];
      while (at < shapesOfWords.length && shapesOfWords[at] !== shapeOf[r]) at += 1;
      if (at === shapesOfWords.length) {
        shapesOfWords.push(shapeOf[r]);
        masksOfWords.push(0);
      }
      masksOfWords[at] |= 1 << (r & 31);
    }
  }
  wordShapeStart[words] = shapesOfWords.length;
  const wordShapes = Int32Array.from(shapesOfWords);
  const wordShapeMasks = Int32Array.from(masksOfWords);
  const exponentOf = Uint16Array.from(textExponent.subarray(0, textCount));
  const exponentCount = exponents.length;
  const shapeCount = shapes.length;
  // One table of Myers masks, cleared after every search, rather than 256 KB afresh each time.
  const eq = new Int32Array(65536);

  /** What one term needs to bound fields: its characters, pieces and the factors a text can contribute. */
  type Query = {
    pattern: string;
    m: number;
    k: number;
    /**
     * The character count's steps, each a row (offset within a field's rows,
     * times the words) and how many of the pattern's characters a product
     * lacking it lacks: a character bucket for its count, a digit once per
     * time the pattern holds it (its count rows; the "7 or more" row for the rest).
     */
    steps: Int32Array;
    stepTimes: Int32Array;
    /** k + 1 pieces, each held when all its probes are (rows as above): a one-character piece's character, a longer one's pairs. */
    pieceStart: Int32Array;
    probes: Int32Array;
    /**
     * Factor a text contributes with e errors (row e, e from 0 to k) or as the
     * pattern itself (row k + 1), per exponent: Math.pow of exactly what
     * Fuse.js raises, so products of them are Fuse.js's own numbers.
     */
    factors: Float64Array;
    /** Records holding a text equal to the pattern, if any, as a set and as words of bits. */
    equal: Set<number> | null;
    equalBits: Int32Array | null;
  };

  function query(term: string): Query | null {
    const pattern = term.toLowerCase();
    const m = pattern.length;
    if (m === 0 || m > MAX_PATTERN) return null;
    const k = allowedErrors(m);
    const counts = new Map<number, number>();
    for (let i = 0; i < m; i += 1) {
      const b = bucket(pattern.charCodeAt(i));
      counts.set(b, (counts.get(b) ?? 0) + 1);
    }
    const steps: number[] = [];
    const stepTimes: number[] = [];
    for (const [b, times] of counts) {
      // A digit's bucket is its own code: no other character shares it.
      const d = digitOf(b);
      if (d < 0) {
        steps.push((CHAR_ROWS + b) * words);
        stepTimes.push(times);
        continue;
      }
      for (let u = 1; u <= Math.min(times, DIGIT_MOST); u += 1) {
        steps.push((DIGIT_ROWS + d * DIGIT_MOST + u - 1) * words);
        stepTimes.push(1);
      }
      // Held 7 times stands for held as often as the pattern holds it.
      if (times > DIGIT_MOST) {
        steps.push((DIGIT_ROWS + d * DIGIT_MOST + DIGIT_MOST - 1) * words);
        stepTimes.push(times - DIGIT_MOST);
      }
    }
    // k + 1 pieces as even as they come.
    const pieceStart = new Int32Array(k + 2);
    const probes: number[] = [];
    for (let p = 0, at = 0; p <= k; p += 1) {
      const end = Math.round(((p + 1) * m) / (k + 1));
      const piece = pattern.slice(at, end);
      at = end;
      pieceStart[p] = probes.length;
      const rows = new Set<number>();
      if (piece.length === 1) rows.add(CHAR_ROWS + bucket(piece.charCodeAt(0)));
      else for (let i = 1; i < piece.length; i += 1) rows.add(PAIR_ROWS + pairBucket(piece.charCodeAt(i - 1), piece.charCodeAt(i)));
      for (const row of rows) probes.push(row * words);
    }
    pieceStart[k + 1] = probes.length;
    const factors = new Float64Array((k + 2) * exponentCount);
    for (let e = 0; e <= k + 1; e += 1) {
      // Fuse.js: max(0.001, errors / m), and a text equal to the pattern scores 0, counted as EPSILON.
      const score = e === k + 1 ? Number.EPSILON : Math.max(0.001, e / m);
      for (let x = 0; x < exponentCount; x += 1) factors[e * exponentCount + x] = Math.pow(score, exponents[x]);
    }
    let equal: Set<number> | null = null;
    let equalBits: Int32Array | null = null;
    for (let t = equalHead[textHashOf(pattern) & equalMask]; t >= 0; t = equalNext[t]) {
      if (!textIs(t, pattern)) continue;
      if (equal === null || equalBits === null) {
        equal = new Set();
        equalBits = new Int32Array(words);
      }
      const r = textRecord[t];
      equal.add(r);
      equalBits[r >>> 5] |= 1 << (r & 31);
    }
    return {
      pattern, m, k, steps: Int32Array.from(steps), stepTimes: Int32Array.from(stepTimes),
      pieceStart, probes: Int32Array.from(probes), factors, equal, equalBits,
    };
  }

  /**
   * The records that pass the cheap bound, in groups: a record's cheap bound
   * depends only on its class (per field, the least errors the facts allow,
   * k + 1 when the field cannot match), its shape and whether it holds the
   * pattern itself, so it is worked out once a group. A group's records are
   * kept in list order, as words of products with the bits of its own, and
   * the groups taken by bound give the candidates in the order of the ranking
   * without a heap of them all.
   */
  class Groups {
    /**
     * Per group: its bound, its class (fieldCount errors each), how many
     * words it holds and, once ordered, those words
     * orderedWord[start[g] .. start[g + 1]) with its bits of each.
     */
    bound: number[] = [];
    errors: number[] = [];
    /** Per group its shape, and once wanted its cheap factors from each field of boundOrder on (see restOf). */
    shape: number[] = [];
    rest: (Float64Array | null)[] = [];
    private parts: number[] = [];
    start = new Int32Array(1);
    /** Groups by key while the keys of a search are few enough for a table, else by map. */
    private table: Int32Array | null = null;
    private used: number[] = [];
    private map = new Map<number, number>();
    private dense = false;
    readonly orderedWord = new Int32Array(recordCount);
    readonly orderedMask = new Int32Array(recordCount);
    /** The words found by the scan, in list order, with the bits of a group's records and the group. */
    private readonly foundWord = new Int32Array(recordCount);
    private readonly foundMask = new Int32Array(recordCount);
    private readonly foundGroup = new Int32Array(recordCount);
    private found = 0;
    /** Records found. */
    count = 0;

    prepare(keys: number): void {
      this.dense = keys <= DENSE_GROUP_KEYS;
      if (this.dense && this.table === null) this.table = new Int32Array(DENSE_GROUP_KEYS).fill(-1);
    }
    reset(): void {
      if (this.table !== null) for (const key of this.used) this.table[key] = -1;
      this.used = [];
      this.map.clear();
      this.bound = [];
      this.errors = [];
      this.shape = [];
      this.rest = [];
      this.parts = [];
      this.start = new Int32Array(1);
      this.found = 0;
      this.count = 0;
    }
    get(key: number): number {
      return this.dense ? this.table![key] : (this.map.get(key) ?? -1);
    }
    /** A new group for the key, of this bound, class and shape. */
    add(key: number, bound: number, errors: Int32Array, shape: number): number {
      const g = this.bound.length;
      this.bound.push(bound);
      this.shape.push(shape);
      this.rest.push(null);
      for (let field = 0; field < fieldCount; field += 1) this.errors.push(errors[field]);
      this.parts.push(0);
      if (this.dense) {
        this.table![key] = g;
        this.used.push(key);
      } else this.map.set(key, g);
      return g;
    }
    /** Files the records of word w in `mask` (not 0) in group g. */
    file(w: number, mask: number, g: number): void {
      const at = this.found;
      this.foundWord[at] = w;
      this.foundMask[at] = mask;
      this.foundGroup[at] = g;
      this.found += 1;
      // The records in the mask: its bits, counted in parallel.
      let n = mask - ((mask >>> 1) & 0x55555555);
      n = (n & 0x33333333) + ((n >>> 2) & 0x33333333);
      this.count += Math.imul((n + (n >>> 4)) & 0x0f0f0f0f, 0x01010101) >>> 24;
      this.parts[g] += 1;
    }
    /** Lays the words out group by group, each group in list order; gives the groups by bound. */
    order(): number[] {
      const groups = this.bound.length;
      const start = new Int32Array(groups + 1);
      for (let g = 0; g < groups; g += 1) start[g + 1] = start[g] + this.parts[g];
      const at = start.slice(0, groups);
      for (let i = 0; i < this.found; i += 1) {
        const to = at[this.foundGroup[i]]++;
        this.orderedWord[to] = this.foundWord[i];
        this.orderedMask[to] = this.foundMask[i];
      }
      this.start = start;
      const byBound = Array.from({ length: groups }, (_, g) => g);
      return byBound.sort((a, b) => this.bound[a] - this.bound[b]);
    }
  }

  /** Per field and error count e, the products of a word with at most e errors by the facts; scratch of the scan. */
  const planes = new Int32Array(fieldCount * (MAX_PATTERN + 1));
  const pieces = new Int32Array(MAX_PATTERN + 1);
  const classErrors = new Int32Array(fieldCount);

  /**
   * Bounds the products of words [from, to) cheaply, 32 at a time, and files
   * those that can match in their groups. Per field, a product lacking one of
   * the pattern's characters (or a digit as often) lacks that many of them,
   * and one lacking a piece has an error in it: the products with at most e
   * errors so far are tracked as a word of bits per e, and a field is left
   * as soon as none of the 32 can still match in it.
   */
  function scanWords(q: Query, g: Groups, from: number, to: number): void {
    const { k, steps, stepTimes, pieceStart, probes } = q;
    for (let w = from; w < to; w += 1) {
      let any = 0;
      for (let field = 0; field < fieldCount; field += 1) {
        const base = field * (k + 1);
        const rows = field * FIELD_ROWS * words + w;
        let top = bits[rows + PRESENT_ROW * words];
        for (let e = 0; e <= k; e += 1) planes[base + e] = top;
        for (let s = 0; s < steps.length && top !== 0; s += 1) {
          const held = bits[rows + steps[s]];
          const t = stepTimes[s];
          for (let e = k; e >= t; e -= 1) planes[base + e] = (planes[base + e] & held) | planes[base + e - t];
          for (let e = Math.min(t - 1, k); e >= 0; e -= 1) planes[base + e] &= held;
          top = planes[base + k];
        }
        if (top === 0) continue;
        for (let e = 0; e <= k; e += 1) pieces[e] = top;
        for (let p = 0; p <= k && (pieces[k] & top) !== 0; p += 1) {
          let held = -1;
          for (let at = pieceStart[p]; at < pieceStart[p + 1]; at += 1) held &= bits[rows + probes[at]];
          for (let e = k; e >= 1; e -= 1) pieces[e] = (pieces[e] & held) | pieces[e - 1];
          pieces[0] &= held;
        }
        for (let e = 0; e <= k; e += 1) planes[base + e] &= pieces[e];
        any |= planes[base + k];
      }
      if (any !== 0) split(q, g, w, fieldCount - 1, any, 0);
    }
  }

  /**
   * Files the products of word w in `mask` by their least errors in fields
   * `field` down to 0 (those of the fields above already in classErrors and
   * `cls`), then by shape and by whether they hold the pattern itself.
   */
  function split(q: Query, g: Groups, w: number, field: number, mask: number, cls: number): void {
    const { k } = q;
    if (field >= 0) {
      const base = field * (k + 1);
      let below = 0;
      // Fields left early have all planes clear: k + 1.
      for (let e = 0; e <= k + 1 && mask !== 0; e += 1) {
        const within = e <= k ? planes[base + e] : -1;
        const part = mask & within & ~below;
        below = within;
        if (part === 0) continue;
        mask &= ~part;
        classErrors[field] = e;
        split(q, g, w, field - 1, part, cls * (k + 2) + e);
      }
      return;
    }
    const holding = q.equalBits === null ? 0 : q.equalBits[w];
    for (let at = wordShapeStart[w]; at < wordShapeStart[w + 1]; at += 1) {
      const part = mask & wordShapeMasks[at];
      if (part === 0) continue;
      const shape = wordShapes[at];
      if ((part & ~holding) !== 0) g.file(w, part & ~holding, groupOf(q, g, cls, shape, false));
      if ((part & holding) !== 0) g.file(w, part & holding, groupOf(q, g, cls, shape, true));
    }
  }

  /** The group of the class in classErrors (`cls`) and the shape, made when first met. */
  function groupOf(q: Query, g: Groups, cls: number, shape: number, holds: boolean): number {
    const { k, factors } = q;
    const key = ((holds ? (k + 2) ** fieldCount : 0) + cls) * shapeCount + shape;
    const group = g.get(key);
    if (group >= 0) return group;
    let bound = 1;
    const fields = shapes[shape];
    for (let field = 0; field < fieldCount; field += 1) {
      const errors = classErrors[field];
      if (errors > k) continue;
      // The same factors in the same order as the exact bound and Fuse.js.
      const row = errors * exponentCount;
      for (const x of fields[field]) bound *= factors[row + x];
    }
    // A text that is the pattern itself scores below any bound of errors: such a record comes first.
    return g.add(key, holds ? 0 : bound, classErrors, shape);
  }

  /**
   * The candidates of one search that have been taken from the groups, with
   * their bounds; those with the exact bound that can still enter the best
   * wait in a heap ordered by bound, then position.
   */
  class Candidates {
    count = 0;
    readonly groups = new Groups();
    readonly record = new Int32Array(recordCount);
    readonly group = new Int32Array(recordCount);
    readonly bound = new Float64Array(recordCount);
    /** Fields that match, once the exact bound is known. */
    readonly fields = new Uint8Array(recordCount);
    /** Per candidate and field, the fewest errors the cheap bound allows (k + 1: the field cannot match). */
    readonly errors = new Uint8Array(recordCount * fieldCount);
    /** Heap of candidate numbers. */
    private heap = new Int32Array(recordCount);
    size = 0;
    bounded = 0;

    reset(): void {
      this.count = 0;
      this.size = 0;
      this.bounded = 0;
      this.groups.reset();
    }

    /** Takes record r of group g as a candidate with its cheap bound. */
    add(r: number, g: number): number {
      const c = this.count;
      this.record[c] = r;
      this.group[c] = g;
      this.bound[c] = this.groups.bound[g];
      for (let field = 0; field < fieldCount; field += 1) this.errors[c * fieldCount + field] = this.groups.errors[g * fieldCount + field];
      this.count += 1;
      return c;
    }
    private before(a: number, b: number): boolean {
      const x = this.bound[a];
      const y = this.bound[b];
      return x < y || (x === y && this.record[a] < this.record[b]);
    }
    get top(): number {
      return this.heap[0];
    }
    pop(): number {
      const c = this.heap[0];
      this.size -= 1;
      if (this.size > 0) {
        this.heap[0] = this.heap[this.size];
        this.sink(0);
      }
      return c;
    }
    push(c: number): void {
      const heap = this.heap;
      let i = this.size;
      this.size += 1;
      while (i > 0) {
        const parent = (i - 1) >> 1;
        if (!this.before(c, heap[parent])) break;
        heap[i] = heap[parent];
        i = parent;
      }
      heap[i] = c;
    }
    private sink(i: number): void {
      const heap = this.heap;
      const size = this.size;
      const c = heap[i];
      for (;;) {
        let child = 2 * i + 1;
        if (child >= size) break;
        if (child + 1 < size && this.before(heap[child + 1], heap[child])) child += 1;
        if (!this.before(heap[child], c)) break;
        heap[i] = heap[child];
        i = child;
      }
      heap[i] = c;
    }
  }

  /** Bounds as good as Fuse.js's score to within rounding: one above `limit` by more than this fraction cannot reach it. */
  const ROUNDING = 1e-9;

  /**
   * The order the exact bound works the fields out in: the codes, short and
   * telling for the terms that reach many products, before the title, so that
   * a candidate is most often left before its longest text is scanned.
   */
  const boundOrder = Int32Array.from(
    PRODUCT_SEARCH_KEYS.map((_, field) => field).sort((a, b) => Number(isTitle(a)) - Number(isTitle(b)) || a - b),
  );
  function isTitle(field: number): boolean {
    return PRODUCT_SEARCH_KEYS[field].name === 'title';
  }
  let mostTexts = 0;
  for (let r = 0; r < recordCount; r += 1) mostTexts = Math.max(mostTexts, firstText[(r + 1) * fieldCount] - firstText[r * fieldCount]);
  /** Per text of the candidate being bound (from its first), the factor row of its errors, or -1: no match. */
  const textRows = new Int32Array(mostTexts);

  /**
   * Group g's cheap factors from each field of boundOrder on: entry i is the
   * product of those of the fields boundOrder[i ..]. They depend on the
   * group's class and shape only, so every candidate of it shares them.
   */
  function restOf(q: Query, groups: Groups, g: number): Float64Array {
    const known = groups.rest[g];
    if (known !== null) return known;
    const { k, factors } = q;
    const fields = shapes[groups.shape[g]];
    const rest = new Float64Array(fieldCount + 1);
    rest[fieldCount] = 1;
    for (let i = fieldCount - 1; i >= 0; i -= 1) {
      const field = boundOrder[i];
      const errors = groups.errors[g * fieldCount + field];
      let factor = 1;
      if (errors <= k) for (const x of fields[field]) factor *= factors[errors * exponentCount + x];
      rest[i] = factor * rest[i + 1];
    }
    groups.rest[g] = rest;
    return rest;
  }

  /**
   * Replaces candidate c's bound by the exact one: per matching text its edit
   * distance, the factors multiplied as Fuse.js multiplies them. False when no
   * text matches, or when the bound, taken field by field (in boundOrder) with
   * the cheap bound for the fields not yet worked out, already exceeds `limit`
   * (the score the candidate would have to reach).
   */
  function bindExactly(q: Query, c: Candidates, at: number, limit: number): boolean {
    const { m, k, factors } = q;
    const r = c.record[at];
    // The cheap bound does not foresee a text that is the pattern itself: such a record is worked out in full.
    if (q.equal !== null && q.equal.has(r)) limit = Infinity;
    const errorsOf = c.errors;
    const rest = restOf(q, c.groups, c.group[at]);
    const first = firstText[r * fieldCount];
    let bound = 1;
    let passing = 0;
    c.bounded += 1;
    for (let i = 0; i < fieldCount; i += 1) {
      const field = boundOrder[i];
      if (errorsOf[at * fieldCount + field] > k) continue;
      const slot = r * fieldCount + field;
      for (let t = firstText[slot]; t < firstText[slot + 1]; t += 1) {
        const start = textStart[t];
        const end = textStart[t + 1];
        const errors = closestStretch(chars, start, end, eq, m);
        if (errors > k) {
          textRows[t - first] = -1;
          continue;
        }
        // No errors: the text holds the pattern; of the pattern's own length, it is the pattern.
        const row = errors === 0 && end - start === m ? k + 1 : errors;
        textRows[t - first] = row;
        bound *= factors[row * exponentCount + exponentOf[t]];
        passing |= 1 << field;
      }
      if (bound * rest[i + 1] > limit * (1 + ROUNDING)) return false;
    }
    // The bound itself: the same factors in Fuse.js's order, so that it is Fuse.js's own number.
    bound = 1;
    for (let field = 0; field < fieldCount; field += 1) {
      if (errorsOf[at * fieldCount + field] > k) continue;
      const slot = r * fieldCount + field;
      for (let t = firstText[slot]; t < firstText[slot + 1]; t += 1) {
        const row = textRows[t - first];
        if (row >= 0) bound *= factors[row * exponentCount + exponentOf[t]];
      }
    }
    c.bound[at] = bound;
    c.fields[at] = passing;
    return passing !== 0;
  }

  /** The candidate's index record, cut to its matching fields so Fuse.js spends nothing on the others. */
  function recordOf(c: Candidates, at: number): IndexRecord {
    const record = records[c.record[at]];
    const fields = c.fields[at];
    if (fields === present[c.record[at]]) return record;
    const $: Record<number, IndexField> = {};
    for (let field = 0; field < fieldCount; field += 1) if (fields & (1 << field)) $[field] = record.$[field];
    return { i: record.i, $ };
  }

  const scoring = { ...PRODUCT_SEARCH_OPTIONS, includeScore: true };
  // Records keep their positions in the full list, so ties break as they would there.
  function scoreSlice(term: string, slice: IndexRecord[], limit: number): Scored[] {
    const subset = Fuse.parseIndex<Product>({ keys, records: slice } as never);
    return new Fuse(products, scoring, subset).search(term, { limit });
  }


  /**
   * One search: the cheap bound over the catalogue, then candidates taken
   * best bound first (then by position): from the groups, by bound, each in
   * list order, and from the heap of those with the exact bound. A candidate
   * from a group gets the exact bound and goes to the heap if it can still
   * enter the best; one from the heap joins the next slice Fuse.js scores.
   * The best `limit` scored so far are kept.
   */
  class Search {
    readonly c: Candidates;
    best: Scored[] = [];
    scored = 0;
    private scannedWords = 0;
    private slice: number[] = [];
    private sliceSize = 0;
    /** The groups by bound; those of the bound being taken; the next of `byBound` after them. */
    private byBound: number[] = [];
    private level: number[] = [];
    private nextLevel = 0;
    /** Per group, its word holding the next of its records to take, and the bits of that word not yet taken. */
    private taken = new Int32Array(0);
    private rest = new Int32Array(0);
    /** The group whose next record is the next to take from the groups, or -1 once all are taken. */
    private head = -1;
    constructor(
      readonly q: Query,
      private readonly term: string,
      private readonly limit: number,
    ) {
      this.c = takeCandidates();
      this.c.groups.prepare(2 * (q.k + 2) ** fieldCount * shapeCount);
    }
    /** What the search took, as it stood when it was released. */
    work: SearchWork = { matchable: 0, bounded: 0, scored: 0 };
    /** Hands the candidate arrays back for the next search; call once, when this one is over. */
    release(): void {
      this.work = { matchable: this.c.groups.count, bounded: this.c.bounded, scored: this.scored };
      giveBack(this.c);
    }
    /** Bounds the next stretch of the catalogue; false once all is bounded. */
    scan(): boolean {
      if (this.scannedWords >= words) return false;
      const to = Math.min(words, this.scannedWords + SCAN_STEP / 32);
      scanWords(this.q, this.c.groups, this.scannedWords, to);
      this.scannedWords = to;
      if (this.scannedWords < words) return true;
      const { groups } = this.c;
      this.byBound = groups.order();
      this.taken = groups.start.slice(0, this.byBound.length);
      this.rest = new Int32Array(this.byBound.length);
      for (let g = 0; g < this.byBound.length; g += 1) this.rest[g] = groups.orderedMask[this.taken[g]];
      this.advance();
      return false;
    }
    /** Group g's next record to take; the group must have one left. */
    private nextOf(g: number): number {
      const rest = this.rest[g];
      return (this.c.groups.orderedWord[this.taken[g]] << 5) + 31 - Math.clz32(rest & -rest);
    }
    /** Takes group g's next record. */
    private take(g: number): number {
      const r = this.nextOf(g);
      const rest = this.rest[g];
      this.rest[g] = rest & (rest - 1);
      if (this.rest[g] === 0) {
        this.taken[g] += 1;
        if (this.taken[g] < this.c.groups.start[g + 1]) this.rest[g] = this.c.groups.orderedMask[this.taken[g]];
      }
      return r;
    }
    /** Finds the group holding the next record to take: the least position among the groups of the least bound left. */
    private advance(): void {
      const { bound } = this.c.groups;
      for (;;) {
        let head = -1;
        let first = 0;
        for (const g of this.level) {
          if (this.rest[g] === 0) continue;
          const r = this.nextOf(g);
          if (head < 0 || r < first) {
            head = g;
            first = r;
          }
        }
        if (head >= 0 || this.nextLevel === this.byBound.length) {
          this.head = head;
          return;
        }
        const level = bound[this.byBound[this.nextLevel]];
        this.level = [];
        while (this.nextLevel < this.byBound.length && bound[this.byBound[this.nextLevel]] === level) {
          this.level.push(this.byBound[this.nextLevel]);
          this.nextLevel += 1;
        }
      }
    }
    /** Whether the next candidate comes from the groups rather than the heap. */
    private groupFirst(): boolean {
      const { c, head } = this;
      if (head < 0) return false;
      if (c.size === 0) return true;
      const { groups } = c;
      const x = groups.bound[head];
      const y = c.bound[c.top];
      return x < y || (x === y && this.nextOf(head) < c.record[c.top]);
    }
    private scoreSlice(slice: readonly number[]): void {
      if (slice.length === 0) return;
      const records = slice.map((at) => recordOf(this.c, at));
      this.scored += records.length;
      this.best = [...this.best, ...scoreSlice(this.term, records, this.limit)].sort(byScore).slice(0, this.limit);
    }
    /** The score a candidate must reach to enter the best: the worst of them once there are `limit`. */
    private entry(): number {
      return this.best.length < this.limit ? Infinity : (this.best[this.limit - 1].score ?? 0);
    }
    /** Whether the next candidate, and so every one after it, cannot enter the best. */
    private closed(): boolean {
      const { c, best, limit } = this;
      if (this.head < 0 && c.size === 0) return true;
      if (best.length < limit) return false;
      let bound: number;
      let record: number;
      if (this.groupFirst()) {
        bound = c.groups.bound[this.head];
        record = this.nextOf(this.head);
      } else {
        bound = c.bound[c.top];
        record = c.record[c.top];
      }
      const worst = best[limit - 1];
      const score = worst.score ?? 0;
      return bound > score || (bound === score && record > worst.refIndex);
    }
    /**
     * Does a stretch of the ranking: exact bounds (at most BOUND_STEP) until a
     * slice is ready, then scores it. False once the best are known.
     */
    rank(): boolean {
      const { c, q } = this;
      // The Myers masks are shared by all searches: set for this stretch only (another search may run in between).
      for (let i = 0; i < q.m; i += 1) eq[q.pattern.charCodeAt(i)] |= 1 << i;
      try {
        let bounds = 0;
        if (this.sliceSize === 0) this.sliceSize = this.limit;
        while (this.slice.length < this.sliceSize && bounds < BOUND_STEP && !this.closed()) {
          if (this.groupFirst()) {
            const g = this.head;
            const at = c.add(this.take(g), g);
            this.advance();
            bounds += 1;
            if (bindExactly(q, c, at, this.entry())) c.push(at);
          } else this.slice.push(c.pop());
        }
      } finally {
        for (let i = 0; i < q.m; i += 1) eq[q.pattern.charCodeAt(i)] = 0;
      }
      if (this.slice.length > 0 && (this.slice.length >= this.sliceSize || this.closed())) {
        this.scoreSlice(this.slice);
        this.slice = [];
        // The bounds are mostly the scores themselves, so the first `limit` are usually the answer.
        this.sliceSize = Math.min(SLICE, 2 * this.sliceSize);
      }
      return !(this.slice.length === 0 && this.closed());
    }
    products(): Product[] {
      return this.best.map((result) => result.item);
    }
  }

  // The arrays of one search, kept for the next: a search at a time is the rule, two at once (in turns) the exception.
  let spare: Candidates | null = null;
  function takeCandidates(): Candidates {
    const c = spare ?? new Candidates();
    spare = null;
    return c;
  }
  function giveBack(c: Candidates): void {
    c.reset();
    spare = c;
  }

  function runNow(term: string, limit: number): Search | null {
    const q = query(term);
    if (q === null) return null;
    const s = new Search(q, term, limit);
    try {
      while (s.scan());
      while (s.rank());
    } finally {
      s.release();
    }
    return s;
  }

  return {
    fuse,
    products,
    search(term, limit) {
      const s = runNow(term, limit);
      if (s === null) return fuse.search(term, { limit }).map((result) => result.item);
      return s.products();
    },
    async searchInTurns(term, limit, signal) {
      if (signal.aborted) throw abortError();
      const q = query(term);
      if (q === null) return fuse.search(term, { limit }).map((result) => result.item);
      const s = new Search(q, term, limit);
      try {
        while (s.scan()) {
          await nextTurn();
          if (signal.aborted) throw abortError();
        }
        while (s.rank()) {
          await nextTurn();
          if (signal.aborted) throw abortError();
        }
      } finally {
        s.release();
      }
      return s.products();
    },
    work(term, limit = 20) {
      const s = runNow(term, limit);
      if (s === null) return { matchable: recordCount, bounded: 0, scored: recordCount };
      return s.work;
    },
  };
}

export function buildProductSearchIndex(list: readonly Product[]): ProductSearchIndex {
  const steps = indexSteps(list);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}
