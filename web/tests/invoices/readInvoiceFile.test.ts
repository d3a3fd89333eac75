// Reading a chosen invoice: tables and PDFs through the native reader (a
// stand-in of its command here), images through the shell's bounded read
// and OCR, with the worker released whatever happens.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setInvoke } from '../../src/lib/native/invoke';
import {
  IMAGE_TOO_LARGE,
  MAX_IMAGE_BYTES,
  invoiceExtension,
  readInvoiceFileWith,
} from '../../src/lib/invoices/readInvoiceFile';
import { OCR_TOO_SLOW, createOcrReader, ocrWorkerOptions, type OcrWorker } from '../../src/lib/invoices/ocr';
import type { InvoiceDocument } from '../../src/lib/invoices/types';

afterEach(() => setInvoke(null));

const SHEET: InvoiceDocument = {
  format: 'xlsx',
  rows: [
    ['Name', 'Quantity', 'Price'],
    ['Sugar', '10', '25.5'],
  ],
  text: '',
};

function nativeStandIn(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  setInvoke(async (command, args = {}) => {
    calls.push([command, args]);
    const handler = handlers[command];
    if (!handler) throw new Error(`Unknown command ${command}`);
    return handler(args);
  });
  return calls;
}

describe('readInvoiceFile', () => {
  it.each([
    ['/home/shop/invoices/march.XLSX', 'xlsx'],
    ['/home/shop/scan.final.PNG', 'png'],
    ['/home/shop/png', '/home/shop/png'],
    ['/home/shop.d/readme', 'd/readme'],
  ])('takes the extension of %s as %s', (path, ext) => {
    expect(invoiceExtension(path)).toBe(ext);
  });

  it('hands tables and PDFs to the native reader and returns its document unchanged', async () => {
    const calls = nativeStandIn({ preview_invoice_file: () => SHEET });
    const recognize = vi.fn();
    expect(await readInvoiceFileWith('/home/shop/march.xlsx', { recognize })).toEqual(SHEET);
    expect(calls).toEqual([['preview_invoice_file', { path: '/home/shop/march.xlsx' }]]);
    expect(recognize).not.toHaveBeenCalled();
  });

  it('passes a native failure on as it came', async () => {
    nativeStandIn({
      preview_invoice_file: () => {
        throw new Error('Unsupported invoice file type');
      },
    });
    await expect(readInvoiceFileWith('/home/shop/notes', { recognize: vi.fn() })).rejects.toThrow(
      'Unsupported invoice file type',
    );
  });

  it('reads an image through the shell with the size bound and recognises its bytes', async () => {
    const calls = nativeStandIn({
      'shell:fs.readFile': () => Buffer.from([0x89, 0x50, 0x4e, 0x47]).toString('base64'),
    });
    const recognize = vi.fn(async (bytes: Uint8Array) => `read ${bytes.length} bytes`);
    expect(await readInvoiceFileWith('/home/shop/Scan.JPEG', { recognize })).toEqual({
      format: 'jpeg',
      rows: [],
      text: 'read 4 bytes',
    });
    expect(calls).toEqual([['shell:fs.readFile', { path: '/home/shop/Scan.JPEG', maxBytes: MAX_IMAGE_BYTES }]]);
    expect([...recognize.mock.calls[0][0]]).toEqual([0x89, 0x50, 0x4e, 0x47]);
  });

  it.each([
    [
      'the shell refuses the file by its size',
      () => {
        throw new Error(`The file is larger than ${MAX_IMAGE_BYTES} bytes`);
      },
    ],
    // A shell that does not know the bound still returns too many bytes.
    ['the bytes exceed the bound', () => Buffer.alloc(MAX_IMAGE_BYTES + 1).toString('base64')],
  ])('refuses an image of more than 20 MiB before OCR when %s', async (_name, readFile) => {
    nativeStandIn({ 'shell:fs.readFile': readFile });
    const recognize = vi.fn();
    await expect(readInvoiceFileWith('/home/shop/big.png', { recognize })).rejects.toThrow(IMAGE_TOO_LARGE);
    expect(recognize).not.toHaveBeenCalled();
  });

  it('accepts an image of exactly 20 MiB', async () => {
    nativeStandIn({ 'shell:fs.readFile': () => Buffer.alloc(MAX_IMAGE_BYTES).toString('base64') });
    const doc = await readInvoiceFileWith('/home/shop/big.bmp', { recognize: async () => '' });
    expect(doc).toEqual({ format: 'bmp', rows: [], text: '' });
  });
});

