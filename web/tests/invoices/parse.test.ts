// Guessing invoice lines from tables and text: header roles, the column
// map, number cleaning, summary rows, the line cap, and a seeded run of
// random documents that must end in lines or the cap's failure, never in
// anything else.
import { describe, expect, it } from 'vitest';
import { cleanInvoiceNumber, parseInvoiceMoney, parseInvoiceQuantity } from '../../src/lib/invoices/numbers';
import {
  classifyInvoiceHeader,
  findColumns,
  parseInvoiceLines,
  TOO_MANY_LINES,
} from '../../src/lib/invoices/parseInvoiceLines';
import type { InvoiceDocument } from '../../src/lib/invoices/types';

const table = (rows: string[][]): InvoiceDocument => ({ format: 'csv', rows, text: '' });
const text = (body: string): InvoiceDocument => ({ format: 'pdf', rows: [], text: body });

describe('invoice numbers', () => {
  it.each([
    // cell, as money (minor units), as quantity (thousandths)
    ['1,250.50 EGP', 125050, 1250500],
    ['١٢٫٥', 1250, 12500],
    ['١٬٢٥٠', 125000, 1250000],
    ['E£ 3', 300, 3000],
    ['7 ج.م', 700, 7000],
    ['7جم', 700, 7000],
    ['egp 5', 500, 5000],
    ['1,234,567', 123456700, 1234567000],
    ['12.345', null, 12345],
    ['12,5', null, null],
    ['1,23', null, null],
    ['', null, null],
    ['-2.5', -250, -2500],
    ['abc', null, null],
    ['90071992547409.92', null, null],
    ['9007199254741', 900719925474100, null],
  ])('%s reads as %s minor units and %s thousandths', (cell, money, qty) => {
    const cleaned = cleanInvoiceNumber(cell);
    expect(parseInvoiceMoney(cleaned)).toBe(money);
    expect(parseInvoiceQuantity(cleaned)).toBe(qty);
  });
});

describe('header roles', () => {
  it.each([
    ['Unit Price', 'cost'],
    ['unit_price', 'cost'],
    ['UNIT-PRICE:', 'cost'],
    ['Item Code', 'barcode'],
    ['كود الصنف', 'barcode'],
    ['Qty.', 'qty'],
    ['الكمية', 'qty'],
    ['اسم الصنف', 'description'],
    ['Product Name', null],
    ['Amount', null],
  ])('%s is %s', (cell, role) => {
    expect(classifyInvoiceHeader(cell)).toBe(role);
  });
});

describe('the column map of a table', () => {
  it.each<[string, string[][], number, Record<string, number>]>([
    // Product Name is no role word, so the description stays at column 0.
    [
      'Item Code header',
      [['Item Code', 'Product Name', 'Qty', 'Unit Price']],
      0,
      { description: 0, barcode: 0, qty: 2, cost: 3 },
    ],
    [
      'Name, Quantity, Price header',
      [['Name', 'Quantity', 'Price']],
      0,
      { description: 0, barcode: -1, qty: 1, cost: 2 },
    ],
    [
      'a later cell with the same role wins',
      [['Item', 'Qty', 'Cost', 'Price']],
      0,
      { description: 0, barcode: -1, qty: 1, cost: 3 },
    ],
    [
      'header after a title row',
      [['ACME Trading'], ['Barcode', 'Description', 'Qty', 'Cost']],
      1,
      { description: 1, barcode: 0, qty: 2, cost: 3 },
    ],
    [
      'no header, a 13-digit first cell and four cells',
      [['6221234567890', 'Sugar', '10', '25.50']],
      -1,
      { barcode: 0, description: 1, qty: 2, cost: 3 },
    ],
    [
      'no header, Arabic-Indic code',
      [['٦٢٢١٢٣٤٥٦٧٨٩٠', 'سكر', '١٠', '٢٥']],
      -1,
      { barcode: 0, description: 1, qty: 2, cost: 3 },
    ],
    [
      'no header, three columns',
      [['6221234567890', '10', '25.50']],
      -1,
      { description: 0, barcode: -1, qty: 1, cost: 2 },
    ],
    [
      'no header, a 5-digit first cell',
      [['12345', 'Sugar', '10', '25.50']],
      -1,
      { description: 0, barcode: -1, qty: 1, cost: 2 },
    ],
    ['qty and cost alone are no header', [['Qty', 'Cost', 'x']], -1, { description: 0, barcode: -1, qty: 1, cost: 2 }],
  ])('%s', (_name, rows, headerIndex, columns) => {
    expect(findColumns(rows)).toEqual({ headerIndex, columns });
  });
});

describe('table lines', () => {
  it('reads the Item Code header with the description in the code column', () => {
    const lines = parseInvoiceLines(
      table([
        ['Item Code', 'Product Name', 'Qty', 'Unit Price'],
        ['6221234567890', 'Sugar 1kg', '10', '25.50'],
      ]),
    );
    expect(lines).toEqual([
      {
        source: '6221234567890 | Sugar 1kg | 10 | 25.50',
        description: '6221234567890',
        barcode: '6221234567890',
        qtyMilli: 10000,
        unitCostMinor: 2550,
      },
    ]);
  });

  it('skips blank, summary and nameless rows, drops rows above the header, and reads missing cells as empty', () => {
    const lines = parseInvoiceLines(
      table([
        ['Supplier: ACME', '', ''],
        ['  ', ''],
        ['Product', 'Qty', 'Price'],
        ['Tea', '2', '1,250.50 EGP'],
        ['', '3', '4'],
        ['Rice'],
        ['Total', '', '2501.00'],
        ['الإجمالي', '', '٢٥٠١'],
        ['Subtotal:', '', '1'],
        ['سكر', '١٢٫٥', 'x'],
      ]),
    );
    expect(lines.map((l) => [l.description, l.qtyMilli, l.unitCostMinor])).toEqual([
      ['Tea', 2000, 125050],
      ['Rice', null, null],
      ['سكر', 12500, null],
    ]);
    expect(lines[1].source).toBe('Rice');
  });

  it('reads a header-less sheet by its shape', () => {
    expect(parseInvoiceLines(table([['٦٢٢١٢٣٤٥٦٧٨٩٠', ' Sugar ', '10', '25.50']]))[0]).toMatchObject({
      barcode: '6221234567890',
      description: 'Sugar',
      qtyMilli: 10000,
      unitCostMinor: 2550,
    });
    expect(parseInvoiceLines(table([['Sugar', '10', '25.50']]))[0]).toMatchObject({
      barcode: '',
      description: 'Sugar',
      qtyMilli: 10000,
      unitCostMinor: 2550,
    });
  });
});

