// A shop's store from its first start to two registers selling, in one
// network namespace. A fresh PC becomes the main PC on its setup screen:
// its store, started from the unit by a stand-in systemctl, first cannot
// take its port and the screen says so; the retry starts it once the port
// is free, and the PC comes back as Register 1 of its store. There the owner
// onboards, opens a shift and sells in the window, then presses "Add
// register". A second, fresh PC, driven through its setup commands, finds
// the store by mDNS, greets it and shows the code the main PC lists; the
// owner approves it in the main PC's window; after a restart the new PC is
// Register 2, signs in a cashier made on the main PC and sells, and its
// scanner knows the weighed labels of the store's catalogue: those there at
// its start, before anyone signed in, and one made at the main PC while it
// sells. Stopped with SIGTERM, the store leaves each sale once in its
// database at rest, under its register's terminal code.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { launchApp } from '../lib/harness.mjs';
import { clickOn, firstRun, inPage, scan, typeInto, waitForPage, waitScreen } from '../lib/pos.mjs';
import { screens, setLocale } from '../lib/screens.mjs';
import { openPage, signIn } from '../lib/steps.mjs';
import { restingRows, retryStoreStart, standInHost, startMainPc } from '../lib/store.mjs';
import { until } from '../lib/webdriver.mjs';

const OWNER_PIN = '482915';
const CASHIER_PIN = '730164';
const STORE_PORT = 43200;
const TEA = { barcode: '6221000000012', price: 1_250 };

function ean13(first12) {
  let sum = 0;
  for (let i = 0; i < 12; i += 1) sum += Number(first12[i]) * (i % 2 === 0 ? 1 : 3);
  return first12 + ((10 - (sum % 10)) % 10);
}
// Scale prefix 21, item codes 00123 and 00124, 1.250 kg each.
const CHEESE_LABEL = ean13('210012301250');
const OLIVES_LABEL = ean13('210012401250');

const textOf = (app, selector) => app.session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const waitFor = (app, selector) => app.session.waitFor(`return document.querySelector(${JSON.stringify(selector)}) !== null`);

async function openSettingsData(app) {
  await openPage(app, 'settings', { wait: false });
  await clickOn(app, '#settings-tab-data');
}

