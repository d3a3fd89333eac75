// Reading an invoice image by OCR, in a worker off the page's main thread.
// This module is loaded only when the first image is imported, so the OCR
// engine costs nothing until then. Everything the engine needs (worker
// script, wasm core, English and Arabic trained data) is served by the
// application itself under /ocr/; nothing is fetched from outside.
import { createWorker as tesseractCreateWorker } from 'tesseract.js';

/** The part of the OCR worker this module uses. */
export interface OcrWorker {
  recognize(image: Uint8Array): Promise<{ data: { text: string } }>;
  terminate(): Promise<unknown>;
}

export type CreateOcrWorker = (langs: string[], oem: number, options: Record<string, unknown>) => Promise<OcrWorker>;

/** Neural-network (LSTM) recognition only: the data shipped carries no legacy model use. */
const LSTM_ONLY = 1;

function appBase(): string {
  const here = (globalThis as { location?: { href?: string } }).location?.href;
  return new URL('/ocr/', here ?? 'vorthane://app/').href;
}

/** The worker's settings: every path on the application's own address, the data gzipped, no blob copy of the worker. */
export function ocrWorkerOptions(base: string = appBase()): Record<string, unknown> {
  return {
    workerPath: `${base}worker.min.js`,
    corePath: `${base}core`,
    langPath: `${base}lang`,
    gzip: true,
    // Loaded from its address so that it runs under the window's content policy.
    workerBlobURL: false,
    // The data comes from the application each time; a second copy in the
    // page's storage would only take disk space.
    cacheMethod: 'none',
  };
}

/** The text recognised in the image. The worker is terminated in every case. */
export async function recognizeInvoiceImage(
  bytes: Uint8Array,
  createWorker: CreateOcrWorker = tesseractCreateWorker as unknown as CreateOcrWorker,
): Promise<string> {
  const worker = await createWorker(['eng', 'ara'], LSTM_ONLY, ocrWorkerOptions());
  try {
    const result = await worker.recognize(bytes);
    return result.data.text;
  } finally {
    await worker.terminate().catch((error: unknown) => console.warn('[invoice] OCR worker did not stop cleanly', error));
  }
}
