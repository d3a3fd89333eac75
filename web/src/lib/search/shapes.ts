// Shapes of records: a record's exponents, field by field in text order. Many
// records share one shape (a title and a code each, of the same norms), and a
// bound depends on a record's shape and its errors only, so bounds are worked
// out per shape rather than per record.

/** Files each record's shape as the build meets it, numbering the distinct ones. */
export class ShapeFiler {
  readonly shapes: number[][][] = [];
  /** Shapes filed by a small hash of their exponents, told apart by comparing with the first record of each. */
  private readonly ids = new Map<number, number[]>();
  private readonly firstRecord: number[] = [];

  constructor(private readonly fieldCount: number) {}

  /** The shape of record r, whose texts are filed in firstText and textExponent. */
  shapeOf(r: number, firstText: Int32Array, textExponent: Int32Array): number {
    const { fieldCount } = this;
    let key = 0;
    for (let slot = r * fieldCount; slot < (r + 1) * fieldCount; slot += 1) {
      for (let t = firstText[slot]; t < firstText[slot + 1]; t += 1)
        key = (Math.imul(key, 31) + textExponent[t] + 1) & 0x3fffffff;
      key = Math.imul(key, 31) & 0x3fffffff;
    }
    let sameKey = this.ids.get(key);
    let id = -1;
    if (sameKey === undefined) this.ids.set(key, (sameKey = []));
    for (const other of sameKey) if (this.sameShape(this.firstRecord[other], r, firstText, textExponent)) id = other;
    if (id < 0) {
      id = this.shapes.length;
      const shape: number[][] = [];
      for (let slot = r * fieldCount; slot < (r + 1) * fieldCount; slot += 1)
        shape.push(Array.from(textExponent.subarray(firstText[slot], firstText[slot + 1])));
      this.shapes.push(shape);
      this.firstRecord.push(r);
      sameKey.push(id);
    }
    return id;
  }

  /** Whether records a and b have one shape: as many texts per field, of the same exponents. */
  private sameShape(a: number, b: number, firstText: Int32Array, textExponent: Int32Array): boolean {
    const { fieldCount } = this;
    for (let field = 0; field < fieldCount; field += 1) {
      const at = firstText[a * fieldCount + field];
      const bt = firstText[b * fieldCount + field];
      const count = firstText[a * fieldCount + field + 1] - at;
      if (firstText[b * fieldCount + field + 1] - bt !== count) return false;
      for (let i = 0; i < count; i += 1) if (textExponent[at + i] !== textExponent[bt + i]) return false;
    }
    return true;
  }
}

/** Per word of products, the shapes its products have, each with the word's bits of those having it. */
export function wordShapesOf(
  shapeOf: Int32Array,
  recordCount: number,
  words: number,
): { wordShapeStart: Int32Array; wordShapes: Int32Array; wordShapeMasks: Int32Array } {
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
  return { wordShapeStart, wordShapes: Int32Array.from(shapesOfWords), wordShapeMasks: Int32Array.from(masksOfWords) };
}
