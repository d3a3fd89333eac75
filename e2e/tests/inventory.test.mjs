// A new shop enters its catalogue on the real screens and sells it: first-run
// setup, the product editor (a product with a barcode and an extra barcode,
// a box of 6 over it, prices and opening stock), an edit and a stock
// adjustment, then the box and a piece scanned and sold at the checkout; a
// products CSV previewed, imported, undone and exported through the file
// dialogs; a typed stock count that survives a kill and a restart and is
// applied once. Screenshots of the list, the editor, the preview and the
// workspace in both languages at both window sizes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { screens, setLocale } from '../lib/screens.mjs';
import { openPage as openPageOf, openShift, selectRows, signIn as signInWith } from '../lib/steps.mjs';
import { clearField, clickOn, firstRun, inPage, launchNewStandalonePc, typeByHand, typeInto } from '../lib/pos.mjs';

const PIN = '482915';
const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const BASE_CODE = '6221031490026';
const EXTRA_CODE = '6221031490033';
const BOX_CODE = '16221031490023';

describe('a new shop enters its catalogue and sells it', () => {
  let app;
  let baseId;
  const select = (query, values = []) => selectRows(app, query, values);
  const signIn = () => signInWith(app, PIN);
  const openPage = (page) => openPageOf(app, page);
  const fill = async (selector, value) => {
    await clearField(app, selector);
    await typeByHand(app, selector, value, 20);
  };

  before(async () => {
    app = await launchNewStandalonePc();
  });
  after(async () => app?.close());

  it('first run: the shop and its administrator', async () => {
    await firstRun(app, { pin: PIN });
    await openPage('inventory');
    await app.session.waitFor("return document.querySelector('#inventory-empty') !== null");
    // A standalone PC offers the products CSV, and its empty catalogue says so.
    assert.notEqual(await app.session.execute("return document.querySelector('#inventory-import')"), null);
    const shownIn = await app.session.execute("return document.documentElement.dir === 'rtl' ? 'ar' : 'en'");
    for (const [locale, text] of [
      ['en', 'No products yet. Add your first product or import a CSV file.'],
      ['ar', 'لا توجد منتجات لسه. أضف أول منتج أو استورد ملف CSV.'],
    ]) {
      await setLocale(app, locale);
      assert.equal(await app.session.execute("return document.querySelector('#inventory-empty').textContent"), text);
    }
    await setLocale(app, shownIn);
  });

  it('creates a product with a barcode, an extra barcode and prices', async () => {
    await clickOn(app, '#inventory-new');
    await app.session.waitFor("return document.querySelector('#product-editor') !== null");
    // Nothing typed: the name takes the focus with its error.
    await clickOn(app, '#editor-save');
    await app.session.waitFor("return document.activeElement?.id === 'editor-title'");
    await fill('#editor-title', 'بسكويت الشاي');
    await fill('#editor-sku', 'BISC-1');
    await fill('#editor-barcode', BASE_CODE);
    await fill('#editor-additional-barcodes', EXTRA_CODE);
    await fill('#editor-selling', '5');
    await fill('#editor-cost', '3.50');
    await fill('#editor-threshold', '10');
    // Margin 30%, markup about 42.9%, in the screen's own digits.
    await app.session.waitFor("return /(30|٣٠)/.test(document.querySelector('#editor-margins')?.textContent ?? '')");
    await screens(app, 'inventory-editor-new');
    // Escape on a half-filled form asks first; "Keep editing" keeps every field.
    await typeInto(app, '#editor-threshold', ESCAPE);
    await app.session.waitFor("return document.querySelector('#product-editor-discard') !== null");
    await screens(app, 'inventory-editor-discard', { inView: ['#product-editor-discard-keep', '#product-editor-discard-confirm'] });
    await clickOn(app, '#product-editor-discard-keep');
    await app.session.waitFor("return document.querySelector('#product-editor-discard') === null");
    assert.equal(await app.session.execute("return document.querySelector('#editor-title').value"), 'بسكويت الشاي');
    await clickOn(app, '#editor-save');
    await app.session.waitFor("return document.querySelector('#product-editor') === null", { timeoutMs: 15_000 });
    const [row] = await select('SELECT id, sku, barcode, selling_price, cost_price, stock_qty_milli, low_stock_threshold FROM products');
    baseId = row.id;
    assert.deepEqual({ ...row, id: undefined }, {
      id: undefined, sku: 'BISC-1', barcode: BASE_CODE, selling_price: 500, cost_price: 350, stock_qty_milli: 0, low_stock_threshold: 10,
    });
    assert.deepEqual(await select('SELECT barcode FROM product_barcodes WHERE product_id = $1', [baseId]), [{ barcode: EXTRA_CODE }]);
  });

  it('creates a box of 6 over it', async () => {
    await clickOn(app, '#inventory-new');
    await app.session.waitFor("return document.querySelector('#editor-package-child option:not([value=\"\"])') !== null");
    await fill('#editor-title', 'علبة بسكويت ٦');
    await fill('#editor-sku', 'BISC-6');
    await fill('#editor-barcode', BOX_CODE);
    await fill('#editor-selling', '27');
    // The box's cost becomes the family's: 6 × 3.50.
    await fill('#editor-cost', '21');
    await app.session.execute(
      `const s = document.querySelector('#editor-package-child');
       s.value = s.querySelector('option:not([value=""])').value;
       s.dispatchEvent(new Event('change', { bubbles: true }));`,
    );
    await fill('#editor-package-qty', '6');
    await clickOn(app, '#editor-save');
    await app.session.waitFor("return document.querySelector('#product-editor') === null", { timeoutMs: 15_000 });
    const rows = await select('SELECT sku, package_child_product_id, package_child_qty_milli, cost_price FROM products ORDER BY sku');
    assert.deepEqual(rows, [
      { sku: 'BISC-1', package_child_product_id: null, package_child_qty_milli: null, cost_price: 350 },
      { sku: 'BISC-6', package_child_product_id: baseId, package_child_qty_milli: 6000, cost_price: 2100 },
    ]);
  });

  it('creates a product with its opening stock, edits one and adjusts its stock', async () => {
    await clickOn(app, '#inventory-new');
    await fill('#editor-title', 'شاي ٢٥٠ جم');
    await fill('#editor-sku', 'TEA-250');
    await fill('#editor-selling', '12.50');
    await fill('#editor-stock', '1.5');
    await clickOn(app, '#editor-save');
    // Half a piece is no opening stock.
    await app.session.waitFor("return document.activeElement?.id === 'editor-stock'");
    await fill('#editor-stock', '10');
    await clickOn(app, '#editor-save');
    await app.session.waitFor("return document.querySelector('#product-editor') === null", { timeoutMs: 15_000 });
    assert.deepEqual(await select("SELECT m.delta_milli, m.reason FROM stock_movements m JOIN products p ON p.id = m.product_id WHERE p.sku = 'TEA-250'"), [
      { delta_milli: 10000, reason: 'stock_count' },
    ]);

    const row = `#inventory-list tbody tr[data-product="${baseId}"]`;
    await clickOn(app, `${row} button[data-action="edit"]`);
    await app.session.waitFor("return document.querySelector('#editor-selling')?.value === '5.00'");
    // The stock is shown, not edited.
    assert.equal(await app.session.execute("return document.querySelector('#editor-stock')"), null);
    await screens(app, 'inventory-editor-edit');
    await fill('#editor-selling', '5.25');
    await clickOn(app, '#editor-save');
    await app.session.waitFor("return document.querySelector('#product-editor') === null", { timeoutMs: 15_000 });
    assert.deepEqual(await select('SELECT selling_price FROM products WHERE id = $1', [baseId]), [{ selling_price: 525 }]);

    await clickOn(app, `${row} button[data-action="adjust"]`);
    await fill('#adjust-delta', '0');
    await clickOn(app, '#adjust-save');
    await app.session.waitFor("return document.querySelector('#adjust-dialog .inv-field-error') !== null");
    await fill('#adjust-delta', '24');
    await app.session.execute(
      `const s = document.querySelector('#adjust-reason'); s.value = 'purchase'; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    );
    await clickOn(app, '#adjust-save');
    await app.session.waitFor("return document.querySelector('#adjust-dialog') === null", { timeoutMs: 15_000 });
    assert.deepEqual(await select("SELECT sku, stock_qty_milli FROM products WHERE sku LIKE 'BISC-%' ORDER BY sku"), [
      { sku: 'BISC-1', stock_qty_milli: 24000 },
      { sku: 'BISC-6', stock_qty_milli: 4000 },
    ]);
    assert.deepEqual(await select('SELECT delta_milli, reason FROM stock_movements WHERE product_id = $1', [baseId]), [
      { delta_milli: 24000, reason: 'purchase' },
    ]);
    await app.session.waitFor("return document.querySelectorAll('#inventory-list tbody tr').length === 3");
    await screens(app, 'inventory-list');
  });

  it('scans the box and the extra barcode of a piece and sells them at the checkout', async () => {
    // The till asks for a shift before it sells.
    await openShift(app, '100');
    for (const code of [BOX_CODE, EXTRA_CODE]) {
      await typeByHand(app, '#checkout-search', code, 60);
      await typeInto(app, '#checkout-search', ENTER);
      await app.session.waitFor("return document.querySelector('#checkout-search').value === ''");
    }
    // 27.00 for the box and 5.25 for the piece.
    await app.session.waitFor("return ['٣٢٫٢٥', '32.25'].includes(document.querySelector('#cart-total')?.textContent.trim())");
    await clickOn(app, '#pay-button');
    await app.session.waitFor("return document.querySelector('#payment-tendered') !== null");
    await typeInto(app, '#payment-tendered', '40' + ENTER);
    await app.session.waitFor("return document.querySelector('#payment-tenders li') !== null");
    await clickOn(app, '#payment-complete');
    await app.session.waitFor("return document.querySelector('#payment-dialog') === null", { timeoutMs: 15_000 });
    assert.deepEqual(await select('SELECT total, status FROM sales'), [{ total: 3225, status: 'completed' }]);
    assert.deepEqual(
      await select('SELECT p.sku, i.qty_milli, i.unit_price FROM sale_items i JOIN products p ON p.id = i.product_id ORDER BY p.sku'),
      [
        { sku: 'BISC-1', qty_milli: 1000, unit_price: 525 },
        { sku: 'BISC-6', qty_milli: 1000, unit_price: 2700 },
      ],
    );
  });

  it('previews, imports and undoes a products CSV through the file dialogs, and exports the catalogue', async () => {
    await openPage('inventory');
    const file = join(app.home, 'catalogue.csv');
    writeFileSync(
      file,
      '\ufeffsku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,unit\r\n' +
        'TEA-250,,,شاي ٢٥٠ جم - عبوة جديدة,مشروبات,9,13.75,0,99,2,piece\r\n' +
        'RICE-1,,,"Rice, Egyptian",Dry goods,20,26.5,0,12.5,3,kg\r\n' +
        'NO-TITLE,,,,,1,2\r\n',
    );
    await app.answerNextDialog('open', file);
    await clickOn(app, '#inventory-import');
    await app.session.waitFor("return document.querySelector('#csv-preview-dialog') !== null");
    assert.deepEqual(
      await app.session.execute(
        "return ['new', 'update', 'skip', 'total'].map((k) => document.querySelector('#csv-preview-' + k).textContent)",
      ),
      ['1', '1', '1', '3'],
    );
    await screens(app, 'inventory-csv-preview');
    await clickOn(app, '#csv-import-confirm');
    await app.session.waitFor("return document.querySelector('#csv-preview-dialog') === null && document.querySelector('#inventory-undo') !== null", {
      timeoutMs: 15_000,
    });
    assert.deepEqual(await select("SELECT sku, title, selling_price, stock_qty_milli, unit FROM products WHERE sku IN ('TEA-250', 'RICE-1') ORDER BY sku"), [
      { sku: 'RICE-1', title: 'Rice, Egyptian', selling_price: 2650, stock_qty_milli: 12500, unit: 'kg' },
      // A known product keeps its stock.
      { sku: 'TEA-250', title: 'شاي ٢٥٠ جم - عبوة جديدة', selling_price: 1375, stock_qty_milli: 10000, unit: 'piece' },
    ]);
    await app.session.waitFor("return document.querySelectorAll('#inventory-list tbody tr').length === 4");

    await clickOn(app, '#inventory-undo');
    await app.session.waitFor("return document.querySelector('#inventory-undo') === null", { timeoutMs: 15_000 });
    assert.deepEqual(await select("SELECT title, selling_price FROM products WHERE sku = 'TEA-250'"), [
      { title: 'شاي ٢٥٠ جم', selling_price: 1250 },
    ]);
    assert.deepEqual(await select('SELECT COUNT(*) AS n FROM csv_import_snapshots'), [{ n: 0 }]);

    const out = join(app.home, 'export.csv');
    await app.answerNextDialog('save', out);
    await clickOn(app, '#inventory-export');
    const deadline = Date.now() + 15_000;
    let exported = '';
    while (!exported.includes('RICE-1') && Date.now() < deadline) {
      try {
        exported = readFileSync(out, 'utf8');
      } catch {}
      await new Promise((r) => setTimeout(r, 100));
    }
    // The byte-order mark lets a spreadsheet open the Arabic names readable.
    assert.equal(exported.split('\n')[0], '\ufeffsku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,unit');
    assert.ok(exported.includes('RICE-1,,,"Rice, Egyptian",Dry goods,20.00,26.50,0,12.5,3,kg\n'), exported);
  });

  it('keeps a typed count through a kill and a restart and applies it once on retry', async () => {
    // The workspace is reached from the inventory pages' own navigation.
    await clickOn(app, '.inv-nav [data-page="inventory-workspace"]');
    await app.session.waitFor("return document.querySelector('#ws-counts') !== null");
    await app.session.execute(`document.querySelector('#ws-tab-count').click()`);
    const field = `#ws-count-${baseId}`;
    // 24 pieces on record, 7 of them sold and not yet posted: 17 expected on the shelf, 20 counted.
    await app.session.waitFor(`return document.querySelector('${field}') !== null`);
    await typeByHand(app, field, '20', 60);
    await app.session.waitFor("return /(locally|الجهاز)/.test(document.querySelector('#workspace-save-status')?.textContent ?? '')");
    await screens(app, 'inventory-workspace-count');
    // The request as the page stores it before sending: a commit that never got out.
    const request = await inPage(
      app,
      `const draft = await T.loadInventoryWorkspaceDraft();
       const entry = draft.counts[args[0]];
       const request = { id: 'e2e-count-1', mode: 'count', lines: [{ ...entry.snapshot, countedQtyMilli: 20000 }] };
       await T.saveInventoryWorkspaceDraft({ ...draft, pending: request });
       return request;`,
      [baseId],
    );
    assert.equal(request.lines[0].pendingQtyMilli, 7000, 'the box and the piece sold, not yet posted');

    await app.killAndRelaunch();
    await app.session.waitFor('return window.__vorthaneTest !== undefined', { timeoutMs: 15_000 });
    await signIn();
    await openPage('inventory');
    await clickOn(app, '.inv-nav [data-page="inventory-workspace"]');
    await app.session.waitFor("return document.querySelector('#workspace-pending') !== null");
    assert.equal(await app.session.execute(`return document.querySelector('${field}')?.value`), '20');
    await screens(app, 'inventory-workspace-pending');
    await clickOn(app, '#workspace-retry');
    await app.session.waitFor("return document.querySelector('#workspace-pending') === null", { timeoutMs: 15_000 });
    // The page saves what is left of its draft; the test's own calls wait for it.
    await app.session.waitFor("return /(locally|الجهاز)/.test(document.querySelector('#workspace-save-status')?.textContent ?? '')", {
      timeoutMs: 15_000,
    });
    const movements = () => select("SELECT delta_milli FROM stock_movements WHERE reason = 'stock_count' AND reference_id = 'e2e-count-1' AND product_id = $1", [baseId]);
    // Base 24 less 7 unposted is 17 expected; 20 counted: +3.
    assert.deepEqual(await movements(), [{ delta_milli: 3000 }]);
    // The same request arriving again (as it was recorded) returns the first
    // result and posts nothing more.
    const again = await inPage(
      app,
      `const [row] = await (await T.getDb()).select("SELECT details FROM audit_log WHERE action = 'inventory_workspace_saved'");
       return T.commitInventoryWorkspace(JSON.parse(row.details).request);`,
    );
    assert.deepEqual(again, { productIds: again.productIds, changed: 1 });
    assert.deepEqual(await movements(), [{ delta_milli: 3000 }]);
    assert.equal(await app.session.execute(`return document.querySelector('${field}')?.value`), '');
  });

  it('sets up new products in the workspace', async () => {
    await app.session.execute(`document.querySelector('#ws-tab-setup').click()`);
    await app.session.waitFor("return document.querySelector('#ws-rows input[id^=\"ws-title-\"]') !== null");
    const title = await app.session.execute("return document.querySelector('#ws-rows input[id^=\"ws-title-\"]').id");
    const rowId = title.slice('ws-title-'.length);
    await typeByHand(app, `#${title}`, 'Flour 1kg', 20);
    await typeByHand(app, `#ws-price-${rowId}`, '30', 20);
    await clearField(app, `#ws-stock-${rowId}`);
    await typeByHand(app, `#ws-stock-${rowId}`, '8', 20);
    await screens(app, 'inventory-workspace-setup');
    await clickOn(app, '#ws-review');
    await clickOn(app, '#ws-apply');
    await app.session.waitFor(`return document.querySelector('#ws-price-${rowId}') === null`, { timeoutMs: 15_000 });
    assert.deepEqual(await select("SELECT sku, selling_price, stock_qty_milli FROM products WHERE title = 'Flour 1kg'"), [
      { sku: `AUTO-${rowId}`, selling_price: 3000, stock_qty_milli: 8000 },
    ]);
  });
});
