// The messages a cashier is shown, in the real window: an unknown barcode,
// a receipt sent to a printer port where nothing listens, and an archive the
// shop's rules refuse each raise a toast with its exact text, in Arabic and
// in English, and no toast ever lies over the checkout's total or its
// payment buttons.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { freePort } from '../lib/webdriver.mjs';
import { clickOn, firstRun, inPage, launchNewStandalonePc, paintedScreenshot, scan as scanCode, startInPage, typeByHand, typeInto, waitScreen } from '../lib/pos.mjs';
import { WINDOW_SIZES, screens, setLocale, setWindowSize } from '../lib/screens.mjs';
import { selectRows } from '../lib/steps.mjs';

const PIN = '730418';
const BARCODE = '6221031490026';
const ENTER = '\uE007';

const TEXTS = {
  productNotFound: { ar: 'المنتج غير موجود', en: 'Product not found' },
  printFailed: { ar: 'فشلت طباعة الإيصال', en: 'Receipt printing failed' },
  archiveHasReturns: { ar: 'العملية اللي عليها مرتجعات مينفعش تتأرشف.', en: 'A transaction with returns cannot be archived.' },
};

describe('messages on screen', () => {
  let app;
  let sale;
  const select = (query, values = []) => selectRows(app, query, values);

  const scan = (code) => scanCode(app, code);

  // Every toast the page draws is noted as it appears, with where it lay
  // against the checkout's total and payment buttons at that moment, so a
  // short-lived toast is seen however slowly the test runs.
  const watchToasts = () =>
    app.session.execute(`
      const log = (window.__shownToasts = []);
      const guarded = ['#cart-total', '#pay-button', '#hold-button', '#recall-button', '#sale-summary'];
      const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const note = (el) => {
        const box = el.getBoundingClientRect();
        const over = guarded.filter((s) => { const g = document.querySelector(s); return g && meets(box, g.getBoundingClientRect()); });
        const vw = innerWidth, vh = innerHeight;
        log.push({ kind: el.dataset.kind, text: el.textContent, over, inWindow: box.left >= 0 && box.top >= 0 && box.right <= vw && box.bottom <= vh });
      };
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1 && n.classList.contains('toast')) note(n);
      }).observe(document.querySelector('#toasts'), { childList: true });`);

  async function expectToast(kind, text) {
    const seen = await app.session
      .waitFor(`return (window.__shownToasts || []).find((t) => t.text === ${JSON.stringify(text)}) ?? null`)
      .catch(async () => {
        const shown = await app.session.execute('return window.__shownToasts');
        assert.fail(`No ${kind} toast "${text}"; the toasts shown were ${JSON.stringify(shown)}`);
      });
    assert.deepEqual(seen, { kind, text, over: [], inWindow: true });
    await inPage(app, 'window.__shownToasts.length = 0;');
  }

  before(async () => {
    // A printer port where nothing listens: the connection is refused.
    const closedPort = await freePort();
    app = await launchNewStandalonePc();
    await firstRun(app, { pin: PIN });
    await inPage(
      app,
      `await T.savePrinterSettings({ printer_target: args[0] });
       await T.createProduct({ sku: 'TEA', title: 'شاي', barcode: args[1], costPrice: 900, sellingPrice: 1250, taxRateBp: 0, stockQtyMilli: 50000 });
       await T.rebuildScanCatalogue();`,
      [`tcp://127.0.0.1:${closedPort}`, BARCODE],
    );
    await clickOn(app, '.main-nav [data-page="checkout"]');
    await waitScreen(app, 'openShift');
    await typeInto(app, '#opening-float', '100');
    await clickOn(app, '#open-shift-button');
    await app.session.waitFor("return document.querySelector('#checkout-page') !== null");
    await watchToasts();
  });
  after(async () => app?.close());

  it('an unknown barcode scanned at the checkout is not found, in both languages', async () => {
    for (const [locale, code] of [
      ['ar', '9990001112223'],
      ['en', '9990001112230'],
    ]) {
      await setLocale(app, locale);
      // The checkout keeps its search field focused, so the scan arrives there.
      await app.session.execute("document.querySelector('#checkout-search').focus()");
      await scan(code);
      await expectToast('error', TEXTS.productNotFound[locale]);
      await paintedScreenshot(app, `messages-unknown-barcode-${locale}`);
      assert.equal(await app.session.execute("return document.querySelector('#checkout-search').value"), '');
      assert.equal(await app.session.execute("return document.querySelector('#cart-table')"), null);
    }
  });

  it('a receipt sent to a closed printer port says it failed, and the sale stands', async () => {
    await setLocale(app, 'ar');
    await typeByHand(app, '#checkout-search', BARCODE);
    await typeInto(app, '#checkout-search', ENTER);
    await app.session.waitFor("return document.querySelectorAll('#cart-table tr').length === 1");
    await clickOn(app, '#pay-button');
    await app.session.waitFor("return document.querySelector('#payment-tendered')?.value === '12.50'");
    await screens(app, 'messages-payment');
    await typeInto(app, '#payment-tendered', '20' + ENTER);
    await app.session.waitFor("return document.querySelector('#payment-tenders li') !== null");
    await clickOn(app, '#payment-complete-print');
    await expectToast('error', TEXTS.printFailed.ar);
    await paintedScreenshot(app, 'messages-print-failed-ar');
    [sale] = await select("SELECT id, receipt_no, status FROM sales");
    assert.equal(sale.status, 'completed');
    const [job] = await select('SELECT status FROM receipt_print_jobs WHERE sale_id = $1', [sale.id]);
    assert.notEqual(job.status, 'sent');

    // A reprint from the history goes to the same closed port.
    await setLocale(app, 'en');
    await clickOn(app, `#transaction-history li[data-receipt="${sale.receipt_no}"] button`);
    await expectToast('error', TEXTS.printFailed.en);
    await paintedScreenshot(app, 'messages-print-failed-en');
  });

  it("keeps each history row's buttons inside the history, in both languages at both window sizes", async () => {
    const row = `#transaction-history li[data-receipt="${sale.receipt_no}"]`;
    for (const size of WINDOW_SIZES) {
      await setWindowSize(app, size);
      for (const locale of ['ar', 'en']) {
        await setLocale(app, locale);
        const outside = await app.session.execute(
          `const panel = document.querySelector('#transaction-history').getBoundingClientRect();
           return [...document.querySelectorAll(arguments[0] + ' button')].filter((b) => {
             const r = b.getBoundingClientRect();
             return r.width === 0 || r.left < Math.max(panel.left, 0) - 0.5 || r.right > Math.min(panel.right, innerWidth) + 0.5 || b.scrollWidth > b.clientWidth;
           }).map((b) => b.textContent);`,
          [row],
        );
        assert.deepEqual(outside, [], `${locale}, ${size.width} × ${size.height}`);
      }
    }
    await screens(app, 'messages-history-row', { scrollTo: row, inView: [`${row} button:last-of-type`] });
  });

  it('an archive refused because the sale has a return says why', async () => {
    // A return against the receipt first, as the reports screen opens it.
    const recorded = await startInPage(app, 'return T.openLinkedReturnDialog(args[0], args[1]);', [sale.id, sale.receipt_no]);
    await app.session.waitFor("return document.querySelector('#linked-return-dialog input[data-item]') !== null");
    await typeInto(app, '#linked-return-dialog input[data-item]', '1');
    await app.session.waitFor("return !document.querySelector('#process-refund').disabled");
    await screens(app, 'messages-return');
    await clickOn(app, '#process-refund');
    assert.equal(await recorded(), true);
    await inPage(app, 'window.__shownToasts.length = 0;');

    for (const locale of ['en', 'ar']) {
      await setLocale(app, locale);
      const archive = `#transaction-history li[data-receipt="${sale.receipt_no}"] button:last-of-type`;
      await clickOn(app, archive);
      await app.session.waitFor("return document.querySelector('#archive-sale-dialog') !== null");
      if (locale === 'en') await screens(app, 'messages-archive');
      await clickOn(app, '#archive-sale-dialog .modal-actions button.danger');
      await expectToast('error', TEXTS.archiveHasReturns[locale]);
      await paintedScreenshot(app, `messages-archive-refused-${locale}`);
      // The refusal leaves the dialog open for the cashier to close.
      await clickOn(app, '#archive-sale-dialog .modal-actions button:not(.danger)');
      await app.session.waitFor("return document.querySelector('#archive-sale-dialog') === null");
    }
    const [still] = await select('SELECT status FROM sales WHERE id = $1', [sale.id]);
    assert.equal(still.status, 'completed');
  });
});
