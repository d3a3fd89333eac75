// Weighed-item labels printed by shop scales: EAN-13 with prefix 20 or 21, a
// five-digit item code and the weight in grams (thousandths of the unit).
import { normalizeEntry } from './text';

export interface ScaleCode {
  prefix: string;
  itemCode: string;
  weightMilli: number;
  /** The scale map key: prefix ":" item code. */
  key: string;
}

export function ean13CheckDigit(first12: string): number {
  let sum = 0;
  for (let i = 0; i < 12; i += 1) sum += Number(first12[i]) * (i % 2 === 0 ? 1 : 3);
  return (10 - (sum % 10)) % 10;
}

export function parseScaleBarcode(raw: string): ScaleCode | null {
  const code = normalizeEntry(raw).trim();
  if (!/^\d{13}$/.test(code)) return null;
  if (ean13CheckDigit(code.slice(0, 12)) !== Number(code[12])) return null;
  const prefix = code.slice(0, 2);
  if (prefix !== '20' && prefix !== '21') return null;
  const weightMilli = Number(code.slice(7, 12));
  if (weightMilli === 0) return null;
  const itemCode = code.slice(2, 7);
  return { prefix, itemCode, weightMilli, key: `${prefix}:${itemCode}` };
}
