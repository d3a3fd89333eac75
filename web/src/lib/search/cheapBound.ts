// The cheap bound, for every product, from the facts kept per field at build
// time. At least m - e of the pattern's characters lie in a matching stretch
// (for a digit, no more times than the field holds it), and of k + 1 pieces
// of the pattern at least k + 1 - e lie in it untouched. 32 products are
// bounded at once, a bit each, and a product's bound, which depends only on
// its per-field errors and the exponents of its texts, is worked out once for
// all products alike (a group, see groups.ts). The bound multiplies the same
// factors (the same powers, taken from one table) in the order Fuse.js
// multiplies them, so it never exceeds Fuse.js's score.
import { FIELD_ROWS, LONG_ROW, POSITION_BUCKETS, POSITION_FIELD_ROWS, POSITIONS, PRESENT_ROW } from './facts';
import { MAX_PATTERN, PRODUCT_SEARCH_KEYS } from './fuseRules';
import type { Groups } from './groups';
import type { Query } from './query';
import type { SearchTables } from './tables';

const FIELDS = PRODUCT_SEARCH_KEYS.length;
/** Words bounded field by field before their products are filed: each field's rows are read as a few runs. */
const BLOCK = 256;
const PLANES_PER_WORD = FIELDS * (MAX_PATTERN + 1);
/**
 * Per word of a block, field and error count e, the word's products with at
 * most e errors by the facts (word i's field f at i * PLANES_PER_WORD + f *
 * (k + 1)); scratch of the scan.
 */
const planes = new Int32Array(BLOCK * PLANES_PER_WORD);
const pieces = new Int32Array(MAX_PATTERN + 1);
const classErrors = new Int32Array(FIELDS);

/**
 * Bounds the products of words [from, to) cheaply, 32 at a time, and files
 * those that can match in their groups. Per field, a product lacking one of
 * the pattern's characters (or a digit as often) lacks that many of them,
 * and one lacking a piece has an error in it: the products with at most e
 * errors so far are tracked as a word of bits per e, and a field is left
 * as soon as none of the 32 can still match in it.
 */
export function scanWords(tables: SearchTables, q: Query, g: Groups, from: number, to: number): void {
  const { fieldCount, words, bits, codeField } = tables;
  const { k, placeRows } = q;
  for (let start = from; start < to; start += BLOCK) {
    const end = Math.min(to, start + BLOCK);
    for (let field = 0; field < fieldCount; field += 1) {
      const codes = codeField[field];
      for (let w = start; w < end; w += 1) {
        const base = (w - start) * PLANES_PER_WORD + field * (k + 1);
        const rows = field * FIELD_ROWS * words + w;
        if ((k <= 3 ? boundFieldInFour(bits, words, rows, q, base) : boundField(bits, words, rows, q, base)) === 0)
          continue;
        if (codes >= 0 && placeRows !== null && planes[base] !== 0)
          planes[base] &= holdingWhole(tables, placeRows, codes, w, planes[base]);
      }
    }
    for (let w = start; w < end; w += 1) {
      const wordBase = (w - start) * PLANES_PER_WORD;
      let any = 0;
      for (let field = 0; field < fieldCount; field += 1) any |= planes[wordBase + field * (k + 1) + k];
      if (any !== 0) split(tables, q, g, w, wordBase, fieldCount - 1, any, 0);
    }
  }
}

/**
 * One field's planes for the products of one word (rows: the field's rows,
 * moved to the word), left in planes[base ..]; gives the top plane, those
 * that may match with at most k errors.
 */
function boundField(bits: Int32Array, words: number, rows: number, q: Query, base: number): number {
  const { k, steps, stepTimes, pieceStart, probes } = q;
  let top = bits[rows + PRESENT_ROW * words];
  for (let e = 0; e <= k; e += 1) planes[base + e] = top;
  for (let s = 0; s < steps.length && top !== 0; s += 1) {
    const held = bits[rows + steps[s]];
    // Every plane lies within the top one: a step all of its products hold changes none.
    if ((top & ~held) === 0) continue;
    const t = stepTimes[s];
    for (let e = k; e >= t; e -= 1) planes[base + e] = (planes[base + e] & held) | planes[base + e - t];
    for (let e = Math.min(t - 1, k); e >= 0; e -= 1) planes[base + e] &= held;
    top = planes[base + k];
  }
  if (top === 0) return 0;
  for (let e = 0; e <= k; e += 1) pieces[e] = top;
  for (let p = 0; p <= k && (pieces[k] & top) !== 0; p += 1) {
    let held = -1;
    for (let at = pieceStart[p]; at < pieceStart[p + 1]; at += 1) held &= bits[rows + probes[at]];
    if ((pieces[k] & ~held) === 0) continue;
    for (let e = k; e >= 1; e -= 1) pieces[e] = (pieces[e] & held) | pieces[e - 1];
    pieces[0] &= held;
  }
  for (let e = 0; e <= k; e += 1) planes[base + e] &= pieces[e];
  return planes[base + k];
}

/**
 * boundField for patterns of at most 3 errors, its four planes (and four of
 * the pieces) held in locals. With fewer errors allowed the planes above k
 * are worked out as for 3, which leaves those up to k as they are.
 */
