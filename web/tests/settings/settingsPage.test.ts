// The settings page's form: what the stored values show, the automatic save
// (timed with fake timers), the save that outlives the page, the tabs, and
// the unsaved-changes flag the shell reads.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  SettingsController,
  SETTINGS_KEYS,
  fieldsFromStored,
  type SettingsDeps,
  type SettingsKey,
} from '../../src/pages/settings/settingsLogic';
import { getSetting, setSettings } from '../../src/lib/db/repositories/settings.repo';
import { openShop, one, type Shop } from '../ops/shop';

function fakeSession(permissions = ['manage_inventory', 'manage_data']) {
  const drafts = new Map<string, unknown>();
  const views = new Map<string, unknown>();
  const pending: boolean[] = [];
  const granted = new Set(permissions);
  const session = {
    user: { id: 'mgr' } as object | null,
    can: (p: string) => session.user !== null && granted.has(p),
    saveFormDraft: (name: string, value: unknown) => drafts.set(name, JSON.parse(JSON.stringify(value))),
    loadFormDraft: <T>(name: string) => drafts.get(name) as T | undefined,
    clearFormDraft: (name: string) => drafts.delete(name),
    saveViewState: (name: string, value: unknown) => views.set(name, value),
    loadViewState: <T>(name: string) => views.get(name) as T | undefined,
    setSettingsSavePending: (value: boolean) => pending.push(value),
  };
  return { session, drafts, views, pending, granted };
}

/** A settings store in memory whose writes can be held open. */
function memoryStore(initial: Partial<Record<SettingsKey, string>> = {}) {
  const values = new Map<string, string>(Object.entries(initial) as [string, string][]);
  const writes: Record<string, string>[] = [];
  let hold: Promise<void> | null = null;
  let release: () => void = () => undefined;
  let failNext = false;
  return {
    values,
    writes,
    holdWrites() {
      hold = new Promise((r) => (release = r));
    },
    release: () => release(),
    failNextWrite() {
      failNext = true;
    },
    readSettings: async (keys: readonly SettingsKey[]) => keys.map((k) => values.get(k) ?? null),
    setSettings: async (written: Record<string, string>) => {
      writes.push({ ...written });
      if (hold) {
        const h = hold;
        hold = null;
        await h;
      }
      if (failNext) {
        failNext = false;
        throw new Error('disk full');
      }
      for (const [k, v] of Object.entries(written)) values.set(k, v);
    },
  };
}

function open(store: ReturnType<typeof memoryStore>, s = fakeSession(), extra: Partial<SettingsDeps> = {}) {
  const failures: unknown[] = [];
  const controller = new SettingsController({
    readSettings: store.readSettings,
    setSettings: store.setSettings,
    session: s.session,
    reportSaveFailure: (e) => failures.push(e),
    log: () => undefined,
    ...extra,
  });
  return { ...s, controller, failures };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the stored values as the page shows them', () => {
  it.each<[string, Partial<Record<SettingsKey, string>>, Partial<ReturnType<typeof fieldsFromStored>>]>([
    [
      'nothing stored',
      {},
      {
        paper_mm: '80',
        receipt_codepage: '0',
        receipt_rtl: false,
        allow_negative_stock: true,
        auto_print_receipt: true,
        receipt_logo: '',
      },
    ],
    [
      'switched off',
      { allow_negative_stock: '0', auto_print_receipt: '0', receipt_rtl: '1', paper_mm: '58' },
      { allow_negative_stock: false, auto_print_receipt: false, receipt_rtl: true, paper_mm: '58' },
    ],
    [
      'values that are not recognised',
      { allow_negative_stock: 'yes', paper_mm: '76', receipt_codepage: '', receipt_logo: '{"width":9}' },
      { allow_negative_stock: false, paper_mm: '80', receipt_codepage: '0', receipt_logo: '' },
    ],
  ])('%s', (_name, stored, expected) => {
    const all = Object.fromEntries(SETTINGS_KEYS.map((k) => [k, stored[k] ?? null])) as Record<
      SettingsKey,
      string | null
    >;
    expect(fieldsFromStored(all)).toMatchObject(expected);
  });
});

