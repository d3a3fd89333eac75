// The store section of a register's Data tab against a scripted native side:
// the 2-second refresh that asks for the requests and the registers
// together, only for an administrator, and drops what arrives for an
// employee who is no longer there; the pairing actions; and the connection
// file export with its dialog.
import { describe, expect, it } from 'vitest';
import { deferred } from '../support/deferred';
import { flushAsync } from '../support/flush';
import {
  CONNECTION_FILE_NAME,
  STORE_PANEL_REFRESH_MS,
  StoreRoleController,
  type PanelEmployee,
  type StoreRoleDeps,
} from '../../src/pages/settings/storeRoleLogic';

const REQUESTS = { open: true, requests: [{ requestId: 'r1', name: 'Front till', code: '042917' }] };
const DEVICES = [
  { id: 'm', name: 'Main', terminal_code: 1 },
  { id: 'f', name: 'Front till', terminal_code: 2 },
];

function harness(answers: Record<string, unknown> = {}) {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const held = new Map<string, ReturnType<typeof deferred<unknown>>>();
  const timers: { fn: () => void; stopped: boolean }[] = [];
  const notices: string[] = [];
  const admin = (): PanelEmployee => ({ user: {}, admin: true, manageData: true });
  const state = {
    employee: admin() as PanelEmployee | null,
    dialog: '/tmp/new-register.json' as string | null,
    dialogOptions: null as unknown,
  };
  const key = (command: string, args?: Record<string, unknown>) =>
    command === 'store_pair_admin' ? `${command}:${String(args?.action)}` : command;
  const deps: StoreRoleDeps = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      const k = key(command, args);
      const hold = held.get(k);
      if (hold) {
        held.delete(k);
        return hold.promise;
      }
      const answer =
        k in answers
          ? answers[k]
          : k === 'store_pair_admin:requests'
            ? REQUESTS
            : k === 'store_pair_admin:devices'
              ? DEVICES
              : null;
      if (answer instanceof Error) throw answer;
      return answer;
    },
    employee: () => state.employee,
    isRegister: () => true,
    saveDialog: async (options) => {
      state.dialogOptions = options;
      return state.dialog;
    },
    exported: () => notices.push('exported'),
    exportFailed: (error) => notices.push(`failed: ${(error as Error).message}`),
    scheduler: {
      every: (ms, fn) => {
        expect(ms).toBe(STORE_PANEL_REFRESH_MS);
        const timer = { fn, stopped: false };
        timers.push(timer);
        return () => (timer.stopped = true);
      },
      after: () => () => undefined,
    },
  };
  const c = new StoreRoleController(deps, () => undefined);
  const hold = (k: string) => {
    const d = deferred<unknown>();
    held.set(k, d);
    return d;
  };
  const tick = async () => {
    for (const t of timers.filter((x) => !x.stopped)) t.fn();
    await flushAsync();
  };
  const pairAdmin = () => calls.filter((x) => x.command === 'store_pair_admin').map((x) => x.args?.action);
  return { c, calls, state, hold, tick, timers, notices, pairAdmin, admin };
}

describe('store role panel', () => {
  it('reads the role once and asks for requests and registers together, every refresh', async () => {
    const h = harness({
      store_setup_status: { required: false, main: true, pendingJoin: null, error: 'setup_server_start_failed' },
    });
    const requests = h.hold('store_pair_admin:requests');
    h.c.start();
    await flushAsync();
    // The registers were asked for while the requests were still out; nothing is shown before both came back.
    expect(h.pairAdmin()).toEqual(['requests', 'devices']);
    expect(h.c.registers).toEqual([]);
    requests.resolve(REQUESTS);
    await flushAsync();
    expect([h.c.main, h.c.setupError]).toEqual([true, 'storeSetup.error.server_start_failed']);
    expect(h.c.pairing).toEqual(REQUESTS);
    expect(h.c.registers.map((r) => `${r.terminal_code} ${r.name}`)).toEqual(['1 Main', '2 Front till']);
    await h.tick();
    expect(h.pairAdmin()).toEqual(['requests', 'devices', 'requests', 'devices']);
    expect(h.calls.filter((x) => x.command === 'store_setup_status')).toHaveLength(1);
    h.c.stop();
    await h.tick();
    expect(h.pairAdmin()).toHaveLength(4);
  });

  it.each([
    ['another employee signed in', (h: ReturnType<typeof harness>) => (h.state.employee = h.admin())],
    ['the administrator signed out', (h: ReturnType<typeof harness>) => (h.state.employee = null)],
    [
      'the administrator lost the right',
      (h: ReturnType<typeof harness>) => (h.state.employee = { ...h.state.employee!, admin: false }),
    ],
    ['the panel closed', (h: ReturnType<typeof harness>) => h.c.stop()],
  ])('drops a refresh that comes back after %s, answer or failure', async (_, change) => {
    for (const outcome of ['answer', 'failure'] as const) {
      const h = harness();
      const devices = h.hold('store_pair_admin:devices');
      h.c.start();
      await flushAsync();
      change(h);
      if (outcome === 'answer') devices.resolve(DEVICES);
      else devices.reject(new Error('store_http_403: Store authorization required'));
      await flushAsync();
      expect([h.c.registers, h.c.pairing.requests, h.c.actionError]).toEqual([[], [], '']);
    }
  });

  it('asks nothing for an employee who is not an administrator, and shows pairing closed when nobody is signed in', async () => {
    const h = harness();
    h.state.employee = { user: {}, admin: false, manageData: true };
    h.c.start();
    await flushAsync();
    expect(h.pairAdmin()).toEqual([]);
    await h.c.act('open');
    expect(h.pairAdmin()).toEqual([]);

    const signedIn = harness();
    signedIn.c.start();
    await flushAsync();
    expect(signedIn.c.pairing.open).toBe(true);
    signedIn.state.employee = null;
    await signedIn.tick();
    expect(signedIn.c.pairing).toEqual({ open: false, requests: [] });
  });

  it('approves with the listed code, one action at a time, then refreshes; a failure shows as a message', async () => {
    const h = harness();
    h.c.start();
    await flushAsync();
    const approval = h.hold('store_pair_admin:approve');
    const first = h.c.approve(REQUESTS.requests[0]);
    await flushAsync();
    expect(h.c.busy).toBe(true);
    await h.c.deny(REQUESTS.requests[0]);
    await h.tick();
    expect(h.pairAdmin()).toEqual(['requests', 'devices', 'approve']);
    approval.reject(new Error('store_http_400: setup_pairing_expired'));
    await first;
    expect(h.calls.find((x) => x.args?.action === 'approve')?.args).toEqual({
      action: 'approve',
      args: { requestId: 'r1', code: '042917' },
    });
    expect(h.pairAdmin().slice(3)).toEqual(['requests', 'devices']);
    expect([h.c.busy, h.c.actionError]).toEqual([false, 'storeSetup.error.pairing_expired']);
  });
});

