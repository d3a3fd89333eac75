// A new PC joins a running store through the programs themselves: the real
// vorthane-store on loopback (onboarded, its pairing window opened by the
// owner), and a fresh vorthanepos driven through its setup commands. The
// joiner finds the store by mDNS, greets it and shows the code the store
// lists; the owner approves; after a restart the joiner is a register of
// that store and a cashier signs in there.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp } from '../lib/harness.mjs';
import { waitForPage } from '../lib/pos.mjs';
import { startStoreOpenForPairing } from '../lib/store.mjs';
import { until } from '../lib/webdriver.mjs';

const PIN = '482915';

describe('joining a store from a new PC', () => {
  let store;
  let app;
  let owner;
  before(async () => {
    // Discovery needs multicast on the namespace's loopback, only for this test.
    execFileSync('ip', ['link', 'set', 'lo', 'multicast', 'on']);
    ({ store, owner } = await startStoreOpenForPairing({ pin: PIN }));
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
    await store?.stop();
    execFileSync('ip', ['link', 'set', 'lo', 'multicast', 'off']);
  });

  it('finds the store, shows its code, and works as its register once approved', async () => {
    const endpoint = `127.0.0.1:${store.port}`;
    const found = await until('the store to be discovered', async () => {
      const r = await app.invoke('store_setup_discover', {});
      assert.equal(r.ok, true, r.error);
      return r.value.find((s) => s.endpoint === endpoint);
    });
    assert.deepEqual(Object.keys(found).sort(), ['endpoint', 'name', 'pc', 'storeId']);
    assert.match(found.storeId, /^[0-9a-f-]{36}$/);

    const joined = await app.invoke('store_setup_join', { endpoint: found.endpoint, name: ' Till 2 ' });
    assert.equal(joined.ok, true, joined.error);
    assert.equal(joined.value.state, 'waiting');
    assert.equal(joined.value.name, 'Till 2');
    assert.match(joined.value.code, /^\d{6}$/);

    const listed = await store.request('/v1/pairing/requests', { headers: owner });
    assert.equal(listed.json.requests.length, 1);
    const [request] = listed.json.requests;
    assert.equal(request.code, joined.value.code, 'both screens show one code');
    assert.deepEqual((await app.invoke('store_setup_status', {})).value.pendingJoin, {
      endpoint, name: 'Till 2', code: joined.value.code,
    });

    const approve = await store.request('/v1/pairing/approve', {
      method: 'POST',
      headers: owner,
      body: JSON.stringify({ requestId: request.requestId, code: request.code }),
    });
    assert.equal(approve.status, 200, approve.body);
    const done = await app.invoke('store_setup_join_status', {});
    assert.deepEqual(done, { ok: true, value: { state: 'complete', code: joined.value.code } });
    assert.ok(!existsSync(join(app.dataDir, 'store-join.enc')));
    assert.ok(existsSync(join(app.dataDir, 'store-register.enc')));

    await app.killAndRelaunch();
    // The page's own start (which signs any cashier out) comes first.
    await waitForPage(app);
    const status = (await app.invoke('store_register_status', {})).value;
    assert.equal(status.mode, 'register');
    assert.equal(status.main, false);
    const signedIn = await app.invoke('store_register_login', { pin: PIN });
    assert.equal(signedIn.ok, true, signedIn.error);
    assert.ok(signedIn.value && signedIn.value.session_token, JSON.stringify(signedIn.value));
  });
});
