import { describe, expect, it, vi } from 'vitest';
import { createRouter, FALLBACK_ORDER, PAGES, type PageId } from '../../src/shell/router';
import { comboOf, createHotkeys } from '../../src/shell/hotkeys';
import { osName, singleFlight, startTimers, type Scheduler } from '../../src/shell/timers';
import { chooseScreen, navigation } from '../../src/shell/screens';
import { createShellStore, initialShellState, type ShellState } from '../../src/shell/state';
import { runStartup, type StartupDeps } from '../../src/shell/startup';

function fakeSession(granted: string[], id = 'e1', role = 'cashier') {
  const s = {
    user: { id, role } as { id: string; role: string } | null,
    keys: new Set(granted),
    can: (key: string) => s.user !== null && s.keys.has(key),
  };
  return s;
}

describe('router', () => {
  it('opens a page only with every permission it needs', () => {
    const session = fakeSession(['page_receive_stock', 'manage_inventory']);
    const warn = vi.fn();
    const router = createRouter(session, warn);
    expect(router.canVisit('receive-stock')).toBe(true);
    expect(router.canVisit('supplier-history')).toBe(false);
    session.keys.add('manage_supplier_payments');
    expect(router.canVisit('supplier-history')).toBe(true);
    expect(router.go('employees')).toBe(false);
    expect(router.current).toBe('checkout');
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('manage_employees'));
  });

  it('leave locks keep the user on the page until released', () => {
    const session = fakeSession(['page_checkout', 'page_customers']);
    const router = createRouter(session, () => undefined);
    const blocked = vi.fn();
    const release = router.acquireLeaveLock(blocked);
    expect(router.go('customers')).toBe(false);
    expect(blocked).toHaveBeenCalledTimes(1);
    expect(router.current).toBe('checkout');
    release();
    release();
    expect(router.hasLeaveLock).toBe(false);
    expect(router.go('customers')).toBe(true);
  });

  it('remembers the previous page for the same employee only', () => {
    const session = fakeSession(['page_checkout', 'page_customers', 'page_shifts']);
    const router = createRouter(session, () => undefined);
    router.go('customers');
    router.go('shifts');
    expect(router.goPrevious()).toBe(true);
    expect(router.current).toBe('customers');
    session.user = { id: 'e2', role: 'cashier' };
    router.go('shifts');
    session.user = null;
    expect(router.goPrevious()).toBe(false);
    session.user = { id: 'e2', role: 'cashier' };
    expect(router.goPrevious()).toBe(true);
    expect(router.current).toBe('customers');
  });

  it('falls back to the first page the employee may still visit', () => {
    const session = fakeSession(['page_shifts', 'page_settings']);
    const router = createRouter(session, () => undefined);
    router.ensureAccess();
    expect(router.current).toBe('shifts');
    session.keys = new Set();
    router.ensureAccess();
    expect(router.current).toBe('shifts'); // nothing visible: the page area says so
    expect(new Set(FALLBACK_ORDER)).toEqual(new Set(PAGES.map((p) => p.id)));
  });

  it('lists visible pages, folding inventory tools under inventory', () => {
    const all = new Set<PageId>(PAGES.map((p) => p.id));
    expect(navigation((p) => all.has(p))).toEqual({
      primary: ['checkout', 'inventory', 'customers', 'reports'],
      more: ['dashboard', 'expenses', 'shifts', 'employees', 'attention', 'settings'],
    });
    const cashier = new Set<PageId>(['checkout', 'customers', 'shifts', 'receive-stock']);
    expect(navigation((p) => cashier.has(p))).toEqual({
      primary: ['checkout', 'customers', 'shifts'],
      more: ['receive-stock'],
    });
  });
});

