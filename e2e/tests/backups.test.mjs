// The data tab's backups in the real window: a file on the database's own
// drive refused, then a first password backup into a file the save dialog
// names, automatic backups switched on into a folder and run at once, and
// a backup too large for the room left refused as a full disk, and
// that password backup restored over a changed shop, after which the page
// reloads to the lock screen; screens in both languages at both sizes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, statfsSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clickOn, firstRun, inPage, launchNewStandalonePc, typeByHand } from '../lib/pos.mjs';
import { screens } from '../lib/screens.mjs';
import { noteAfter as noteOf, openSettingsDataTab } from '../lib/steps.mjs';

const PIN = '482915';
const PASSWORD = 'كلمة سر';

// Backups go to another drive than the database's: here the shared-memory
// file system, which is never the one the temporary directory (and so the
// program's data directory) lies on.
function folderOnAnotherDrive() {
  for (const base of ['/dev/shm', '/run/shm']) {
    try {
      if (statSync(base).dev !== statSync(tmpdir()).dev) return mkdtempSync(join(base, 'vpos-backups-'));
    } catch {
      // not there: the next one
    }
  }
  throw new Error(`no file system other than the one of ${tmpdir()} to back up to`);
}

describe('backups on the real screens', () => {
  let app;
  let outside;
  const select = (query) => inPage(app, 'return (await T.getDb()).select(args[0]);', [query]);
  const waitText = (selector, expected) =>
    app.session.waitFor(`return document.querySelector(${JSON.stringify(selector)})?.textContent === ${JSON.stringify(expected)}`);

  // The section's message after an action, whatever it says, then compared.
  const noteAfter = (selector) => noteOf(app, '#settings-backup-note', selector);

  before(async () => {
    outside = folderOnAnotherDrive();
    app = await launchNewStandalonePc();
    await firstRun(app, { pin: PIN });
    await openSettingsDataTab(app);
    await waitText('#settings-backup-state', 'Automatic backups are not set up');
  });
  after(async () => {
    await app?.close();
    rmSync(outside, { recursive: true, force: true });
  });

  it('writes a first password backup into the file the save dialog names', async () => {
    await typeByHand(app, '#settings-backup-password', 'ab');
    await typeByHand(app, '#settings-backup-password-confirm', 'ab');
    assert.equal(await noteAfter('#settings-backup-create'), 'Use at least 3 characters');
    await screens(app, 'settings-backups-password');
    // Backspaces, at a person's pace (a fast burst of keys is a scanner's).
    await typeByHand(app, '#settings-backup-password', '\uE003\uE003' + PASSWORD);
    await typeByHand(app, '#settings-backup-password-confirm', '\uE003\uE003' + PASSWORD);
    // A file on the database's own drive is no backup of it.
    await app.answerNextDialog('save', join(tmpdir(), `vpos-same-drive-${process.pid}.vorthane-backup`));
    assert.equal(await noteAfter('#settings-backup-create'), 'Choose a folder on another drive than the database');
    await screens(app, 'settings-backups-same-drive', { scrollTo: '#settings-backup-note', inView: ['#settings-backup-note'] });
    const file = join(outside, 'shop.vorthane-backup');
    await app.answerNextDialog('save', file);
    const typed = await app.session.execute(
      "return ['#settings-backup-password', '#settings-backup-password-confirm'].map((id) => document.querySelector(id).value)",
    );
    assert.deepEqual(typed, [PASSWORD, PASSWORD]);
    assert.equal(await noteAfter('#settings-backup-create'), 'Backup saved');
    assert.equal(readFileSync(file).subarray(0, 8).toString(), 'VPOSBK01');
    await waitText('#settings-backup-state', 'Automatic backups are off');
  });

  it('switches automatic backups on into a folder and runs one at once', async () => {
    const folder = mkdtempSync(join(outside, 'auto-'));
    await app.answerNextDialog('open', folder);
    await clickOn(app, '#settings-backup-choose-folder');
    await waitText('#settings-backup-folder', folder);
    await clickOn(app, '#settings-backup-enable');
    await waitText('#settings-backup-state', 'Automatic backups are on');
    const autos = () => readdirSync(folder).filter((n) => /^VorthanePOS-auto-.*\.vorthane-backup$/.test(n));
    assert.equal(autos().length, 1);
    assert.equal(await noteAfter('#settings-backup-run-now'), 'Backup saved');
    assert.equal(autos().length, 2);
    await screens(app, 'settings-backups-on');
  });

  it('refuses a backup the data folder has no room to restore, saying the disk is full', async () => {
    // Sparse: larger than half the free room of the database's drive, yet it takes none of the other one.
    const big = join(outside, 'big.vorthane-backup');
    writeFileSync(big, readFileSync(join(outside, 'shop.vorthane-backup')).subarray(0, 64));
    const room = statfsSync(tmpdir());
    truncateSync(big, Math.ceil((room.bavail * room.bsize) / 2) + 64 * 1024 * 1024);
    await app.answerNextDialog('open', big);
    await clickOn(app, '#settings-backup-restore');
    await app.session.waitFor("return document.querySelector('#settings-restore-password') !== null");
    await typeByHand(app, '#settings-restore-password', PASSWORD);
    const said = await noteAfter('#settings-restore-confirm');
    assert.match(said, /^The disk is full: restoring this backup needs [\d,.]+ MB of free space on this PC and only [\d,.]+ MB is free\. Free at least [\d,.]+ MB and try again\.$/);
    await screens(app, 'settings-backups-restore-disk-full', { scrollTo: '#settings-backup-note', inView: ['#settings-backup-note'] });
    rmSync(big);
    await typeByHand(app, '#settings-restore-password', '\uE003'.repeat(PASSWORD.length));
  });

  it('restores the password backup over a changed shop and signs everyone out', async () => {
    await inPage(app, "await (await T.getDb()).execute(\"UPDATE settings SET value = 'Changed' WHERE key = 'store_name'\");");
    await app.answerNextDialog('open', join(outside, 'shop.vorthane-backup'));
    await clickOn(app, '#settings-backup-restore');
    await app.session.waitFor("return document.querySelector('#settings-restore-password') !== null");
    await typeByHand(app, '#settings-restore-password', 'wrong');
    assert.equal(await noteAfter('#settings-restore-confirm'), 'Wrong recovery password, or the file is damaged');
    await typeByHand(app, '#settings-restore-password', '\uE003'.repeat(5) + PASSWORD);
    await screens(app, 'settings-backups-restore');
    await clickOn(app, '#settings-restore-confirm');
    // The page reloads on its own after the restore: the lock screen asks for a PIN.
    await app.session.waitFor("return document.querySelector('#vorthane-root')?.dataset.screen === 'lock'");
    const rows = await select("SELECT value FROM settings WHERE key = 'store_name'");
    assert.notEqual(rows[0]?.value, 'Changed');
  });
});
