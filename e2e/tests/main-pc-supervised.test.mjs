// A fresh PC on a desktop without a systemd user manager (a systemctl first
// on PATH that answers nothing, as on such a machine) becomes the main PC
// through the screens alone: the program's own supervisor runs the store,
// the owner sets the shop up and signs in, the empty catalogue offers only
// what a main PC does, and the Data tab shows where the store's backups are.
// With the store down, the right PIN is not refused as wrong: the lock
// screen says that this PC's store server has stopped, and starting the
// program again starts it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp } from '../lib/harness.mjs';
import { closeWindow, firstRun, inPage, typeByHandChecked, typeInto, waitScreen } from '../lib/pos.mjs';
import { screens, setLocale } from '../lib/screens.mjs';
import { openPage, openSettingsDataTab, signIn } from '../lib/steps.mjs';
import { retryStoreStart, startMainPc, tempDir, removeDir } from '../lib/store.mjs';
import { until } from '../lib/webdriver.mjs';

const PIN = '620483';
const ENTER = '\uE007';
const textOf = (app, selector) => app.session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const waitFor = (app, selector) => app.session.waitFor(`return document.querySelector(${JSON.stringify(selector)}) !== null`);

// Processes whose command line has the given words at the given places.
function processesWith(match) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let words;
    try {
      words = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (words.length > 1 && match(words)) found.push(Number(name));
  }
  return found;
}

// Waits for the lock screen of a main PC just started. A store slower to
// answer than the start-up waits leaves the error screen instead: its retry,
// pressed as the owner would, restarts the program (or reloads the page).
async function untilSignInOffered(app) {
  const screen = () => app.session.execute("return document.querySelector('#vorthane-root')?.dataset.screen ?? null").catch(() => null);
  for (;;) {
    await until('the lock screen or the start-up error', async () => ['lock', 'error'].includes(await screen()));
    if ((await screen()) === 'lock') return;
    await app.session.execute("document.querySelector('#error-screen button').click()").catch(() => undefined);
    await until('the retry to restart the program or reload its page', async () => !app.appPid() || (await screen()) !== 'error');
    if (!app.appPid()) await app.relaunchAfterExit();
  }
}

describe('a fresh PC without a user service manager becomes the main PC', () => {
  let app;
  let work;
  const supervisors = () => processesWith((w) => w[1] === '--store-supervisor' && w[2] === app.dataDir);
  const stores = () => processesWith((w) => w[1] === '--store-server' && w[2] === `--store-data-dir=${app.dataDir}`);
  const storeLog = () => (existsSync(join(app.dataDir, 'store-service.log')) ? readFileSync(join(app.dataDir, 'store-service.log'), 'utf8') : '');

  before(async () => {
    work = tempDir('vpos-nosystemd-');
    const bin = join(work, 'bin');
    mkdirSync(bin);
    // "Failed to connect to bus": what systemctl --user says without a user manager.
    for (const name of ['systemctl', 'loginctl', 'pkexec']) {
      writeFileSync(join(bin, name), '#!/bin/sh\necho "Failed to connect to bus: No medium found" >&2\nexit 1\n');
      chmodSync(join(bin, name), 0o700);
    }
    app = await launchApp({ env: { PATH: `${bin}:${process.env.PATH}` } });
  });
  after(async () => {
    if (app) {
      for (const pid of supervisors()) process.kill(pid, 'SIGTERM');
      await until('the supervisor and its store to end', () => supervisors().length === 0 && stores().length === 0).catch(() => undefined);
    }
    await app?.close();
    if (work) removeDir(work);
  });

  it('starts the store under its own supervisor and reaches the first-run screen', async () => {
    await waitScreen(app, 'storeSetup');
    await setLocale(app, 'en');
    await startMainPc(app, 'shop secret');
    // The start-up's wait for the store is short; a busy machine may need the retry.
    const ready = await app.session
      .waitFor("return document.querySelector('#vorthane-root')?.dataset.screen === 'onboarding'", { timeoutMs: 20_000 })
      .then(() => true, () => false);
    if (!ready) await retryStoreStart(app, { storeLog });
    assert.ok(existsSync(join(app.dataDir, 'store-register.enc')), storeLog());
    assert.equal(supervisors().length, 1);
    assert.equal(stores().length, 1, storeLog());
    await firstRun(app, { pin: PIN });
  });

  it('tells the owner of an empty catalogue only what a main PC offers: no CSV import', async () => {
    await openPage(app, 'inventory');
    await waitFor(app, '#inventory-empty');
    assert.equal(await app.session.execute("return document.querySelector('#inventory-import')"), null);
    for (const [locale, text] of [
      ['en', 'No products yet. Add your first product.'],
      ['ar', 'لا توجد منتجات لسه. أضف أول منتج.'],
    ]) {
      await setLocale(app, locale);
      assert.equal(await textOf(app, '#inventory-empty'), text);
    }
    await screens(app, 'main-pc-empty-catalogue', { inView: ['#inventory-empty'] });
  });

  it("shows the store's backup folder on the Data tab instead of sending the owner to the main PC", async () => {
    await openSettingsDataTab(app);
    await waitFor(app, '#settings-store-snapshots-folder');
    assert.equal(await textOf(app, '#settings-store-snapshots-folder'), join(app.dataDir, 'backups'));
    // The store writes a set at its start.
    assert.match(await textOf(app, '#settings-store-snapshots-last'), /^(Last copy written: .+|No copy has been written yet\.)$/);
    const page = await app.session.execute('return document.body.innerText');
    assert.ok(!page.includes('Manage backups and recovery on the main PC'), 'no pointer to the PC it is on');
    await screens(app, 'store-snapshots', { scrollTo: '#settings-store-snapshots', inView: ['#settings-store-snapshots-folder'] });
  });

  it("says this PC's store server has stopped when it is down, rather than refusing the PIN, and a new start brings it back", async () => {
    await setLocale(app, 'en');
    for (const pid of supervisors()) process.kill(pid, 'SIGTERM');
    await until('the supervisor and its store to end', () => supervisors().length === 0 && stores().length === 0);
    // The cashier steps away: the frame's sign-out, as Ctrl+L does it.
    await inPage(app, 'T.session.logout();');
    await waitScreen(app, 'lock');
    await app.session.waitFor("return document.querySelector('#pin-entry') && !document.querySelector('#pin-entry').disabled");
    await typeByHandChecked(app, '#pin-entry', PIN);
    await typeInto(app, '#pin-entry', ENTER);
    await waitFor(app, '#pin-unreachable');
    assert.equal(
      await textOf(app, '#pin-unreachable'),
      'The store server on this PC has stopped. Close VorthanePOS and open it again to start the server.',
    );
    await setLocale(app, 'ar');
    assert.equal(await textOf(app, '#pin-unreachable'), 'خادم المحل على الجهاز ده وقف. اقفل فورثين POS وافتحه تاني عشان الخادم يشتغل.');
    assert.equal(await app.session.execute("return document.querySelector('#pin-error')"), null);
    assert.equal(await app.session.execute("return document.querySelector('#pin-entry').value"), '', 'the typed PIN is cleared');
    await screens(app, 'lock-store-unreachable');

    // What the message says: the program's next start starts the store, and the PIN signs in.
    await closeWindow(app);
    await app.relaunchAfterExit();
    await untilSignInOffered(app);
    assert.equal(supervisors().length, 1);
    await signIn(app, PIN);
  });
});
