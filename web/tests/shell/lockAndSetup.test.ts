import { describe, expect, it, vi } from 'vitest';
import {
  createLockController,
  formatRemaining,
  isLocked,
  LOCKOUT_MS,
  remainingLockMs,
  type LockDeps,
} from '../../src/pages/lock/lockController';
import {
  createSetupController,
  setupFailureKey,
  validateSetup,
  type SetupDeps,
} from '../../src/pages/setup/setupController';

function lockHarness(stored: string | null = null, good = '2468') {
  let clock = 1_000_000;
  let saved = stored;
  const deps: LockDeps = {
    readLockout: async () => saved,
    saveLockout: async (value) => {
      saved = value;
    },
    login: vi.fn(async (pin: string) => pin === good),
    now: () => clock,
    focusEntry: vi.fn(),
  };
  return {
    deps,
    saved: () => (saved === null ? null : JSON.parse(saved)),
    advance: (ms: number) => {
      clock += ms;
    },
    now: () => clock,
  };
}

async function type(controller: ReturnType<typeof createLockController>, pin: string) {
  for (const ch of pin) controller.typeDigit(ch);
  return controller.submit();
}

describe('lock screen', () => {
  it('locks for five minutes after five refusals, and the lock survives a restart', async () => {
    const h = lockHarness();
    const c = createLockController(h.deps);
    await c.load();
    for (let i = 1; i <= 4; i += 1) {
      expect(await type(c, '1111')).toBe(false);
      expect(h.saved()).toEqual({ failedAttempts: i, lockedUntil: null });
    }
    await type(c, '1111');
    expect(h.saved()).toEqual({ failedAttempts: 0, lockedUntil: h.now() + LOCKOUT_MS });
    expect(isLocked(c.state)).toBe(true);

    // Locked: even the right PIN is not tried.
    expect(await type(c, '2468')).toBe(false);
    expect(h.deps.login).toHaveBeenCalledTimes(5);

    // A fresh screen (a restart) reads the same record.
    const again = createLockController(h.deps);
    await again.load();
    expect(isLocked(again.state)).toBe(true);
    h.advance(LOCKOUT_MS - 1500);
    again.tick();
    expect(formatRemaining(remainingLockMs(again.state))).toBe('0:02');
    expect(formatRemaining(LOCKOUT_MS)).toBe('5:00');
    h.advance(1500);
    again.tick();
    expect(isLocked(again.state)).toBe(false);

    // After the lock ran out, the next refusal starts counting afresh.
    await type(again, '1111');
    expect(h.saved()).toEqual({ failedAttempts: 1, lockedUntil: null });
    expect(await type(again, '2468')).toBe(true);
    expect(h.saved()).toEqual({ failedAttempts: 0, lockedUntil: null });
  });

  it('takes Arabic-Indic digits, keeps at most eight, and needs four before trying', async () => {
    const h = lockHarness(null, '12345678');
    const c = createLockController(h.deps);
    await c.submit();
    expect(h.deps.login).not.toHaveBeenCalled(); // not loaded yet
    await c.load();
    for (const ch of '١٢٣') c.typeDigit(ch);
    expect(await c.submit()).toBe(false);
    expect(h.deps.login).not.toHaveBeenCalled();
    for (const ch of '٤٥٦٧٨٩') c.typeDigit(ch);
    expect(c.state.digits).toBe('12345678');
    c.setEntry('۱۲۳۴۵۶۷۸۹۰');
    expect(c.state.digits).toBe('12345678');
    expect(await c.submit()).toBe(true);
    expect(h.deps.login).toHaveBeenCalledWith('12345678');
  });

  it('counts a failing sign-in as a refusal and ignores an unreadable record', async () => {
    const h = lockHarness('{"failedAttempts":"x","lockedUntil":null}');
    h.deps.login = async () => {
      throw new Error('Open auth database: disk I/O error');
    };
    const c = createLockController(h.deps);
    await c.load();
    expect(await type(c, '2468')).toBe(false);
    expect([c.state.error, c.state.sharedPin]).toEqual([true, false]);
    expect(c.state.digits).toBe('');
    expect(h.saved()).toEqual({ failedAttempts: 1, lockedUntil: null });
    expect(h.deps.focusEntry).toHaveBeenCalled();
  });

  it.each([
    ['the desktop', 'Duplicate PINs are configured for active employees'],
    ['the store', 'store_http_400: Duplicate PINs are configured for active employees'],
  ])('says a PIN is shared, from %s, and never locks the others out for it', async (_where, text) => {
    const h = lockHarness(null);
    h.deps.login = async () => {
      throw new Error(text);
    };
    const c = createLockController(h.deps);
    await c.load();
    for (let i = 0; i < 6; i++) expect(await type(c, '2468')).toBe(false);
    expect([c.state.error, c.state.sharedPin, isLocked(c.state)]).toEqual([false, true, false]);
    expect(c.state.lockout).toEqual({ failedAttempts: 0, lockedUntil: null });
    c.typeDigit('1');
    expect(c.state.sharedPin).toBe(false);
  });

  it('says the store is unreachable instead of refusing the PIN, and counts nothing', async () => {
    const h = lockHarness('{"failedAttempts":4,"lockedUntil":null}');
    let storeDown = true;
    // The native store client's own failure texts for a store that does not answer.
    const failures = [
      'Store connection lost; the request may have committed. Reconnect and retry the same request.',
      'Store reply lost; retry the same request',
    ];
    h.deps.login = vi.fn(async (pin: string) => {
      if (storeDown) throw new Error(failures[(h.deps.login as ReturnType<typeof vi.fn>).mock.calls.length % 2]);
      return pin === '2468';
    });
    const c = createLockController(h.deps);
    await c.load();
    for (let i = 0; i < 6; i += 1) {
      expect(await type(c, '2468')).toBe(false);
      expect(c.state.unreachable).toBe(true);
      expect(c.state.error).toBe(false);
      expect(c.state.digits).toBe('');
    }
    expect(isLocked(c.state)).toBe(false);
    expect(h.saved()).toEqual({ failedAttempts: 4, lockedUntil: null });

    // Typing again clears the notice; once the store answers the PIN signs in.
    c.typeDigit('2');
    expect(c.state.unreachable).toBe(false);
    storeDown = false;
    expect(await type(c, '468')).toBe(true);
    expect(h.saved()).toEqual({ failedAttempts: 0, lockedUntil: null });
  });
});

