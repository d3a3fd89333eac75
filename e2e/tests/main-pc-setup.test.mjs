// Main-PC setup from the page on a fresh PC: the store component among the
// program's resources is installed and the PC takes the main role.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp } from '../lib/harness.mjs';

describe('store_setup_main on a fresh PC', () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  it('installs the store component and writes store-main.json last', async () => {
    const short = await app.invoke('store_setup_main', { password: 'ab', sessionToken: null });
    assert.deepEqual(short, { ok: false, error: 'The backup recovery password must be at least 3 characters' });
    assert.ok(!existsSync(join(app.dataDir, 'store-main.json')));

    assert.deepEqual(await app.invoke('store_setup_main', { password: 'recovery words', sessionToken: null }), {
      ok: true,
      value: null,
    });
    assert.equal(readFileSync(join(app.dataDir, 'store-main.json'), 'utf8'), '{"version":1,"adopt":false}');
    assert.equal(statSync(join(app.dataDir, 'store-backup-key.enc')).mode & 0o777, 0o600);
    const installed = JSON.parse(readFileSync(join(app.dataDir, 'store-component.json'), 'utf8'));
    assert.deepEqual(Object.keys(installed), ['version', 'target', 'install_id']);
    assert.equal(installed.version, '1.6.0');
    const exe = join(app.dataDir, 'store-server', installed.install_id, 'vorthane-store');
    assert.equal(statSync(exe).mode & 0o777, 0o700);

    assert.deepEqual(await app.invoke('store_setup_status', {}), {
      ok: true,
      value: { required: true, main: true, pendingJoin: null, error: null },
    });
    assert.deepEqual(await app.invoke('store_setup_main', { password: 'recovery words', sessionToken: null }), {
      ok: false,
      error: 'setup_already_configured',
    });
  });
});
