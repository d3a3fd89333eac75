// The store setup screens in the real window. A fresh PC: the role choice,
// a refused recovery password, the extra-register step. A standalone shop
// that has sold: its administrator makes the PC the main PC from the
// open-shift screen; the
// restart finds automatic startup refused (stand-ins for loginctl, pkexec
// and systemctl, first on PATH), the retry after approval starts the real
// vorthane-store as systemd would, and the PC comes back as the main
// register. Its Data tab then lists the store's registers, shows a new PC's
// pairing request (greeted over TLS by the test, as the new PC would) until
// it is approved, and writes a further register's connection file, which a
// third PC imports at its start to sign the owner in there; the shop's
// earlier sale is still there and the main PC's next receipt takes the next
// prefix. A fresh
// PC finds a running store nearby, shows the code its owner sees, shows the
// owner's decline, asks again and, once approved, restarts as a register.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp } from '../lib/harness.mjs';
import { clickOn, firstRun, inPage, launchNewStandalonePc, typeByHand, typeByHandChecked, typeInto, waitForPage, waitScreen } from '../lib/pos.mjs';
import { screens, setLocale } from '../lib/screens.mjs';
import { retryStoreStart, standInHost, startMainPc, startStoreOpenForPairing, storeRequest } from '../lib/store.mjs';
import { PATIENCE_MS, until } from '../lib/webdriver.mjs';

const PIN = '582914';
const ENTER = '\uE007';
const textOf = (app, selector) => app.session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const waitFor = (app, selector) => app.session.waitFor(`return document.querySelector(${JSON.stringify(selector)}) !== null`);

describe('store setup on a fresh PC', () => {
  let app;
  before(async () => {
    app = await launchApp();
    await waitScreen(app, 'storeSetup');
    await setLocale(app, 'en');
  });
  after(async () => app?.close());

  it('refuses a two-character recovery password without setting anything up', async () => {
    await waitFor(app, '#store-setup-main');
    await typeByHand(app, '#store-setup-password', 'ab');
    await typeByHand(app, '#store-setup-password-confirm', 'ab');
    await clickOn(app, '#store-setup-start-main');
    await waitFor(app, '#store-setup-error');
    assert.equal(await textOf(app, '#store-setup-error'), 'Enter a recovery password of at least 3 characters and make sure both entries match.');
    assert.ok(!existsSync(join(app.dataDir, 'store-main.json')));
    await screens(app, 'store-setup-main');
  });

  it('searches for stores when the extra register is chosen, and connects only with an address and a name', async () => {
    await clickOn(app, '#store-setup-role-join');
    await app.session.waitFor("return document.querySelector('#store-setup-search') && !document.querySelector('#store-setup-search').disabled");
    await clickOn(app, '#store-setup-manual');
    await typeInto(app, '#store-setup-address', '   ');
    await typeInto(app, '#store-setup-name', 'Front till');
    assert.equal(await app.session.execute("return document.querySelector('#store-setup-connect').disabled"), true);
    await screens(app, 'store-setup-join');
  });
});

function hexOfPublicKey(publicKey) {
  return Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
}

// One cash sale of the tea, through the page's own sale path.
const SALE = `
  const total = args[1];
  return T.commitSale({ shiftId: args[0], employeeId: T.session.user.id, printReceipt: false,
    lines: [{ productId: args[2], titleSnapshot: 'شاي', qtyMilli: 1000, unitPrice: total, unitCost: 900,
              lineDiscount: 0, taxRateBp: 0, taxAmount: 0, lineTotal: total, isWeightLine: false }],
    totals: { subtotal: total, discountTotal: 0, taxTotal: 0, total },
    payments: [{ method: 'cash', amount: total, tendered: total }] });`;
const PRICE = 1_250;

