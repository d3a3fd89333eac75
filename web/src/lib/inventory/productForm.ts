// The product editor's form: its text fields, how each is read (Arabic-Indic
// digits and the Arabic decimal separator accepted), which field is wrong,
// and the product input it becomes. Amounts are read as exact decimals into
// minor units, quantities into thousandths, never through floats.
import { normalizeEntry, parseScaledDecimal, moneyInputText, quantityInputText } from '../checkout/text';
import type { Product, ProductInput } from '../db/repositories/products.repo';
import type { ProductUnit } from '../db/repositories/stock';

export const UNITS: readonly ProductUnit[] = ['piece', 'kg', 'meter', 'liter'];

/** The highest low-stock threshold whose thousandths are still a safe integer. */
export const MAX_USABLE_THRESHOLD = Math.floor(Number.MAX_SAFE_INTEGER / 1000);

export interface ProductForm {
  sku: string;
  title: string;
  categoryId: string | null;
  barcode: string;
  additionalBarcodes: string;
  scalePrefix: string;
  scaleCode: string;
  costPrice: string;
  sellingPrice: string;
  taxPercent: string;
  stockQty: string;
  lowThreshold: string;
  unit: ProductUnit;
  packageChildProductId: string;
  packageChildQty: string;
}

export type ProductFormField = keyof ProductForm;
export type FormErrorKey = 'editor.err.required' | 'editor.err.number';
export type ProductFormErrors = Partial<Record<ProductFormField, FormErrorKey>>;

/** The order in which the first wrong field takes the focus. */
export const FOCUS_ORDER: readonly ProductFormField[] = [
  'title',
  'sku',
  'sellingPrice',
  'costPrice',
  'taxPercent',
  'stockQty',
  'lowThreshold',
  'packageChildProductId',
  'packageChildQty',
];

export function newProductForm(scannedCode: string | null = null): ProductForm {
  return {
    sku: scannedCode ?? '',
    title: '',
    categoryId: null,
    barcode: scannedCode ?? '',
    additionalBarcodes: '',
    scalePrefix: '',
    scaleCode: '',
    costPrice: '0',
    sellingPrice: '',
    taxPercent: '0',
    stockQty: '0',
    lowThreshold: '0',
    unit: 'piece',
    packageChildProductId: '',
    packageChildQty: '',
  };
}

/** A replacement starts like a new product with the old one's category, unit and tax rate. */
export function replacementForm(old: Product): ProductForm {
  return {
    ...newProductForm(),
    categoryId: old.category_id,
    unit: old.unit,
    taxPercent: taxPercentText(old.tax_rate_bp),
  };
}

function taxPercentText(bp: number): string {
  const whole = Math.floor(bp / 100);
  const rest = bp % 100;
  if (rest === 0) return String(whole);
  return `${whole}.${String(rest).padStart(2, '0').replace(/0$/, '')}`;
}

/** The product as the editor shows it; stock is changed only through Adjust stock, so its field is empty. */
export function productFormOf(p: Product): ProductForm {
  return {
    sku: p.sku,
    title: p.title,
    categoryId: p.category_id,
    barcode: p.barcode ?? '',
    additionalBarcodes: (p.barcodes ?? []).join('\n'),
    scalePrefix: p.scale_prefix ?? '',
    scaleCode: p.scale_code ?? '',
    costPrice: moneyInputText(p.cost_price),
    sellingPrice: moneyInputText(p.selling_price),
    taxPercent: taxPercentText(p.tax_rate_bp),
    stockQty: '',
    lowThreshold: String(p.low_stock_threshold),
    unit: p.unit,
    packageChildProductId: p.package_child_product_id ?? '',
    packageChildQty: p.package_child_qty_milli === null ? '' : quantityInputText(p.package_child_qty_milli),
  };
}

/** Money text: optional sign, digits, at most two decimals, a safe amount that is not negative. */
export function readMoney(text: string): number | null {
  const value = parseScaledDecimal(text, 2);
  return value === null || value < 0 ? null : value + 0;
}

/** Tax percent with at most two decimals, as basis points up to 10,000 (100%). */
export function readTaxPercent(text: string): number | null {
  const value = normalizeEntry(text).trim();
  if (!/^\d+(\.\d{1,2})?$/.test(value)) return null;
  const bp = parseScaledDecimal(value, 2);
  return bp === null || bp > 10000 ? null : bp;
}

/**
 * A quantity with at most three decimals, in thousandths; whole for `piece`.
 * Unsigned unless `signed`, and then a change of 0 is no quantity either.
 */
