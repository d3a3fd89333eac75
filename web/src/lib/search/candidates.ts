// The candidates of one search that have been taken from the groups, with
// their bounds; those with the exact bound that can still enter the best
// wait in a heap ordered by bound, then position. The arrays are sized for
// the whole catalogue once and kept from one search to the next.
import { Groups } from './groups';

export class Candidates {
  count = 0;
  readonly groups: Groups;
  readonly record: Int32Array;
  readonly group: Int32Array;
  readonly bound: Float64Array;
  /** Fields that match, once the exact bound is known. */
  readonly fields: Uint8Array;
  /** Per candidate and field, the fewest errors the cheap bound allows (k + 1: the field cannot match). */
  readonly errors: Uint8Array;
  /** Heap of candidate numbers. */
  private heap: Int32Array;
  size = 0;
  bounded = 0;

  constructor(
    recordCount: number,
    private readonly fieldCount: number,
  ) {
    this.groups = new Groups(recordCount, fieldCount);
    this.record = new Int32Array(recordCount);
    this.group = new Int32Array(recordCount);
    this.bound = new Float64Array(recordCount);
    this.fields = new Uint8Array(recordCount);
    this.errors = new Uint8Array(recordCount * fieldCount);
    this.heap = new Int32Array(recordCount);
  }

  reset(): void {
    this.count = 0;
    this.size = 0;
    this.bounded = 0;
    this.groups.reset();
  }

  /** Takes record r of group g as a candidate with its cheap bound. */
  add(r: number, g: number): number {
    const { fieldCount } = this;
    const c = this.count;
    this.record[c] = r;
    this.group[c] = g;
    this.bound[c] = this.groups.bound[g];
    for (let field = 0; field < fieldCount; field += 1)
      this.errors[c * fieldCount + field] = this.groups.errors[g * fieldCount + field];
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
