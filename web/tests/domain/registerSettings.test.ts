import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import Database from 'better-sqlite3';
import { sqliteRuntime } from '../support/db';
import { installBrowserStandIns } from '../support/browser';
import { installRuntime } from '../../src/lib/runtime';
import { getSetting, setSetting, setSettings } from '../../src/lib/db/repositories/settings.repo';

// On a register no SQL runs in the UI: the device's own keys live in local
// storage and everything else goes to the store.
let browser: ReturnType<typeof installBrowserStandIns>;
let commands: [string, unknown[]][];
let publicCalls: string[];
let db: Database.Database;

beforeEach(() => {
  browser = installBrowserStandIns();
  commands = [];
  publicCalls = [];
  db = new Database(':memory:'); // never touched: getDb refuses in register mode
  installRuntime(
    sqliteRuntime(db, {
      register: true,
      storeCommand: async (name, args) => {
        commands.push([name, args]);
        return null;
      },
      storePublic: async (action) => {
        publicCalls.push(action);
        return { store_name: 'Nile Mart', receipt_footer: 'Thanks' };
      },
    }),
  );
});
afterEach(() => {
  browser.restore();
  db.close();
});

describe('settings on a register', () => {
  it('reads device keys from local storage and shop keys from the public settings', async () => {
    browser.storage.setItem('vorthane-register:printer_target', 'tcp://10.0.0.5:9100');
    browser.storage.setItem('vorthane-register:locale', 'en');
    expect(await getSetting('printer_target')).toBe('tcp://10.0.0.5:9100');
    expect(await getSetting('printer_logo_dpi')).toBeNull(); // any printer_ key is the device's
    expect(await getSetting('locale')).toBe('en');
    expect(publicCalls).toEqual([]);
    expect(await getSetting('store_name')).toBe('Nile Mart');
    expect(await getSetting('tax_id')).toBeNull();
    expect(publicCalls).toEqual(['settings', 'settings']);
  });

  it('splits a save into store keys, printer preferences and device keys', async () => {
    await setSettings({ store_name: 'New name', printer_target: '  ', paper_mm: '58', auto_print_receipt: '0' });
    expect(commands).toEqual([
      ['settings.setSettings', [{ store_name: 'New name' }]],
      ['store.setPrinterPreferences', [false, false]],
    ]);
    expect(browser.storage.getItem('vorthane-register:paper_mm')).toBe('58');
    expect(browser.storage.getItem('vorthane-register:printer_target')).toBe('  ');
    expect(browser.storage.getItem('vorthane-register:store_name')).toBeNull();
  });

  it('sends printer preferences only for the flags that are given', async () => {
    await setSettings({ printer_target: 'tcp://printer:9100' });
    await setSettings({ auto_print_receipt: '1' });
    await setSettings({ receipt_rtl: '1' });
    expect(commands).toEqual([
      ['store.setPrinterPreferences', [true, null]],
      ['store.setPrinterPreferences', [null, true]],
    ]);
  });

  it('keeps internal keys on the device and routes editable ones through the save', async () => {
    await setSetting('pin_lockout', '{"failedAttempts":1}');
    await setSetting('receipt_footer', 'Welcome');
    expect(browser.storage.getItem('vorthane-register:pin_lockout')).toBe('{"failedAttempts":1}');
    expect(commands).toEqual([['settings.setSettings', [{ receipt_footer: 'Welcome' }]]]);
    await expect(setSetting('receipt_no', '5')).rejects.toThrow('Setting cannot be written individually: receipt_no');
  });
});