export function readQuantity(text: string, unit: ProductUnit, signed = false): number | null {
  const value = parseScaledDecimal(text, 3);
  if (value === null) return null;
  if (signed ? value === 0 : value < 0) return null;
  if (unit === 'piece' && value % 1000 !== 0) return null;
  return value + 0;
}

/** A low-stock threshold: digits only, at most the usable limit. */
export function readThreshold(text: string): number | null {
  const value = normalizeEntry(text).trim();
  if (!/^\d+$/.test(value)) return null;
  const n = Number(value);
  return Number.isSafeInteger(n) && n <= MAX_USABLE_THRESHOLD ? n : null;
}

/** Pieces in a package: a positive whole number, in thousandths. */
export function readPackagePieces(text: string): number | null {
  const value = normalizeEntry(text).trim();
  if (!/^\d+$/.test(value)) return null;
  const n = Number(value);
  return n > 0 && Number.isSafeInteger(n * 1000) ? n * 1000 : null;
}

const blank = (text: string) => text.trim() === '';

export function validateProductForm(form: ProductForm): ProductFormErrors {
  const errors: ProductFormErrors = {};
  if (blank(form.sku)) errors.sku = 'editor.err.required';
  if (blank(form.title)) errors.title = 'editor.err.required';
  if (readMoney(form.costPrice) === null) errors.costPrice = 'editor.err.number';
  if (readMoney(form.sellingPrice) === null) errors.sellingPrice = 'editor.err.number';
  if (readTaxPercent(form.taxPercent) === null) errors.taxPercent = 'editor.err.number';
  if (!blank(form.stockQty) && readQuantity(form.stockQty, form.unit) === null) errors.stockQty = 'editor.err.number';
  if (!blank(form.lowThreshold) && readThreshold(form.lowThreshold) === null) errors.lowThreshold = 'editor.err.number';
  if (!blank(form.packageChildProductId)) {
    if (form.unit !== 'piece') errors.packageChildProductId = 'editor.err.number';
    if (readPackagePieces(form.packageChildQty) === null) {
      errors.packageChildQty = blank(form.packageChildQty) ? 'editor.err.required' : 'editor.err.number';
    }
  }
  return errors;
}

export function firstInvalidField(errors: ProductFormErrors): ProductFormField | null {
  return FOCUS_ORDER.find((field) => errors[field] !== undefined) ?? null;
}

function trimmedOrNull(text: string): string | null {
  const value = text.trim();
  return value === '' ? null : value;
}

/** Codes split at line breaks and commas, trimmed, without empties, repeats and the primary barcode. */
export function splitBarcodes(text: string, primary: string | null): string[] {
  const seen = new Set<string>();
  for (const part of normalizeEntry(text).split(/[\n\r,]/)) {
    const code = part.trim();
    if (code !== '' && code !== primary) seen.add(code);
  }
  return [...seen];
}

/** The product input of a valid form; stock only for a new product. */
export function productInputOf(form: ProductForm): ProductInput & { stockQtyMilli: number } {
  const barcode = trimmedOrNull(normalizeEntry(form.barcode));
  const child = trimmedOrNull(form.packageChildProductId);
  return {
    sku: normalizeEntry(form.sku).trim(),
    title: form.title.trim(),
    barcode,
    additionalBarcodes: splitBarcodes(form.additionalBarcodes, barcode),
    scalePrefix: trimmedOrNull(normalizeEntry(form.scalePrefix)),
    scaleCode: trimmedOrNull(normalizeEntry(form.scaleCode)),
    categoryId: form.categoryId,
    costPrice: readMoney(form.costPrice)!,
    sellingPrice: readMoney(form.sellingPrice)!,
    taxRateBp: readTaxPercent(form.taxPercent)!,
    stockQtyMilli: blank(form.stockQty) ? 0 : readQuantity(form.stockQty, form.unit)!,
    lowStockThreshold: blank(form.lowThreshold) ? 0 : readThreshold(form.lowThreshold)!,
    unit: form.unit,
    packageChildProductId: child,
    packageChildQtyMilli: child === null ? null : readPackagePieces(form.packageChildQty),
  };
}

/** (selling − cost) / selling × 100, when selling > 0 and cost ≥ 0. */
export function marginPercent(selling: number | null, cost: number | null): number | null {
  if (selling === null || cost === null || selling <= 0 || cost < 0) return null;
  return ((selling - cost) / selling) * 100;
}

/** (selling − cost) / cost × 100, when cost > 0 and selling ≥ 0. */
export function markupPercent(selling: number | null, cost: number | null): number | null {
  if (selling === null || cost === null || cost <= 0 || selling < 0) return null;
  return ((selling - cost) / cost) * 100;
}
