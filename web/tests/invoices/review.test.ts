// The review step's rules: products matched by an unambiguous code, lines
// shown in display form, and the checks before lines are staged.
import { describe, expect, it } from 'vitest';
import {
  buildCodeLookup,
  checkStaging,
  prepareDialogLines,
  manualLine,
  sourceText,
  type DialogLine,
  type ReviewProduct,
} from '../../src/lib/invoices/review';

const product = (id: string, extra: Partial<ReviewProduct> = {}): ReviewProduct => ({
  id,
  title: `Product ${id}`,
  sku: `SKU-${id}`,
  barcode: null,
  unit: 'piece',
  active: 1,
  barcodes: [],
  ...extra,
});

const CATALOGUE = [
  product('sugar', { barcode: '6221234567890', unit: 'kg' }),
  product('tea', { sku: 'TEA-1', barcodes: ['111111'] }),
  // Two active products share this code: it names neither.
  product('cola', { barcode: '5449000000996' }),
  product('cola-can', { barcodes: ['5449000000996'] }),
  // An inactive product's code does not make the active one ambiguous.
  product('old-rice', { barcode: '222222', active: 0 }),
  product('rice', { barcode: '222222' }),
];

describe('matching lines to products by code', () => {
  it('maps barcodes, SKUs and additional barcodes case-insensitively, and a shared code to none', () => {
    const lookup = buildCodeLookup(CATALOGUE);
    expect(lookup.get('6221234567890')).toBe('sugar');
    expect(lookup.get('tea-1')).toBe('tea');
    expect(lookup.get('111111')).toBe('tea');
    expect(lookup.get('5449000000996')).toBeNull();
    expect(lookup.get('222222')).toBe('rice');
  });

  it('gives each parsed line its product and shows values in display form', () => {
    const lines = prepareDialogLines(
      {
        format: 'csv',
        rows: [
          ['Barcode', 'Item', 'Qty', 'Cost'],
          ['6221234567890', 'Sugar', '12.5', '25.5'],
          ['tea-1', 'Tea', '10', '3'],
          ['5449000000996', 'Cola', 'x', 'y'],
          ['', 'Unknown', '1', '1'],
        ],
        text: '',
      },
      CATALOGUE,
    );
    expect(lines.map((l) => [l.id, l.productId, l.qty, l.cost, l.included])).toEqual([
      [1, 'sugar', '12.5', '25.50', true],
      [2, 'tea', '10', '3.00', true],
      [3, '', '', '', true],
      [4, '', '1', '1.00', true],
    ]);
  });

  it('shows a table as its rows joined and a text as it is', () => {
    expect(sourceText({ format: 'csv', rows: [['a', 'b'], ['c']], text: '' })).toBe('a | b\nc');
    expect(sourceText({ format: 'png', rows: [], text: 'Sugar 1 2' })).toBe('Sugar 1 2');
  });
});

describe('staging reviewed lines', () => {
  const products = CATALOGUE.map((p) => ({ ...p }));
  const line = (id: number, productId: string, qty: string, cost: string, included = true): DialogLine => ({
    ...manualLine(id),
    productId,
    qty,
    cost,
    included,
  });

  it('hands over the ticked lines in order with their parsed values', () => {
    const result = checkStaging(
      [line(1, 'tea', '2', '3.5'), line(2, 'rice', 'bad', '', false), line(3, 'sugar', '0.25', '0')],
      products,
    );
    expect(result.ok && result.lines.map((s) => [s.product.id, s.qtyMilli, s.unitCostMinor])).toEqual([
      ['tea', 2000, 350],
      ['sugar', 250, 0],
    ]);
  });

  it.each<[string, DialogLine[], string]>([
    ['nothing ticked', [line(1, 'tea', '1', '1', false)], 'invoice.selectLines'],
    ['no lines at all', [], 'invoice.selectLines'],
    ['no product', [line(1, '', '1', '1')], 'invoice.invalidLine'],
    ['an inactive product', [line(1, 'old-rice', '1', '1')], 'invoice.invalidLine'],
    ['a product no longer in the catalogue', [line(1, 'gone', '1', '1')], 'invoice.invalidLine'],
    ['a zero quantity', [line(1, 'tea', '0', '1')], 'invoice.invalidLine'],
    ['a negative quantity', [line(1, 'tea', '-1', '1')], 'invoice.invalidLine'],
    ['part of a piece', [line(1, 'tea', '1.5', '1')], 'invoice.invalidLine'],
    ['an empty cost', [line(1, 'tea', '1', '')], 'invoice.invalidLine'],
    ['a negative cost', [line(1, 'tea', '1', '-0.01')], 'invoice.invalidLine'],
    ['a cost with three decimals', [line(1, 'tea', '1', '1.005')], 'invoice.invalidLine'],
    [
      'the same product twice',
      [line(1, 'tea', '1', '1'), line(2, 'sugar', '1', '1'), line(3, 'tea', '2', '1')],
      'invoice.duplicateProduct',
    ],
  ])('refuses %s', (_name, lines, key) => {
    expect(checkStaging(lines, products)).toEqual({ ok: false, key });
  });

  it('accepts Arabic-Indic digits typed into the fields', () => {
    const result = checkStaging([line(1, 'sugar', '١٫٥', '٢٥')], products);
    expect(result.ok && result.lines[0]).toMatchObject({ qtyMilli: 1500, unitCostMinor: 2500 });
  });
});