describe('text lines', () => {
  it('reads barcode, description, quantity and unit cost, ignoring the line total', () => {
    const lines = parseInvoiceLines(
      text(
        [
          'ACME Trading invoice 17',
          '6221234567890 Sugar 1kg 10 25.50 255.00\r',
          '  Rice 5kg 3 40  ',
          'Oil 2,5 30.00',
          'سكر ١٠ ٢٥٫٥٠',
          'Total 255.00 10 1',
          'الإجمالي ٢٥٥ ١ ١',
          'Tea 1.2345 10',
          // OCR marks right-to-left runs with invisible direction marks.
          '\u200eTotal 10 309.00\u200f',
          '\u200f\u061cأرز مصري 3 18.00 54.00\u200e',
          '',
        ].join('\n'),
      ),
    );
    expect(lines).toEqual([
      {
        source: '6221234567890 Sugar 1kg 10 25.50 255.00',
        barcode: '6221234567890',
        description: 'Sugar 1kg',
        qtyMilli: 10000,
        unitCostMinor: 2550,
      },
      { source: '  Rice 5kg 3 40  ', barcode: '', description: 'Rice 5kg', qtyMilli: 3000, unitCostMinor: 4000 },
      // A decimal comma is never read as a decimal point: left for the manager.
      { source: 'Oil 2,5 30.00', barcode: '', description: 'Oil', qtyMilli: null, unitCostMinor: 3000 },
      { source: 'سكر ١٠ ٢٥٫٥٠', barcode: '', description: 'سكر', qtyMilli: 10000, unitCostMinor: 2550 },
      {
        source: '\u200f\u061cأرز مصري 3 18.00 54.00\u200e',
        barcode: '',
        description: 'أرز مصري',
        qtyMilli: 3000,
        unitCostMinor: 1800,
      },
    ]);
  });

  it('reads a long line of blanks without stalling', () => {
    const line = `Sugar${' '.repeat(100_000)}x`;
    expect(parseInvoiceLines(text(`${line}\nTea 1 2`))).toHaveLength(1);
  });
});

describe('the line cap', () => {
  const rows = (n: number) => Array.from({ length: n }, (_, i) => [`Item ${i}`, '1', '2']);
  it.each([
    ['table', (n: number) => table([...rows(n), ['Total', '', '200']])],
    ['text', (n: number) => text([...rows(n).map((r) => r.join(' ')), 'Total 1 200'].join('\n'))],
  ])('%s: 100 lines and a total are read, 101 lines fail', (_name, doc) => {
    expect(parseInvoiceLines(doc(100))).toHaveLength(100);
    expect(() => parseInvoiceLines(doc(101))).toThrow(TOO_MANY_LINES);
  });
});

describe('random documents', () => {
  // A small seeded generator, so that a failure can be replayed.
  function random(seed: number) {
    let s = seed >>> 0;
    return () => {
      s = (s + 0x6d2b79f5) >>> 0;
      let t = s;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }
  const PIECES = [
    'Qty',
    'Price',
    'Item',
    'Barcode',
    'Total',
    'الكمية',
    'سعر',
    'سكر',
    '٦٢٢١٢٣٤٥٦٧٨٩٠',
    '1,250.50',
    '12,5',
    '٫',
    '٬',
    'EGP',
    'ج.م',
    '-',
    '.',
    ',',
    ' ',
    '\t',
    '0',
    '7',
    '99999999999999999',
    '6221234567890',
    '',
    '|',
    '\r',
  ];

  it('always gives at most 100 well-formed lines or the cap failure', () => {
    const next = random(20260512);
    const pick = () => PIECES[Math.floor(next() * PIECES.length)];
    const cell = () => Array.from({ length: Math.floor(next() * 4) }, pick).join(next() < 0.5 ? ' ' : '');
    for (let round = 0; round < 400; round++) {
      const rowCount = Math.floor(next() * (next() < 0.1 ? 160 : 20));
      const rows = Array.from({ length: rowCount }, () => Array.from({ length: Math.floor(next() * 6) }, cell));
      const doc = next() < 0.5 ? table(rows) : text(rows.map((r) => r.join(' ')).join(next() < 0.5 ? '\n' : '\r\n'));
      let lines;
      try {
        lines = parseInvoiceLines(doc);
      } catch (error) {
        expect((error as Error).message, `round ${round}`).toBe(TOO_MANY_LINES);
        continue;
      }
      expect(lines.length).toBeLessThanOrEqual(100);
      for (const line of lines) {
        expect(line.description || line.barcode, `round ${round}`).not.toBe('');
        for (const value of [line.qtyMilli, line.unitCostMinor]) {
          if (value !== null) expect(Number.isSafeInteger(value), `round ${round}: ${value}`).toBe(true);
        }
      }
    }
  });
});
