// The store setup screen's decisions against a scripted native side: how a
// failure text becomes a message, the recovery-password rule, the join and
// its 2-second poll (when it runs, when it stops, what a failure leaves),
// the existing-data mode's gate, and that a closed screen stays as it was.
import { describe, expect, it } from 'vitest';
import { messages } from '../../src/lib/i18n';
import { deferred } from '../support/deferred';
import { flushAsync } from '../support/flush';
import {
  PAIRING_POLL_MS,
  SETUP_ERROR_CODES,
  StoreSetupController,
  recoveryPasswordAccepted,
  setupErrorKey,
  type StoreSetupDeps,
  type StoreSetupProps,
} from '../../src/pages/store-setup/storeSetupLogic';
import { PairingCode } from '../../src/ui/PairingCode';

const en = messages('en');
const ar = messages('ar');

describe('setup failures become messages', () => {
  it.each([
    ['setup_server_start_failed', 'storeSetup.error.server_start_failed'],
    [new Error('Install store component: setup_server_package_invalid'), 'storeSetup.error.server_package_invalid'],
    // Two codes: the one earlier in the table wins, wherever it stands in the text.
    ['setup_pending_pairing; earlier: setup_connection_failed', 'storeSetup.error.connection_failed'],
    ['setup_discovery_failed then setup_existing_data', 'storeSetup.error.existing_data'],
    // A code without its prefix, or none at all, is not a setup failure.
    ['connection_failed', 'storeSetup.error.generic'],
    ['Write store configuration: No space left on device', 'storeSetup.error.generic'],
    ['Main PC required', 'storeSetup.error.generic'],
    ['store_http_403: Store authorization required', 'storeSetup.error.generic'],
    ['setup_something_new', 'storeSetup.error.generic'],
  ])('%s shows %s', (failure, key) => {
    expect(setupErrorKey(failure)).toBe(key);
  });

  it('has an English and an Arabic text for every code', () => {
    for (const key of [...SETUP_ERROR_CODES.map((c) => `storeSetup.error.${c}`), 'storeSetup.error.generic']) {
      expect(en[key], key).toBeTruthy();
      expect(ar[key], key).toBeTruthy();
    }
  });
});

describe('the recovery password', () => {
  it.each([
    ['ab', 'ab', false],
    ['abc', 'abd', false],
    ['abc', 'abc', true],
    ['سرّ', 'سرّ', true],
    // Two code points in four UTF-16 units are still two characters.
    ['😀😀', '😀😀', false],
    ['😀😀😀', '😀😀😀', true],
  ])('%j confirmed by %j: %s', (password, confirmation, accepted) => {
    expect(recoveryPasswordAccepted(password, confirmation)).toBe(accepted);
  });
});

describe('the pairing code', () => {
  it('is one left-to-right run of its digits in their order', () => {
    const node = PairingCode({ code: '042917' }) as unknown as {
      type: string;
      props: { dir: string; children: string };
    };
    expect(node.type).toBe('bdi');
    expect(node.props.dir).toBe('ltr');
    expect(node.props.children).toBe('042917');
  });
});

type Reply = unknown | Error | ReturnType<typeof deferred<unknown>>;

/** A native side answering each command from a queue (the last answer repeats), and a hand-driven timer. */
function harness(
  props: StoreSetupProps = {},
  answers: Record<string, Reply[]> = {},
  admin = { allowed: true, token: 'tok' as string | null },
) {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const timers: { fn: () => void; stopped: boolean }[] = [];
  const exclusive: string[] = [];
  const deps: StoreSetupDeps = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      const queue = answers[command] ?? [null];
      const answer = queue.length > 1 ? queue.shift() : queue[0];
      if (answer instanceof Error) throw answer;
      if (answer && typeof answer === 'object' && 'promise' in answer)
        return (answer as ReturnType<typeof deferred<unknown>>).promise;
      return answer;
    },
    administrator: () => admin,
    runExclusive: async (work) => {
      exclusive.push('start');
      const out = await work();
      exclusive.push('end');
      return out;
    },
    scheduler: {
      every: (ms, fn) => {
        expect(ms).toBe(PAIRING_POLL_MS);
        const timer = { fn, stopped: false };
        timers.push(timer);
        return () => (timer.stopped = true);
      },
      after: () => () => undefined,
    },
  };
  const c = new StoreSetupController(deps, props, () => undefined);
  const running = () => timers.filter((t) => !t.stopped);
  const tick = async () => {
    for (const t of running()) t.fn();
    await flushAsync();
  };
  const sent = (command: string) => calls.filter((call) => call.command === command);
  return { c, calls, sent, running, tick, exclusive, admin };
}

