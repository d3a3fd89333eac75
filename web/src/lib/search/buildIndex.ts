// Building a product search index: Fuse.js's own records, made one by one
// exactly as its constructor would make them (indexRecordOf), each filed in
// the tables the bounds read (see tables.ts) as it is made. The build runs as a
// generator: each `yield` is a point where the builder may give the page a
// turn; run to the end without pausing it is the plain synchronous build.
import Fuse from 'fuse.js';
import type { Product } from '../db/repositories/stock';
import {
  bucket,
  caseless,
  CHAR_ROWS,
  DIGIT_MOST,
  DIGIT_ROWS,
  DIGITS,
  digitOf,
  FIELD_ROWS,
  LONG_ROW,
  PAIR_ROWS,
  pairBucket,
  POSITION_BUCKETS,
  POSITION_FIELD_ROWS,
  positionBucket,
  POSITIONS,
  PRESENT_ROW,
  TEXT_HASH_PRIME,
  TEXT_HASH_SEED,
} from './facts';
import {
  IndexTexts,
  indexRecordOf,
  PRODUCT_SEARCH_KEYS,
  PRODUCT_SEARCH_OPTIONS,
  readIndexTexts,
  type IndexRecord,
} from './fuseRules';
import { ShapeFiler, wordShapesOf } from './shapes';
import type { SearchTables } from './tables';

/** Fuse.js's keys as its index holds them. */
const FUSE_KEYS = (Fuse.createIndex(PRODUCT_SEARCH_OPTIONS.keys ?? [], []).toJSON() as unknown as { keys: unknown[] })
  .keys;

/** Products indexed between two looks at the clock while the index is built in turns. */
const BUILD_STEP = 256;

