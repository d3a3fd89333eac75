// Money arithmetic shared by every business operation. Amounts are safe
// integers of minor units; products and sums are taken exactly as BigInt and
// every division rounds half to even, the one rounding rule of the system.

export const MAX_SAFE_MONEY = Number.MAX_SAFE_INTEGER;
const MAX_SAFE_BIG = BigInt(Number.MAX_SAFE_INTEGER);

export function isSafeMoney(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value);
}

export function requireSafeMoney(value: unknown, label = 'Money amount'): number {
  if (!isSafeMoney(value)) throw new Error(`${label} is not a safe integer amount`);
  return value;
}

export function requireSafeInteger(value: unknown, label = 'Value'): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value)) {
    throw new Error(`${label} must be a safe integer`);
  }
  return value;
}

function toSafeNumber(value: bigint, tooLarge: string): number {
  if (value > MAX_SAFE_BIG || value < -MAX_SAFE_BIG) throw new Error(tooLarge);
  return Number(value);
}

/** n / d rounded half to even; d must be positive. */
export function roundBigIntDiv(numerator: bigint, denominator: bigint): number {
  if (denominator <= 0n) throw new Error('roundDiv: positive denominator required');
  // BigInt division truncates toward zero; step down to the floor for negatives.
  let q = numerator / denominator;
  if (q * denominator > numerator) q -= 1n;
  const r2 = 2n * (numerator - q * denominator);
  if (r2 > denominator || (r2 === denominator && q % 2n !== 0n)) q += 1n;
  return toSafeNumber(q, 'roundDiv: result is too large');
}

export function roundDiv(numerator: number, denominator: number): number {
  requireSafeInteger(numerator, 'roundDiv numerator');
  requireSafeInteger(denominator, 'roundDiv denominator');
  if (denominator <= 0) throw new Error('roundDiv: positive denominator required');
  return roundBigIntDiv(BigInt(numerator), BigInt(denominator));
}

export function roundMulDiv(left: number, right: number, denominator: number): number {
  requireSafeInteger(left, 'roundMulDiv left operand');
  requireSafeInteger(right, 'roundMulDiv right operand');
  requireSafeInteger(denominator, 'roundMulDiv denominator');
  if (denominator <= 0) throw new Error('roundMulDiv: positive denominator required');
  return roundBigIntDiv(BigInt(left) * BigInt(right), BigInt(denominator));
}

export function roundSumMulDiv(terms: ReadonlyArray<readonly [number, number]>, denominator: number): number {
  let sum = 0n;
  for (const [left, right] of terms) {
    requireSafeInteger(left, 'roundSumMulDiv left operand');
    requireSafeInteger(right, 'roundSumMulDiv right operand');
    sum += BigInt(left) * BigInt(right);
  }
  requireSafeInteger(denominator, 'roundSumMulDiv denominator');
  if (denominator <= 0) throw new Error('roundSumMulDiv: positive denominator required');
  return roundBigIntDiv(sum, BigInt(denominator));
}

export function sumSafeIntegers(values: Iterable<unknown>, label = 'sum'): number {
  let sum = 0n;
  for (const value of values) {
    requireSafeInteger(value, `${label} value`);
    sum += BigInt(value as number);
  }
  return toSafeNumber(sum, `${label} is too large`);
}

/** Tax of an amount at a rate in basis points (1/10,000). */
export function computeTax(amount: number, rateBp: number): number {
  return roundMulDiv(amount, rateBp, 10000);
}

/** Minor units as decimal text with two places and "-" when negative, no grouping ("-12.50"). */
export function minorUnitsText(minor: number): string {
  const negative = minor < 0;
  const abs = BigInt(Math.abs(minor));
  const text = `${abs / 100n}.${String(abs % 100n).padStart(2, '0')}`;
  return negative ? `-${text}` : text;
}

/** Thousandths as decimal text with trailing zeros removed ("1.25", "3", "-0.5"). */
export function milliText(milli: number): string {
  const negative = milli < 0;
  const abs = Math.abs(milli);
  const fraction = String(abs % 1000)
    .padStart(3, '0')
    .replace(/0+$/, '');
  const text = `${Math.floor(abs / 1000)}${fraction ? `.${fraction}` : ''}`;
  return negative ? `-${text}` : text;
}
