// What one typed term needs before any product is bounded: the pattern as
// Fuse.js compares it, the errors it allows, the facts a matching field must
// hold, the factors a text can contribute to a score, and the records holding
// a text that is the pattern itself.
import {
  bucket,
  CHAR_ROWS,
  DIGIT_MOST,
  DIGIT_ROWS,
  digitOf,
  PAIR_ROWS,
  pairBucket,
  POSITION_BUCKETS,
  positionBucket,
  POSITIONS,
  textHashOf,
} from './facts';
import { allowedErrors, MAX_PATTERN } from './fuseRules';
import type { SearchTables } from './tables';

export type Query = {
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
  /** k + 1 pieces, each held when all its probes are (rows as above): a one-character piece's character, a longer one's pairs and its characters other than digits. */
  pieceStart: Int32Array;
  probes: Int32Array;
  /**
   * Per unit i of the pattern, the row of its bucket at position i (times
   * the words), to be moved along by an offset; null for a pattern longer
   * than the positions a code's facts tell.
   */
  placeRows: Int32Array | null;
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

/** The term's query, or null when the bounds cannot serve it (empty, or longer than Fuse.js matches whole). */
export function queryOf(tables: SearchTables, term: string): Query | null {
  const { words, exponents, exponentCount, equalHead, equalNext, equalMask, textRecord } = tables;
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
  // The order of the steps leaves the count as it is; a digit held many times is rarer than
  // one held once, and a field is left sooner where few of its products can match.
  const byTimes = [...counts].sort((a, b) => b[1] - a[1]);
  for (const [b, times] of byTimes) {
    // A digit's bucket is its own code: no other character shares it.
    const d = digitOf(b);
    if (d < 0) {
      steps.push((CHAR_ROWS + b) * words);
      stepTimes.push(times);
      continue;
    }
    for (let u = Math.min(times, DIGIT_MOST); u >= 1; u -= 1) {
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
    else {
      // A piece untouched by the edits lies in the field as it is, so the field holds its characters as
      // well as its pairs; a row only ever says "may hold", so asking more of them never leaves out a
      // field that holds the piece. The characters weed out what a pair shares its bucket with ("il"
      // and "u-"). Digits are left to their counts: probing them slows the digit terms more than it weeds.
      for (let i = 1; i < piece.length; i += 1)
        rows.add(PAIR_ROWS + pairBucket(piece.charCodeAt(i - 1), piece.charCodeAt(i)));
      for (let i = 0; i < piece.length; i += 1)
        if (digitOf(piece.charCodeAt(i)) < 0) rows.add(CHAR_ROWS + bucket(piece.charCodeAt(i)));
    }
    for (const row of rows) probes.push(row * words);
  }
  pieceStart[k + 1] = probes.length;
  let placeRows: Int32Array | null = null;
  if (m <= POSITIONS) {
    placeRows = new Int32Array(m);
    for (let i = 0; i < m; i += 1)
      placeRows[i] = (i * POSITION_BUCKETS + positionBucket(pattern.charCodeAt(i))) * words;
  }
  const factors = new Float64Array((k + 2) * exponentCount);
  for (let e = 0; e <= k + 1; e += 1) {
    // Fuse.js: max(0.001, errors / m), and a text equal to the pattern scores 0, counted as EPSILON.
    const score = e === k + 1 ? Number.EPSILON : Math.max(0.001, e / m);
    for (let x = 0; x < exponentCount; x += 1) factors[e * exponentCount + x] = Math.pow(score, exponents[x]);
  }
  let equal: Set<number> | null = null;
  let equalBits: Int32Array | null = null;
  for (let t = equalHead[textHashOf(pattern) & equalMask]; t >= 0; t = equalNext[t]) {
    if (!textIs(tables, t, pattern)) continue;
    if (equal === null || equalBits === null) {
      equal = new Set();
      equalBits = new Int32Array(words);
    }
    const r = textRecord[t];
    equal.add(r);
    equalBits[r >>> 5] |= 1 << (r & 31);
  }
  return {
    pattern,
    m,
    k,
    steps: Int32Array.from(steps),
    stepTimes: Int32Array.from(stepTimes),
    pieceStart,
    probes: Int32Array.from(probes),
    placeRows,
    factors,
    equal,
    equalBits,
  };
}

/** Whether text t is the pattern. */
function textIs(tables: SearchTables, t: number, pattern: string): boolean {
  const { chars, textStart } = tables;
  const start = textStart[t];
  if (textStart[t + 1] - start !== pattern.length) return false;
  for (let i = 0; i < pattern.length; i += 1) if (chars[start + i] !== pattern.charCodeAt(i)) return false;
  return true;
}
