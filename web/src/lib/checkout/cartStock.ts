// How much of a product a stock-checked edit may put in the cart: the stock
// the shop has left for it (beyond what the cart already holds), and whether
// the shop sells below zero. Counted lines take whole pieces only.
import type { CartServices } from './cartServices';
import type { CartLine } from './types';

/** What the cart already asks of stock, line by line, for the stock read to leave out. */
export function cartDemand(
  lines: readonly CartLine[],
): { productId: string | null; qtyMilli: number; isReturn: boolean }[] {
  return lines.map((l) => ({ productId: l.productId, qtyMilli: l.qtyMilli, isReturn: l.isReturn === true }));
}

/** The product's stock left to sell in the shift beside the cart, and whether the shop allows negative stock (unset: it does). */
export async function readStock(
  services: CartServices,
  productId: string,
  shiftId: string,
  lines: readonly CartLine[],
) {
  const [available, setting] = await Promise.all([
    services.getAvailableStockMilli(productId, shiftId, cartDemand(lines)),
    services.getSetting('allow_negative_stock'),
  ]);
  const allowNegative = setting === null || setting === undefined || setting === '1';
  return { available, allowNegative };
}

/**
 * The quantity a line holding `held` may be raised to, asked `wanted`, with
 * `available` left: at most `held` plus what is left (whole pieces for a
 * counted line), `stockLimited` when that is less than asked; null when
 * nothing is left to add.
 */
export function limitToStock(
  wanted: number,
  held: number,
  available: number,
  isWeightLine: boolean,
): { qtyMilli: number; stockLimited: boolean } | null {
  const usable = isWeightLine ? available : Math.floor(available / 1000) * 1000;
  if (usable <= 0) return null;
  const maximum = held + usable;
  return wanted > maximum ? { qtyMilli: maximum, stockLimited: true } : { qtyMilli: wanted, stockLimited: false };
}