describe('automatic saving', () => {
  it('saves all eleven keys once, 500 ms after the last change, with the texts trimmed; "Saved" for 2 s', async () => {
    const store = memoryStore({ store_name: 'Corner' });
    const { controller } = open(store);
    await controller.load();
    expect(controller.status()).toBe('automatic');
    for (const text of ['C', 'Co', 'Corner shop ']) {
      controller.change({ store_name: text });
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(store.writes).toHaveLength(0);
    expect(controller.status()).toBe('unsaved');
    await vi.advanceTimersByTimeAsync(200);
    await flush();
    expect(store.writes).toHaveLength(1);
    expect(Object.keys(store.writes[0])).toEqual([...SETTINGS_KEYS]);
    expect(store.writes[0]).toMatchObject({ store_name: 'Corner shop', allow_negative_stock: '1', paper_mm: '80' });
    expect(controller.status()).toBe('saved');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(controller.status()).toBe('automatic');
  });

  it('saves again what changed while a save ran, and offers Save after a failure', async () => {
    const store = memoryStore();
    const { controller, failures } = open(store);
    await controller.load();
    store.holdWrites();
    controller.change({ tax_id: '100-200' });
    await vi.advanceTimersByTimeAsync(500);
    controller.change({ store_address: 'Main street' });
    store.release();
    await vi.advanceTimersByTimeAsync(0);
    await flush();
    expect(store.writes.map((w) => [w.tax_id, w.store_address])).toEqual([
      ['100-200', ''],
      ['100-200', 'Main street'],
    ]);
    store.failNextWrite();
    controller.change({ receipt_footer: 'Thanks' });
    await vi.advanceTimersByTimeAsync(500);
    await flush();
    expect([controller.saveFailed, controller.status(), failures.length]).toEqual([true, 'retry', 1]);
    await controller.flush();
    expect(store.values.get('receipt_footer')).toBe('Thanks');
    expect(controller.status()).toBe('saved');
  });

  it('finishes a change made 100 ms before leaving, and the next visit waits for that save', async () => {
    const store = memoryStore();
    const first = open(store);
    await first.controller.load();
    first.controller.change({ store_name: 'Left in a hurry' });
    await vi.advanceTimersByTimeAsync(100);
    store.holdWrites();
    first.controller.leave();
    expect(store.writes).toHaveLength(1);
    const again = open(store, first);
    const loading = again.controller.load();
    await flush();
    expect(again.controller.loaded).toBe(false);
    store.release();
    await loading;
    expect(again.controller.fields?.store_name).toBe('Left in a hurry');
    expect(first.drafts.size).toBe(0);
    // The shell's unsaved flag went up while the save ran and is down again.
    expect(first.pending.at(-1)).toBe(false);
  });

  it('keeps a draft of unsaved changes and restores it only over the same baseline', async () => {
    const store = memoryStore();
    const s = fakeSession();
    const first = open(store, s);
    await first.controller.load();
    first.controller.setTab('printer');
    store.failNextWrite();
    first.controller.change({ printer_target: 'tcp://10.0.0.9:9100' });
    await vi.advanceTimersByTimeAsync(500);
    await flush();
    // The last save on leaving fails too: the change lives on in the draft alone.
    store.failNextWrite();
    first.controller.leave();
    await vi.runAllTimersAsync();
    expect(store.values.get('printer_target')).toBeUndefined();
    const second = open(store, s);
    await second.controller.load();
    expect([second.controller.fields?.printer_target, second.controller.tab]).toEqual([
      'tcp://10.0.0.9:9100',
      'printer',
    ]);
    store.values.set('store_name', 'Changed elsewhere');
    const third = open(store, s);
    await third.controller.load();
    expect(third.controller.fields?.printer_target).toBe('');
  });
});

describe('access and tabs', () => {
  it('shows nothing to an employee without manage_inventory, and no data tab without manage_data', async () => {
    const cashier = open(memoryStore(), fakeSession(['page_settings']));
    expect(cashier.controller.mayEdit()).toBe(false);
    await cashier.controller.load();
    expect(cashier.controller.loaded).toBe(false);
    const s = fakeSession(['manage_inventory']);
    s.views.set('settings', 'data');
    const manager = open(memoryStore(), s);
    expect(manager.controller.visibleTabs()).toEqual(['store', 'printer', 'updates']);
    expect(manager.controller.tab).toBe('store');
  });

  it.each<[boolean, string, string, string]>([
    [false, 'store', 'ArrowRight', 'printer'],
    [false, 'store', 'ArrowLeft', 'updates'],
    [true, 'store', 'ArrowLeft', 'printer'],
    [true, 'updates', 'ArrowLeft', 'store'],
    [true, 'printer', 'ArrowDown', 'data'],
    [false, 'data', 'Home', 'store'],
    [false, 'store', 'End', 'updates'],
  ])('rtl %s: from %s, %s goes to %s', (rtl, from, key, to) => {
    const { controller } = open(memoryStore());
    controller.setTab(from as never);
    expect(controller.tabAfterKey(key, rtl)).toBe(to);
  });

  it('holds the automatic save while a data-tab action runs', async () => {
    const store = memoryStore();
    const { controller } = open(store);
    await controller.load();
    controller.setDataActionRunning(true);
    controller.change({ store_name: 'During a backup' });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(store.writes).toHaveLength(0);
    controller.setDataActionRunning(false);
    await vi.advanceTimersByTimeAsync(500);
    await flush();
    expect(store.writes).toHaveLength(1);
  });
});

describe('through the settings repository', () => {
  let shop: Shop;
  beforeEach(() => {
    vi.useRealTimers();
    shop = openShop();
    shop.signIn('mgr', ['manage_inventory']);
  });
  afterEach(() => shop.close());

  it('shows a missing negative-stock row as on; turning it off writes "0"', async () => {
    expect(one(shop.db, "SELECT COUNT(*) AS n FROM settings WHERE key = 'allow_negative_stock'")).toBeDefined();
    shop.db.prepare("DELETE FROM settings WHERE key = 'allow_negative_stock'").run();
    const s = fakeSession();
    s.session.can = (p) => shop.session.can(p);
    s.session.user = shop.session.user;
    const controller = new SettingsController({
      readSettings: (keys) => Promise.all(keys.map((k) => getSetting(k))),
      setSettings,
      session: s.session,
      reportSaveFailure: () => undefined,
      log: () => undefined,
    });
    await controller.load();
    expect(controller.fields?.allow_negative_stock).toBe(true);
    controller.change({ allow_negative_stock: false });
    await controller.flush();
    expect(one(shop.db, "SELECT value FROM settings WHERE key = 'allow_negative_stock'")).toEqual({ value: '0' });
  });
});
