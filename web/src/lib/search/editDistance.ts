// The exact bound's one measure: how few edits turn a pattern into some
// stretch of a text. Fuse.js's matcher only ever finds real alignments, so the
// errors it counts for a text are never below this.

/**
 * The fewest edits that turn the pattern into some stretch of the text in
 * units[start .. end) (Myers' bit-parallel edit distance, searching: a match
 * may start anywhere); 0 exactly when the text holds the pattern. `eq` holds, per UTF-16 unit, bit i for each position i of the
 * pattern that holds it; m is at most 32.
 */
export function closestStretch(units: Uint16Array, start: number, end: number, eq: Int32Array, m: number): number {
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
