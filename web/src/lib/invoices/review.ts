// The review dialog's rules, apart from its screen: matching guessed lines
// to catalogue products by code, the editable dialog lines, and the checks
// that decide which lines may be staged into the receiving form.
import { moneyInputText, quantityInputText } from '../checkout/text';
import type { Product } from '../db/repositories/products.repo';
import { parseInvoiceMoney, parseInvoiceQuantity } from './numbers';
import { parseInvoiceLines } from './parseInvoiceLines';
import type { InvoiceDocument } from './types';

/** What the review needs of a product (the catalogue listing's record). */
export type ReviewProduct = Pick<Product, 'id' | 'title' | 'sku' | 'barcode' | 'unit' | 'active'> & {
  barcodes?: string[];
};

export interface DialogLine {
  id: number;
  source: string;
  description: string;
  barcode: string;
  /** Matched or chosen product id; empty for none. */
  productId: string;
  /** Texts as typed. */
  qty: string;
  cost: string;
  included: boolean;
}

/** A reviewed line handed to the receiving form. */
export interface StagedLine<P extends ReviewProduct = Product> {
  product: P;
  qtyMilli: number;
  unitCostMinor: number;
}

const isActive = (p: ReviewProduct) => Number(p.active) === 1;

/**
 * Every active product's barcode, SKU and additional barcodes, lower-cased.
 * A code two different active products share maps to null: guessing one of
 * them would receive stock into the wrong product.
 */
export function buildCodeLookup(products: readonly ReviewProduct[]): Map<string, string | null> {
  const lookup = new Map<string, string | null>();
  for (const product of products) {
    if (!isActive(product)) continue;
    for (const code of [product.barcode, product.sku, ...(product.barcodes ?? [])]) {
      const key = (code ?? '').toLowerCase();
      if (!key) continue;
      const known = lookup.get(key);
      if (known === undefined) lookup.set(key, product.id);
      else if (known !== product.id) lookup.set(key, null);
    }
  }
  return lookup;
}

/** The dialog lines for a document; throws when the document cannot be parsed. */
export function prepareDialogLines(document: InvoiceDocument, products: readonly ReviewProduct[]): DialogLine[] {
  const lookup = buildCodeLookup(products);
  return parseInvoiceLines(document).map((line, index) => ({
    id: index + 1,
    source: line.source,
    description: line.description,
    barcode: line.barcode,
    productId: (line.barcode && lookup.get(line.barcode.toLowerCase())) || '',
    qty: line.qtyMilli === null ? '' : quantityInputText(line.qtyMilli),
    cost: line.unitCostMinor === null ? '' : moneyInputText(line.unitCostMinor),
    included: true,
  }));
}

/** An empty line the manager fills in: quantity 1, no product. */
export function manualLine(id: number): DialogLine {
  return { id, source: '', description: '', barcode: '', productId: '', qty: '1', cost: '', included: true };
}

/** The source content as shown beside the lines: rows joined with " | ", one per line, or the text. */
export function sourceText(document: InvoiceDocument): string {
  return document.rows.length > 0 ? document.rows.map((row) => row.join(' | ')).join('\n') : document.text;
}

export type StagingCheck<P extends ReviewProduct> =
  | { ok: true; lines: StagedLine<P>[] }
  | { ok: false; key: 'invoice.selectLines' | 'invoice.invalidLine' | 'invoice.duplicateProduct' };

/** The ticked lines as staged lines in their order, or the message that stops staging. */
export function checkStaging<P extends ReviewProduct>(
  lines: readonly DialogLine[],
  products: readonly P[],
): StagingCheck<P> {
  const ticked = lines.filter((line) => line.included);
  if (ticked.length === 0) return { ok: false, key: 'invoice.selectLines' };
  const byId = new Map(products.filter(isActive).map((p) => [p.id, p]));
  const staged: StagedLine<P>[] = [];
  for (const line of ticked) {
    const product = byId.get(line.productId);
    const qtyMilli = parseInvoiceQuantity(line.qty);
    const unitCostMinor = parseInvoiceMoney(line.cost);
    const wholeUnits = product?.unit !== 'piece' || (qtyMilli !== null && qtyMilli % 1000 === 0);
    if (!product || qtyMilli === null || qtyMilli <= 0 || !wholeUnits || unitCostMinor === null || unitCostMinor < 0) {
      return { ok: false, key: 'invoice.invalidLine' };
    }
    staged.push({ product, qtyMilli, unitCostMinor });
  }
  if (new Set(staged.map((s) => s.product.id)).size !== staged.length)
    return { ok: false, key: 'invoice.duplicateProduct' };
  return { ok: true, lines: staged };
}
