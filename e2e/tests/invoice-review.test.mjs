// Supplier invoice images in the real window: an invoice drawn with Noto
// Sans (under an Arabic heading, an English line with a 13-digit code and an
// Arabic line) is saved
// as a PNG, read through readInvoiceFile (the shell's bounded read, then OCR
// in a worker loaded from the application's own ocr/ assets under the
// window's content policy) and shown in the review dialog, matched to the
// product that carries the code. Staging hands over the reviewed lines and
// closes the dialog; a failed staging keeps it open with its message. An
// image over 20 MiB is refused before OCR. Screens in Arabic and English.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { clickOn, firstRun, inPage, launchNewStandalonePc } from '../lib/pos.mjs';
import { screens, setLocale } from '../lib/screens.mjs';
import { drawInvoicePng, readInvoiceInPage } from '../lib/invoice-image.mjs';

const PIN = '582914';
const SUGAR_CODE = '6221234567890';
const ENGLISH_LINE = `${SUGAR_CODE} Sugar 1kg 10 25.50 255.00`;
const ARABIC_LINE = 'أرز مصري 3 18.00 54.00';
// A heading in Arabic above the English lines makes the engine read the
// block right to left.
const ARABIC_HEADING = ['فاتورة مورد', 'شركة النيل للتجارة'];