describe('main PC', () => {
  it.each([
    ['ab', 'ab'],
    ['secret', 'secreT'],
  ])('refuses %j / %j without sending anything', async (password, confirmation) => {
    const h = harness();
    h.c.setField('password', password);
    h.c.setField('confirmation', confirmation);
    await h.c.submitMain();
    expect(h.c.error).toBe('storeSetup.passwordInvalid');
    expect(h.calls).toEqual([]);
  });

  it('sets up with a three-letter Arabic password, clears it, then restarts', async () => {
    const h = harness();
    h.c.setField('password', 'سرّ');
    h.c.setField('confirmation', 'سرّ');
    await h.c.submitMain();
    expect(h.calls).toEqual([
      { command: 'store_setup_main', args: { password: 'سرّ', sessionToken: null } },
      { command: 'store_setup_restart', args: undefined },
    ]);
    expect([h.c.step, h.c.mainStarting, h.c.password, h.c.confirmation, h.c.busy]).toEqual([
      'ready',
      true,
      '',
      '',
      false,
    ]);
    expect(h.exclusive).toEqual([]);
  });

  it('shows the mapped failure and stays on the step', async () => {
    const h = harness({}, { store_setup_main: [new Error('setup_recovery_password_changed')] });
    h.c.setField('password', 'abc');
    h.c.setField('confirmation', 'abc');
    await h.c.submitMain();
    expect([h.c.step, h.c.error, h.c.busy, h.c.password]).toEqual([
      'main',
      'storeSetup.error.recovery_password_changed',
      false,
      'abc',
    ]);
  });

  it('in existing mode runs only for an administrator with a session, as the exclusive database operation', async () => {
    const refused = harness({ existing: true }, {}, { allowed: false, token: 'tok' });
    refused.c.setField('password', 'abc');
    refused.c.setField('confirmation', 'abc');
    await refused.c.submitMain();
    expect([refused.calls, refused.c.error]).toEqual([[], '']);

    const tokenless = harness({ existing: true }, {}, { allowed: true, token: null });
    tokenless.c.setField('password', 'abc');
    tokenless.c.setField('confirmation', 'abc');
    await tokenless.c.submitMain();
    expect([tokenless.calls, tokenless.c.error]).toEqual([[], 'storeSetup.error.generic']);

    const h = harness({ existing: true });
    h.c.setField('password', 'abc');
    h.c.setField('confirmation', 'abc');
    await h.c.submitMain();
    expect(h.sent('store_setup_main')).toEqual([
      { command: 'store_setup_main', args: { password: 'abc', sessionToken: 'tok' } },
    ]);
    expect(h.exclusive).toEqual(['start', 'end']);
    expect(h.c.showsRoleChoice).toBe(false);
  });

  it('reopens after a failed server start on the ready step, whose button retries the server', async () => {
    const h = harness({ pendingMain: true, startupError: 'Main PC host plan: setup_server_start_failed' });
    expect([h.c.step, h.c.mainStarting, h.c.error]).toEqual(['ready', true, 'storeSetup.error.server_start_failed']);
    h.c.chooseJoin();
    expect(h.c.step).toBe('ready');
    await h.c.finish();
    expect(h.calls.map((c) => c.command)).toEqual(['store_setup_retry']);
    expect(h.c.error).toBe('');
  });
});

const STORE = { storeId: 's1', name: 'Corner shop', pc: 'main-pc', endpoint: '192.168.1.20:43200' };