function boundFieldInFour(bits: Int32Array, words: number, rows: number, q: Query, base: number): number {
  const { k, steps, stepTimes, pieceStart, probes } = q;
  let p0 = bits[rows + PRESENT_ROW * words];
  let p1 = p0;
  let p2 = p0;
  let p3 = p0;
  let top = p0;
  for (let s = 0; s < steps.length && top !== 0; s += 1) {
    const held = bits[rows + steps[s]];
    if ((top & ~held) === 0) continue;
    const t = stepTimes[s];
    if (t === 1) {
      p3 = (p3 & held) | p2;
      p2 = (p2 & held) | p1;
      p1 = (p1 & held) | p0;
      p0 &= held;
    } else if (t === 2) {
      p3 = (p3 & held) | p1;
      p2 = (p2 & held) | p0;
      p1 &= held;
      p0 &= held;
    } else if (t === 3) {
      p3 = (p3 & held) | p0;
      p2 &= held;
      p1 &= held;
      p0 &= held;
    } else {
      p3 &= held;
      p2 &= held;
      p1 &= held;
      p0 &= held;
    }
    top = k === 3 ? p3 : k === 2 ? p2 : k === 1 ? p1 : p0;
  }
  if (top === 0) {
    // The split reads every field's planes: none of the word's products is within k errors here.
    for (let e = 0; e <= k; e += 1) planes[base + e] = 0;
    return 0;
  }
  let q0 = top;
  let q1 = top;
  let q2 = top;
  let q3 = top;
  let last = top;
  for (let p = 0; p <= k && (last & top) !== 0; p += 1) {
    let held = -1;
    for (let at = pieceStart[p]; at < pieceStart[p + 1]; at += 1) held &= bits[rows + probes[at]];
    if ((q3 & ~held) === 0) continue;
    q3 = (q3 & held) | q2;
    q2 = (q2 & held) | q1;
    q1 = (q1 & held) | q0;
    q0 &= held;
    last = k === 3 ? q3 : k === 2 ? q2 : k === 1 ? q1 : q0;
  }
  planes[base] = p0 & q0;
  if (k >= 1) planes[base + 1] = p1 & q1;
  if (k >= 2) planes[base + 2] = p2 & q2;
  if (k >= 3) planes[base + 3] = p3 & q3;
  return planes[base + k];
}

/**
 * Of the products of word w in `mask`, those whose code field (codes, see
 * facts.ts) may hold the whole pattern: a long text, or one with each of the
 * pattern's units at some one offset. Only they can match it without errors.
 */
function holdingWhole(tables: SearchTables, placeRows: Int32Array, codes: number, w: number, mask: number): number {
  const { positions, words } = tables;
  const rows = codes * POSITION_FIELD_ROWS * words + w;
  const m = placeRows.length;
  let held = mask & positions[rows + LONG_ROW * words];
  const step = POSITION_BUCKETS * words;
  for (let offset = 0, at = rows; offset + m <= POSITIONS && held !== mask; offset += 1, at += step) {
    let here = mask & ~held;
    for (let i = 0; i < m && here !== 0; i += 1) here &= positions[at + placeRows[i]];
    held |= here;
  }
  return held;
}

/**
 * Files the products of word w in `mask` by their least errors in fields
 * `field` down to 0 (those of the fields above already in classErrors and
 * `cls`), then by shape and by whether they hold the pattern itself.
 */
function split(
  tables: SearchTables,
  q: Query,
  g: Groups,
  w: number,
  wordBase: number,
  field: number,
  mask: number,
  cls: number,
): void {
  const { k } = q;
  if (field >= 0) {
    const base = wordBase + field * (k + 1);
    if ((planes[base + k] & mask) === 0) {
      // None of them can match in this field (a field left early has all planes clear): k + 1.
      classErrors[field] = k + 1;
      split(tables, q, g, w, wordBase, field - 1, mask, cls * (k + 2) + k + 1);
      return;
    }
    let below = 0;
    for (let e = 0; e <= k + 1 && mask !== 0; e += 1) {
      const within = e <= k ? planes[base + e] : -1;
      const part = mask & within & ~below;
      below = within;
      if (part === 0) continue;
      mask &= ~part;
      classErrors[field] = e;
      split(tables, q, g, w, wordBase, field - 1, part, cls * (k + 2) + e);
    }
    return;
  }
  const { wordShapeStart, wordShapeMasks, wordShapes } = tables;
  const holding = q.equalBits === null ? 0 : q.equalBits[w];
  for (let at = wordShapeStart[w]; at < wordShapeStart[w + 1]; at += 1) {
    const part = mask & wordShapeMasks[at];
    if (part === 0) continue;
    const shape = wordShapes[at];
    if ((part & ~holding) !== 0) g.file(w, part & ~holding, groupOf(tables, q, g, cls, shape, false));
    if ((part & holding) !== 0) g.file(w, part & holding, groupOf(tables, q, g, cls, shape, true));
  }
}

/** The group of the class in classErrors (`cls`) and the shape, made when first met. */
function groupOf(tables: SearchTables, q: Query, g: Groups, cls: number, shape: number, holds: boolean): number {
  const { fieldCount, shapeCount, exponentCount } = tables;
  const { k, factors } = q;
  const key = ((holds ? (k + 2) ** fieldCount : 0) + cls) * shapeCount + shape;
  const group = g.get(key);
  if (group >= 0) return group;
  let bound = 1;
  const fields = tables.shapes[shape];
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
