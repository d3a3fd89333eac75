import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import {
  computeTax,
  isSafeMoney,
  requireSafeInteger,
  requireSafeMoney,
  roundBigIntDiv,
  roundDiv,
  roundMulDiv,
  roundSumMulDiv,
  sumSafeIntegers,
} from '../../src/lib/domain/money';

const MAX = Number.MAX_SAFE_INTEGER;

describe('roundBigIntDiv rounds half to even', () => {
  it.each([
    [5n, 2n, 2],
    [7n, 2n, 4],
    [-5n, 2n, -2],
    [-7n, 2n, -4],
    [1n, 3n, 0],
    [2n, 3n, 1],
    [-1n, 3n, 0],
    [-2n, 3n, -1],
    [0n, 7n, 0],
    [-3n, 2n, -2],
    [3n, 2n, 2],
    [BigInt(MAX) * 10000n + 4999n, 10000n, MAX],
  ])('%s / %s = %s', (n, d, expected) => {
    expect(roundBigIntDiv(n, d)).toBe(expected);
  });

  it('refuses a zero or negative denominator and an unsafe result', () => {
    expect(() => roundBigIntDiv(1n, 0n)).toThrow('roundDiv: positive denominator required');
    expect(() => roundBigIntDiv(1n, -2n)).toThrow('roundDiv: positive denominator required');
    expect(() => roundBigIntDiv(BigInt(MAX) + 1n, 1n)).toThrow('roundDiv: result is too large');
    expect(() => roundBigIntDiv(-BigInt(MAX) - 1n, 1n)).toThrow('roundDiv: result is too large');
  });
});

describe('roundMulDiv and computeTax take the product exactly', () => {
  it('computes tax on amounts whose product exceeds 2^53', () => {
    expect(computeTax(1005, 1400)).toBe(141);
    expect(computeTax(25, 2000)).toBe(5);
    expect(computeTax(-1005, 1400)).toBe(-141);
    // 12.5 → 12 and 13.5 → 14: ties go to the even neighbour
    expect(computeTax(125, 1000)).toBe(12);
    expect(computeTax(135, 1000)).toBe(14);
    // MAX × 10,000 is far beyond a double's exact range; a float product would be off
    expect(computeTax(MAX, 10000)).toBe(MAX);
    expect(roundMulDiv(MAX, 3, 7)).toBe(Number((BigInt(MAX) * 3n + 3n) / 7n));
  });

  it('names the offending operand, checking operands before the denominator', () => {
    expect(() => roundMulDiv(1.5, 2, 3)).toThrow('roundMulDiv left operand must be a safe integer');
    expect(() => roundMulDiv(1, MAX + 1, 3)).toThrow('roundMulDiv right operand must be a safe integer');
    expect(() => roundMulDiv(1, 2, Number.NaN)).toThrow('roundMulDiv denominator must be a safe integer');
    expect(() => roundMulDiv(1, 2, 0)).toThrow('roundMulDiv: positive denominator required');
    expect(() => roundMulDiv('1' as unknown as number, 2, 0)).toThrow(
      'roundMulDiv left operand must be a safe integer',
    );
    expect(() => roundMulDiv(MAX, MAX, 1)).toThrow('roundDiv: result is too large');
  });
});

describe('roundDiv and roundSumMulDiv', () => {
  it('divides safe integers', () => {
    expect(roundDiv(5, 2)).toBe(2);
    expect(roundDiv(-7, 2)).toBe(-4);
    expect(() => roundDiv(1.5, 2)).toThrow('roundDiv numerator must be a safe integer');
    expect(() => roundDiv(1, 2.5)).toThrow('roundDiv denominator must be a safe integer');
    expect(() => roundDiv(1, -1)).toThrow('roundDiv: positive denominator required');
  });

  it('sums products exactly before one rounding', () => {
    // 1/3 + 1/3 + 1/3 rounded once is 1; rounded per term it would be 0
    expect(
      roundSumMulDiv(
        [
          [1, 1],
          [1, 1],
          [1, 1],
        ],
        3,
      ),
    ).toBe(1);
    expect(
      roundSumMulDiv(
        [
          [MAX, 2],
          [-MAX, 2],
          [3, 1],
        ],
        2,
      ),
    ).toBe(2);
    expect(roundSumMulDiv([], 5)).toBe(0);
    expect(() => roundSumMulDiv([[1, 0.5]], 2)).toThrow('roundSumMulDiv right operand must be a safe integer');
    expect(() => roundSumMulDiv([[1, 1]], 0)).toThrow('roundSumMulDiv: positive denominator required');
  });
});