describe('first-run setup', () => {
  const good = {
    storeName: ' Corner shop ',
    adminName: ' Samir ',
    email: ' Owner@Shop.EG ',
    pin: '٢٤٦٨',
    pinConfirm: '2468',
  };

  it.each([
    [
      'everything empty',
      { storeName: '', adminName: ' ', email: '', pin: '', pinConfirm: '' },
      {
        storeName: 'editor.err.required',
        adminName: 'editor.err.required',
        email: 'setup.err.email',
        pin: 'setup.err.weakPin',
      },
    ],
    ['1234', { pin: '1234', pinConfirm: '1234' }, { pin: 'setup.err.weakPin' }],
    ['confirmation differs', { pinConfirm: '2469' }, { pinConfirm: 'setup.err.pinMatch' }],
    ['space in e-mail', { email: 'a b@c.d' }, { email: 'setup.err.email' }],
    ['no dot after the at sign', { email: 'a@bcd' }, { email: 'setup.err.email' }],
    ['nine digits', { pin: '123456789', pinConfirm: '123456789' }, { pin: 'setup.err.weakPin' }],
    ['valid', {}, {}],
  ])('%s', (_label, patch, errors) => {
    expect(validateSetup({ ...good, ...patch })).toEqual(errors);
  });

  function setupHarness(overrides: Partial<SetupDeps> = {}) {
    const calls: unknown[][] = [];
    const deps: SetupDeps = {
      isRegister: () => false,
      onboardAtStore: vi.fn(async () => 'id'),
      hashPin: async (pin) => {
        calls.push(['hash', pin]);
        return `hash(${pin})`;
      },
      saveInitialSettings: async (...args) => {
        calls.push(['settings', ...args]);
      },
      createAdministrator: async (...args) => {
        calls.push(['create', ...args]);
        return 'admin-1';
      },
      login: async (pin) => {
        calls.push(['login', pin]);
        return true;
      },
      complete: vi.fn(),
      log: () => undefined,
      ...overrides,
    };
    const c = createSetupController(deps);
    for (const [field, value] of Object.entries(good)) c.setField(field as never, value);
    return { c, deps, calls };
  }

  it('hashes the PIN, saves the settings, creates the administrator and signs in with the typed PIN', async () => {
    const { c, deps, calls } = setupHarness();
    expect(await c.submit()).toBe(true);
    expect(calls).toEqual([
      ['hash', '2468'],
      ['settings', 'Corner shop', 'owner@shop.eg'],
      ['create', 'Samir', 'hash(2468)'],
      ['login', '2468'],
    ]);
    expect(deps.complete).toHaveBeenCalled();
  });

  it('onboards through the store on a register', async () => {
    const { c, deps, calls } = setupHarness({ isRegister: () => true });
    await c.submit();
    expect(deps.onboardAtStore).toHaveBeenCalledWith({
      storeName: 'Corner shop',
      adminName: 'Samir',
      adminEmail: 'owner@shop.eg',
      pin: '2468',
    });
    expect(calls).toEqual([['login', '2468']]);
  });

  it('shows what went wrong, not a PIN mismatch, and keeps every field as typed', async () => {
    const { c, deps } = setupHarness({
      saveInitialSettings: async () => {
        throw new Error('Execute transaction query: database or disk is full');
      },
    });
    expect(await c.submit()).toBe(false);
    expect(c.state.failure).toBe('Execute transaction query: database or disk is full');
    expect(c.state.errors).toEqual({});
    expect(c.state.form).toEqual(good);
    expect(c.state.busy).toBe(false);
    expect(deps.complete).not.toHaveBeenCalled();
    expect(setupFailureKey(new Error('Initial setup has already been completed'))).toBe('setup.err.alreadyDone');
    expect(setupFailureKey(new Error('store_http_503: Store service unavailable'))).toBe('setup.err.storeUnavailable');
  });

  it('leaves setup for the lock screen once the administrator exists, even when signing in fails', async () => {
    const { c, deps } = setupHarness({ login: async () => false });
    expect(await c.submit()).toBe(false);
    expect(deps.complete).toHaveBeenCalled();
  });
});
