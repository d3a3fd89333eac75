// The management screens in the real window: the dashboard an administrator
// lands on, the Reports page's figures, its CSV and both Excel exports read
// back from disk, the printed summary on a loopback printer, the withheld
// notice when a payment no longer adds up, the analysis workspace, and the
// attention badge counting today's return and archived checkout.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { clickOn, firstRun, inPage, launchNewStandalonePc, startPrinter, typeByHand, typeInto, waitScreen } from '../lib/pos.mjs';
import { rasterImages, rastersToPng } from '../lib/escpos.mjs';
import { screens, setLocale } from '../lib/screens.mjs';
import { openPage as openPageOf, openShift } from '../lib/steps.mjs';

const ARTIFACTS = resolve(process.env.VORTHANE_ARTIFACTS ?? 'artifacts/e2e');
const PIN = '730215';
const ESC_INIT = Buffer.from([0x1b, 0x40]);
const DRAWER_PULSE = Buffer.from([0x1b, 0x70, 0x00]);

// Two sales of today: 2 × 12.50 tea with 14% tax in cash with change, and
// 0.750 kg of cheese at 160.00/kg less a cart discount of 1.00 on card.
const TEA = { price: 1_250, cost: 900 };
const CHEESE = { price: 16_000, cost: 11_000 };
const SALE_TOTAL = 2_850 + 11_900;

/** The cells of the first sheet of a workbook, read by Python's own zip and XML readers. */
function xlsxCells(path) {
  const script = `
import sys, zipfile, xml.etree.ElementTree as ET
ns = {'m': 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'}
z = zipfile.ZipFile(sys.argv[1])
shared = []
if 'xl/sharedStrings.xml' in z.namelist():
    for si in ET.fromstring(z.read('xl/sharedStrings.xml')).findall('m:si', ns):
        shared.append(''.join(t.text or '' for t in si.iter('{%s}t' % ns['m'])))
sheet = ET.fromstring(z.read('xl/worksheets/sheet1.xml'))
for row in sheet.iter('{%s}row' % ns['m']):
    cells = []
    for c in row.findall('m:c', ns):
        v = c.find('m:v', ns)
        inline = c.find('m:is', ns)
        if c.get('t') == 's' and v is not None: cells.append(shared[int(v.text)])
        elif inline is not None: cells.append(''.join(t.text or '' for t in inline.iter('{%s}t' % ns['m'])))
        else: cells.append(v.text if v is not None else '')
    print('\\t'.join(cells))
`;
  return execFileSync('python3', ['-c', script, path], { encoding: 'utf8' })
    .trimEnd()
    .split('\n')
    .map((line) => line.split('\t'));
}

/** An amount as shown in English back in minor units. */
const minorOf = (shown) => Math.round(Number(String(shown).replace(/[^0-9.-]/g, '')) * 100);