describe('invoice images read by OCR and reviewed', () => {
  let app;
  let ids;
  const shown = (selector) => app.session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);

  before(async () => {
    app = await launchNewStandalonePc();
    await firstRun(app, { pin: PIN });
    ids = await inPage(
      app,
      `return {
         sugar: await T.createProduct({ sku: 'SUG-1', title: 'Sugar 1kg', barcode: args[0], unit: 'piece', costPrice: 2400, sellingPrice: 3000, taxRateBp: 0, stockQtyMilli: 0 }),
         rice: await T.createProduct({ sku: 'RICE-EG', title: 'أرز مصري', unit: 'kg', costPrice: 1700, sellingPrice: 2200, taxRateBp: 0, stockQtyMilli: 0 }),
       };`,
      [SUGAR_CODE],
    );
  });
  after(async () => app?.close());

  let invoice;

  it('recognises the drawn invoice through readInvoiceFile', async () => {
    const path = join(app.home, 'supplier-invoice.png');
    const png = await drawInvoicePng(app, {
      heading: ARABIC_HEADING,
      english: ['ACME Trading - Invoice 17', ENGLISH_LINE],
      arabic: [ARABIC_LINE],
      footer: ['Total 309.00'],
    });
    writeFileSync(path, png);
    const read = await readInvoiceInPage(app, path);
    assert.equal(read.ok, true, read.error);
    invoice = read.doc;
    assert.equal(invoice.format, 'png');
    assert.deepEqual(invoice.rows, []);
    console.log(`recognised text:\n${invoice.text}`);
    assert.match(invoice.text, /[\u0621-\u064a]{2,}/, 'the Arabic line is recognised as Arabic letters');
    const lines = await inPage(app, 'return T.parseInvoiceLines(args[0]);', [invoice]);
    const sugar = lines.find((line) => line.barcode === SUGAR_CODE);
    assert.deepEqual(
      sugar && { description: sugar.description, qtyMilli: sugar.qtyMilli, unitCostMinor: sugar.unitCostMinor },
      { description: 'Sugar 1kg', qtyMilli: 10000, unitCostMinor: 2550 },
    );
    assert.ok(!lines.some((line) => /^total/i.test(line.description)), 'the total is no line');
  });

  it('shows the lines in the review dialog matched by code, and stages them', async () => {
    await setLocale(app, 'en');
    await app.session.execute('window.__review = window.__vorthaneTest.openInvoiceReview(arguments[0]);', [invoice]);
    await app.session.waitFor("return document.querySelector('#invoice-lines .invoice-line') !== null");
    const sugarLine = await app.session.execute(
      `const card = [...document.querySelectorAll('.invoice-line')].find((c) => c.textContent.includes(arguments[0]));
       return card && { line: card.dataset.line, product: card.querySelector('select').value };`,
      [SUGAR_CODE],
    );
    assert.equal(sugarLine?.product, ids.sugar);
    assert.equal(await app.session.execute(`return document.querySelector('#invoice-line-${sugarLine.line}-qty').value`), '10');
    assert.equal(await app.session.execute(`return document.querySelector('#invoice-line-${sugarLine.line}-cost').value`), '25.50');
    assert.match(await shown('#invoice-source'), /Sugar 1kg/);
    await screens(app, 'invoice-review');

    // Only the matched line is kept: the others are left for the manager.
    await app.session.execute(
      `for (const card of document.querySelectorAll('.invoice-line')) {
         const box = card.querySelector('input[type=checkbox]');
         if (card.dataset.line !== arguments[0] && box.checked) box.click();
       }`,
      [sugarLine.line],
    );
    await clickOn(app, '#invoice-stage');
    await app.session.waitFor('return window.__review.closed === true');
    assert.equal(await app.session.execute("return document.querySelector('#invoice-review')"), null);
    assert.deepEqual(await app.session.execute('return window.__review.staged'), [
      [{ productId: ids.sugar, qtyMilli: 10000, unitCostMinor: 2550 }],
    ]);
  });

  it('keeps the dialog and its lines when staging fails, and refuses an unticked form', async () => {
    await app.session.execute('window.__review = window.__vorthaneTest.openInvoiceReview(arguments[0], { failStaging: true });', [
      invoice,
    ]);
    await app.session.waitFor("return document.querySelector('#invoice-lines .invoice-line') !== null");
    await app.session.execute(
      "for (const box of document.querySelectorAll('.invoice-line input[type=checkbox]')) if (box.checked) box.click();",
    );
    await clickOn(app, '#invoice-stage');
    await app.session.waitFor(`return document.querySelector('#invoice-review-message')?.textContent === 'Select at least one line.'`);

    // A manual line for the rice, picked by searching its SKU.
    const before = await app.session.execute("return document.querySelectorAll('.invoice-line').length");
    await clickOn(app, '#invoice-add-line');
    await app.session.waitFor(`return document.querySelectorAll('.invoice-line').length === ${before + 1}`);
    const line = await app.session.execute("const c = [...document.querySelectorAll('.invoice-line')].pop(); return c.dataset.line;");
    await app.session.execute(
      `const s = document.querySelector(arguments[0]); s.value = arguments[1]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
      [`#invoice-line-${line}-product`, ids.rice],
    );
    await app.session.execute(
      `const i = document.querySelector(arguments[0]); i.value = '2.5'; i.dispatchEvent(new Event('input', { bubbles: true }));`,
      [`#invoice-line-${line}-cost`],
    );
    await clickOn(app, '#invoice-stage');
    await app.session.waitFor(
      `return document.querySelector('#invoice-review-message')?.textContent === 'Could not add lines. Check for products already in the receiving form.'`,
    );
    assert.equal(await app.session.execute('return window.__review.closed'), false);
    assert.equal(await app.session.execute("return document.querySelectorAll('.invoice-line').length"), before + 1);
    await screens(app, 'invoice-review-stage-failed');
    await clickOn(app, '#invoice-review-close');
    await app.session.waitFor('return window.__review.closed === true');
  });

  it('refuses an image of more than 20 MiB before recognising it', async () => {
    const path = join(app.home, 'huge-scan.png');
    writeFileSync(path, '');
    truncateSync(path, 20_971_521);
    assert.deepEqual(await readInvoiceInPage(app, path), { ok: false, error: 'Invoice image is too large' });
  });

  it('shows an image without readable text as such', async () => {
    await setLocale(app, 'ar');
    await app.session.execute('window.__review = window.__vorthaneTest.openInvoiceReview({ format: "png", rows: [], text: "" });');
    await app.session.waitFor("return document.querySelector('#invoice-no-lines') !== null");
    assert.equal(await shown('#invoice-source'), 'مفيش نص مقروء. أضف السطور يدويًا أو جرّب صورة أوضح.');
    await screens(app, 'invoice-review-empty');
    await clickOn(app, '#invoice-review-close');
  });
});
