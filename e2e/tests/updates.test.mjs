// Updates in the real window, served by a local HTTPS update host: this
// build installed as version 1.6.0 of an installation that updates itself,
// offered packages of the same build stamped 1.7.0 and 1.8.0 and signed with
// the development key. The offer and its three guards; a tampered package
// and a wrong signature fail with the install failure text and change
// nothing; "Update now" shows its progress and the program comes back as
// 1.7.0 with the shop's data; a 1.8.0 that cannot start is given up at the
// next start, back on 1.7.0, which says so.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, symlinkSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp } from '../lib/harness.mjs';
import { until } from '../lib/webdriver.mjs';
import { startMakerCloud } from '../lib/maker-cloud.mjs';
import { inPage, scan, waitScreen } from '../lib/pos.mjs';
import { screens, setLocale } from '../lib/screens.mjs';
import { clickByScript, firstRunByScript, openShiftByScript, signIn } from '../lib/steps.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = dirname(dirname(process.env.VORTHANE_BIN ?? ''));
const KEY = join(BUILD, 'store-signing', 'throwaway.key');
const PIN = '582046';
const TEA = '6221234567890';

function makePackage(buildDir, version, out, extra = []) {
  execFileSync(join(ROOT, 'scripts/make-update-package'), [buildDir, version, '--out', out, '--key', KEY, ...extra], { stdio: 'pipe' });
  const manifest = JSON.parse(readFileSync(join(out, 'update.json'), 'utf8'));
  return { manifest, bytes: readFileSync(join(out, new URL(manifest.url).pathname.split('/').pop())), name: new URL(manifest.url).pathname.split('/').pop() };
}

