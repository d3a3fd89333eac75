import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VNode } from 'preact';
import { setInvoke } from '../../src/lib/native/invoke';
import { answerCommands, type CommandAnswers, type NativeCall } from '../support/native';
import { resetDatabaseAccess, getDb } from '../../src/lib/db/standalone';
import { messages, setLocale } from '../../src/lib/i18n';
import { installBrowserStandIns } from '../support/browser';
import { createRecoveryController, type RecoveryState } from '../../src/pages/recovery/recoveryController';
import { DiskFullView, RecoveryView } from '../../src/pages/recovery/RecoveryScreen';
import { diskRoomOf } from '../../src/lib/db/diskRoom';
import { startupRecoveryWarning } from '../../src/pages/recovery/startupCheck';

const en = messages('en');
const ar = messages('ar');

let calls: NativeCall[];
let answers: CommandAnswers;
let browser: ReturnType<typeof installBrowserStandIns>;

beforeEach(() => {
  browser = installBrowserStandIns();
  calls = [];
  answers = {
    'shell:dialog.open': () => '/media/usb/shop.vorthane-backup',
    inspect_database_backup: () => 'password',
    restore_database: () => null,
    get_db_path: () => '/tmp/pos.db',
    'shell:sql.load': ({ db }) => db,
  };
  answerCommands(calls, answers);
  resetDatabaseAccess();
  setLocale('en');
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  setInvoke(null);
  browser.restore();
  vi.restoreAllMocks();
});

function controller() {
  const reload = vi.fn();
  const states: RecoveryState[] = [];
  const c = createRecoveryController({ reload }, (s) => states.push(s));
  return { c, reload, states };
}

describe('start-up recovery check', () => {
  it('logs and returns the notice, or null when there is none', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    answers.get_startup_warning = () => null;
    expect(await startupRecoveryWarning()).toBeNull();
    expect(warn).not.toHaveBeenCalled();
    answers.get_startup_warning = () => 'Database recovery required';
    expect(await startupRecoveryWarning()).toBe('Database recovery required');
    expect(warn).toHaveBeenCalledWith('[startup recovery]', 'Database recovery required');
  });
});

