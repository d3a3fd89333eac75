// Guessing invoice lines from what a file held. A table is read by its
// header row when one names the quantity and cost columns, else by its
// shape; plain text (PDF or OCR) is read line by line as
// "[barcode] description quantity unit-cost [line-total]". Summary rows
// (totals, tax) are never lines. The result is capped so that a wrong file
// cannot flood the review dialog.
import { normalizeArabicDigits } from '../domain/util';
import { cleanInvoiceNumber, parseInvoiceMoney, parseInvoiceQuantity } from './numbers';
import type { ColumnMap, InvoiceDocument, ReviewLine } from './types';

export const MAX_REVIEW_LINES = 100;
export const TOO_MANY_LINES = 'Invoice has more than 100 review lines';

export type HeaderRole = keyof ColumnMap;

export const DEFAULT_COLUMNS: Readonly<ColumnMap> = Object.freeze({ description: 0, barcode: -1, qty: 1, cost: 2 });

const ROLE_WORDS: ReadonlyArray<readonly [HeaderRole, readonly string[]]> = [
  ['barcode', ['barcode', 'sku', 'itemcode', 'productcode', 'باركود', 'كود', 'كودالصنف', 'رقمالصنف']],
  ['description', ['description', 'item', 'product', 'name', 'title', 'الصنف', 'المنتج', 'الوصف', 'اسمالصنف']],
  ['qty', ['qty', 'quantity', 'units', 'الكمية', 'كميه', 'عدد']],
  ['cost', ['unitcost', 'unitprice', 'cost', 'price', 'سعرالوحدة', 'سعر', 'تكلفةالوحدة', 'التكلفة']],
];

const ROLE_OF_WORD = new Map<string, HeaderRole>(
  ROLE_WORDS.flatMap(([role, words]) => words.map((w) => [w, role] as const)),
);

/** The role a header cell names, or null. "Unit Price", "unit_price" and "UNIT-PRICE:" all name the cost. */
export function classifyInvoiceHeader(cell: string): HeaderRole | null {
  const word = cell
    .trim()
    .toLocaleLowerCase()
    .replace(/[\s_\-:\u060c.]/gu, '');
  return ROLE_OF_WORD.get(word) ?? null;
}

const SUMMARY_PREFIXES = ['total', 'subtotal', 'tax', 'الإجمالي', 'اجمالي', 'الضريبة'];

/** A totals or tax line, which is never an invoice line. */
export function isSummaryRow(text: string): boolean {
  const lower = text.trim().toLocaleLowerCase();
  return SUMMARY_PREFIXES.some((prefix) => lower.startsWith(prefix));
}

const isBlank = (cell: string | undefined) => (cell ?? '').trim() === '';

class LineList {
  readonly lines: ReviewLine[] = [];
  add(line: ReviewLine): void {
    if (this.lines.length >= MAX_REVIEW_LINES) throw new Error(TOO_MANY_LINES);
    this.lines.push(line);
  }
}

/** The header row's index among the given rows and the columns it sets; index -1 without a header. */
export function findColumns(rows: readonly string[][]): { headerIndex: number; columns: ColumnMap } {
  const headerIndex = rows.findIndex((row) => {
    const roles = new Set(row.map(classifyInvoiceHeader));
    return roles.has('qty') && roles.has('cost') && (roles.has('description') || roles.has('barcode'));
  });
  if (headerIndex >= 0) {
    const columns = { ...DEFAULT_COLUMNS };
    rows[headerIndex].forEach((cell, index) => {
      const role = classifyInvoiceHeader(cell);
      if (role) columns[role] = index; // a later cell with the same role wins
    });
    return { headerIndex, columns };
  }
  const first = rows[0];
  if (first && first.length >= 4 && /^\d{6,14}$/.test(normalizeArabicDigits(first[0].trim()))) {
    return { headerIndex: -1, columns: { barcode: 0, description: 1, qty: 2, cost: 3 } };
  }
  return { headerIndex: -1, columns: { ...DEFAULT_COLUMNS } };
}

function parseTable(sourceRows: readonly string[][]): ReviewLine[] {
  const rows = sourceRows.filter((row) => !row.every(isBlank));
  const { headerIndex, columns } = findColumns(rows);
  const cell = (row: string[], index: number) => (index >= 0 ? (row[index] ?? '') : '');
  const out = new LineList();
  for (const row of rows.slice(headerIndex + 1)) {
    const description = cell(row, columns.description).trim();
    const barcode = normalizeArabicDigits(cell(row, columns.barcode).trim());
    if ((!description && !barcode) || isSummaryRow(description)) continue;
    out.add({
      source: row.join(' | '),
      description,
      barcode,
      qtyMilli: parseInvoiceQuantity(cleanInvoiceNumber(cell(row, columns.qty))),
      unitCostMinor: parseInvoiceMoney(cleanInvoiceNumber(cell(row, columns.cost))),
    });
  }
  return out.lines;
}

// [barcode] description quantity unit-cost [line total]. The description is
// as short as possible, so trailing numbers go to the amounts. The Arabic
// decimal separator counts as a decimal point, as it does when cleaning.
// The description ends on a non-space so that a long run of blanks cannot
// make the match backtrack quadratically over a PDF's long lines.
const AMOUNT_2 = String.raw`\d+(?:[.,\u066b]\d{1,2})?`;
const TEXT_LINE = new RegExp(
  String.raw`^(?:(\d{6,14})\s+)?(.*?\S)\s+(\d+(?:[.,\u066b]\d{1,3})?)\s+(${AMOUNT_2})(?:\s+${AMOUNT_2})?$`,
  'u',
);

// Invisible direction marks, which OCR puts around right-to-left runs. Left
// in, a "Total" line would not be seen as one and no line ending in a mark
// would match.
const DIRECTION_MARKS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;

/** The text without its invisible direction marks and embedding controls. */
export function withoutDirectionMarks(text: string): string {
  return text.replace(DIRECTION_MARKS, '');
}

function parseText(text: string): ReviewLine[] {
  const out = new LineList();
  for (const raw of text.split(/\r?\n/)) {
    const line = normalizeArabicDigits(withoutDirectionMarks(raw).trim());
    if (!line || isSummaryRow(line)) continue;
    const match = TEXT_LINE.exec(line);
    if (!match) continue;
    const [, barcode = '', description, qty, cost] = match;
    out.add({
      source: raw,
      description: description.trim(),
      barcode,
      qtyMilli: parseInvoiceQuantity(cleanInvoiceNumber(qty)),
      unitCostMinor: parseInvoiceMoney(cleanInvoiceNumber(cost)),
    });
  }
  return out.lines;
}

/** The review lines of a document, at most 100; more fail with "Invoice has more than 100 review lines". */
export function parseInvoiceLines(document: InvoiceDocument): ReviewLine[] {
  return document.rows.length > 0 ? parseTable(document.rows) : parseText(document.text);
}