describe('hotkeys', () => {
  it.each([
    [{ key: 'l', code: 'KeyL', ctrlKey: true }, 'ctrl+l'],
    [{ key: 'م', code: 'KeyL', ctrlKey: true }, 'ctrl+l'],
    [{ key: 'ن', code: 'KeyK', ctrlKey: true }, 'ctrl+k'],
    [{ key: 'Tab', code: 'Tab', ctrlKey: true }, 'ctrl+tab'],
    [{ key: 'Tab', code: 'Tab', ctrlKey: true, shiftKey: true }, 'ctrl+shift+tab'],
    [{ key: 'L', code: 'KeyL', ctrlKey: true, shiftKey: true }, 'ctrl+l'],
    [{ key: 'F2', code: 'F2', altKey: true }, 'alt+f2'],
    [{ key: 'م', code: 'KeyL' }, 'م'],
  ])('%j is %s', (event, combo) => {
    expect(comboOf(event)).toBe(combo);
  });

  it('runs a registered combination whose guard passes and prevents the default', () => {
    const registry = createHotkeys();
    const first = vi.fn();
    const second = vi.fn();
    const unregisterFirst = registry.register('ctrl+l', () => true, first);
    registry.register('ctrl+l', () => true, second);
    unregisterFirst(); // replaced already: removes nothing
    const event = { key: 'م', code: 'KeyL', ctrlKey: true, preventDefault: vi.fn() };
    expect(registry.handle(event)).toBe(true);
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
    expect(event.preventDefault).toHaveBeenCalled();
    registry.register('ctrl+k', () => false, first);
    expect(registry.handle({ key: 'k', code: 'KeyK', ctrlKey: true })).toBe(false);
  });
});

describe('timers', () => {
  it('runs the attention count once at a time, with one more run for requests made meanwhile', async () => {
    let release!: () => void;
    let runs = 0;
    const run = singleFlight(
      () =>
        new Promise<void>((resolve) => {
          runs += 1;
          release = resolve;
        }),
    );
    const first = run();
    void run();
    void run();
    expect(runs).toBe(1);
    release();
    await Promise.resolve();
    await Promise.resolve();
    expect(runs).toBe(2);
    release();
    await first;
    expect(runs).toBe(2);
  });

  it('schedules every task at its period and starts the one-off checks at once', () => {
    const periods: number[] = [];
    const scheduler: Scheduler = {
      every: (ms) => {
        periods.push(ms);
        return () => undefined;
      },
      after: () => () => undefined,
    };
    const tasks = {
      refreshAccess: vi.fn(async () => undefined),
      refreshStatus: vi.fn(async () => undefined),
      refreshAttention: vi.fn(async () => undefined),
      mayViewAttention: () => false,
      tickClock: vi.fn(),
      checkVersion: vi.fn(async () => {
        throw new Error('offline');
      }),
      heartbeat: vi.fn(async () => undefined),
    };
    startTimers(tasks, scheduler);
    expect(periods.sort((a, b) => a - b)).toEqual([10_000, 10_000, 60_000, 60_000, 86_400_000]);
    expect(tasks.checkVersion).toHaveBeenCalledTimes(1);
    expect(tasks.heartbeat).toHaveBeenCalledTimes(1);
    expect(tasks.refreshAttention).not.toHaveBeenCalled();
    expect(osName('Win32')).toBe('windows');
    expect(osName('MacIntel')).toBe('macos');
    expect(osName('Linux x86_64')).toBe('linux');
  });
});

describe('screens', () => {
  const router = (current: PageId, visitable = true) => ({ current, canVisit: () => visitable });
  const state = (patch: Partial<ShellState>) => ({ ...initialShellState(), ...patch });
  const out = { isLoggedIn: false, shiftId: null };
  const inNoShift = { isLoggedIn: true, shiftId: null };
  it.each([
    [
      'store setup first',
      state({ startup: 'error', storeSetup: { required: true, main: false, error: null, pendingJoin: null } }),
      out,
      'storeSetup',
    ],
    ['error', state({ startup: 'error' }), out, 'error'],
    ['recovery', state({ startup: 'recovery' }), out, 'recovery'],
    ['blocked', state({ startup: 'ready', versionBlocked: true, onboardingRequired: true }), out, 'blocked'],
    ['onboarding', state({ startup: 'ready', onboardingRequired: true }), out, 'onboarding'],
    ['lock', state({ startup: 'ready' }), out, 'lock'],
    ['open shift', state({ startup: 'ready' }), inNoShift, 'openShift'],
    ['main', state({ startup: 'ready' }), { isLoggedIn: true, shiftId: 's' }, 'main'],
    ['loading', state({}), out, 'loading'],
  ] as const)('%s', (_label, shell, session, screen) => {
    expect(chooseScreen(shell, session, router('checkout'))).toBe(screen);
  });
  it('shows the layout without a shift away from checkout', () => {
    expect(chooseScreen(state({ startup: 'ready' }), inNoShift, router('dashboard'))).toBe('main');
    expect(chooseScreen(state({ startup: 'ready' }), inNoShift, router('checkout', false))).toBe('main');
  });
});