describe('connection file export', () => {
  it('sends the trimmed name and address with the chosen file, and says so', async () => {
    const h = harness();
    await h.c.exportConnection('  Back till ', ' 192.168.1.20:43200 ');
    expect(h.state.dialogOptions).toEqual({
      defaultPath: CONNECTION_FILE_NAME,
      filters: [{ name: 'JSON', extensions: ['json'] }],
    });
    expect(h.calls).toEqual([
      {
        command: 'store_register_enroll',
        args: { name: 'Back till', endpoint: '192.168.1.20:43200', destination: '/tmp/new-register.json' },
      },
    ]);
    expect([h.notices, h.c.exporting]).toEqual([['exported'], false]);
  });

  it.each([
    ['a name of spaces', (h: ReturnType<typeof harness>) => h.c.exportConnection('   ', '192.168.1.20'), false],
    ['an empty address', (h: ReturnType<typeof harness>) => h.c.exportConnection('Back', ''), false],
    [
      'a cancelled dialog',
      (h: ReturnType<typeof harness>) => ((h.state.dialog = null), h.c.exportConnection('Back', '192.168.1.20')),
      true,
    ],
  ])('writes and enrols nothing for %s', async (_, run, dialog) => {
    const h = harness();
    await run(h);
    expect(h.calls).toEqual([]);
    expect(h.state.dialogOptions !== null).toBe(dialog);
    expect(h.notices).toEqual([]);
  });

  it('enrols nothing when the employee changed while the dialog was open, and reports a failed enrolment', async () => {
    const h = harness();
    const deps = (h.c as unknown as { deps: StoreRoleDeps }).deps;
    deps.saveDialog = async () => {
      h.state.employee = h.admin();
      return '/tmp/x.json';
    };
    await h.c.exportConnection('Back', '192.168.1.20');
    expect(h.calls).toEqual([]);

    const failing = harness({ store_register_enroll: new Error('Create store configuration: File exists') });
    await failing.c.exportConnection('Back', '192.168.1.20');
    // The failure itself goes to the frame's notice, which records it for diagnostics.
    expect(failing.notices).toEqual(['failed: Create store configuration: File exists']);
  });
});

describe('the section on the page', () => {
  it("shows a failed export as the frame's failure notice and records its report", async () => {
    const { setInvoke } = await import('../../src/lib/native/invoke');
    const { storeRoleSectionDeps } = await import('../../src/pages/settings/StoreRoleSection');
    const { clearToasts, toastText, visibleToasts } = await import('../../src/lib/i18n/toast');
    const { resetDiagnosticsLimits } = await import('../../src/lib/diagnostics/diagnostics');
    const { setLocale } = await import('../../src/lib/i18n');
    const reports: Record<string, unknown>[] = [];
    setInvoke(async (command, args = {}) => {
      if (command === 'report_crash_cmd') reports.push(args);
      return null;
    });
    resetDiagnosticsLimits();
    clearToasts();
    setLocale('en');
    storeRoleSectionDeps().exportFailed(new Error('Create store configuration: File exists'));
    await flushAsync();
    expect(reports).toEqual([{ errorType: 'operation_failed', errorMessage: expect.any(String) }]);
    expect(visibleToasts().map((toast) => [toast.kind, toastText(toast)])).toEqual([
      ['error', 'Something went wrong. Try again.'],
    ]);
    clearToasts();
  });
});
