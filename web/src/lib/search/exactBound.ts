// The exact bound: per text the true edit distance to its closest stretch
// (Myers' bit-parallel scan), the factors multiplied as Fuse.js multiplies
// them, so the bound equals Fuse.js's score exactly when its errors are
// Fuse.js's. Worked out only for candidates the cheap bound leaves in the
// running, and left early once a candidate cannot reach the best.
import type { Candidates } from './candidates';
import { closestStretch } from './editDistance';
import { PRODUCT_SEARCH_KEYS } from './fuseRules';
import type { Groups } from './groups';
import type { Query } from './query';
import type { SearchTables } from './tables';

/** Bounds as good as Fuse.js's score to within rounding: one above `limit` by more than this fraction cannot reach it. */
const ROUNDING = 1e-9;

function isTitle(field: number): boolean {
  return PRODUCT_SEARCH_KEYS[field].name === 'title';
}

/**
 * The order the exact bound works the fields out in: the codes, short and
 * telling for the terms that reach many products, before the title, so that
 * a candidate is most often left before its longest text is scanned.
 */
const boundOrder = Int32Array.from(
  PRODUCT_SEARCH_KEYS.map((_, field) => field).sort((a, b) => Number(isTitle(a)) - Number(isTitle(b)) || a - b),
);

/** The Myers masks of the pattern being bound, per UTF-16 unit; all clear between two stretches of bounds. */
const eq = new Int32Array(65536);

/**
 * Sets the pattern's Myers masks for a stretch of bounds. They are shared by
 * every search: set for one stretch only and cleared by clearPattern after
 * it, as another search may run in between two stretches.
 */
export function setPattern(q: Query): void {
  for (let i = 0; i < q.m; i += 1) eq[q.pattern.charCodeAt(i)] |= 1 << i;
}

export function clearPattern(q: Query): void {
  for (let i = 0; i < q.m; i += 1) eq[q.pattern.charCodeAt(i)] = 0;
}

/**
 * Group g's cheap factors from each field of boundOrder on: entry i is the
 * product of those of the fields boundOrder[i ..]. They depend on the
 * group's class and shape only, so every candidate of it shares them.
 */
function restOf(tables: SearchTables, q: Query, groups: Groups, g: number): Float64Array {
  const known = groups.rest[g];
  if (known !== null) return known;
  const { fieldCount, exponentCount } = tables;
  const { k, factors } = q;
  const fields = tables.shapes[groups.shape[g]];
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
 * (the score the candidate would have to reach). Call between setPattern and
 * clearPattern.
 */
export function bindExactly(tables: SearchTables, q: Query, c: Candidates, at: number, limit: number): boolean {
  const { fieldCount, firstText, textStart, chars, exponentCount, exponentOf, textRows } = tables;
  const { m, k, factors } = q;
  const r = c.record[at];
  // The cheap bound does not foresee a text that is the pattern itself: such a record is worked out in full.
  if (q.equal !== null && q.equal.has(r)) limit = Infinity;
  const errorsOf = c.errors;
  const rest = restOf(tables, q, c.groups, c.group[at]);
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