describe('reports, analysis, dashboard and attention in the real window', () => {
  let app;
  let printer;
  let dir;
  const ids = {};
  const js = (script, args = []) => app.session.execute(script, args);
  const waitFor = (script) => app.session.waitFor(script);
  const text = (selector) => js(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);

  const openPage = (page) => openPageOf(app, page, { wait: false });

  // The export's own notice says it is done; the file is then in place whole (written aside and renamed).
  const waitToast = (part) => waitFor(`return document.querySelector('#toasts')?.textContent.includes(${JSON.stringify(part)})`);

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vpos-reports-'));
    printer = await startPrinter();
    app = await launchNewStandalonePc();
    await firstRun(app, { pin: PIN });
    await setLocale(app, 'en');
    await openShift(app, '500');
    const made = await inPage(
      app,
      `await T.savePrinterSettings({ printer_target: args[0] });
       const tea = await T.createProduct({ sku: 'TEA', title: 'Tea', costPrice: args[1], sellingPrice: args[2], taxRateBp: 1400, stockQtyMilli: 50000 });
       const cheese = await T.createProduct({ sku: 'CHS', title: 'جبنة رومي', unit: 'kg', costPrice: args[3], sellingPrice: args[4], taxRateBp: 0, stockQtyMilli: 20000 });
       return { tea, cheese, employeeId: T.session.user.id, shiftId: T.session.shiftId };`,
      [printer.target, TEA.cost, TEA.price, CHEESE.cost, CHEESE.price],
    );
    Object.assign(ids, made);
    const sell = (lines, totals, payments) =>
      inPage(app, 'return T.commitSale({ shiftId: args[0], employeeId: args[1], lines: args[2], totals: args[3], payments: args[4] });', [
        ids.shiftId,
        ids.employeeId,
        lines,
        totals,
        payments,
      ]);
    const tea = { productId: ids.tea, titleSnapshot: 'Tea', qtyMilli: 2000, unitPrice: TEA.price, unitCost: TEA.cost, lineDiscount: 0, taxRateBp: 1400, taxAmount: 350, lineTotal: 2_500, isWeightLine: false };
    const cheese = { productId: ids.cheese, titleSnapshot: 'جبنة رومي', qtyMilli: 750, unitPrice: CHEESE.price, unitCost: CHEESE.cost, lineDiscount: 0, taxRateBp: 0, taxAmount: 0, lineTotal: 12_000, isWeightLine: true };
    ids.first = await sell([tea], { subtotal: 2_500, discountTotal: 0, taxTotal: 350, total: 2_850 }, [{ method: 'cash', amount: 2_850, tendered: 5_000 }]);
    ids.second = await sell([cheese], { subtotal: 12_000, discountTotal: 100, taxTotal: 0, total: 11_900 }, [{ method: 'card', amount: 11_900 }]);
    ids.third = await sell([{ ...tea, qtyMilli: 1000, lineTotal: 1_250, taxAmount: 175 }], { subtotal: 1_250, discountTotal: 0, taxTotal: 175, total: 1_425 }, [{ method: 'cash', amount: 1_425, tendered: 1_425 }]);
    await inPage(
      app,
      `await T.purchases.receivePurchase({ employeeId: args[0], shiftId: args[1], supplierName: 'Nile Foods', supplierReference: 'INV-77',
         lines: [{ productId: args[2], qtyMilli: 10000, unitCost: 900 }], initialPayment: { amount: 9000, method: 'cash' } });`,
      [ids.employeeId, ids.shiftId, ids.tea],
    );
  });
  after(async () => {
    await app?.close();
    await printer?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('the badge counts an archived checkout and a return of today once they happen', async () => {
    await inPage(app, 'await T.sales.archiveSale(args[2], args[0], args[1]);', [ids.employeeId, ids.shiftId, ids.third.saleId]);
    const sale = await inPage(app, 'return T.sales.getSaleForReturn(args[0]);', [ids.first.saleId]);
    const amount = await inPage(app, 'return T.sales.allocateReturnAmounts(args[0], 1000).total;', [sale.items[0]]);
    await inPage(app, 'return T.sales.createReturnSale({ saleId: args[0], shiftId: args[1], employeeId: args[2], lines: [{ saleItemId: args[3], qtyMilli: 1000 }], payment: { method: "cash", amount: args[4] } });', [
      ids.first.saleId,
      ids.shiftId,
      ids.employeeId,
      sale.items[0].id,
      amount,
    ]);
    ids.refund = amount;
    // Signing in again runs the poll at once.
    await clickOn(app, '#lock-button');
    await waitScreen(app, 'lock');
    await waitFor("return document.querySelector('#pin-entry') && !document.querySelector('#pin-entry').disabled");
    await typeByHand(app, '#pin-entry', PIN);
    await typeInto(app, '#pin-entry', '\uE007');
    await waitScreen(app, 'main');
    await waitFor(`return document.querySelector('.main-nav [data-page="attention"]')?.textContent.includes('(2)')`);
  });

  let dashboardProfit;
  let dashboardLocale;
  it('the dashboard shows today\'s sales and the count to review', async () => {
    dashboardLocale = await js("return document.documentElement.dir === 'rtl' ? 'ar' : 'en'");
    await openPage('dashboard');
    await waitFor("return document.querySelector('#dashboard-updated') !== null && document.querySelector('#dashboard-review') !== null");
    const net = SALE_TOTAL - ids.refund;
    assert.equal(minorOf(await text('#dashboard-card-sales strong')), net);
    assert.equal(await text('#dashboard-card-count strong'), '3');
    assert.match(await text('#dashboard-review'), /2/);
    assert.equal(await js("return document.querySelectorAll('#dashboard-chart .db-bar').length"), 24);
    dashboardProfit = [await text('#dashboard-card-profit .rp-card-label'), minorOf(await text('#dashboard-card-profit strong'))];
    await screens(app, 'dashboard');
  });

  it('the attention page lists the return and the archived checkout, and answers a question', async () => {
    await openPage('attention');
    await waitFor("return document.querySelector('#attention-anomaly tbody tr') !== null && document.querySelector('#attention-archives tbody tr') !== null");
    assert.match(await text('#attention-archives'), new RegExp(`#${ids.third.receiptNo}`));
    await waitFor("return document.querySelector('#activity-list li') !== null && document.querySelector('#attention-brief') !== null");
    await clickOn(app, '[data-example="ask.exampleSuppliers"]');
    await waitFor("return document.querySelector('#ask-answer')?.dataset.kind === 'suppliers'");
    await screens(app, 'attention');
  });

  it('the summary shows the day\'s figures, prints them and exports them', async () => {
    await setLocale(app, 'en');
    await openPage('reports');
    await waitFor("return document.querySelector('#reports-recent') !== null");
    const net = SALE_TOTAL - ids.refund;
    assert.match(await text('#reports-card-gross'), /Gross sales \(3\)/);
    assert.equal(minorOf(await text('#reports-card-gross strong')), net);
    assert.equal(await js("return document.querySelectorAll('#reports-recent tbody tr').length"), 4);
    assert.equal(await text('#reports-comparison'), 'No previous sales to compare');
    // The dashboard's profit is this figure, under the same name.
    await setLocale(app, dashboardLocale);
    assert.deepEqual([await text('#reports-card-profit .rp-card-label'), minorOf(await text('#reports-card-profit strong'))], dashboardProfit);
    await setLocale(app, 'en');
    await screens(app, 'reports-summary');

    // The summary receipt: a job of its own on the printer, no drawer pulse.
    const before = printer.jobs.length;
    await clickOn(app, '#reports-print-summary');
    const job = await printer.job(before + 1);
    assert.ok(job.subarray(0, 2).equals(ESC_INIT));
    assert.ok(!job.includes(DRAWER_PULSE));
    const images = rasterImages(job);
    assert.ok(images.length >= 8, `${images.length} raster rows`);
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'reports-summary-receipt.png'), rastersToPng(images));
    await waitToast('Financial summary printed');

    const csvPath = join(dir, 'sales.csv');
    await app.answerNextDialog('save', csvPath);
    await clickOn(app, '#reports-export-csv');
    await waitToast('Exported 3 sales to CSV');
    assert.ok(existsSync(csvPath));
    const csv = readFileSync(csvPath, 'utf8');
    assert.ok(csv.startsWith('\ufeffReceipt No,Date & Time,Cashier,Customer,'));
    const rows = csv.slice(1).split('\n').slice(1).map((l) => l.split(','));
    assert.equal(rows.length, 3);
    assert.equal(rows.reduce((s, r) => s + Math.round(Number(r[9]) * 100), 0), net);

    const xlsxPath = join(dir, 'sales.xlsx');
    await app.answerNextDialog('save', xlsxPath);
    await clickOn(app, '#reports-export-xlsx');
    await waitToast('Exported 3 sales to Excel');
    const cells = xlsxCells(xlsxPath);
    assert.ok(cells.length >= 4, 'a header and three sales');
    assert.ok(cells.some((r) => r.includes(String(ids.second.receiptNo))));

    const purchasesPath = join(dir, 'purchases.xlsx');
    await app.answerNextDialog('save', purchasesPath);
    await clickOn(app, '#reports-export-purchases');
    await waitToast('Exported 1 purchase line to Excel');
    assert.ok(xlsxCells(purchasesPath).some((r) => r.includes('Nile Foods')));
  });

  it('the analysis workspace adds the same sales up by category and product', async () => {
    await clickOn(app, '#reports-workspace-analysis');
    await waitFor("return document.querySelector('#analysis-card-sales') !== null");
    const shown = minorOf(await text('#analysis-card-sales strong'));
    // Net sales before tax: the totals less their tax, refund included.
    const refundTax = 175;
    const expected = SALE_TOTAL - 350 - ids.refund + refundTax;
    assert.equal(shown, expected);
    await clickOn(app, '#analysis-view-products');
    await waitFor("return document.querySelectorAll('#analysis-table tbody tr').length === 2");
    await screens(app, 'reports-analysis');
    await clickOn(app, '#analysis-view-history');
    await waitFor("return document.querySelector('#analysis-table[data-view=\"history\"]') !== null");
    await clickOn(app, '#reports-workspace-summary');
    await waitFor("return document.querySelector('#reports-recent') !== null");
  });

  it('withholds every figure when a payment no longer adds up, and names the receipt', async () => {
    await inPage(app, "await T.inTransaction(async (tx) => tx.execute('UPDATE sale_payments SET amount = amount + 1 WHERE sale_id = $1', [args[0]]));", [ids.second.saleId]);
    await clickOn(app, '#reports-refresh');
    await waitFor("return document.querySelector('#reports-withheld') !== null");
    assert.match(await text('#reports-withheld'), new RegExp(`#${ids.second.receiptNo}`));
    // The notice's own words, in both languages.
    assert.equal(
      await text('#reports-withheld p'),
      'Financial figures are withheld: 1 sale record(s) do not reconcile. Review the affected transactions before relying on these reports.',
    );
    await setLocale(app, 'ar');
    assert.equal(await text('#reports-withheld p'), 'الأرقام المالية محجوبة: فاتورة بيع واحدة حساباتها مش متطابقة. راجع المعاملات دي قبل ما تعتمد على التقارير.');
    await setLocale(app, 'en');
    assert.equal(await text('#reports-card-gross strong'), '—');
    assert.equal(await js("return document.querySelector('#reports-export-csv').disabled && document.querySelector('#reports-print-summary').disabled"), true);
    assert.equal(await js("return document.querySelector('#reports-export-purchases').disabled"), false);
    await screens(app, 'reports-withheld');
  });
});