describe('start-up chain', () => {
  function deps(overrides: Partial<StartupDeps> = {}) {
    const store = createShellStore();
    const calls: string[] = [];
    const step = (name: string, value?: unknown) => async () => {
      calls.push(name);
      return value as never;
    };
    const d: StartupDeps = {
      store,
      getStartupWarning: step('warning', null),
      storeSetupStatus: step('setup', null),
      refreshStoreMode: step('mode'),
      isStoreRegister: () => false,
      openLocalDatabase: step('db'),
      onboardingRequired: step('onboarding', true),
      startSession: step('session'),
      startInput: step('input'),
      registerHotkeys: () => calls.push('hotkeys'),
      startTimers: () => calls.push('timers'),
      warmCatalogue: () => calls.push('catalogue'),
      recordFailure: vi.fn(),
      storeUnavailableText: () => 'Cannot connect to the store server.',
      log: () => undefined,
      ...overrides,
    };
    return { d, store, calls };
  }

  it('runs every step in order and ends ready', async () => {
    const { d, store, calls } = deps();
    await runStartup(d);
    expect(calls).toEqual([
      'warning',
      'setup',
      'mode',
      'db',
      'onboarding',
      'session',
      'input',
      'hotkeys',
      'timers',
      'catalogue',
    ]);
    expect(store.get()).toMatchObject({ startup: 'ready', onboardingRequired: true });
  });

  it('builds no local search index on a register, whose searches the store answers', async () => {
    const { d, calls } = deps({ isStoreRegister: () => true });
    await runStartup(d);
    expect(calls).toEqual(['warning', 'setup', 'mode', 'onboarding', 'session', 'input', 'hotkeys', 'timers']);
  });

  it('a start-up warning means recovery, even when store setup is also required', async () => {
    const { d, store, calls } = deps({
      getStartupWarning: async () => 'Database recovery required. Preserved x. Cause: y',
      storeSetupStatus: async () => ({ required: true }),
    });
    await runStartup(d);
    expect(store.get().startup).toBe('recovery');
    expect(calls).toEqual([]);
    expect(
      chooseScreen(store.get(), { isLoggedIn: false, shiftId: null }, { current: 'checkout', canVisit: () => false }),
    ).toBe('recovery');
  });

  it('stops at store setup when the PC has no role yet', async () => {
    const { d, store, calls } = deps({
      storeSetupStatus: async () => ({ required: true, main: true, error: 'setup_x' }),
    });
    await runStartup(d);
    expect(store.get().storeSetup).toEqual({ required: true, main: true, error: 'setup_x', pendingJoin: null });
    expect(calls).not.toContain('mode');
  });

  it.each([
    [
      { endpoint: '192.168.1.20:43200', name: 'Front till', code: '042917' },
      { endpoint: '192.168.1.20:43200', name: 'Front till', code: '042917' },
    ],
    [
      { endpoint: '192.168.1.20:43200', name: 'Front till', code: null },
      { endpoint: '192.168.1.20:43200', name: 'Front till', code: null },
    ],
    [{ endpoint: 7, name: 'Front till', code: '042917' }, null],
  ])('keeps the pending join %j for the setup screen', async (pendingJoin, kept) => {
    const { d, store } = deps({
      storeSetupStatus: async () => ({ required: true, main: false, error: null, pendingJoin }),
    });
    await runStartup(d);
    expect(store.get().storeSetup?.pendingJoin).toEqual(kept);
  });

  it('shows the failure itself standalone, and the store text on a register', async () => {
    const failing = async () => {
      throw new Error('Read migrations: disk I/O error');
    };
    const local = deps({ openLocalDatabase: failing });
    await runStartup(local.d);
    expect(local.store.get()).toMatchObject({ startup: 'error', startupError: 'Read migrations: disk I/O error' });
    expect(local.d.recordFailure).toHaveBeenCalled();
    expect(local.calls).not.toContain('timers');

    const register = deps({ isStoreRegister: () => true, onboardingRequired: failing });
    await runStartup(register.d);
    expect(register.store.get().startupError).toBe('Cannot connect to the store server.');
    expect(register.calls).not.toContain('db');
  });
});
