// The till on the real screens of a standalone PC, typed as a person types:
// first-run setup, a restart (the scan catalogue is built at start-up) and a
// sign-in on the lock screen, the open-shift form, a weighed product found by
// its scale label, a scanned product paid in cash with change, its receipt
// framed for the printer on loopback, and the shift closed on the count with
// the stock posted.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { ENTRY_URL } from '../lib/harness.mjs';
import { clearField, clickOn, firstRun, inPage, launchNewStandalonePc, paintedScreenshot, startPrinter, typeByHand, typeInto, typeQuickly, waitScreen } from '../lib/pos.mjs';
import { rasterImages, rastersToPng } from '../lib/escpos.mjs';
import { screens } from '../lib/screens.mjs';
import { closeAll, selectRows } from '../lib/steps.mjs';

const ARTIFACTS = resolve(process.env.VORTHANE_ARTIFACTS ?? 'artifacts/e2e');
const PIN = '482915';
const BARCODE = '6221031490019';
// A scale's label: prefix 21, item code 00123, 1.250 kg, check digit 3.
const CHEESE_LABEL = '2100123012503';
const ENTER = '\uE007';

describe('a day at the till', () => {
  let app;
  let printer;
  let productId;
  const text = (selector) => app.session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
  const select = (query, values = []) => selectRows(app, query, values);

  before(async () => {
    printer = await startPrinter();
    app = await launchNewStandalonePc();
  });
  after(() => closeAll(app, printer));

  it('first run: the shop and its administrator', async () => {
    await firstRun(app, { pin: PIN });
    // The printer and the catalogue, as their settings and inventory screens save them.
    productId = await inPage(
      app,
      `await T.savePrinterSettings({ printer_target: args[0] });
       await T.createProduct({ sku: 'CHS', title: 'جبنة', scalePrefix: '21', scaleCode: '00123', unit: 'kg', costPrice: 9000,
                               sellingPrice: 16000, taxRateBp: 0, stockQtyMilli: 20000 });
       return T.createProduct({ sku: 'TEA-250', title: 'شاي ٢٥٠ جم', barcode: args[1], costPrice: 900,
                                sellingPrice: 1250, taxRateBp: 0, stockQtyMilli: 10000 });`,
      [printer.target, BARCODE],
    );
  });

  it('starts again the next morning and signs in on the lock screen', async () => {
    // The scan catalogue is built at start-up, before anyone signs in.
    await app.session.navigate(ENTRY_URL);
    await waitScreen(app, 'lock');
    // Typed 20 ms a key, as a quick hand does: every digit is the PIN's, none
    // is taken for a scanner's burst.
    await app.session.execute("document.querySelector('#pin-entry').focus()");
    await typeQuickly(app, PIN + ENTER, 20);
  });

  it('opens a shift on the open-shift form', async () => {
    // The till asks for a shift before it sells.
    await waitScreen(app, 'main');
    await clickOn(app, '.main-nav [data-page="checkout"]');
    await waitScreen(app, 'openShift');
    // Who is signed in, and the way out, are on this screen too.
    await screens(app, 'till-open-shift', { inView: ['#open-shift-button', '#open-shift-lock'] });
    await typeInto(app, '#opening-float', '500');
    await clickOn(app, '#open-shift-button');
    await waitScreen(app, 'main');
    await app.session.waitFor("return document.querySelector('#checkout-page') !== null");
    assert.deepEqual(await select("SELECT status, opening_float FROM shifts"), [{ status: 'open', opening_float: 50_000 }]);
  });

  it('finds a weighed product by its label after the restart', async () => {
    await typeByHand(app, '#checkout-search', CHEESE_LABEL);
    await typeInto(app, '#checkout-search', ENTER);
    await app.session.waitFor("return document.querySelector('#cart-table tr') !== null");
    assert.match(await text('#cart-table tr'), /جبنة.*١٫٢٥ كجم/s);
    await clickOn(app, '#cart-table tr button.remove');
    await app.session.waitFor("return document.querySelector('#cart-empty') !== null");
  });

  it('scans the product twice and takes cash with change', async () => {
    // Typed into the search field at a person's pace, so the barcode goes
    // through the field's own lookup; real scanner bursts are driven by the
    // checkout test, and machine load cannot split a typed code into a burst.
    for (let i = 0; i < 2; i++) {
      await typeByHand(app, '#checkout-search', BARCODE);
      await typeInto(app, '#checkout-search', ENTER);
      // The field empties once the code is taken; then the next one is typed.
      await app.session.waitFor("return document.querySelector('#checkout-search').value === ''");
    }
    // Money shows in Arabic-Indic digits on an Arabic till.
    await app.session.waitFor("return document.querySelector('#cart-total')?.textContent.trim() === '٢٥٫٠٠'");
    await paintedScreenshot(app, 'till-cart');
    await clickOn(app, '#pay-button');
    // The tendered field starts at the amount due, focused and selected whole,
    // so what the cashier types over it is what was handed over.
    await app.session.waitFor(
      "const el = document.querySelector('#payment-tendered'); return el?.value === '25.00' && document.activeElement === el && el.selectionStart === 0 && el.selectionEnd === 5",
    );
    await typeInto(app, '#payment-tendered', '30' + ENTER);
    await app.session.waitFor("return document.querySelector('#payment-tenders li') !== null");
    assert.equal(await text('#payment-change'), '٥٫٠٠');
    // The keypad reads 7 8 9 from the left in Arabic too, and total,
    // remaining and change each stand in a box of their own.
    const layout = await app.session.execute(`
      const keys = [...document.querySelectorAll('.co-keypad button')];
      const x = (label) => keys.find((b) => b.textContent === label).getBoundingClientRect().left;
      const boxes = ['#payment-total', '#payment-remaining', '#payment-change'].map((s) => document.querySelector(s).parentElement.getBoundingClientRect());
      const apart = boxes.every((a, i) => boxes.every((b, j) => i === j || a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top));
      return { rowOrder: x('7') < x('8') && x('8') < x('9'), apart, size: parseFloat(getComputedStyle(document.querySelector('#payment-change')).fontSize) };`);
    assert.deepEqual({ rowOrder: layout.rowOrder, apart: layout.apart }, { rowOrder: true, apart: true });
    assert.ok(layout.size >= 20, `the change is drawn at ${layout.size} px`);
    await screens(app, 'till-payment', { inView: ['#payment-complete-print', '#payment-change'] });
    await clickOn(app, '#payment-complete-print');
    await app.session.waitFor("return document.querySelector('#payment-dialog') === null");
    const sales = await select('SELECT receipt_no, total, status FROM sales');
    assert.deepEqual(sales, [{ receipt_no: 1000001, total: 2500, status: 'completed' }]);
    const payments = await select('SELECT method, amount, tendered, change_given FROM sale_payments');
    assert.deepEqual(payments, [{ method: 'cash', amount: 2500, tendered: 3000, change_given: 500 }]);
  });

  it('prints the receipt with the drawer pulse and the cut', async () => {
    const bytes = await printer.job(1);
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'till-receipt.escpos'), bytes);
    writeFileSync(join(ARTIFACTS, 'till-receipt.png'), rastersToPng(rasterImages(bytes)));
    assert.deepEqual([...bytes.subarray(0, 2)], [0x1b, 0x40]);
    assert.ok(bytes.includes(Buffer.from([0x1b, 0x70, 0x00])), 'the checkout print of a cash sale opens the drawer');
    assert.deepEqual([...bytes.subarray(-4)], [0x1d, 0x56, 0x42, 0x00]);
    // The printer has every byte before the page hears the command's answer
    // and records the job as sent: wait for that answer to be recorded.
    const deadline = Date.now() + 15_000;
    let jobs = await select('SELECT status FROM receipt_print_jobs');
    while (jobs.length === 1 && jobs[0].status === 'printing' && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
      jobs = await select('SELECT status FROM receipt_print_jobs');
    }
    assert.deepEqual(jobs, [{ status: 'sent' }]);
  });

  it('says when return mode is on, and the button of a refund reads as one', async () => {
    // The header's count of sales waiting to sync is in the screen's digits.
    await app.session.waitFor("return /[٠-٩]/.test(document.querySelector('#sync-state')?.textContent ?? '')");
    assert.doesNotMatch(await text('#sync-state'), /[0-9]/);
    await clickOn(app, '#mode-return');
    await app.session.waitFor("return document.querySelector('#return-mode-notice') !== null");
    await screens(app, 'till-return-mode', { inView: ['#return-mode-notice'] });
    await typeByHand(app, '#checkout-search', BARCODE);
    await typeInto(app, '#checkout-search', ENTER);
    await app.session.waitFor("return document.querySelector('#cart-table tr.return') !== null");
    // One line taken back: the one-shot mode is off again, the cart owes the customer 12.50.
    await app.session.waitFor("return document.querySelector('#return-mode-notice') === null");
    assert.equal((await text('#pay-button')).replace(/\s+/g, ' ').trim(), 'استرداد ١٢٫٥٠');
    await screens(app, 'till-refund-button', { inView: ['#pay-button'] });
    await clickOn(app, '#cart-table tr.return button.remove');
    await app.session.waitFor("return document.querySelector('#cart-empty') !== null");
  });

  it('explains every checkout shortcut and asks for the customer on "Change customer"', async () => {
    await clickOn(app, '#checkout-shortcuts summary');
    const meanings = await app.session.execute(
      "return [...document.querySelectorAll('#checkout-shortcuts dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent ?? ''])",
    );
    assert.equal(meanings.length, 15);
    for (const [key, meaning] of meanings) assert.ok(meaning.trim() !== '' && !meaning.includes('checkoutui.'), `${key} has no meaning: ${meaning}`);
    await screens(app, 'till-shortcuts');
    await clickOn(app, '#checkout-shortcuts summary');
    await clickOn(app, '#change-customer');
    await app.session.waitFor(
      "return document.querySelector('#customer-prompt') !== null && document.activeElement === document.querySelector('#checkout-search')",
    );
    await screens(app, 'till-change-customer', { inView: ['#customer-prompt'] });
  });

  it('closes the shift on the counted cash', async () => {
    // Shifts sits in the navigation's "more" menu, which closes once a page is chosen.
    await clickOn(app, '.main-nav .nav-more summary');
    await clickOn(app, '.main-nav .nav-more [data-page="shifts"]');
    await app.session.waitFor("return document.querySelector('#shifts-page #close-shift-button') !== null");
    assert.equal(await app.session.execute("return document.querySelector('.main-nav .nav-more').open"), false);
    await clickOn(app, '#close-shift-button');
    await app.session.waitFor("return document.querySelector('#close-expected')?.textContent.trim() === '٥٢٥٫٠٠'");
    // Counted one pound short first: the counted figure and the shortage are
    // two isolated figures apart, with a separator no digit resembles.
    await typeInto(app, '#counted-cash', '524');
    await app.session.waitFor("return document.querySelector('#counted-summary .variance') !== null");
    const summary = await app.session.execute(
      "const p = document.querySelector('#counted-summary'); return { text: p.textContent, figures: [...p.querySelectorAll('bdi.num')].map((b) => b.textContent) }",
    );
    assert.deepEqual(summary.figures, ['٥٢٤٫٠٠', '١٫٠٠']);
    assert.ok(!summary.text.includes('·') && summary.text.includes('٥٢٤٫٠٠، '), summary.text);
    await screens(app, 'till-close-shift-short', { inView: ['#counted-summary', '#close-shift-confirm'], scrollTo: '#counted-summary' });
    await clearField(app, '#counted-cash');
    await typeInto(app, '#counted-cash', '525');
    await paintedScreenshot(app, 'till-close-shift');
    await clickOn(app, '#close-shift-confirm');
    await app.session.waitFor("return document.querySelector('#z-summary') !== null");
    await paintedScreenshot(app, 'till-z-summary');
    const shifts = await select('SELECT status, opening_float, expected_cash, counted_cash FROM shifts');
    assert.deepEqual(shifts, [{ status: 'closed', opening_float: 50_000, expected_cash: 52_500, counted_cash: 52_500 }]);
    assert.deepEqual(await select('SELECT stock_qty_milli FROM products WHERE id = $1', [productId]), [{ stock_qty_milli: 8000 }]);
  });
});
