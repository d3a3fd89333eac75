// The records of one search that pass the cheap bound, in groups: a record's
// cheap bound depends only on its class (per field, the least errors the
// facts allow, k + 1 when the field cannot match), its shape and whether it
// holds the pattern itself, so it is worked out once a group. A group's
// records are kept in list order, as words of products with the bits of its
// own, and the groups taken by bound give the candidates in the order of the
// ranking without a heap of them all.

/** Most group keys of a search kept in a table rather than a map. */
const DENSE_GROUP_KEYS = 1 << 18;

export class Groups {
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
  readonly orderedWord: Int32Array;
  readonly orderedMask: Int32Array;
  /** The words found by the scan, in list order, with the bits of a group's records and the group. */
  private readonly foundWord: Int32Array;
  private readonly foundMask: Int32Array;
  private readonly foundGroup: Int32Array;
  private found = 0;
  /** Records found. */
  count = 0;

  constructor(
    recordCount: number,
    private readonly fieldCount: number,
  ) {
    this.orderedWord = new Int32Array(recordCount);
    this.orderedMask = new Int32Array(recordCount);
    this.foundWord = new Int32Array(recordCount);
    this.foundMask = new Int32Array(recordCount);
    this.foundGroup = new Int32Array(recordCount);
  }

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
    for (let field = 0; field < this.fieldCount; field += 1) this.errors.push(errors[field]);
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
