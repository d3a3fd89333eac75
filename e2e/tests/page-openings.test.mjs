// Reports and Admin attention opened ten times in a row, on a standalone PC
// and on a main PC whose screens use its own store: each opening shows the
// period's figures and the attention snapshot, never a failure notice that
// a press of Refresh would clear. Both pages start several reads at once;
// on a main PC every one of them is a store command of this register.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp } from '../lib/harness.mjs';
import { firstRun, inPage, launchNewStandalonePc, waitScreen } from '../lib/pos.mjs';
import { setLocale } from '../lib/screens.mjs';
import { retryStoreStart, standInHost, startMainPc } from '../lib/store.mjs';
import { openPage, openShift } from '../lib/steps.mjs';

const PIN = '583016';
const OPENINGS = 10;
const TEA = { price: 1_250, cost: 900 };

// One sale of today, so that the figures the page shows are the sale's.
async function sellTea(app) {
  await openShift(app, '100');
  await inPage(
    app,
    `const productId = await T.createProduct({ sku: 'TEA', title: 'Tea', costPrice: args[0], sellingPrice: args[1], taxRateBp: 0, stockQtyMilli: 50000 });
     await T.commitSale({ shiftId: T.session.shiftId, employeeId: T.session.user.id,
       lines: [{ productId, titleSnapshot: 'Tea', qtyMilli: 1000, unitPrice: args[1], unitCost: args[0], lineDiscount: 0, taxRateBp: 0, taxAmount: 0, lineTotal: args[1], isWeightLine: false }],
       totals: { subtotal: args[1], discountTotal: 0, taxTotal: 0, total: args[1] },
       payments: [{ method: 'cash', amount: args[1], tendered: args[1] }] });`,
    [TEA.cost, TEA.price],
  );
}

// What an opened page ended with once all of its loads have landed: the
// alerts it shows (none when every load succeeded) and what it shows of the
// figures.
const REPORTS_SETTLED = `
  const page = document.querySelector('#reports-page');
  const lowStock = document.querySelector('#reports-low-stock');
  const summary = page?.querySelector('#reports-recent, #reports-failed, #reports-withheld');
  if (!summary || !lowStock || lowStock.textContent.includes('Loading…')) return null;
  return {
    alerts: [...page.querySelectorAll('[role=alert]')].map((a) => a.textContent),
    gross: document.querySelector('#reports-card-gross strong')?.textContent ?? null,
    exportsEnabled: !document.querySelector('#reports-export-csv').disabled,
  };`;
const ATTENTION_SETTLED = `
  const page = document.querySelector('#attention-page');
  const alerts = page ? [...page.querySelectorAll('[role=alert]')].map((a) => a.textContent) : [];
  const done = page && page.querySelector('#attention-returns, #attention-failed') && page.querySelector('#attention-brief')
    && page.querySelector('#activity-list, #attention-activity [role=alert]')
    && page.querySelector('#unmatched-barcodes-empty, #unmatched-barcodes li, #unmatched-barcodes [role=alert]');
  if (!done) return null;
  return { alerts, snapshot: page.querySelector('#attention-returns') !== null };`;

/** Opens the page from another one, waits until it settled, and returns what it showed. */
async function openAndSettle(app, page, settled) {
  await openPage(app, 'customers');
  await openPage(app, page);
  return app.session.waitFor(settled);
}

function opensWithFigures(appOf) {
  it(`shows Reports' figures on each of ${OPENINGS} openings in a row`, async () => {
    const app = appOf();
    for (let i = 1; i <= OPENINGS; i += 1) {
      const shown = await openAndSettle(app, 'reports', REPORTS_SETTLED);
      assert.deepEqual(shown, { alerts: [], gross: shown.gross, exportsEnabled: true }, `opening ${i}`);
      assert.match(shown.gross, /12\.50/, `opening ${i}`);
    }
  });

  it(`shows the attention snapshot and every section on each of ${OPENINGS} openings in a row`, async () => {
    const app = appOf();
    for (let i = 1; i <= OPENINGS; i += 1) {
      const shown = await openAndSettle(app, 'attention', ATTENTION_SETTLED);
      assert.deepEqual(shown, { alerts: [], snapshot: true }, `opening ${i}`);
    }
  });
}

describe('Reports and Admin attention on a standalone PC', () => {
  let app;
  before(async () => {
    app = await launchNewStandalonePc();
    await firstRun(app, { pin: PIN });
    await setLocale(app, 'en');
    await sellTea(app);
  });
  after(async () => app?.close());
  opensWithFigures(() => app);
});

describe('Reports and Admin attention on a main PC', () => {
  let host;
  let app;
  before(async () => {
    host = standInHost({ approved: true });
    app = await launchApp({ env: host.env });
    await waitScreen(app, 'storeSetup');
    await setLocale(app, 'en');
    await startMainPc(app, 'shop secret');
    // A store slow to become ready leaves the setup on its last step: retry it.
    if (!existsSync(join(app.dataDir, 'store-register.enc'))) await retryStoreStart(app, host);
    await firstRun(app, { pin: PIN });
    assert.equal((await app.invoke('store_register_status', {})).value.main, true);
    await setLocale(app, 'en');
    await sellTea(app);
  });
  after(async () => {
    await app?.close();
    await host?.remove();
  });
  opensWithFigures(() => app);
});
