// The sale writer's lines from the cart's: the amounts the totals worked out
// per line, with quantities and amounts of return lines carrying a minus sign.
import type { CartTotals } from './totals';
import type { CartLine, SaleLineInput } from './types';

export function saleLinesOf(lines: readonly CartLine[], totals: CartTotals): SaleLineInput[] {
  return lines.map((line, i) => {
    const a = totals.lines[i];
    const input: SaleLineInput = {
      productId: line.productId,
      titleSnapshot: line.title,
      qtyMilli: a.sign * line.qtyMilli,
      unitPrice: line.unitPrice,
      unitCost: line.unitCost,
      lineDiscount: a.sign * a.discountUsed,
      taxRateBp: line.taxRateBp,
      taxAmount: a.sign * a.tax,
      lineTotal: a.sign * a.net,
      isWeightLine: line.isWeightLine,
    };
    if (line.priceOverride) input.priceOverride = true;
    // -0 would survive JSON as 0, but keep the values plain integers anyway.
    for (const key of ['qtyMilli', 'lineDiscount', 'taxAmount', 'lineTotal'] as const) {
      if (Object.is(input[key], -0)) input[key] = 0;
    }
    return input;
  });
}
