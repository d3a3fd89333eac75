// Copies what the OCR needs into the built UI under ocr/: the worker
// script, every build of the wasm core (plain, SIMD, relaxed SIMD, each
// also LSTM-only; the worker picks one by what the webview supports) and
// the English and Arabic trained data, gzipped here from the system's
// Tesseract data so that nothing is downloaded at run time.
//
// Given a core directory the worker loads only the builds with the wasm
// inside the script (`*.wasm.js`); the package's separate `.js` + `.wasm`
// pairs of the same builds are never fetched and stay out of the UI.
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';
import { gzipSync } from 'node:zlib';

const require = createRequire(import.meta.url);
const LANGUAGES = ['eng', 'ara'];
/** The core builds the worker loads from a directory. */
export const CORE_BUILD = /^tesseract-core[\w-]*\.wasm\.js$/;
const TESSDATA_DIRS = ['/usr/share/tesseract-ocr/5/tessdata', '/usr/share/tesseract-ocr/4.00/tessdata'];

/** The system's folder of English and Arabic trained data. */
export function tessdataDir() {
  const found = TESSDATA_DIRS.find((dir) => LANGUAGES.every((lang) => existsSync(join(dir, `${lang}.traineddata`))));
  if (!found) {
    throw new Error(
      `OCR language data not found in ${TESSDATA_DIRS.join(' or ')}: install tesseract-ocr-eng and tesseract-ocr-ara`,
    );
  }
  return found;
}

/** Writes <outDir>/ocr/{worker.min.js, core/*, lang/*.traineddata.gz}. */
export function copyOcrAssets(outDir) {
  const ocr = join(outDir, 'ocr');
  const worker = join(dirname(require.resolve('tesseract.js/package.json')), 'dist', 'worker.min.js');
  const coreDir = dirname(require.resolve('tesseract.js-core/package.json'));
  mkdirSync(join(ocr, 'core'), { recursive: true });
  mkdirSync(join(ocr, 'lang'), { recursive: true });
  copyFileSync(worker, join(ocr, 'worker.min.js'));
  for (const name of readdirSync(coreDir)) {
    if (CORE_BUILD.test(name)) copyFileSync(join(coreDir, name), join(ocr, 'core', name));
  }
  const data = tessdataDir();
  for (const lang of LANGUAGES) {
    const bytes = readFileSync(join(data, `${lang}.traineddata`));
    writeFileSync(join(ocr, 'lang', `${lang}.traineddata.gz`), gzipSync(bytes, { level: 9 }));
  }
}

/** The Vite plugin: the assets are written once the bundle is. */
export function ocrAssetsPlugin() {
  let outDir = 'dist';
  return {
    name: 'vorthane-ocr-assets',
    apply: 'build',
    configResolved(config) {
      outDir = join(config.root, config.build.outDir);
    },
    closeBundle() {
      copyOcrAssets(outDir);
    },
  };
}
