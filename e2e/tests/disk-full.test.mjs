// A PC whose disk has no room for what start-up must copy before it opens
// the database: the program touches nothing and the page says the disk is
// full and how much room to make, in either language, without offering a
// restore. The image here is a sparse file larger than the free space, so
// the disk is short of room for its copy without being filled.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, statfsSync, truncateSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { ENTRY_URL, launchApp } from '../lib/harness.mjs';
import { paintedScreenshot } from '../lib/pos.mjs';

const dictionary = (locale) =>
  JSON.parse(readFileSync(resolve(`web/src/lib/i18n/${locale}/db.json`), 'utf8'));

describe('a start on a disk without room', () => {
  let app;
  before(async () => {
    app = await launchApp({
      prepare: ({ dataDir }) => {
        mkdirSync(dataDir, { recursive: true });
        const image = join(dataDir, 'pos.db.enc');
        writeFileSync(image, '');
        const fs = statfsSync(dataDir);
        truncateSync(image, fs.bavail * fs.bsize + 250 * 1024 * 1024);
      },
    });
  });
  after(async () => {
    await app?.close();
  });

  it('records a notice that names the room and adds no copy', async () => {
    const warning = await app.invoke('get_startup_warning', {});
    assert.equal(warning.ok, true);
    assert.match(
      warning.value,
      /^Database recovery required\. Preserved the original encrypted database file\. Cause: Not enough free disk space: \d+ bytes are needed and \d+ are free$/,
    );
    assert.deepEqual(readdirSync(app.dataDir).filter((n) => n.startsWith('pos.db')), ['pos.db.enc']);
    assert.deepEqual(await app.invoke('get_db_path', {}), { ok: false, error: 'Database recovery required' });
  });

  for (const [locale, dir] of [
    ['ar', 'rtl'],
    ['en', 'ltr'],
  ]) {
    it(`says the disk is full in ${locale}, with no restore to choose`, async () => {
      await app.session.execute('localStorage.setItem("vorthanepos-locale", arguments[0]);', [locale]);
      await app.session.navigate(ENTRY_URL);
      const shown = await app.session.waitFor(
        `const s = document.querySelector('#vorthane-root[data-screen="recovery"] #recovery-screen[data-cause="disk-full"]');
         return s && document.fonts.status === 'loaded' && {
           dir: s.getAttribute('dir'),
           title: s.querySelector('h1').textContent,
           body: s.querySelector('.recovery-body').textContent,
           kept: s.querySelector('.recovery-backup').textContent,
           restore: document.querySelectorAll('#recovery-choose-backup').length,
         };`,
      );
      const texts = dictionary(locale);
      assert.equal(shown.dir, dir);
      assert.equal(shown.title, texts['db.diskFullTitle']);
      assert.equal(shown.kept, texts['db.diskFullKept']);
      assert.equal(shown.restore, 0);
      // Every placeholder filled in with an amount.
      assert.doesNotMatch(shown.body, /[{}]/);
      assert.match(shown.body, locale === 'ar' ? /[٠-٩]+٫[٠-٩]/ : /\d+\.\d MB/);
      await paintedScreenshot(app, `recovery-disk-full-${locale}`, { inView: ['#recovery-screen h1', '.recovery-backup'] });
    });
  }
});
