// Checks of carts that come back from storage: a recovered draft and a
// recalled held cart. Both are refused whole rather than partly trusted, since
// a damaged line would otherwise reach the till with made-up figures.
import { computeCartTotals, isValidQuantity, MAX_TAX_RATE_BP } from './totals';
import type { CartLine, CartSnapshot } from './types';

const isText = (v: unknown): v is string => typeof v === 'string';
const isTextOrNull = (v: unknown): v is string | null => v === null || typeof v === 'string';
const isSafeNonNegative = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

function validLine(raw: unknown, seen: Set<string>): raw is CartLine {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return false;
  const line = raw as Record<string, unknown>;
  if (!isText(line.id) || line.id === '' || seen.has(line.id)) return false;
  seen.add(line.id);
  return (
    isTextOrNull(line.productId) &&
    typeof line.isWeightLine === 'boolean' &&
    (line.isReturn === undefined || typeof line.isReturn === 'boolean') &&
    isText(line.title) &&
    isText(line.sku) &&
    isValidQuantity(line.qtyMilli, line.isWeightLine) &&
    isSafeNonNegative(line.unitPrice) &&
    isSafeNonNegative(line.unitCost) &&
    isSafeNonNegative(line.lineDiscount) &&
    isSafeNonNegative(line.taxRateBp) &&
    line.taxRateBp <= MAX_TAX_RATE_BP
  );
}

interface SnapshotMessages {
  cart: string;
  line: string;
  /** Held carts may leave the cart discount out; drafts must carry it. */
  discountOptional: boolean;
}

function validateSnapshot(raw: unknown, messages: SnapshotMessages): CartSnapshot {
  if (!raw || typeof raw !== 'object') throw new Error(messages.cart);
  const snap = raw as Record<string, unknown>;
  if (!Array.isArray(snap.lines) || snap.lines.length === 0) throw new Error(messages.cart);
  const customerId = snap.customerId === undefined && messages.discountOptional ? null : snap.customerId;
  if (!isTextOrNull(customerId)) throw new Error(messages.cart);
  const discount = snap.cartDiscount === undefined && messages.discountOptional ? 0 : snap.cartDiscount;
  if (!isSafeNonNegative(discount)) throw new Error(messages.discountOptional ? messages.line : messages.cart);
  const seen = new Set<string>();
  for (const line of snap.lines) if (!validLine(line, seen)) throw new Error(messages.line);
  const lines = (snap.lines as CartLine[]).map((l) => copyLine(l));
  try {
    computeCartTotals(lines, discount);
  } catch {
    throw new Error(messages.line);
  }
  return { lines, cartDiscount: discount, customerId };
}

/** A stored active draft about to be restored. */
export function validateDraftSnapshot(raw: unknown): CartSnapshot {
  return validateSnapshot(raw, {
    cart: 'Active cart draft contains invalid data',
    line: 'Active cart draft contains invalid line data',
    discountOptional: false,
  });
}

/** The validator handed to `heldSales.recallCart`. */
export function validateHeldSnapshot(raw: unknown): CartSnapshot {
  return validateSnapshot(raw, {
    cart: 'Held sale contains invalid cart data',
    line: 'Held sale contains invalid money or quantity data',
    discountOptional: true,
  });
}

/** A line copied field by field, so stored extras and shared references stay out of the cart. */
export function copyLine(line: CartLine): CartLine {
  const copy: CartLine = {
    id: line.id,
    productId: line.productId ?? null,
    title: line.title,
    sku: line.sku,
    barcode: line.barcode ?? null,
    stockQtyMilli: line.stockQtyMilli,
    stockUnit: line.stockUnit,
    qtyMilli: line.qtyMilli,
    unitPrice: line.unitPrice,
    unitCost: line.unitCost,
    lineDiscount: line.lineDiscount,
    taxRateBp: line.taxRateBp,
    isWeightLine: line.isWeightLine,
  };
  if (line.priceOverride === true) copy.priceOverride = true;
  if (line.isReturn === true) copy.isReturn = true;
  return copy;
}

export function copySnapshot(snap: CartSnapshot): CartSnapshot {
  return { lines: snap.lines.map(copyLine), cartDiscount: snap.cartDiscount, customerId: snap.customerId };
}

/** The held-cart total shown in the list; 0 when the stored cart cannot be read. */
export function heldCartTotal(cartJson: string): number {
  try {
    const parsed = JSON.parse(cartJson) as Partial<CartSnapshot>;
    return computeCartTotals(parsed.lines ?? [], parsed.cartDiscount ?? 0).total;
  } catch {
    return 0;
  }
}