describe('recovery screen actions', () => {
  it('asks for the password of a protected backup before any restore, then restores with it and reloads', async () => {
    const { c, reload } = controller();
    await c.chooseBackup();
    expect(calls.map((x) => x.command)).toEqual(['shell:dialog.open', 'inspect_database_backup']);
    expect(calls[0].args).toEqual({
      title: 'Choose backup',
      multiple: false,
      filters: [{ name: 'VorthanePOS backup', extensions: ['vorthane-backup', 'enc', 'bak'] }],
    });
    expect(c.state.passwordFile).toBe('/media/usb/shop.vorthane-backup');
    await c.unlockAndRestore(); // empty password: nothing happens
    expect(calls.filter((x) => x.command === 'restore_database')).toEqual([]);
    c.setPassword('s3cret');
    await c.unlockAndRestore();
    expect(calls.filter((x) => x.command === 'restore_database')[0].args).toEqual({
      source: '/media/usb/shop.vorthane-backup',
      passphrase: 's3cret',
      locale: 'en',
      sessionToken: null,
    });
    expect(c.state.password).toBe('');
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('restores a backup that needs no password at once, holding database access after success', async () => {
    answers.inspect_database_backup = () => 'machine';
    const { c, reload } = controller();
    setLocale('ar');
    await c.chooseBackup();
    expect(calls.find((x) => x.command === 'restore_database')?.args).toEqual({
      source: '/media/usb/shop.vorthane-backup',
      passphrase: null,
      locale: 'ar',
      sessionToken: null,
    });
    expect(reload).toHaveBeenCalledTimes(1);
    let opened = false;
    void getDb().then(() => (opened = true));
    await new Promise((r) => setTimeout(r, 5));
    expect(opened).toBe(false);
  });

  it('shows the failure, ignores a second press while busy, and allows another attempt', async () => {
    let release!: () => void;
    answers.inspect_database_backup = () => 'machine';
    answers.restore_database = () =>
      new Promise((_, reject) => {
        release = () => reject('Restore database: backup checksum mismatch');
      });
    const { c, reload, states } = controller();
    const first = c.chooseBackup();
    await new Promise((r) => setTimeout(r, 0));
    expect(c.state.busy).toBe(true);
    await c.chooseBackup(); // ignored
    expect(calls.filter((x) => x.command === 'shell:dialog.open')).toHaveLength(1);
    release();
    await first;
    expect(c.state).toMatchObject({ busy: false, failed: true });
    expect(reload).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith('[startup recovery]', expect.any(Error));
    expect(states.some((s) => s.busy)).toBe(true);
    answers.restore_database = () => null;
    await c.chooseBackup();
    expect(c.state.failed).toBe(false);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('does nothing when the dialog is cancelled', async () => {
    answers['shell:dialog.open'] = () => null;
    const { c } = controller();
    await c.chooseBackup();
    expect(calls.map((x) => x.command)).toEqual(['shell:dialog.open']);
    expect(c.state).toMatchObject({ busy: false, failed: false, passwordFile: null });
  });
});

// Walks a rendered tree of plain elements (the view has no components inside).
function walk(node: unknown, visit: (vnode: VNode<Record<string, unknown>>) => void): void {
  if (Array.isArray(node)) return node.forEach((child) => walk(child, visit));
  if (node && typeof node === 'object' && 'props' in node) {
    const vnode = node as VNode<Record<string, unknown>>;
    visit(vnode);
    walk(vnode.props.children, visit);
  }
}
function textOf(node: unknown): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  if (node && typeof node === 'object' && 'props' in node)
    return textOf((node as VNode<{ children?: unknown }>).props.children);
  return '';
}
function byId(tree: unknown, id: string) {
  let found: VNode<Record<string, unknown>> | null = null;
  walk(tree, (v) => {
    if (v.props.id === id) found = v;
  });
  return found as VNode<Record<string, unknown>> | null;
}

describe('recovery screen view', () => {
  const base: RecoveryState = { passwordFile: null, password: '', busy: false, failed: false, restoreRoom: null };
  const noop = () => undefined;

  it.each([
    ['en', en, 'ltr', 'en'],
    ['ar', ar, 'rtl', 'ar-EG'],
  ] as const)('renders in %s', (locale, dict, dir, lang) => {
    const tree = RecoveryView({
      locale,
      state: base,
      onChooseBackup: noop,
      onPasswordInput: noop,
      onUnlockAndRestore: noop,
    });
    expect(tree.props).toMatchObject({ dir, lang });
    const text = textOf(tree);
    for (const key of ['db.recoveryTitle', 'db.recoveryBody', 'db.recoveryBackup', 'db.recoveryChooseBackup']) {
      expect(text).toContain(dict[key]);
    }
    expect(text).not.toContain(dict['db.recoveryFailed']);
    expect(byId(tree, 'recovery-password')).toBeNull();
  });

  it('shows the password field with a restore button disabled while empty, busy states and the failure', () => {
    const asking = RecoveryView({
      locale: 'en',
      state: { ...base, passwordFile: '/b.enc' },
      onChooseBackup: noop,
      onPasswordInput: noop,
      onUnlockAndRestore: noop,
    });
    expect(byId(asking, 'recovery-password')?.props.type).toBe('password');
    expect(byId(asking, 'recovery-restore')?.props.disabled).toBe(true);
    expect(textOf(asking)).toContain('Recovery password');
    const busy = RecoveryView({
      locale: 'en',
      state: { ...base, passwordFile: '/b.enc', password: 'x', busy: true, failed: true },
      onChooseBackup: noop,
      onPasswordInput: noop,
      onUnlockAndRestore: noop,
    });
    expect(byId(busy, 'recovery-choose-backup')?.props.disabled).toBe(true);
    expect(byId(busy, 'recovery-restore')?.props.disabled).toBe(true);
    expect(textOf(busy)).toContain(en['db.recoveryFailed']);
    const ready = RecoveryView({
      locale: 'en',
      state: { ...base, passwordFile: '/b.enc', password: 'x' },
      onChooseBackup: noop,
      onPasswordInput: noop,
      onUnlockAndRestore: noop,
    });
    expect(byId(ready, 'recovery-restore')?.props.disabled).toBe(false);
  });
});

// The native side's refusal for want of room, as a start-up notice and as a
// restore failure.
const NO_ROOM =
  'Database recovery required. Preserved the original encrypted database file. Cause: Not enough free disk space: ' +
  '54525952 bytes are needed and 40894464 are free';

describe('a disk without room', () => {
  it('reads the room from the notice and from nothing else', () => {
    expect(diskRoomOf(NO_ROOM)).toEqual({ needed: 54525952, free: 40894464 });
    for (const other of [
      null,
      '',
      'Database recovery required. Cause: Decryption failed — wrong machine',
      'Restore candidate is too large',
    ])
      expect(diskRoomOf(other)).toBeNull();
  });

  it.each([
    ['en', en, 'ltr', '13.0', '52.0', '39.0'],
    ['ar', ar, 'rtl', '١٣٫٠', '٥٢٫٠', '٣٩٫٠'],
  ] as const)(
    'says in %s that the disk is full, how much to free, and offers no restore',
    (locale, dict, dir, missing, needed, free) => {
      const tree = DiskFullView({ locale, room: diskRoomOf(NO_ROOM)! });
      expect(tree.props).toMatchObject({ dir });
      const text = textOf(tree);
      expect(text).toContain(dict['db.diskFullTitle']);
      for (const amount of [missing, needed, free]) expect(text).toContain(amount);
      expect(text).not.toContain(dict['db.recoveryChooseBackup']);
      expect(byId(tree, 'recovery-choose-backup')).toBeNull();
    },
  );

  it('says so when a restore finds no room, rounding the room to free up', async () => {
    answers.inspect_database_backup = () => 'machine';
    answers.restore_database = () =>
      Promise.reject('Not enough free disk space: 12582913 bytes are needed and 8388608 are free');
    const { c } = controller();
    await c.chooseBackup();
    expect(c.state).toMatchObject({ failed: true, restoreRoom: { needed: 12582913, free: 8388608 } });
    const tree = RecoveryView({
      locale: 'en',
      state: c.state,
      onChooseBackup: () => undefined,
      onPasswordInput: () => undefined,
      onUnlockAndRestore: () => undefined,
    });
    expect(textOf(tree)).toContain('Free at least 4.1 MB');
    expect(textOf(tree)).not.toContain(en['db.recoveryFailed']);
  });
});
