// One real round trip per built native command, from the page through the
// dispatcher, on a fresh PC (no role chosen, no database).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp } from '../lib/harness.mjs';

const ROLE_NOT_CHOSEN = 'Choose this PC role before opening the database';

describe('native commands from the page', () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  it('database and start-up commands', async () => {
    assert.deepEqual(await app.invoke('get_db_path', {}), { ok: false, error: ROLE_NOT_CHOSEN });
    assert.deepEqual(await app.invoke('get_startup_warning', {}), { ok: true, value: null });
    // Whatever the outcome on a PC without a database, it comes back as an answer.
    const re = await app.invoke('reencrypt_db', {});
    assert.equal(typeof re.ok, 'boolean');
  });

  it('PIN hashing and sign-in', async () => {
    const hashed = await app.invoke('hash_pin', { pin: '١٢٣٤' });
    assert.equal(hashed.ok, true);
    assert.match(hashed.value, /^\$argon2id\$v=19\$m=19456,t=2,p=1\$/);
    assert.deepEqual(await app.invoke('hash_pin', { pin: '12' }), { ok: false, error: 'PIN must be 4-8 digits' });
    assert.deepEqual(await app.invoke('hash_pin', {}), {
      ok: false,
      error: 'Invalid argument pin for command hash_pin: the command needs the key pin',
    });
    assert.deepEqual(await app.invoke('authenticate_pin', { pin: '1234', sessionToken: 'ignored' }), {
      ok: false,
      error: ROLE_NOT_CHOSEN,
    });
    assert.deepEqual(await app.invoke('revoke_data_access', {}), { ok: true, value: null });
  });

  it('receipt and printer commands', async () => {
    const bad = await app.invoke('get_receipt_print_plan', { dataJson: '{' });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /^Bad receipt payload: /);
    const refused = await app.invoke('kick_cash_drawer', { target: 'tcp://127.0.0.1:1' });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^Printer connect: /);
    // A path target is written as a device would be.
    const device = join(app.home, 'drawer.bin');
    assert.deepEqual(await app.invoke('kick_cash_drawer', { target: device }), { ok: true, value: null });
    assert.ok(existsSync(device) && readFileSync(device).length > 0);
  });

  it('maker service commands with the service unreachable', async () => {
    assert.deepEqual(await app.invoke('check_kill_switch_cmd', { product: 'vorthanepos', version: '1.6.0' }), {
      ok: true,
      value: { blocked: false },
    });
    assert.deepEqual(await app.invoke('fetch_feature_flags_cmd', { product: 'vorthanepos' }), { ok: true, value: [] });
    const heartbeat = { product: 'vorthanepos', version: '1.6.0', os: 'linux', osVersion: null, deviceHash: 'unknown' };
    assert.deepEqual(await app.invoke('send_heartbeat_cmd', heartbeat), { ok: true, value: null });
  });
});