export function* tableSteps(list: readonly Product[]): Generator<void, SearchTables, void> {
  const products = [...list];
  const builder = new TableBuilder(products.length, PRODUCT_SEARCH_KEYS.length);
  const texts = new IndexTexts();
  for (let r = 0; r < products.length; r += 1) {
    if (r > 0 && r % BUILD_STEP === 0) yield;
    readIndexTexts(products[r], r, texts);
    builder.fileTexts(texts, r);
  }
  return builder.finish(products);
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

/** The tables as they are filled, record after record; the per-text arrays grow as texts come. */
class TableBuilder {
  readonly words: number;
  readonly bits: Int32Array;
  readonly positions: Int32Array;
  readonly codeField: Int32Array;
  readonly present: Uint8Array;
  readonly firstText: Int32Array;
  readonly shapeOf: Int32Array;
  chars: Uint16Array<ArrayBuffer> = new Uint16Array(1 << 16);
  textStart: Int32Array<ArrayBuffer> = new Int32Array(1024);
  textCount = 0;
  /** A text's exponent in Fuse.js's product (weight times norm), as an index into `exponents`. */
  textExponent: Int32Array<ArrayBuffer> = new Int32Array(1024);
  /** Per text its record and a hash of it, chained by hash once all are known (texts equal to a pattern score EPSILON). */
  textRecord: Int32Array<ArrayBuffer> = new Int32Array(1024);
  textHash: Int32Array<ArrayBuffer> = new Int32Array(1024);
  readonly exponents: number[] = [];
  private readonly exponentIds = new Map<number, number>();
  /** The last norm met in each field and its exponent's index: texts of a field mostly share one. */
  private readonly lastNorm: Float64Array;
  private readonly lastExponent: Int32Array;
  /** Fuse.js divides the weights by their sum, added in key order. */
  private readonly weights: number[];
  private readonly shapeFiler: ShapeFiler;
  private readonly counts = new Uint8Array(DIGITS);
  private readonly most = new Uint8Array(DIGITS);

  constructor(
    readonly recordCount: number,
    readonly fieldCount: number,
  ) {
    this.words = Math.ceil(recordCount / 32);
    this.bits = new Int32Array(fieldCount * FIELD_ROWS * this.words);
    let codes = 0;
    this.codeField = Int32Array.from(PRODUCT_SEARCH_KEYS, (key) => (key.name === 'title' ? -1 : codes++));
    this.positions = new Int32Array(codes * POSITION_FIELD_ROWS * this.words);
    this.present = new Uint8Array(recordCount);
    this.firstText = new Int32Array(recordCount * fieldCount + 1);
    this.shapeOf = new Int32Array(recordCount);
    this.lastNorm = new Float64Array(fieldCount).fill(-1);
    this.lastExponent = new Int32Array(fieldCount);
    let totalWeight = 0;
    for (const key of PRODUCT_SEARCH_KEYS) totalWeight += key.weight;
    this.weights = PRODUCT_SEARCH_KEYS.map((key) => key.weight / totalWeight);
    this.shapeFiler = new ShapeFiler(fieldCount);
  }

  /** Files product r's texts, its facts and its shape. */
  fileTexts(texts: IndexTexts, r: number): void {
    const { fieldCount, words, bits, positions, codeField, present, firstText, counts, most, lastNorm, lastExponent } =
      this;
    let { chars, textStart, textExponent, textRecord, textHash, textCount } = this;
    let charCount = 0;
    const word = r >>> 5;
    const bit = 1 << (r & 31);
    let at = 0;
    for (let field = 0; field < fieldCount; field += 1) {
      const slot = r * fieldCount + field;
      const rows = field * FIELD_ROWS;
      const codeRows = codeField[field] * POSITION_FIELD_ROWS;
      firstText[slot] = textCount;
      if (at === texts.count || texts.field[at] !== field) continue;
      most.fill(0);
      let digitsSeen = 0;
      for (; at < texts.count && texts.field[at] === field; at += 1) {
        const v = texts.text[at];
        const n = texts.norm[at];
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
          const placed = codeRows >= 0 && text.length <= POSITIONS;
          if (codeRows >= 0 && !placed) positions[(codeRows + LONG_ROW) * words + word] |= bit;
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
            if (placed) positions[(codeRows + i * POSITION_BUCKETS + positionBucket(code)) * words + word] |= bit;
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
          lastNorm[field] = n;
          lastExponent[field] = this.exponentId(this.weights[field] * n);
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
    this.chars = chars;
    this.textStart = textStart;
    this.textExponent = textExponent;
    this.textRecord = textRecord;
    this.textHash = textHash;
    this.textCount = textCount;
    this.shapeOf[r] = this.shapeFiler.shapeOf(r, firstText, textExponent);
  }

  private exponentId(exponent: number): number {
    let id = this.exponentIds.get(exponent);
    if (id === undefined) {
      id = this.exponents.length;
      this.exponents.push(exponent);
      this.exponentIds.set(exponent, id);
    }
    return id;
  }

  finish(products: readonly Product[]): SearchTables {
    const { recordCount, fieldCount, words, textCount, firstText, textHash } = this;
    firstText[recordCount * fieldCount] = textCount;
    const equalHead = new Int32Array(hashTableSize(textCount)).fill(-1);
    const equalNext = new Int32Array(textCount);
    const equalMask = equalHead.length - 1;
    for (let t = textCount - 1; t >= 0; t -= 1) {
      const at = textHash[t] & equalMask;
      equalNext[t] = equalHead[at];
      equalHead[at] = t;
    }
    let mostTexts = 0;
    for (let r = 0; r < recordCount; r += 1)
      mostTexts = Math.max(mostTexts, firstText[(r + 1) * fieldCount] - firstText[r * fieldCount]);
    const { shapes } = this.shapeFiler;
    // Fuse.js's records are made when first wanted: a search scores a few products, and only
    // a term the bounds cannot serve searches them all.
    const records: (IndexRecord | undefined)[] = new Array(recordCount);
    const recordOf = (r: number): IndexRecord => (records[r] ??= indexRecordOf(products[r], r));
    let fuse: Fuse<Product> | null = null;
    const wholeFuse = (): Fuse<Product> => {
      if (fuse === null) {
        const all = Array.from({ length: recordCount }, (_, r) => recordOf(r));
        fuse = new Fuse(
          products,
          PRODUCT_SEARCH_OPTIONS,
          Fuse.parseIndex<Product>({ keys: FUSE_KEYS, records: all } as never),
        );
      }
      return fuse;
    };
    return {
      products,
      keys: FUSE_KEYS,
      recordOf,
      wholeFuse,
      fieldCount,
      recordCount,
      words,
      bits: this.bits,
      positions: this.positions,
      codeField: this.codeField,
      present: this.present,
      firstText,
      chars: this.chars,
      textStart: this.textStart,
      textCount,
      exponents: this.exponents,
      exponentCount: this.exponents.length,
      exponentOf: Uint16Array.from(this.textExponent.subarray(0, textCount)),
      textRecord: this.textRecord,
      equalHead,
      equalNext,
      equalMask,
      shapes,
      shapeCount: shapes.length,
      ...wordShapesOf(this.shapeOf, recordCount, words),
      textRows: new Int32Array(mostTexts),
    };
  }
}
