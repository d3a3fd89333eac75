// The tables a product search index is made of, as the build leaves them and
// every search reads them (nothing here changes after the build but the
// scratch row `textRows`).
//
// Records, fields and texts are numbered as Fuse.js numbers them: record r is
// product r of the list, field f is key f of PRODUCT_SEARCH_KEYS, and a
// field's texts (one, or one per additional barcode) lie in Fuse.js's order.
// A text's characters are kept as Fuse.js compares them: folded and
// lower-cased.
import type Fuse from 'fuse.js';
import type { Product } from '../db/repositories/stock';
import type { IndexRecord } from './fuseRules';

export interface SearchTables {
  readonly products: readonly Product[];
  /** Fuse.js's keys as its index holds them, and its record of product r. */
  readonly keys: unknown[];
  recordOf(r: number): IndexRecord;
  /** Fuse.js over the whole list, for the terms the bounds cannot serve; made when first wanted. */
  wholeFuse(): Fuse<Product>;
  readonly fieldCount: number;
  readonly recordCount: number;
  /** Words of products: 32 products a word. */
  readonly words: number;
  /** The facts (see facts.ts): row `row` of field f spans bits[((f * FIELD_ROWS) + row) * words ...] for `words` words. */
  readonly bits: Int32Array;
  /** The positions of the codes (see facts.ts): field f's row spans positions[((codeField[f] * POSITION_FIELD_ROWS) + row) * words ...]; codeField is -1 for the title. */
  readonly positions: Int32Array;
  readonly codeField: Int32Array;
  /** Which fields of a record hold a text, one bit each. */
  readonly present: Uint8Array;
  /** Field f of record r owns texts firstText[r * fieldCount + f] up to the next. */
  readonly firstText: Int32Array;
  /** The texts one after another: text t spans chars[textStart[t] .. textStart[t + 1]), so a record's texts lie together. */
  readonly chars: Uint16Array;
  readonly textStart: Int32Array;
  readonly textCount: number;
  /** The distinct exponents (weight times norm) of texts in Fuse.js's product, and per text the index of its own. */
  readonly exponents: readonly number[];
  readonly exponentCount: number;
  readonly exponentOf: Uint16Array;
  /** Per text its record; texts chained by hash (equalHead by hash & equalMask, then equalNext) to find those equal to a pattern. */
  readonly textRecord: Int32Array;
  readonly equalHead: Int32Array;
  readonly equalNext: Int32Array;
  readonly equalMask: number;
  /** The few shapes records have: per field, the exponents of its texts in order. */
  readonly shapes: readonly (readonly (readonly number[])[])[];
  readonly shapeCount: number;
  /** Per word of products, the shapes its products have (wordShapes[wordShapeStart[w] ..]), each with the word's bits of those having it. */
  readonly wordShapeStart: Int32Array;
  readonly wordShapes: Int32Array;
  readonly wordShapeMasks: Int32Array;
  /** Scratch of the exact bound: per text of the candidate being bound (from its first), the factor row of its errors, or -1. */
  readonly textRows: Int32Array;
}