describe('updates in the real window', () => {
  let work;
  let cloud;
  let app;
  let good;
  let broken;
  let offered = null; // { manifest, bytes, name } the endpoint answers now
  let holdDownload = null; // a promise the package download waits on halfway
  let holdCheck = null; // a promise the next look for an update waits on
  const waitFor = (script) => app.session.waitFor(script);
  const text = (selector) => app.session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
  const toastShown = (message) =>
    waitFor(`return [...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.includes(${JSON.stringify(message)}))`);
  const root = () => join(app.home, 'app');
  const running = async () => (await app.invoke('shell:updater.version', {})).value.version;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vpos-updates-'));
    // The same build at a higher version, and a release whose program ends at once.
    good = makePackage(BUILD, '1.7.0', join(work, 'good'));
    const brokenBuild = join(work, 'broken-build');
    mkdirSync(join(brokenBuild, 'bin'), { recursive: true });
    writeFileSync(join(brokenBuild, 'bin', 'vorthanepos'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    for (const name of ['vorthane-store', 'vorthane-pdf-text']) symlinkSync(join(BUILD, 'bin', name), join(brokenBuild, 'bin', name));
    broken = makePackage(brokenBuild, '1.8.0', join(work, 'broken'));

    offered = good;
    cloud = await startMakerCloud();
    const base = cloud.env.VORTHANE_TEST_API_URL;
    cloud.on('/updates/vorthanepos', async () => {
      const gate = holdCheck;
      holdCheck = null;
      await gate;
      return offered ? { status: 200, body: { ...offered.manifest, url: `${base}/packages/${offered.name}` } } : { status: 204, body: null };
    });
    for (const pkg of [good, broken]) {
      cloud.on(`/packages/${pkg.name}`, () => {
        const bytes = offered?.bytes ?? pkg.bytes;
        const gate = holdDownload;
        return {
          stream: async (res) => {
            res.writeHead(200, { 'content-type': 'application/zip', 'content-length': bytes.length });
            const half = Math.floor(bytes.length / 2);
            res.write(bytes.subarray(0, half));
            await gate;
            res.end(bytes.subarray(half));
          },
        };
      });
    }
    app = await launchApp({
      env: { ...cloud.env, VORTHANE_TEST_UPDATE_URL: base },
      // This build as the first version of an installation; the desktop starts its launcher.
      prepare: ({ home, dataDir }) => {
        execFileSync(join(ROOT, 'scripts/make-update-package'), [BUILD, '1.6.0', '--out', join(work, 'first'), '--key', KEY, '--install-into', join(home, 'app')], { stdio: 'pipe' });
        mkdirSync(dataDir, { recursive: true });
        writeFileSync(join(dataDir, 'pos.db'), '');
      },
      binary: ({ home }) => join(home, 'app', 'vorthanepos'),
    });
    await app.session.waitFor('return window.__vorthaneTest !== undefined');
  });
  after(async () => {
    await app?.close();
    await cloud?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('offers a newer signed version on the main screen, with its safe hint', async () => {
    assert.equal(await running(), '1.6.0');
    await firstRunByScript(app, { pin: PIN });
    await inPage(
      app,
      `await T.createProduct({ sku: 'TEA', title: 'Tea', barcode: args[0], costPrice: 900, sellingPrice: 1250, taxRateBp: 0, stockQtyMilli: 50000 });
       await T.rebuildScanCatalogue();`,
      [TEA],
    );
    await openShiftByScript(app, '200');
    await setLocale(app, 'en');
    await waitFor("return document.querySelector('#update-offer') !== null");
    assert.equal(await text('#update-offer .update-banner-title'), 'Version 1.7.0 is available');
    assert.equal(await text('#update-offer .update-banner-hint'), 'Your data stays on this PC; the app restarts after the update');
    await screens(app, 'update-offer');
  });

  it('refuses while a sale is open, a dialog is open, or changes are unsaved', async () => {
    await setLocale(app, 'en');
    await scan(app, TEA);
    await waitFor("return document.querySelectorAll('#cart-table tr').length === 1");
    await clickByScript(app, '#update-now');
    await toastShown('Finish the current sale before updating');
    await clickByScript(app, '#cart-table .remove');
    await waitFor("return document.querySelectorAll('#cart-table tr').length === 0");

    // "Update now" pressed the moment the dialog appears: the guard must
    // know of the dialog as soon as it is on screen, not a frame later.
    await app.session.execute(`
      new MutationObserver((_, observer) => {
        if (!document.querySelector('#history-dialog')) return;
        observer.disconnect();
        document.querySelector('#update-now').click();
      }).observe(document.body, { childList: true, subtree: true });
      document.querySelector('#transaction-history button').click();`);
    await toastShown('Close the open dialog before updating');
    await app.session.execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
    await waitFor("return document.querySelector('#history-dialog') === null");

    await inPage(app, "T.session.saveFormDraft('update-test', { note: 'half typed' });");
    await clickByScript(app, '#update-now');
    await toastShown('Save your changes before updating');
    await inPage(app, "T.session.clearFormDraft('update-test');");
    assert.equal(readlinkSync(join(root(), 'current')), 'versions/1.6.0');
    assert.deepEqual(readdirSync(join(root(), 'versions')), ['1.6.0']);
  });

  it('fails with the install failure text for a tampered package and for a wrong signature; the running version goes on', async () => {
    offered = { ...good, bytes: Buffer.from(good.bytes).fill(0x41, 4096, 4100) };
    await clickByScript(app, '#update-now');
    const failed = async (what) => {
      await waitFor("return document.querySelector('#update-progress')?.dataset.phase === 'failed'");
      assert.equal(await text('#update-progress-message'), 'The update could not be installed. Your data is unchanged.', what);
      assert.equal(await running(), '1.6.0', what);
      assert.equal(readlinkSync(join(root(), 'current')), 'versions/1.6.0', what);
      assert.equal(existsSync(join(root(), 'trial')), false, what);
      assert.deepEqual(readdirSync(join(root(), 'versions')), ['1.6.0'], what);
    };
    await failed('tampered package');
    assert.equal(await text('#update-retry'), 'Try again');
    assert.equal(await text('#update-manual'), 'Download the update manually');
    await screens(app, 'update-failed');
    await setLocale(app, 'en');

    offered = { ...good, manifest: { ...good.manifest, signature: broken.manifest.signature } };
    await clickByScript(app, '#update-retry');
    await waitFor("return document.querySelector('#update-progress')?.dataset.phase !== 'failed'");
    await failed('wrong signature');

    await clickByScript(app, '#update-close');
    await waitFor("return document.querySelector('#update-progress') === null");
    // Still working: a sale line goes into the cart.
    await scan(app, TEA);
    await waitFor("return document.querySelectorAll('#cart-table tr').length === 1");
    await clickByScript(app, '#cart-table .remove');
    await waitFor("return document.querySelectorAll('#cart-table tr').length === 0");
  });

  it('installs with its progress shown, and the program comes back as 1.7.0 with the shop intact', async () => {
    offered = good;
    let release;
    holdDownload = new Promise((r) => (release = r));
    // The restart is held until the last text has been seen.
    await app.session.execute(`
      const real = (command, args) => window.vorthane.invoke(command, args);
      window.__vorthaneTest.setInvoke((command, args) => {
        if (command !== 'shell:updater.restart') return real(command, args);
        window.__restartAsked = true;
        return new Promise((resolve) => { window.__letRestart = () => resolve(real(command, args)); });
      });`);
    // From the Updates tab this time.
    await clickByScript(app, '[data-page="settings"]');
    await waitFor("return document.querySelector('#settings-tab-updates') !== null");
    await clickByScript(app, '#settings-tab-updates');
    await clickByScript(app, '#settings-check-updates');
    await waitFor("return document.querySelector('#settings-update-now') !== null");
    assert.equal(await text('#settings-version'), 'Version 1.6.0');
    await screens(app, 'update-settings-tab');
    await setLocale(app, 'en');
    let letCheck;
    holdCheck = new Promise((r) => (letCheck = r));
    await clickByScript(app, '#settings-update-now');
    await waitFor("return document.querySelector('#update-progress-message')?.textContent === 'Preparing the update…'");
    letCheck();
    await waitFor("return /^Downloading… \\d+%$/.test(document.querySelector('#update-progress-message')?.textContent ?? '')");
    assert.equal(await text('#update-do-not-close'), 'Do not close VorthanePOS or turn off the PC');
    await screens(app, 'update-downloading');
    await setLocale(app, 'en');
    release();
    await waitFor('return window.__restartAsked === true');
    assert.equal(await text('#update-progress-message'), 'Update installed. Restarting…');
    assert.equal(readlinkSync(join(root(), 'current')), 'versions/1.7.0');
    holdDownload = null;
    // 1.7.0 finds 1.8.0 offered when it starts.
    offered = broken;
    // The program ends while this call is still being answered, so its
    // answer is not waited for: the relaunch below waits for the exit.
    app.session.execute('window.__letRestart()').catch(() => undefined);

    await app.relaunchAfterExit();
    await waitScreen(app, 'lock');
    assert.equal(await running(), '1.7.0');
    await signIn(app, PIN);
    const names = await inPage(app, "return (await T.getDb()).select(\"SELECT value FROM settings WHERE key = 'store_name'\");");
    assert.equal(names[0].value, 'بقالة النور');
    assert.equal((await inPage(app, 'return T.getOpenShift();'))?.id?.length > 0, true);
    // A healthy start keeps the new version.
    await until('the trial to end', () => !existsSync(join(root(), 'trial')));
    assert.equal(readlinkSync(join(root(), 'previous')), 'versions/1.6.0');
  });

  it('gives up a version that cannot start at the next start, back on the last one, and says so', async () => {
    await waitFor("return document.querySelector('#update-offer') !== null");
    await setLocale(app, 'en');
    await clickByScript(app, '#update-now');
    await app.relaunchAfterExit({
      beforeStart: () => {
        offered = null;
        assert.equal(readlinkSync(join(root(), 'current')), 'versions/1.8.0');
        // The first start of 1.8.0, through the launcher the desktop starts:
        // its program ends at once, before any window.
        assert.throws(() => execFileSync(join(root(), 'vorthanepos'), [], { stdio: 'pipe' }), (e) => e.status === 3);
      },
    });
    await waitScreen(app, 'lock');
    assert.equal(await running(), '1.7.0');
    assert.equal(readlinkSync(join(root(), 'current')), 'versions/1.7.0');
    await signIn(app, PIN);
    await setLocale(app, 'en');
    await waitFor("return document.querySelector('#update-rolled-back') !== null");
    assert.equal(
      await text('#update-rolled-back p'),
      'Version 1.8.0 could not start, so VorthanePOS went back to version 1.7.0. Your data is unchanged.',
    );
    await screens(app, 'update-rolled-back');
    // 1.8.0 is gone; 1.7.0 is both current and the version to fall back to.
    assert.deepEqual(readdirSync(join(root(), 'versions')), ['1.7.0']);
  });
});