describe('a standalone shop becomes the main PC', () => {
  let app;
  let host;
  let productId;
  let standaloneSale;

  before(async () => {
    host = standInHost();
    app = await launchNewStandalonePc({ env: host.env });
    await firstRun(app, { pin: PIN });
    await setLocale(app, 'en');
    // The shop has sold before it becomes the main PC; its shift is closed, as the setup asks.
    productId = await inPage(app, "return T.createProduct({ sku: 'TEA', title: 'شاي', costPrice: 900, sellingPrice: args[0], taxRateBp: 0, stockQtyMilli: 10000 });", [PRICE]);
    const shiftId = await inPage(app, 'const id = await T.openShift(T.session.user.id, 0); T.session.setShift(id); return id;');
    standaloneSale = await inPage(app, SALE, [shiftId, PRICE, productId]);
    assert.equal(standaloneSale.receiptNo, 1_000_001);
    await inPage(app, "await T.closeShift(args[0], args[1], ''); T.session.setShift(null);", [shiftId, PRICE]);
  });
  after(async () => {
    await app?.close();
    await host?.remove();
  });

  it('offers the setup in the data settings, and sets up from the open-shift screen', async () => {
    const folded = await app.session.execute(
      "const d = document.querySelector('.main-nav [data-page=\"settings\"]')?.closest('details'); return !!d && !d.open;",
    );
    if (folded) await clickOn(app, '.main-nav .nav-more summary');
    await clickOn(app, '.main-nav [data-page="settings"]');
    await clickOn(app, '#settings-tab-data');
    await waitFor(app, '#settings-main-pc-open');
    assert.equal(await app.session.execute("return document.querySelector('#settings-store-role')"), null);

    await clickOn(app, '.main-nav [data-page="checkout"]');
    await waitScreen(app, 'openShift');
    await clickOn(app, '#open-shift-setup-main');
    await waitFor(app, '#store-setup-dialog');
    await startMainPc(app, 'shop secret', { beforeStart: () => screens(app, 'store-setup-existing') });
    assert.equal(readFileSync(join(app.dataDir, 'store-main.json'), 'utf8'), '{"version":1,"adopt":true}');
  });

  it('comes back on the last step when automatic startup was refused, and retries once it is approved', async () => {
    await waitScreen(app, 'storeSetup');
    await setLocale(app, 'en');
    await waitFor(app, '#store-setup-ready[data-starting="true"]');
    assert.equal(
      await textOf(app, '#store-setup-error'),
      'Automatic server startup could not be configured. Approve the system administrator prompt and retry. The OS must allow background startup before sign-in.',
    );
    assert.equal(
      await textOf(app, '#store-setup-ready p'),
      'Setup restarts Vorthane to start the background server and connect this PC as Register 1. If automatic startup could not be configured, retry after checking your operating-system permissions.',
    );
    await setLocale(app, 'ar');
    assert.equal(
      await textOf(app, '#store-setup-ready p'),
      'الإعداد بيعيد تشغيل فورثين عشان يشغل الخادم في الخلفية ويوصل الجهاز ده ككاشير ١. لو ما اتظبطش التشغيل التلقائي، حاول مرة أخرى بعد مراجعة صلاحيات نظام التشغيل.',
    );
    await screens(app, 'store-setup-main-starting');

    host.approve();
    await retryStoreStart(app, host);
    assert.ok(existsSync(join(app.dataDir, 'store-register.enc')), host.storeLog());
  });

  it("lists the store's registers, shows a new PC's request until approved, and writes a connection file", async () => {
    await waitScreen(app, 'lock');
    await setLocale(app, 'en');
    await app.session.waitFor("return document.querySelector('#pin-entry') && !document.querySelector('#pin-entry').disabled");
    await typeByHandChecked(app, '#pin-entry', PIN);
    await typeInto(app, '#pin-entry', ENTER);
    await waitScreen(app, 'main');
    const folded = await app.session.execute(
      "const d = document.querySelector('.main-nav [data-page=\"settings\"]')?.closest('details'); return !!d && !d.open;",
    );
    if (folded) await clickOn(app, '.main-nav .nav-more summary');
    await clickOn(app, '.main-nav [data-page="settings"]');
    await clickOn(app, '#settings-tab-data');
    await waitFor(app, '#settings-store-registers');
    assert.equal(await textOf(app, '#settings-store-role-title'), 'Main PC · cashier register');
    assert.equal(await app.session.execute("return document.querySelector('#settings-main-pc')"), null);

    await clickOn(app, '#settings-store-add-register');
    await waitFor(app, '#settings-store-pairing-open');

    // The new PC greets the store, as its join does.
    const certificate = readFileSync(join(app.dataDir, 'store-certificate.pem'), 'utf8');
    const { publicKey } = generateKeyPairSync('x25519');
    const hello = { requestId: randomUUID(), deviceId: randomUUID(), name: 'Back till', publicKey: hexOfPublicKey(publicKey) };
    const greeted = await storeRequest(43200, certificate, '/v1/pairing/request', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(hello),
    });
    assert.equal(greeted.status, 200, greeted.body);

    const request = `#settings-store-requests [data-request="${hello.requestId}"]`;
    await waitFor(app, request);
    const shown = await textOf(app, `${request} .ss-code`);
    assert.match(shown, /^[0-9]{6}$/);
    assert.equal(await app.session.execute(`return getComputedStyle(document.querySelector('${request} .ss-code')).direction`), 'ltr');
    await screens(app, 'store-role-request', { scrollTo: request, inView: [`${request} [data-approve]`] });

    await clickOn(app, `${request} [data-approve]`);
    await app.session.waitFor(
      `return !document.querySelector('${request}') && document.querySelectorAll('#settings-store-registers [data-register]').length === 2`,
    );
    // The main register took code 2, the receipt prefix after the shop's own sales.
    assert.match(await textOf(app, '#settings-store-registers li:nth-child(1)'), /^Register 2 · /);
    assert.match(await textOf(app, '#settings-store-registers li:nth-child(2)'), /^Register 3 · Back till$/);

    const destination = join(host.work, 'vorthane-register.json');
    await typeInto(app, '#settings-store-export-name', '  Side till ');
    await typeInto(app, '#settings-store-export-endpoint', '127.0.0.1:43200');
    await screens(app, 'store-role-export', { scrollTo: '#settings-store-export', inView: ['#settings-store-export-button'] });
    await app.answerNextDialog('save', destination);
    await clickOn(app, '#settings-store-export-button');
    await app.session.waitFor("return [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Register connection file created'))");
    assert.equal(statSync(destination).mode & 0o777, 0o600);
    const connection = JSON.parse(readFileSync(destination, 'utf8'));
    assert.deepEqual(Object.keys(connection).sort(), ['certificatePem', 'credential', 'deviceId', 'endpoint', 'registerId', 'storeId']);
    assert.equal(connection.endpoint, '127.0.0.1:43200');
    // The panel shows the name, never the file's credential.
    const page = await app.session.execute('return document.body.innerText');
    assert.ok(!page.includes(connection.credential));
    await app.session.waitFor("return document.querySelectorAll('#settings-store-registers [data-register]').length === 3");

    // The file taken to a further PC makes it that register at its start:
    // the owner signs in there with the PIN kept at the store.
    const further = await launchApp({ args: [`--store-register-config=${destination}`] });
    try {
      await waitForPage(further);
      assert.deepEqual((await further.invoke('store_register_status', {})).value, {
        mode: 'register',
        storeId: connection.storeId,
        registerId: connection.registerId,
        main: false,
      });
      const signedIn = await further.invoke('store_register_login', { pin: PIN });
      assert.equal(signedIn.ok, true, signedIn.error);
      assert.match(signedIn.value.session_token, /^[0-9a-f]{64}$/);
    } finally {
      await further.close();
    }
  });

  it("keeps the shop's earlier sales at the store, and numbers the main register's receipts under the next prefix", async () => {
    const kept = await inPage(app, 'return (await T.getSaleReceipt(args[0]))?.result ?? null;', [standaloneSale.saleId]);
    assert.deepEqual({ saleId: kept?.saleId, receiptNo: kept?.receiptNo }, { saleId: standaloneSale.saleId, receiptNo: 1_000_001 });
    const shiftId = await inPage(app, 'const id = await T.openShift(T.session.user.id, 0); T.session.setShift(id); return id;');
    const sale = await inPage(app, SALE, [shiftId, PRICE, productId]);
    assert.equal(sale.receiptNo, 2_000_001);
  });
});

