// The text the OCR reader hands the invoice parser. The real engine (the
// same wasm core and trained data the page loads, here with the system's
// data folder) reads committed invoice images: an English line that sits in
// a page with Arabic lines keeps its written order, and a table with wide
// gaps between its columns is still read row by row. Then the text is put
// together from a small set of the engine's words.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createWorker } from 'tesseract.js';
import { afterAll, describe, expect, it } from 'vitest';
import { tessdataDir } from '../../scripts/ocr-assets.mjs';
import { createOcrReader, recognisedText, type CreateOcrWorker } from '../../src/lib/invoices/ocr';
import { parseInvoiceLines } from '../../src/lib/invoices/parseInvoiceLines';

const FIXTURES = join(import.meta.dirname, 'fixtures');

// The engine as the page starts it, only with its language data from the system.
const engine: CreateOcrWorker = (langs, oem) => {
  const worker = createWorker(langs, oem, { langPath: tessdataDir(), gzip: false, cacheMethod: 'none' });
  return worker as unknown as ReturnType<CreateOcrWorker>;
};
const reader = createOcrReader(engine);
afterAll(() => reader.close());

async function read(image: string) {
  const text = await reader.recognize(readFileSync(join(FIXTURES, image)));
  return { text, lines: parseInvoiceLines({ format: 'png', rows: [], text }) };
}

describe('OCR of invoice images', () => {
  it('keeps an English line in its order on a page with Arabic lines, without direction marks', async () => {
    const { text, lines } = await read('arabic-heading-invoice.png');
    const oil = lines.find((line) => line.barcode === '6221234567893');
    expect(
      oil && { description: oil.description.slice(0, 3), qtyMilli: oil.qtyMilli, unitCostMinor: oil.unitCostMinor },
    ).toEqual({
      description: 'Oil',
      qtyMilli: 6000,
      unitCostMinor: 7200,
    });
    expect(text).toMatch(/^6221234567893 Oil 1. 6 72\.00 432\.00$/mu);
    expect(text).toMatch(/^سكر ابيض/mu);
    expect(text).not.toMatch(/[\u061c\u200e\u200f]/u);
  });

  it('reads a table with wide gaps between its columns row by row', async () => {
    const { lines } = await read('wide-columns-invoice.png');
    expect(lines.map((line) => [line.description.slice(0, 3), line.qtyMilli, line.unitCostMinor])).toEqual([
      ['Sug', 10000, 2550],
      ['Ric', 3000, 4000],
      ['Tea', 12000, 825],
      ['Oil', 6000, 7200],
    ]);
  });
});

describe('recognisedText', () => {
  const word = (block: number, par: number, line: number, left: number, text: string) =>
    ['5', '1', block, par, line, 1, left, 10, 40, 20, '95.5', text].join('\t');

  it('puts a line without Arabic in page order, keeps an Arabic line in the engine order, and drops the marks', () => {
    const tsv = [
      '1\t1\t0\t0\t0\t0\t0\t0\t600\t300\t-1\t',
      '4\t1\t1\t1\t1\t0\t30\t10\t500\t30\t-1\t',
      // The engine's right-to-left order of an English line.
      word(1, 1, 1, 260, '\u200eOil'),
      word(1, 1, 1, 310, '1l'),
      word(1, 1, 1, 450, '432.00\u200f'),
      word(1, 1, 1, 30, '6221234567893'),
      // An Arabic line, read from the right.
      word(1, 1, 2, 490, 'سكر'),
      word(1, 1, 2, 420, 'ابيض'),
      word(1, 1, 2, 340, '\u200e20.00\u200f'),
      word(1, 1, 3, 300, '\u061c'),
      word(1, 2, 1, 30, 'Total'),
      word(1, 2, 1, 100, '432.00'),
      word(2, 1, 1, 30, 'Thanks'),
      '',
    ].join('\n');
    expect(recognisedText(tsv)).toBe('6221234567893 Oil 1l 432.00\nسكر ابيض 20.00\n\nTotal 432.00\n\nThanks\n');
    expect(recognisedText('')).toBe('');
  });
});
