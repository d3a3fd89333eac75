// The cart's line edits as plain steps: each takes the lines (and the cart
// discount they must still total under) and gives the next lines, or null
// when the edit is refused: a quantity or price out of range, or totals that
// would overflow. The cart applies a result only when it is not null, so a
// refused edit changes nothing.
import { isSellableProduct, isValidQuantity, tryCartTotals } from './totals';
import type { CartLine, CartProduct } from './types';

export interface AddOptions {
  qtyMilli?: number;
  isReturn?: boolean;
  isWeightLine?: boolean;
  unitPriceOverride?: number;
  forceNewLine?: boolean;
}

/** Lines after an edit, and the line the edit landed on. */
export type LineEdit = { lines: CartLine[]; lineId: string };

/** Whether a product's lines are weighed or measured rather than counted. */
export function isWeightProduct(product: Pick<CartProduct, 'is_scale_item' | 'unit' | 'scale_prefix'>): boolean {
  return Boolean(Number(product.is_scale_item ?? 0)) || product.unit !== 'piece' || Boolean(product.scale_prefix);
}

/** The lines as they total under the cart discount, or null when their totals cannot be worked out. */
function totalled(lines: CartLine[], cartDiscount: number): CartLine[] | null {
  return tryCartTotals(lines, cartDiscount) ? lines : null;
}

/**
 * The product added: into an equal counted line of it (same price, cost, tax
 * and direction) unless the options ask for a line of its own, else as a new
 * line with an id from `uid`.
 */
export function addProductLine(
  lines: CartLine[],
  cartDiscount: number,
  product: CartProduct,
  options: AddOptions,
  uid: () => string,
): LineEdit | null {
  if (!isSellableProduct(product)) return null;
  const qty = options.qtyMilli ?? 1000;
  const isReturn = options.isReturn === true;
  const isWeightLine = options.isWeightLine === true;
  const override = options.unitPriceOverride;
  const unitPrice = override ?? product.selling_price;
  const barcode = product.barcode || product.barcodes?.[0] || null;
  if (!isValidQuantity(qty, isWeightLine)) return null;
  const mergeable = !options.forceNewLine && override === undefined && !isWeightLine && !product.scale_prefix;
  if (mergeable) {
    const index = lines.findIndex(
      (l) =>
        l.productId === product.id &&
        !l.isWeightLine &&
        l.unitPrice === unitPrice &&
        l.unitCost === product.cost_price &&
        l.taxRateBp === product.tax_rate_bp &&
        (l.isReturn === true) === isReturn,
    );
    if (index >= 0) {
      const current = lines[index];
      const merged: CartLine = {
        ...current,
        qtyMilli: current.qtyMilli + qty,
        barcode,
        stockQtyMilli: product.stock_qty_milli,
        stockUnit: product.unit,
      };
      if (!isValidQuantity(merged.qtyMilli, false)) return null;
      const next = lines.slice();
      next[index] = merged;
      const total = totalled(next, cartDiscount);
      return total && { lines: total, lineId: current.id };
    }
  }
  if (typeof unitPrice !== 'number' || !Number.isSafeInteger(unitPrice) || unitPrice < 0) return null;
  const line: CartLine = {
    id: uid(),
    productId: product.id,
    title: product.title,
    sku: product.sku,
    barcode,
    stockQtyMilli: product.stock_qty_milli,
    stockUnit: product.unit,
    qtyMilli: qty,
    unitPrice,
    unitCost: product.cost_price,
    lineDiscount: 0,
    taxRateBp: product.tax_rate_bp,
    isWeightLine,
  };
  if (override !== undefined) line.priceOverride = true;
  if (isReturn) line.isReturn = true;
  const total = totalled([...lines, line], cartDiscount);
  return total && { lines: total, lineId: line.id };
}

export function withQuantity(
  lines: CartLine[],
  cartDiscount: number,
  index: number,
  qtyMilli: number,
): CartLine[] | null {
  const line = lines[index];
  if (!line || !isValidQuantity(qtyMilli, line.isWeightLine)) return null;
  const next = lines.slice();
  next[index] = { ...line, qtyMilli };
  return totalled(next, cartDiscount);
}

/** A line whose quantity was just entered, folded into an equal line of the same product (the survivor). */
export function mergeQuantityEntry(lines: CartLine[], cartDiscount: number, lineId: string): LineEdit | null {
  const index = lines.findIndex((l) => l.id === lineId);
  const line = lines[index];
  if (!line || line.isWeightLine || line.lineDiscount !== 0 || line.productId === null) return null;
  const target = lines.findIndex(
    (l, i) =>
      i !== index &&
      l.productId === line.productId &&
      !l.isWeightLine &&
      l.lineDiscount === 0 &&
      l.unitPrice === line.unitPrice &&
      l.unitCost === line.unitCost &&
      l.taxRateBp === line.taxRateBp &&
      (l.isReturn === true) === (line.isReturn === true),
  );
  if (target < 0) return null;
  const survivor = { ...lines[target], qtyMilli: lines[target].qtyMilli + line.qtyMilli };
  if (!isValidQuantity(survivor.qtyMilli, false)) return null;
  const next = lines.slice();
  next[target] = survivor;
  next.splice(index, 1);
  const total = totalled(next, cartDiscount);
  return total && { lines: total, lineId: survivor.id };
}

export function withLineDiscount(
  lines: CartLine[],
  cartDiscount: number,
  index: number,
  amount: number,
): CartLine[] | null {
  if (!lines[index] || !Number.isSafeInteger(amount) || amount < 0) return null;
  const next = lines.slice();
  next[index] = { ...next[index], lineDiscount: amount };
  return totalled(next, cartDiscount);
}