describe('an extra register joins a store on its setup screen', () => {
  let store;
  let app;
  let owner;
  const PIN_AT_STORE = '482915';
  before(async () => {
    // Discovery needs multicast on the namespace's loopback, only for this test.
    execFileSync('ip', ['link', 'set', 'lo', 'multicast', 'on']);
    ({ store, owner } = await startStoreOpenForPairing({ pin: PIN_AT_STORE }));
    app = await launchApp();
    await waitScreen(app, 'storeSetup');
    await setLocale(app, 'en');
  });
  after(async () => {
    await app?.close();
    await store?.stop();
    execFileSync('ip', ['link', 'set', 'lo', 'multicast', 'off']);
  });

  const waitingRequest = async () => {
    const listed = await store.request('/v1/pairing/requests', { headers: owner });
    assert.equal(listed.json.requests.length, 1, listed.body);
    return listed.json.requests[0];
  };

  it('lists the store found nearby, shows the code the owner sees, and shows a decline', async () => {
    const endpoint = `127.0.0.1:${store.port}`;
    await clickOn(app, '#store-setup-role-join');
    // The owner may have to search again until the store's announcement is heard.
    const deadline = Date.now() + PATIENCE_MS;
    for (;;) {
      await app.session.waitFor("return document.querySelector('#store-setup-search') && !document.querySelector('#store-setup-search').disabled");
      if (await app.session.execute(`return document.querySelector('[data-endpoint="${endpoint}"]') !== null`)) break;
      if (Date.now() > deadline) throw new Error('The store was not found nearby');
      await clickOn(app, '#store-setup-search');
    }
    await clickOn(app, `[data-endpoint="${endpoint}"]`);
    await typeInto(app, '#store-setup-name', 'Till 2');
    await screens(app, 'store-setup-join-stores');

    await clickOn(app, '#store-setup-connect');
    await waitFor(app, '#store-setup-pairing[data-state="waiting"]');
    const request = await waitingRequest();
    assert.equal(await textOf(app, '#store-setup-code'), request.code, 'both screens show one code');
    assert.equal(await app.session.execute("return getComputedStyle(document.querySelector('#store-setup-code')).direction"), 'ltr');
    await screens(app, 'store-setup-code');

    const deny = await store.request('/v1/pairing/deny', { method: 'POST', headers: owner, body: JSON.stringify({ requestId: request.requestId }) });
    assert.equal(deny.status, 200, deny.body);
    await waitFor(app, '#store-setup-pairing[data-state="denied"]');
    assert.equal(await textOf(app, '#store-setup-pairing-text'), 'The main PC declined this register');
    assert.equal(await textOf(app, '#store-setup-code'), request.code);
    await screens(app, 'store-setup-denied');
  });

  it('asks again after the decline is cancelled, and ends on the ready step once approved', async () => {
    await clickOn(app, '#store-setup-cancel-pairing');
    await waitFor(app, '#store-setup-connect');
    assert.ok(!existsSync(join(app.dataDir, 'store-join.enc')));
    await clickOn(app, '#store-setup-connect');
    await waitFor(app, '#store-setup-pairing[data-state="waiting"]');
    const request = await waitingRequest();
    const approve = await store.request('/v1/pairing/approve', {
      method: 'POST',
      headers: owner,
      body: JSON.stringify({ requestId: request.requestId, code: request.code }),
    });
    assert.equal(approve.status, 200, approve.body);
    await waitFor(app, '#store-setup-ready[data-starting="false"]');
    assert.ok(existsSync(join(app.dataDir, 'store-register.enc')));
    await screens(app, 'store-setup-ready');

    // The click restarts the program, which may end before the click returns.
    await app.session.execute("document.querySelector('#store-setup-finish').click()").catch(() => undefined);
    await app.relaunchAfterExit();
    await waitScreen(app, 'lock');
  });
});