describe('joining a store', () => {
  it('searches on choosing the extra register, and connects only with an address and a name', async () => {
    const h = harness(
      {},
      {
        store_setup_discover: [[STORE, { name: 'no endpoint' }]],
        store_setup_join: [{ state: 'waiting', code: '042917', name: 'Front' }],
      },
    );
    h.c.chooseJoin();
    await flushAsync();
    expect(h.c.stores).toEqual([STORE]);
    h.c.setField('name', '  Front ');
    h.c.setField('endpoint', '   ');
    expect(h.c.canConnect).toBe(false);
    await h.c.submitJoin();
    expect(h.sent('store_setup_join')).toEqual([]);
    h.c.chooseStore(STORE);
    await h.c.submitJoin();
    expect(h.sent('store_setup_join')).toEqual([
      { command: 'store_setup_join', args: { endpoint: '192.168.1.20:43200', name: 'Front' } },
    ]);
    expect(h.c.pairing).toEqual({ state: 'waiting', code: '042917' });
    expect(h.running()).toHaveLength(1);
    // With a pairing the role can no longer be changed.
    h.c.chooseMain();
    expect(h.c.step).toBe('join');
  });

  it('shows a failed search only while still on the join step', async () => {
    const held = deferred<unknown>();
    const h = harness({}, { store_setup_discover: [held] });
    h.c.chooseJoin();
    h.c.chooseMain();
    held.reject(new Error('setup_discovery_failed'));
    await flushAsync();
    expect([h.c.step, h.c.error, h.c.searching]).toEqual(['main', '', false]);
  });

  it('polls while waiting, one poll at a time, keeps polling after a failure, and stops on denied', async () => {
    const held = deferred<unknown>();
    const h = harness(
      { pendingJoin: { endpoint: '192.168.1.20:43200', name: 'Front', code: '042917' } },
      {
        store_setup_join_status: [
          held,
          new Error('setup_connection_failed'),
          { state: 'waiting', code: '042917' },
          { state: 'denied', code: '042917' },
        ],
      },
    );
    expect([h.c.step, h.c.manual, h.c.endpoint, h.c.name]).toEqual(['join', true, '192.168.1.20:43200', 'Front']);
    h.c.open();
    await flushAsync();
    expect(h.sent('store_setup_join_status')).toHaveLength(1);
    // A poll is still out: the timer's turn does not start a second one, and cancel waits.
    await h.tick();
    await h.c.cancel();
    expect(h.calls.map((c) => c.command)).toEqual(['store_setup_join_status']);
    held.resolve({ state: 'waiting', code: '042917' });
    await flushAsync();

    await h.tick();
    expect(h.c.error).toBe('storeSetup.error.connection_failed');
    expect(h.running()).toHaveLength(1);
    await h.tick();
    expect(h.c.error).toBe('');
    await h.tick();
    expect(h.c.pairing).toEqual({ state: 'denied', code: '042917' });
    expect(h.running()).toHaveLength(0);
    expect(h.sent('store_setup_join_status')).toHaveLength(4);

    // Denied stays until cancelled; cancelling drops the pairing.
    await h.c.cancel();
    expect(h.sent('store_setup_cancel_join')).toHaveLength(1);
    expect([h.c.pairing, h.c.step, h.c.showsRoleChoice]).toEqual([null, 'join', true]);
  });

  it('moves to the ready step on complete, whose button restarts', async () => {
    const h = harness(
      { pendingJoin: { endpoint: '10.0.0.2:43200', name: 'Front', code: '111111' } },
      { store_setup_join_status: [{ state: 'complete', code: '111111' }] },
    );
    h.c.open();
    await flushAsync();
    expect([h.c.step, h.running().length]).toEqual(['ready', 0]);
    await h.c.cancel();
    expect(h.sent('store_setup_cancel_join')).toEqual([]);
    await h.c.finish();
    expect(h.calls.at(-1)?.command).toBe('store_setup_restart');
  });

  it('a pending join without a code shows the join step filled in, without pairing or poll', () => {
    const h = harness({ pendingJoin: { endpoint: '10.0.0.2:43200', name: 'Front', code: null } });
    h.c.open();
    expect([h.c.step, h.c.pairing, h.c.manual, h.c.endpoint, h.running().length, h.calls.length]).toEqual([
      'join',
      null,
      true,
      '10.0.0.2:43200',
      0,
      0,
    ]);
  });

  it('once closed, stops polling and ignores the reply still out', async () => {
    const held = deferred<unknown>();
    const h = harness(
      { pendingJoin: { endpoint: '10.0.0.2:43200', name: 'Front', code: '111111' } },
      { store_setup_join_status: [held] },
    );
    h.c.open();
    await flushAsync();
    h.c.close();
    expect(h.running()).toHaveLength(0);
    held.resolve({ state: 'complete', code: '111111' });
    await flushAsync();
    expect([h.c.step, h.c.pairing]).toEqual(['join', { state: 'waiting', code: '111111' }]);
  });
});
