// Real registers on a LAN of their own (each program in a child network
// namespace of this test, joined by a bridge) pair through the settings
// page. By invitation: the host hands out a code, the new register types the
// host's address and the code, receives register code 2 and the shop's data,
// and both list each other and sync; a weighed product made at the host then
// scans at the new register by its label once a sync brought it. By
// approval: a third register finds the host on the network once its pairing
// is open, asks it, both show the same six digits, the host approves and the
// register becomes code 3. Screens of host and requester.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { clickOn, firstRun, inPage, launchNewStandalonePc, scan, typeInto } from '../lib/pos.mjs';
import { lanNoteAfter as noteAfter, makeLan, openDataTab } from '../lib/lan.mjs';
import { screens } from '../lib/screens.mjs';
import { openShift } from '../lib/steps.mjs';
import { until } from '../lib/webdriver.mjs';

function ean13(first12) {
  let sum = 0;
  for (let i = 0; i < 12; i += 1) sum += Number(first12[i]) * (i % 2 === 0 ? 1 : 3);
  return first12 + ((10 - (sum % 10)) % 10);
}
// Scale prefix 21, item code 00123, 1.250 kg.
const CHEESE_LABEL = ean13('210012301250');

describe('two registers pair by invitation over their LAN', () => {
  let lan;
  let host;
  let joiner;
  let requester;
  const select = (app, query) => inPage(app, 'return (await T.getDb()).select(args[0]);', [query]);
  const text = (app, selector) => app.session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
  const terminalId = async (app) => (await select(app, "SELECT value FROM settings WHERE key = 'terminal_id'"))[0].value;

  const peerState = (id) => `return document.querySelector('[data-peer="${id}"]')?.dataset.state ?? null`;

  before(async () => {
    lan = makeLan();
    host = await launchNewStandalonePc({ driver: lan.driver(2) });
    joiner = await launchNewStandalonePc({ driver: lan.driver(3) });
    await firstRun(host, { pin: '582914' });
    await firstRun(joiner, { pin: '731946', storeName: 'Second till', adminName: 'Omar' });
    await openDataTab(host);
    await openDataTab(joiner);
  });
  after(async () => {
    await requester?.close();
    await joiner?.close();
    await host?.close();
    lan?.close();
  });

  it('gives the new register code 2, and both registers list and sync with each other', async () => {
    const hostId = await terminalId(host);
    const joinerId = await terminalId(joiner);
    assert.equal(await noteAfter(host, '#settings-lan-invite'), 'Pairing code created');
    const code = await text(host, '#settings-lan-invite-code');

    await typeInto(joiner, '#settings-lan-endpoint', `${lan.address(2)}:43197`);
    await typeInto(joiner, '#settings-lan-code', code);
    assert.equal(await noteAfter(joiner, '#settings-lan-pair'), 'Registers paired');
    assert.equal(await joiner.session.execute("return document.querySelector('#settings-lan-code')?.value ?? ''"), '');
    assert.equal(
      await joiner.session.execute(`return document.querySelector('[data-peer="${hostId}"] bdi')?.textContent`),
      `${hostId} · ${lan.address(2)}:43197`,
    );
    const settingsOf = (app) =>
      select(app, "SELECT key, value FROM settings WHERE key IN ('terminal_code', 'lan_sync_role') ORDER BY key");
    assert.deepEqual(await settingsOf(joiner), [
      { key: 'lan_sync_role', value: 'client' },
      { key: 'terminal_code', value: '2' },
    ]);
    // The shop's data came with the pairing, beside what the new register had.
    assert.deepEqual(await select(joiner, 'SELECT full_name FROM employees ORDER BY full_name'), [{ full_name: 'Mona' }, { full_name: 'Omar' }]);
    // A client neither invites nor accepts registers.
    await joiner.session.waitFor("return document.querySelector('#settings-lan-invite') === null && document.querySelector('#settings-lan-endpoint') === null");

    assert.deepEqual(await select(host, `SELECT terminal_code, endpoint FROM lan_sync_peers WHERE peer_terminal_id = '${joinerId}'`), [
      { terminal_code: 2, endpoint: `${lan.address(3)}:43197` },
    ]);
    await host.session.waitFor(`return document.querySelector('[data-peer="${joinerId}"]') !== null`);

    assert.equal(await noteAfter(joiner, '#settings-lan-sync-now'), 'Sync finished');
    assert.equal(await joiner.session.execute(peerState(hostId)), 'synced');
    assert.equal(await noteAfter(host, '#settings-lan-sync-now'), 'Sync finished');
    assert.equal(await host.session.execute(peerState(joinerId)), 'synced');

    await screens(host, 'lan-paired-host', { scrollTo: '#settings-lan-peers' });
    await screens(joiner, 'lan-paired-joiner', { scrollTo: '#settings-lan-peers' });
  });

  it('scans a weighed label at the new register once the product came from the host by sync', async () => {
    await inPage(
      host,
      `await T.createProduct({ sku: 'CHS', title: 'جبنة', scalePrefix: '21', scaleCode: '00123', unit: 'kg', costPrice: 9000, sellingPrice: 16000, taxRateBp: 0, stockQtyMilli: 20000 });
       await T.rebuildScanCatalogue();`,
    );
    assert.equal(await noteAfter(joiner, '#settings-lan-sync-now'), 'Sync finished');
    assert.deepEqual(await select(joiner, 'SELECT sku, scale_prefix, scale_code FROM products'), [{ sku: 'CHS', scale_prefix: '21', scale_code: '00123' }]);
    await openShift(joiner, '100');
    // The cart takes scans once it has looked for a saved cart of this shift.
    await joiner.session.waitFor('return window.__vorthaneTest.checkoutCart.editsLocked === false');
    await until("the cheese in the new register's scan catalogue", async () =>
      (await inPage(joiner, 'return T.scanCatalog.inventoryCode(args[0]);', [CHEESE_LABEL])) === 'CHS');
    await joiner.session.execute("document.querySelector('#checkout-search').focus()");
    await scan(joiner, CHEESE_LABEL);
    await joiner.session.waitFor("return document.querySelectorAll('#cart-table tr').length === 1");
    assert.match(await text(joiner, '#cart-table tr'), /جبنة/);
    await screens(joiner, 'lan-joiner-weighed-cart');
  });

  it('lets a third register ask the host on the network, and the host approve it by its six digits', async () => {
    // The first register's part is done; one window fewer on the display.
    await joiner.close();
    joiner = null;
    requester = await launchNewStandalonePc({ driver: lan.driver(4) });
    await firstRun(requester, { pin: '264815', adminName: 'Nour' });
    await openDataTab(requester);
    const hostId = await terminalId(host);
    const requesterId = await terminalId(requester);

    assert.equal(await noteAfter(host, '#settings-lan-open-pairing'), 'Pairing is open');
    // Discovery hears the host's advertisement turn pairable; the refresh lists it.
    await requester.session.waitFor(`return document.querySelector('[data-request-host="${hostId}"]') !== null`);
    assert.equal(await noteAfter(requester, `[data-request-host="${hostId}"]`), 'Pairing request sent');
    const digits = await text(requester, '#settings-lan-active-code');
    assert.match(digits, /^[0-9]{6}$/);
    assert.equal(await text(requester, '#settings-lan-active-state'), 'Waiting for approval on the other register…');
    // Asking again waits for the host's decision.
    assert.equal(await requester.session.execute(`return document.querySelector('[data-request-host="${hostId}"]').disabled`), true);

    // The host lists the request with the same digits.
    await host.session.waitFor("return document.querySelector('#settings-lan-requests [data-request]') !== null");
    const listed = await host.session.execute(
      "const item = document.querySelector('#settings-lan-requests [data-request]'); return [item.dataset.request, item.textContent];",
    );
    assert.ok(listed[1].includes(`${lan.address(4)}:43197`));
    assert.ok(listed[1].includes(digits));
    await screens(requester, 'lan-approval-requester', { scrollTo: '#settings-lan-active' });
    await screens(host, 'lan-approval-host', { scrollTo: '#settings-lan-requests', inView: [`[data-approve="${listed[0]}"]`] });

    assert.equal(await noteAfter(host, `[data-approve="${listed[0]}"]`), 'Pairing approved');
    await host.session.waitFor("return document.querySelector('#settings-lan-requests [data-request]') === null");
    // The requester's next refresh asks the host, imports the shop's data and becomes a client.
    await requester.session.waitFor("return document.querySelector('#settings-lan-active')?.dataset.state === 'complete'");
    assert.equal(await text(requester, '#settings-lan-active-state'), 'Registers paired');
    assert.deepEqual(await select(requester, "SELECT value FROM settings WHERE key = 'terminal_code'"), [{ value: '3' }]);
    assert.deepEqual(await select(host, `SELECT terminal_code FROM lan_sync_peers WHERE peer_terminal_id = '${requesterId}'`), [{ terminal_code: 3 }]);
    await requester.session.waitFor(`return document.querySelector('[data-peer="${hostId}"]') !== null`);
    await screens(requester, 'lan-approval-complete', { scrollTo: '#settings-lan-active' });
    await clickOn(requester, '#settings-lan-active-dismiss');
    await requester.session.waitFor("return document.querySelector('#settings-lan-active') === null");
  });
});
