// A supplier invoice drawn in the window with the system's Noto fonts and
// saved as PNG bytes, and the page's own invoice reader run on a file, for
// the tests and the benchmark of OCR in the window.
//
//   const png = await drawInvoicePng(app, { heading: ['…'], english: ['…'], arabic: ['…'], footer: ['…'] });
//   (heading and arabic lines are drawn right to left, the others left to right, in that order)
//   const read = await readInvoiceInPage(app, path);  // {ok, doc} or {ok: false, error}
import assert from 'node:assert/strict';

// Recognition of a whole page in wasm on a busy machine: a bound, not a timing.
export const OCR_BOUND_MS = 600_000;

export async function drawInvoicePng(app, { heading = [], english = [], arabic = [], footer = [] }) {
  const dataUrl = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const [heading, english, arabic, footer] = arguments;
     (async () => {
       await document.fonts.ready;
       const rows = heading.length + english.length + arabic.length + footer.length;
       const canvas = document.createElement('canvas');
       canvas.width = 1600; canvas.height = 110 * rows + 60;
       const g = canvas.getContext('2d');
       g.fillStyle = '#fff'; g.fillRect(0, 0, canvas.width, canvas.height);
       g.fillStyle = '#000';
       let y = 90;
       const line = (text, rtl) => {
         g.direction = rtl ? 'rtl' : 'ltr';
         g.textAlign = rtl ? 'right' : 'left';
         g.font = rtl ? '44px "Noto Sans Arabic"' : '44px "Noto Sans"';
         g.fillText(text, rtl ? canvas.width - 60 : 60, y);
         y += 110;
       };
       for (const text of heading) line(text, true);
       for (const text of english) line(text, false);
       for (const text of arabic) line(text, true);
       for (const text of footer) line(text, false);
       return canvas.toDataURL('image/png');
     })().then(done, (e) => done('error: ' + e));`,
    [heading, english, arabic, footer],
  );
  assert.match(dataUrl, /^data:image\/png;base64,/);
  return Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64');
}

export async function readInvoiceInPage(app, path, boundMs = OCR_BOUND_MS) {
  await app.session.execute(
    `window.__invoiceRead = null;
     window.__vorthaneTest.readInvoiceFile(arguments[0]).then(
       (doc) => { window.__invoiceRead = { ok: true, doc }; },
       (error) => { window.__invoiceRead = { ok: false, error: String(error && error.message || error) }; });`,
    [path],
  );
  await app.session.waitFor('return window.__invoiceRead !== null', { timeoutMs: boundMs, intervalMs: 100 });
  return app.session.execute('return window.__invoiceRead');
}