describe('OCR worker', () => {
  afterEach(() => vi.useRealTimers());

  /** The engine's answer for a page of one line: its words in tab-separated values. */
  function page(line: string) {
    const words = line
      .split(' ')
      .map((word, i) => ['5', '1', '1', '1', '1', i + 1, i * 100, 0, 90, 30, 96, word].join('\t'));
    return { data: { tsv: words.join('\n') } };
  }

  /** An engine whose workers answer with `recognize`; every worker it made is kept in `workers`. */
  function fakeEngine(recognize: () => Promise<{ data: { tsv: string } }>) {
    const workers: Array<OcrWorker & { recognize: ReturnType<typeof vi.fn>; terminate: ReturnType<typeof vi.fn> }> = [];
    const createWorker = vi.fn(async () => {
      const worker = { recognize: vi.fn(recognize), terminate: vi.fn(async () => undefined) };
      workers.push(worker);
      return worker;
    });
    return { workers, createWorker };
  }

  it('runs English and Arabic LSTM recognition with everything from the application', async () => {
    const { createWorker } = fakeEngine(async () => page('Sugar 1kg 10 25.50'));
    const reader = createOcrReader(createWorker);
    expect(await reader.recognize(new Uint8Array([1]))).toBe('Sugar 1kg 10 25.50\n');
    expect(createWorker).toHaveBeenCalledWith(['eng', 'ara'], 1, ocrWorkerOptions());
    expect(ocrWorkerOptions('vorthane://app/ocr/')).toMatchObject({
      workerPath: 'vorthane://app/ocr/worker.min.js',
      corePath: 'vorthane://app/ocr/core',
      langPath: 'vorthane://app/ocr/lang',
      gzip: true,
      workerBlobURL: false,
    });
    await reader.close();
  });

  it('keeps one worker for the images that follow and ends it once idle', async () => {
    vi.useFakeTimers();
    const { workers, createWorker } = fakeEngine(async () => page('line'));
    const reader = createOcrReader(createWorker, 5_000, 60_000);
    // Two images asked for together and a third after a pause: one worker reads them all, one at a time.
    const both = Promise.all([reader.recognize(new Uint8Array([1])), reader.recognize(new Uint8Array([2]))]);
    expect(await both).toEqual(['line\n', 'line\n']);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(await reader.recognize(new Uint8Array([3]))).toBe('line\n');
    expect(workers).toHaveLength(1);
    expect(workers[0].recognize).toHaveBeenCalledTimes(3);
    // The idle time counts from the last image.
    await vi.advanceTimersByTimeAsync(59_000);
    expect(workers[0].terminate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(workers[0].terminate).toHaveBeenCalledOnce();
    // The next image starts a new worker.
    expect(await reader.recognize(new Uint8Array([4]))).toBe('line\n');
    expect(workers).toHaveLength(2);
    await reader.close();
    expect(workers[1].terminate).toHaveBeenCalledOnce();
  });

  it('ends a worker whose recognition failed and reads the next image with a fresh one', async () => {
    let fail = true;
    const { workers, createWorker } = fakeEngine(async () => {
      if (fail) throw new Error('image could not be decoded');
      return page('ok');
    });
    const reader = createOcrReader(createWorker);
    await expect(reader.recognize(new Uint8Array([1]))).rejects.toThrow('image could not be decoded');
    expect(workers[0].terminate).toHaveBeenCalledOnce();
    fail = false;
    expect(await reader.recognize(new Uint8Array([2]))).toBe('ok\n');
    expect(workers).toHaveLength(2);
    await reader.close();
  });

  it('recovers from a worker that could not start', async () => {
    let starts = 0;
    const worker: OcrWorker = { recognize: async () => page('ok'), terminate: vi.fn(async () => undefined) };
    const reader = createOcrReader(async () => {
      starts += 1;
      if (starts === 1) throw new Error('core failed to load');
      return worker;
    });
    await expect(reader.recognize(new Uint8Array([1]))).rejects.toThrow('core failed to load');
    expect(await reader.recognize(new Uint8Array([2]))).toBe('ok\n');
    await reader.close();
    expect(worker.terminate).toHaveBeenCalledOnce();
  });

  it('gives up on a recognition past its deadline, stops the worker, and the next image waits for none of it', async () => {
    vi.useFakeTimers();
    let hang = true;
    const { workers, createWorker } = fakeEngine(() => (hang ? new Promise(() => {}) : Promise.resolve(page('ok'))));
    const reader = createOcrReader(createWorker, 5_000);
    const reading = reader.recognize(new Uint8Array([1]));
    const outcome = expect(reading).rejects.toThrow(OCR_TOO_SLOW);
    await vi.advanceTimersByTimeAsync(5_000);
    await outcome;
    expect(workers[0].terminate).toHaveBeenCalledOnce();
    hang = false;
    expect(await reader.recognize(new Uint8Array([2]))).toBe('ok\n');
    expect(workers).toHaveLength(2);
    await reader.close();
  });
});
