// Reading an invoice image by OCR, in a worker off the page's main thread.
// This module is loaded only when the first image is imported, so the OCR
// engine costs nothing until then. Everything the engine needs (worker
// script, wasm core, English and Arabic trained data) is served by the
// application itself under /ocr/; nothing is fetched from outside.
//
// Starting the worker (its script, the wasm core and both languages' data)
// costs several times what recognising one invoice does, so one worker is
// kept for the images that follow and ended once it has been idle for
// OCR_IDLE_MS. Images are recognised one at a time, each against its own
// deadline. A worker that failed, or was given up on at its deadline, is
// ended at once and the next image starts a fresh one: a worker in an
// unknown state is never reused.
//
// The text is put together here from the engine's words, line by line (see
// recognisedText), rather than taken as the engine writes it out.
import { PSM, createWorker as tesseractCreateWorker } from 'tesseract.js';
import { withoutDirectionMarks } from './parseInvoiceLines';

/** What the reader asks of one recognition: no text, only the words (tab-separated values). */
export interface OcrOutput {
  text: false;
  tsv: true;
}

/** The part of the OCR worker this module uses. */
export interface OcrWorker {
  recognize(
    image: Uint8Array,
    parameters: Record<string, string>,
    output: OcrOutput,
  ): Promise<{ data: { tsv: string | null } }>;
  terminate(): Promise<unknown>;
}

export type CreateOcrWorker = (langs: string[], oem: number, options: Record<string, unknown>) => Promise<OcrWorker>;

/** Neural-network (LSTM) recognition only: the data shipped carries no legacy model use. */
const LSTM_ONLY = 1;

/**
 * The page is read as one block of text lines. Page layout analysis (the
 * engine's command line default) finds columns in an invoice's table and
 * reads it column by column, so that no line holds an item's quantity and
 * cost any more.
 */
export const OCR_PARAMETERS: Readonly<Record<string, string>> = Object.freeze({
  tessedit_pageseg_mode: PSM.SINGLE_BLOCK,
});
const OCR_OUTPUT: OcrOutput = { text: false, tsv: true };

// The only right-to-left script the engine is given.
const RIGHT_TO_LEFT = /\p{Script=Arabic}/u;
const WORD_LEVEL = '5';

interface Word {
  left: number;
  text: string;
}

// A block that holds Arabic is read right to left as a whole, and its English
// lines come back in that order too: "6221234567893 Oil 1l 6 72.00 432.00"
// as "Oil 1l 6 72.00 432.00 6221234567893". A line without a right-to-left
// letter reads left to right whatever surrounds it, so its words are put in
// the order they stand on the page; a line with Arabic keeps the engine's
// order, which places its left-to-right runs within it.
function lineText(words: readonly Word[]): string {
  const ordered = words.some((w) => RIGHT_TO_LEFT.test(w.text)) ? words : [...words].sort((a, b) => a.left - b.left);
  return ordered.map((w) => w.text).join(' ');
}

/**
 * The text of a page from the engine's words (its tab-separated values:
 * level, page, block, paragraph, line, word, left, top, width, height,
 * confidence, text): one line of text per line of the page, a blank line
 * between paragraphs, and no invisible direction marks, which only placed
 * runs within the engine's order.
 */
export function recognisedText(tsv: string): string {
  const paragraphs: string[] = [];
  let lines: string[] = [];
  let words: Word[] = [];
  let paragraph: string | null = null;
  let line: string | null = null;
  const endLine = () => {
    if (words.length > 0) lines.push(lineText(words));
    words = [];
  };
  const endParagraph = () => {
    endLine();
    if (lines.length > 0) paragraphs.push(lines.join('\n'));
    lines = [];
  };
  for (const row of tsv.split('\n')) {
    const cells = row.split('\t');
    if (cells.length < 12 || cells[0] !== WORD_LEVEL) continue;
    const paragraphKey = cells.slice(1, 4).join(' ');
    const lineKey = `${paragraphKey} ${cells[4]}`;
    if (paragraphKey !== paragraph) endParagraph();
    if (lineKey !== line) endLine();
    paragraph = paragraphKey;
    line = lineKey;
    const text = withoutDirectionMarks(cells.slice(11).join('\t')).trim();
    if (text) words.push({ left: Number(cells[6]), text });
  }
  endParagraph();
  return paragraphs.length > 0 ? `${paragraphs.join('\n\n')}\n` : '';
}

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

/**
 * How long one recognition may take. The engine's memory is bounded by its
 * own heap limit and returned when the worker ends; its time is not: an
 * image of a few MB can hold a page of a hundred megapixels.
 */
export const OCR_DEADLINE_MS = 120_000;
export const OCR_TOO_SLOW = 'Invoice image takes too long to read';

/**
 * How long an idle worker is kept: long enough for the next invoice of the
 * same delivery, short enough that the engine's memory (its heap grows to
 * the largest image it has read) goes back soon after the imports end.
 */
export const OCR_IDLE_MS = 300_000;

export interface OcrReader {
  /** The text recognised in the image; rejects with OCR_TOO_SLOW past the deadline. */
  recognize(bytes: Uint8Array): Promise<string>;
  /** Ends the kept worker, if any, once the recognition in progress is over. */
  close(): Promise<void>;
}

function stop(worker: Promise<OcrWorker>): Promise<void> {
  // A worker that never started has nothing to end; its failure was the recognition's.
  return worker.then(
    (w) =>
      w.terminate().then(
        () => undefined,
        (error: unknown) => console.warn('[invoice] OCR worker did not stop cleanly', error),
      ),
    () => undefined,
  );
}

export function createOcrReader(
  createWorker: CreateOcrWorker = tesseractCreateWorker as unknown as CreateOcrWorker,
  deadlineMs: number = OCR_DEADLINE_MS,
  idleMs: number = OCR_IDLE_MS,
): OcrReader {
  let worker: Promise<OcrWorker> | null = null;
  let idle: ReturnType<typeof setTimeout> | undefined;
  // Recognitions run one after another: each deadline counts its own work only.
  let queue: Promise<unknown> = Promise.resolve();

  function release(): Promise<void> {
    clearTimeout(idle);
    idle = undefined;
    const current = worker;
    worker = null;
    return current ? stop(current) : Promise.resolve();
  }

  async function recognizeNow(bytes: Uint8Array): Promise<string> {
    clearTimeout(idle);
    idle = undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      worker ??= createWorker(['eng', 'ara'], LSTM_ONLY, ocrWorkerOptions());
      const current = worker;
      const late = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(OCR_TOO_SLOW)), deadlineMs);
      });
      const result = await Promise.race([current.then((w) => w.recognize(bytes, OCR_PARAMETERS, OCR_OUTPUT)), late]);
      idle = setTimeout(() => void release(), idleMs);
      return recognisedText(result.data.tsv ?? '');
    } catch (error) {
      await release();
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }

  function serially<T>(task: () => Promise<T>): Promise<T> {
    const run = queue.then(task, task);
    queue = run.catch(() => undefined);
    return run;
  }

  return {
    recognize: (bytes) => serially(() => recognizeNow(bytes)),
    close: () => serially(release),
  };
}

let shared: OcrReader | null = null;

/** The text recognised in the image, by the worker this page keeps for invoices. */
export function recognizeInvoiceImage(bytes: Uint8Array): Promise<string> {
  shared ??= createOcrReader();
  return shared.recognize(bytes);
}
