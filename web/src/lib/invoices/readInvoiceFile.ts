// Reading a chosen invoice file into an InvoiceDocument. Tables and PDFs go
// to the native reader; images never reach it: their bytes are read through
// the shell (with a size bound, so a huge file is refused before it is read)
// and recognised by OCR in the page.
import { invoke } from '../native/invoke';
import type { InvoiceDocument } from './types';

export const MAX_IMAGE_BYTES = 20_971_520;
export const IMAGE_TOO_LARGE = 'Invoice image is too large';

const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'webp', 'bmp']);

// The shell's refusal when a file exceeds the bound it was given.
const SHELL_TOO_LARGE = /^The file is larger than \d+ bytes$/;

/** The text after the last dot, lower-cased; a path without a dot yields the whole path. */
export function invoiceExtension(path: string): string {
  return path.slice(path.lastIndexOf('.') + 1).toLowerCase();
}

export function isInvoiceImage(path: string): boolean {
  return IMAGE_EXTENSIONS.has(invoiceExtension(path));
}

export interface ReadInvoiceDeps {
  /** Loads the OCR module (a separate part of the UI) and recognises the image. */
  recognize(bytes: Uint8Array): Promise<string>;
}

const defaultDeps: ReadInvoiceDeps = {
  recognize: async (bytes) => (await import('./ocr')).recognizeInvoiceImage(bytes),
};

// The platform's own decoder: an image of 20 MiB is decoded in a moment,
// where a decoder written in script would keep the page busy for seconds.
function decodeBase64(encoded: string): Uint8Array {
  const binary = atob(encoded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function readImageBytes(path: string): Promise<Uint8Array> {
  let encoded: string;
  try {
    encoded = await invoke<string>('shell:fs.readFile', { path, maxBytes: MAX_IMAGE_BYTES });
  } catch (error) {
    if (error instanceof Error && SHELL_TOO_LARGE.test(error.message)) throw new Error(IMAGE_TOO_LARGE);
    throw error;
  }
  if (typeof encoded !== 'string') throw new Error('The shell returned unreadable file bytes');
  const bytes = decodeBase64(encoded);
  if (bytes.length > MAX_IMAGE_BYTES) throw new Error(IMAGE_TOO_LARGE);
  return bytes;
}

export async function readInvoiceFileWith(path: string, deps: ReadInvoiceDeps): Promise<InvoiceDocument> {
  const format = invoiceExtension(path);
  if (!IMAGE_EXTENSIONS.has(format)) return invoke<InvoiceDocument>('preview_invoice_file', { path });
  const bytes = await readImageBytes(path);
  return { format, rows: [], text: await deps.recognize(bytes) };
}

/** The document a file holds: cells or text, uninterpreted. Fails with the reader's or the OCR's error. */
export function readInvoiceFile(path: string): Promise<InvoiceDocument> {
  return readInvoiceFileWith(path, defaultDeps);
}