describe('safe integer checks', () => {
  it.each([
    [1, true],
    [-MAX, true],
    [MAX, true],
    [MAX + 1, false],
    [1.5, false],
    [Number.NaN, false],
    [Number.POSITIVE_INFINITY, false],
    ['5', false],
    [null, false],
    [5n, false],
  ])('isSafeMoney(%s) is %s', (value, safe) => {
    expect(isSafeMoney(value)).toBe(safe);
  });

  it('uses the given or default labels', () => {
    expect(requireSafeMoney(12)).toBe(12);
    expect(() => requireSafeMoney(1.2)).toThrow('Money amount is not a safe integer amount');
    expect(() => requireSafeMoney('1', 'Paid')).toThrow('Paid is not a safe integer amount');
    expect(() => requireSafeInteger(undefined)).toThrow('Value must be a safe integer');
    expect(() => requireSafeInteger(2 ** 60, 'Quantity')).toThrow('Quantity must be a safe integer');
  });

  it('sums exactly and refuses an unsafe sum or element', () => {
    expect(sumSafeIntegers([MAX, -MAX, 7])).toBe(7);
    expect(sumSafeIntegers([])).toBe(0);
    expect(() => sumSafeIntegers([MAX, 1], 'Payments')).toThrow('Payments is too large');
    expect(() => sumSafeIntegers([-MAX, -1])).toThrow('sum is too large');
    expect(() => sumSafeIntegers([1, 0.5], 'Lines')).toThrow('Lines value must be a safe integer');
  });
});

// The case table shared with the native money helpers (format described in
// tests/sales/money_test.cpp). Every number is a decimal string; the safe-integer
// helpers run the cases whose inputs are safe, and the big-integer division
// runs every division case, its range being the safe one rather than 64 bits.
interface MoneyCase {
  op: 'roundDiv' | 'tax' | 'lineAmount';
  n?: string;
  d?: string;
  amount?: string;
  rateBp?: string;
  qtyMilli?: string;
  unitPrice?: string;
  expect?: string;
  error?: string;
  note?: string;
}

const SHARED_CASES = fileURLToPath(new URL('../../../tests/data/money_cases.json', import.meta.url));
// Read unconditionally: a missing table must fail the run, not skip it.
const cases: MoneyCase[] = JSON.parse(readFileSync(SHARED_CASES, 'utf8'));
const SAFE = BigInt(MAX);
const isSafe = (text: string) => BigInt(text) <= SAFE && BigInt(text) >= -SAFE;
const label = (c: MoneyCase) => JSON.stringify(c);

describe('shared money case table', () => {
  it.each(cases.filter((c) => c.op === 'roundDiv').map((c) => [label(c), c] as const))('%s', (_l, c) => {
    const expected = c.expect !== undefined && isSafe(c.expect) ? Number(c.expect) : null;
    if (expected === null) {
      expect(() => roundBigIntDiv(BigInt(c.n!), BigInt(c.d!))).toThrow('roundDiv: result is too large');
    } else {
      expect(roundBigIntDiv(BigInt(c.n!), BigInt(c.d!))).toBe(expected);
      if (isSafe(c.n!) && isSafe(c.d!)) expect(roundDiv(Number(c.n), Number(c.d))).toBe(expected);
    }
  });

  it.each(cases.filter((c) => c.op === 'tax').map((c) => [label(c), c] as const))('%s', (_l, c) => {
    expect(isSafe(c.amount!) && isSafe(c.expect!)).toBe(true);
    expect(computeTax(Number(c.amount), Number(c.rateBp))).toBe(Number(c.expect));
  });

  it.each(cases.filter((c) => c.op === 'lineAmount').map((c) => [label(c), c] as const))('%s', (_l, c) => {
    expect(roundMulDiv(Number(c.qtyMilli), Number(c.unitPrice), 1000)).toBe(Number(c.expect));
  });

  it('knows every kind of case in the table', () => {
    expect(cases.filter((c) => !['roundDiv', 'tax', 'lineAmount'].includes(c.op))).toEqual([]);
  });
});
