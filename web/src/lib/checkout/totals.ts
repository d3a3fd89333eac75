// Cart arithmetic. The sale writer recomputes every figure of a committed cart
// and refuses one that differs, so these rules follow its check exactly:
// gross per line rounded half to even, the line discount taken off before tax,
// returns counted negatively, and a cart discount that never exceeds a positive
// subtotal and never reduces tax.
import { computeTax, roundMulDiv, sumSafeIntegers } from '../domain/money';
import type { CartLine, SaleTotals } from './types';

export const MAX_TAX_RATE_BP = 10_000;

export interface LineAmounts {
  sign: 1 | -1;
  gross: number;
  discountUsed: number;
  net: number;
  tax: number;
}

export interface CartTotals extends SaleTotals {
  lines: LineAmounts[];
  lineDiscounts: number;
  cartDiscountApplied: number;
}

type MoneyFields = Pick<CartLine, 'qtyMilli' | 'unitPrice' | 'unitCost' | 'lineDiscount' | 'taxRateBp'> & {
  isReturn?: boolean;
};

function requireNonNegative(value: unknown, label: string): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0) {
    throw new Error(`${label} must be a non-negative safe integer`);
  }
  return value;
}

export function lineAmounts(line: MoneyFields): LineAmounts {
  const qty = requireNonNegative(line.qtyMilli, 'Quantity');
  const price = requireNonNegative(line.unitPrice, 'Unit price');
  requireNonNegative(line.unitCost, 'Unit cost');
  const discount = requireNonNegative(line.lineDiscount, 'Line discount');
  const rate = requireNonNegative(line.taxRateBp, 'Tax rate');
  if (rate > MAX_TAX_RATE_BP) throw new Error('Tax rate cannot exceed 100%');
  const sign: 1 | -1 = line.isReturn ? -1 : 1;
  const gross = roundMulDiv(qty, price, 1000);
  const discountUsed = line.isReturn ? 0 : Math.min(Math.max(0, discount), gross);
  const net = gross - discountUsed;
  return { sign, gross, discountUsed, net, tax: computeTax(net, rate) };
}

/** Totals of a cart; throws the first failing check's message. */
export function computeCartTotals(lines: readonly MoneyFields[], cartDiscount: number): CartTotals {
  const discount = requireNonNegative(cartDiscount, 'Cart discount');
  const amounts = lines.map(lineAmounts);
  const subtotal = sumSafeIntegers(
    amounts.map((a) => a.sign * a.net),
    'Cart subtotal',
  );
  const lineDiscounts = sumSafeIntegers(
    amounts.map((a) => a.sign * a.discountUsed),
    'Line discounts',
  );
  const taxTotal = sumSafeIntegers(
    amounts.map((a) => a.sign * a.tax),
    'Cart tax',
  );
  const cartDiscountApplied = Math.min(Math.max(0, subtotal), Math.max(0, discount));
  const discountTotal = sumSafeIntegers([lineDiscounts, cartDiscountApplied], 'Cart discount total');
  const total = sumSafeIntegers([subtotal, -cartDiscountApplied, taxTotal], 'Cart total');
  return { lines: amounts, subtotal, lineDiscounts, taxTotal, cartDiscountApplied, discountTotal, total };
}

/** Totals, or null when they cannot be computed (used to vet a prospective change). */
export function tryCartTotals(lines: readonly MoneyFields[], cartDiscount: number): CartTotals | null {
  try {
    return computeCartTotals(lines, cartDiscount);
  } catch {
    return null;
  }
}

export function isValidQuantity(qtyMilli: unknown, isWeightLine: boolean): boolean {
  return (
    typeof qtyMilli === 'number' &&
    Number.isSafeInteger(qtyMilli) &&
    qtyMilli > 0 &&
    (isWeightLine || qtyMilli % 1000 === 0)
  );
}

const isSafeNonNegative = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

/** A product can be sold only with sane catalogue prices and tax rate. */
export function isSellableProduct(product: {
  cost_price: unknown;
  selling_price: unknown;
  tax_rate_bp: unknown;
}): boolean {
  return (
    isSafeNonNegative(product.cost_price) &&
    isSafeNonNegative(product.selling_price) &&
    isSafeNonNegative(product.tax_rate_bp) &&
    (product.tax_rate_bp as number) <= MAX_TAX_RATE_BP
  );
}