describe('a store from its main PC to a joined register', () => {
  let host;
  let main;
  let joiner;
  let portTaken;
  let teaId;
  let joinerSale;

  before(async () => {
    // Discovery needs multicast on the namespace's loopback, only for this test.
    execFileSync('ip', ['link', 'set', 'lo', 'multicast', 'on']);
    host = standInHost({ approved: true });
    // Something else holds the store's port, so the first store started exits.
    portTaken = createServer((socket) => socket.destroy());
    await new Promise((done, fail) => portTaken.once('error', fail).listen(STORE_PORT, '0.0.0.0', done));
    main = await launchApp({ env: host.env });
    await waitScreen(main, 'storeSetup');
    await setLocale(main, 'en');
  });
  after(async () => {
    await joiner?.close();
    await main?.close();
    await host?.remove();
    if (portTaken?.listening) await new Promise((done) => portTaken.close(done));
    execFileSync('ip', ['link', 'set', 'lo', 'multicast', 'off']);
  });

  it('makes a fresh PC the main PC, says when its store has not become ready, and retries once the cause is gone', async () => {
    await waitFor(main, '#store-setup-main');
    await startMainPc(main, 'shop secret');
    assert.equal(readFileSync(join(main.dataDir, 'store-main.json'), 'utf8'), '{"version":1,"adopt":false}');

    await waitScreen(main, 'storeSetup');
    await setLocale(main, 'en');
    await waitFor(main, '#store-setup-ready[data-starting="true"]');
    assert.equal(
      await textOf(main, '#store-setup-error'),
      'The store server has not become ready. Check automatic startup, network permissions and the store recovery status, then retry.',
      host.storeLog(),
    );
    assert.ok(!existsSync(join(main.dataDir, 'store-register.enc')));
    // The unit's command did run, and the store it started ended at once.
    assert.match(host.storeLog(), /Address already in use/);
    await screens(main, 'store-setup-start-failed');

    await new Promise((done) => portTaken.close(done));
    await retryStoreStart(main, host);
    assert.ok(existsSync(join(main.dataDir, 'store-register.enc')), host.storeLog());
  });

  it('onboards the shop at its store, opens a shift and sells in the main PC window', async () => {
    await firstRun(main, { pin: OWNER_PIN });
    await setLocale(main, 'en');
    assert.deepEqual((await main.invoke('store_register_status', {})).value.main, true);
    teaId = await inPage(
      main,
      `const id = await T.createProduct({ sku: 'TEA', title: 'شاي', barcode: args[0], costPrice: 900, sellingPrice: args[1], taxRateBp: 0, stockQtyMilli: 50000 });
       await T.createProduct({ sku: 'CHS', title: 'جبنة', scalePrefix: '21', scaleCode: '00123', unit: 'kg', costPrice: 9000, sellingPrice: 16000, taxRateBp: 0, stockQtyMilli: 20000 });
       await T.rebuildScanCatalogue();
       return id;`,
      [TEA.barcode, TEA.price],
    );

    await clickOn(main, '.main-nav [data-page="checkout"]');
    await waitScreen(main, 'openShift');
    await typeInto(main, '#opening-float', '200');
    await clickOn(main, '#open-shift-button');
    await waitFor(main, '#checkout-page');
    await main.session.execute("document.querySelector('#checkout-search').focus()");
    await scan(main, TEA.barcode);
    await main.session.waitFor("return document.querySelectorAll('#cart-table tr').length === 1");
    await clickOn(main, '#pay-button');
    await clickOn(main, '#payment-exact');
    // The tender's line grows the dialog: the sale is completed once it is there.
    await main.session.waitFor("return document.querySelectorAll('#payment-tenders li').length === 1");
    await clickOn(main, '#payment-complete');
    await main.session.waitFor("return document.querySelector('#payment-dialog') === null && document.querySelector('#sale-banner') !== null");
    await screens(main, 'store-main-sale-done');
  });

  it('approves a new PC in the main PC window; the new PC signs in a cashier made there and sells as Register 2', async () => {
    await openSettingsData(main);
    // The register list comes after the panel opens and moves the button down: the click waits for it.
    await waitFor(main, '#settings-store-registers [data-register]');
    await clickOn(main, '#settings-store-add-register');
    await waitFor(main, '#settings-store-pairing-open');

    joiner = await launchApp();
    const endpoint = `127.0.0.1:${STORE_PORT}`;
    const found = await until('the store to be discovered', async () => {
      const r = await joiner.invoke('store_setup_discover', {});
      assert.equal(r.ok, true, r.error);
      return r.value.find((s) => s.endpoint === endpoint);
    });
    assert.deepEqual(Object.keys(found).sort(), ['endpoint', 'name', 'pc', 'storeId']);
    assert.match(found.storeId, /^[0-9a-f-]{36}$/);

    const joined = await joiner.invoke('store_setup_join', { endpoint: found.endpoint, name: ' Till 2 ' });
    assert.equal(joined.ok, true, joined.error);
    assert.equal(joined.value.state, 'waiting');
    assert.equal(joined.value.name, 'Till 2');
    assert.match(joined.value.code, /^\d{6}$/);
    assert.deepEqual((await joiner.invoke('store_setup_status', {})).value.pendingJoin, {
      endpoint, name: 'Till 2', code: joined.value.code,
    });

    // The main PC lists the request within its refresh; the owner compares the codes and approves.
    const requestId = await main.session.waitFor(
      "const r = document.querySelector('#settings-store-requests [data-request]'); return r && r.querySelector('[data-approve]') ? r.dataset.request : null;",
    );
    const request = `#settings-store-requests [data-request="${requestId}"]`;
    assert.equal(await textOf(main, `${request} .ss-code`), joined.value.code, 'both screens show one code');
    await clickOn(main, `${request} [data-approve]`);
    await main.session.waitFor(
      `return !document.querySelector('${request}') && document.querySelectorAll('#settings-store-registers [data-register]').length === 2`,
    );
    assert.match(await textOf(main, '#settings-store-registers li:nth-child(2)'), /^Register 2 · Till 2$/);

    const done = await joiner.invoke('store_setup_join_status', {});
    assert.deepEqual(done, { ok: true, value: { state: 'complete', code: joined.value.code } });
    assert.ok(!existsSync(join(joiner.dataDir, 'store-join.enc')));
    assert.ok(existsSync(join(joiner.dataDir, 'store-register.enc')));

    const hash = await main.invoke('hash_pin', { pin: CASHIER_PIN });
    assert.equal(hash.ok, true, hash.error);
    const cashierId = await inPage(main, "return T.createEmployee({ fullName: 'Samir', pinHash: args[0], role: 'cashier' });", [hash.value]);
    // The main PC is a register of its store: the store, which holds the
    // PIN hashes, refuses Samir's PIN for anyone else.
    const again = await inPage(
      main,
      'return T.hashEmployeePin(args[0], null).then(() => "hashed", (error) => error.message);',
      [CASHIER_PIN],
    );
    assert.equal(again, 'This PIN is already in use');
    assert.match(await inPage(main, 'return T.hashEmployeePin(args[0], args[1]);', [CASHIER_PIN, cashierId]), /^\$argon2id\$/);

    await joiner.killAndRelaunch();
    // The page's own start (which signs any cashier out) comes first.
    await waitForPage(joiner);
    const status = (await joiner.invoke('store_register_status', {})).value;
    assert.equal(status.mode, 'register');
    assert.equal(status.main, false);
    assert.equal(status.storeId, found.storeId);
    const signedIn = await joiner.invoke('store_register_login', { pin: CASHIER_PIN });
    assert.equal(signedIn.ok, true, signedIn.error);
    assert.equal(signedIn.value.id, cashierId);

    joinerSale = await inPage(
      joiner,
      `const shiftId = await T.openShift(args[0], 0);
       const lineTotal = 2 * args[2];
       return T.commitSale({ shiftId, employeeId: args[0], printReceipt: false,
         lines: [{ productId: args[1], titleSnapshot: 'شاي', qtyMilli: 2000, unitPrice: args[2], unitCost: 900,
                   lineDiscount: 0, taxRateBp: 0, taxAmount: 0, lineTotal, isWeightLine: false }],
         totals: { subtotal: lineTotal, discountTotal: 0, taxTotal: 0, total: lineTotal },
         payments: [{ method: 'cash', amount: lineTotal, tendered: lineTotal }] });`,
      [cashierId, teaId, TEA.price],
    );
    assert.equal(typeof joinerSale.saleId, 'string');
  });

  it('scans weighed labels at Register 2: one known before its restart, one made at the main PC while it sells', async () => {
    // The labels are known from the store's catalogue, which the register
    // read at its start, before anyone signed in.
    await signIn(joiner, CASHIER_PIN);
    await waitFor(joiner, '#checkout-page');
    // The cart takes scans once it has asked the store for a saved cart of
    // this cashier; until then a scan is ignored, as the till ignores one
    // during any cart change.
    await joiner.session.waitFor('return window.__vorthaneTest.checkoutCart.editsLocked === false');
    await joiner.session.execute("document.querySelector('#checkout-search').focus()");
    await scan(joiner, CHEESE_LABEL);
    await joiner.session.waitFor("return document.querySelectorAll('#cart-table tr').length === 1");
    assert.match(await textOf(joiner, '#cart-table tr'), /جبنة/);

    // A product made at the main PC reaches Register 2's scanner through the store.
    await inPage(
      main,
      `await T.createProduct({ sku: 'OLV', title: 'زيتون', scalePrefix: '21', scaleCode: '00124', unit: 'kg', costPrice: 6000, sellingPrice: 9000, taxRateBp: 0, stockQtyMilli: 10000 });
       await T.rebuildScanCatalogue();`,
    );
    await until("the olives in Register 2's scan catalogue", async () =>
      (await inPage(joiner, 'return T.scanCatalog.inventoryCode(args[0]);', [OLIVES_LABEL])) === 'OLV');
    await scan(joiner, OLIVES_LABEL);
    await joiner.session.waitFor("return document.querySelectorAll('#cart-table tr').length === 2");
    assert.match(await textOf(joiner, '#cart-table'), /زيتون/);
    await screens(joiner, 'store-register-weighed-cart');
  });

  it("leaves each sale once in the store's database at rest, under its register's terminal code", async () => {
    await host.stopStore();
    const rows = restingRows(
      main.dataDir,
      `SELECT r.terminal_code, s.receipt_no, s.total, s.id = '${joinerSale.saleId}' AS joiner, s.status
         FROM sales s JOIN store_registers r ON r.id = s.terminal_id ORDER BY r.terminal_code`,
    );
    assert.deepEqual(rows, [
      { terminal_code: 1, receipt_no: 1_000_001, total: TEA.price, joiner: 0, status: 'completed' },
      { terminal_code: 2, receipt_no: joinerSale.receiptNo, total: 2 * TEA.price, joiner: 1, status: 'completed' },
    ]);
    assert.equal(joinerSale.receiptNo, 2_000_001);
    assert.deepEqual(restingRows(main.dataDir, 'SELECT COUNT(*) AS n FROM sale_items'), [{ n: 2 }]);
  });
});
