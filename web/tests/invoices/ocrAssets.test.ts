// The OCR assets of the built UI: every core build the worker can ask for
// from its core directory is shipped, and nothing it never loads.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { copyOcrAssets } from '../../scripts/ocr-assets.mjs';

const require = createRequire(import.meta.url);
const out = mkdtempSync(join(tmpdir(), 'ocr-assets-'));
afterAll(() => rmSync(out, { recursive: true, force: true }));

describe('OCR assets', () => {
  it('ship exactly the core builds the worker loads, the worker script and both languages', () => {
    copyOcrAssets(out);
    // The names the worker's core loader builds from a directory path.
    const loader = readFileSync(
      join(dirname(require.resolve('tesseract.js/package.json')), 'src/worker-script/browser/getCore.js'),
      'utf8',
    );
    const asked = [...new Set([...loader.matchAll(/\/(tesseract-core[\w-]*\.wasm\.js)`/g)].map((m) => m[1]))].sort();
    expect(asked.length).toBeGreaterThanOrEqual(6);
    expect(readdirSync(join(out, 'ocr', 'core')).sort()).toEqual(asked);
    expect(readdirSync(join(out, 'ocr'))).toContain('worker.min.js');
    expect(readdirSync(join(out, 'ocr', 'lang')).sort()).toEqual(['ara.traineddata.gz', 'eng.traineddata.gz']);
  }, 60_000);
});
