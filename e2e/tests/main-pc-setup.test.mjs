// Main-PC setup from the page on a fresh PC: the store component among the
// program's resources is installed and the PC takes the main role. A copy of
// the program whose component is missing or altered sets nothing up and says
// on the setup screen, in both languages, to reinstall it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, linkSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { launchApp } from '../lib/harness.mjs';
import { clickOn, typeByHandChecked, waitScreen } from '../lib/pos.mjs';
import { screens, setLocale } from '../lib/screens.mjs';
import { removeDir, tempDir } from '../lib/store.mjs';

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

describe('main-PC setup from a program without its intact store component', () => {
  const cases = [
    {
      name: 'missing',
      component: () => undefined,
      en: 'The included server component is missing. Reinstall Vorthane from a complete installer, then retry. No server download is needed.',
      ar: 'مكوّن الخادم المرفق ناقص. أعد تثبيت فورثين من برنامج تثبيت كامل، وبعدين حاول مرة أخرى. مش محتاج تنزيل خادم.',
    },
    {
      name: 'altered',
      // The signed package with one byte changed: its signature no longer holds.
      component: (dir) => {
        const shipped = join(dirname(process.env.VORTHANE_BIN), 'store-component');
        mkdirSync(dir);
        const zip = readFileSync(join(shipped, 'component.zip'));
        zip[zip.length >> 1] ^= 0xff;
        writeFileSync(join(dir, 'component.zip'), zip);
        copyFileSync(join(shipped, 'component.zip.sig'), join(dir, 'component.zip.sig'));
      },
      en: 'The included server component could not be verified. Reinstall Vorthane from a complete installer, then retry. Your store data has been preserved.',
      ar: 'تعذر التحقق من مكوّن الخادم المرفق. أعد تثبيت فورثين من برنامج تثبيت كامل، وبعدين حاول مرة أخرى. بيانات المحل محفوظة.',
    },
  ];
  for (const c of cases) {
    it(`says to reinstall when the component is ${c.name}, and sets nothing up`, async () => {
      // The program finds its resources beside its own path: a hard link in a folder of the test's.
      const work = tempDir('vpos-install-');
      const binary = join(work, basename(process.env.VORTHANE_BIN));
      linkSync(process.env.VORTHANE_BIN, binary);
      c.component(join(work, 'store-component'));
      const app = await launchApp({ binary });
      try {
        await waitScreen(app, 'storeSetup');
        await setLocale(app, 'en');
        await typeByHandChecked(app, '#store-setup-password', 'shop secret');
        await typeByHandChecked(app, '#store-setup-password-confirm', 'shop secret');
        await clickOn(app, '#store-setup-start-main');
        await app.session.waitFor("return document.querySelector('#store-setup-error') !== null");
        const error = () => app.session.execute("return document.querySelector('#store-setup-error').textContent");
        assert.equal(await error(), c.en);
        await setLocale(app, 'ar');
        assert.equal(await error(), c.ar);
        assert.ok(!existsSync(join(app.dataDir, 'store-main.json')));
        await screens(app, `store-setup-package-${c.name}`, { inView: ['#store-setup-error'] });
      } finally {
        await app.close();
        removeDir(work);
      }
    });
  }
});
