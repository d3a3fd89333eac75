// A PC whose database cannot be opened safely at start-up: the program keeps
// the encrypted file, records the recovery notice, and the page shows the
// recovery screen alone, in either language.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { ENTRY_URL, launchApp } from '../lib/harness.mjs';
import { paintedScreenshot } from '../lib/pos.mjs';

const FIXTURES = resolve('tests/fixtures/db_crypto');
const dictionary = (locale) =>
  JSON.parse(readFileSync(resolve(`web/src/lib/i18n/${locale}/db.json`), 'utf8'));

describe('database recovery screen', () => {
  let app;
  let image;
  before(async () => {
    app = await launchApp({
      // The database file of another PC: it does not decrypt with this
      // machine's key.
      prepare: ({ dataDir }) => {
        mkdirSync(dataDir, { recursive: true });
        const plain = join(dataDir, '..', 'plain.bin');
        writeFileSync(plain, 'not this machine');
        execFileSync('python3', [join(FIXTURES, 'encrypted_file.py'), 'encrypt', 'another machine', plain, join(dataDir, 'pos.db.enc')]);
        image = readFileSync(join(dataDir, 'pos.db.enc'));
      },
    });
  });
  after(async () => {
    await app?.close();
  });

  it('records the notice, keeps the file and refuses the database', async () => {
    const warning = await app.invoke('get_startup_warning', {});
    assert.equal(warning.ok, true);
    assert.match(warning.value, /^Database recovery required\. Preserved .*pos\.db\.enc\.bak\. Cause: Decryption failed — wrong machine$/);
    assert.deepEqual(readFileSync(join(app.dataDir, 'pos.db.enc.bak')), image);
    assert.deepEqual(await app.invoke('get_db_path', {}), { ok: false, error: 'Database recovery required' });
  });

  for (const [locale, dir] of [
    ['ar', 'rtl'],
    ['en', 'ltr'],
  ]) {
    it(`shows the recovery screen in ${locale}`, async () => {
      // The PC's own language choice, then a fresh page load that reads it.
      await app.session.execute('localStorage.setItem("vorthanepos-locale", arguments[0]);', [locale]);
      await app.session.navigate(ENTRY_URL);
      const shown = await app.session.waitFor(
        `const s = document.querySelector('#vorthane-root[data-screen="recovery"] #recovery-screen');
         return s && document.fonts.status === 'loaded' && {
           lang: s.getAttribute('lang'), dir: s.getAttribute('dir'),
           direction: getComputedStyle(s).direction,
           title: s.querySelector('h1').textContent,
           body: s.querySelector('.recovery-body').textContent,
           button: document.querySelector('#recovery-choose-backup').textContent,
           others: document.querySelectorAll('#main-layout, #lock-screen, #error-screen').length,
         };`,
      );
      const texts = dictionary(locale);
      assert.deepEqual(shown, {
        lang: locale === 'ar' ? 'ar-EG' : 'en',
        dir,
        direction: dir,
        title: texts['db.recoveryTitle'],
        body: texts['db.recoveryBody'],
        button: texts['db.recoveryChooseBackup'],
        others: 0,
      });
      await paintedScreenshot(app, `recovery-${locale}`, { inView: ['#recovery-choose-backup'] });
    });
  }
});
