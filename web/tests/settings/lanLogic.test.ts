// The register-sync section's decisions: what each role offers, how a paired
// register's line reads, the address-and-code rule, and the 5-second refresh
// (which answers it asks for, when it stops, what a failure leaves) with the
// one-action-at-a-time rule, against a scripted native side.
import { describe, expect, it } from 'vitest';
import { flushAsync } from '../support/flush';
import {
  LAN_PROGRESS_MS,
  LAN_REFRESH_MS,
  LanController,
  lanParts,
  lanRole,
  pairInput,
  peerLine,
  progressPercent,
  readProgress,
  readLanStatus,
  readPairingStatus,
  type LanPairingState,
} from '../../src/pages/settings/lanLogic';

describe('role and parts', () => {
  it.each([
    ['host', 'host', { invite: true, host: true, join: false }],
    ['client', 'client', { invite: false, host: false, join: false }],
    ['undecided', 'undecided', { invite: true, host: true, join: true }],
    [null, 'undecided', { invite: true, host: true, join: true }],
    ['Host', 'undecided', { invite: true, host: true, join: true }],
  ] as const)('stored role %s reads as %s', (stored, role, parts) => {
    expect(lanRole(stored)).toBe(role);
    expect(lanParts(lanRole(stored))).toEqual(parts);
  });
});

describe('a paired register line', () => {
  const base = { terminal_id: 'T1', endpoint: '10.0.0.2:43197' };
  it.each([
    [
      { last_error: 'LAN peer connection timed out', last_sync_at: '2026-01-01T10:00:00+00:00' },
      { kind: 'error', error: 'LAN peer connection timed out' },
    ],
    [
      { last_error: null, last_sync_at: '2026-01-01T10:00:00+00:00' },
      { kind: 'synced', at: '2026-01-01T10:00:00+00:00' },
    ],
    [{ last_error: null, last_sync_at: null }, { kind: 'waiting' }],
    [{ last_error: '', last_sync_at: null }, { kind: 'waiting' }],
  ])('%o shows %o', (fields, state) => {
    // The separator is the language's: Arabic (the default) has one no digit resembles.
    expect(peerLine({ ...base, ...fields })).toEqual({ title: 'T1، 10.0.0.2:43197', state });
  });
});

describe('address and code', () => {
  it.each([
    [' 10.0.0.2:43197 ', '\n id.secret \n', { endpoint: '10.0.0.2:43197', pairingCode: 'id.secret' }],
    ['  ', 'id.secret', null],
    ['10.0.0.2:43197', ' \t', null],
  ])('%j and %j', (endpoint, code, expected) => {
    expect(pairInput(endpoint, code)).toEqual(expected);
  });
});

describe('answers of another shape are refused', () => {
  it.each([null, 'x', { terminal_id: 'T', peers: [{ terminal_id: 'P' }] }, { peers: [] }])('status %j', (value) => {
    expect(readLanStatus(value)).toBeNull();
  });
  it.each([
    { ...request('R', 'waiting_for_approval'), state: 'pending' },
    { ...request('R', 'complete'), verification_code: 123456 },
  ])('pairing status %j', (value) => {
    expect(readPairingStatus(value)).toBeNull();
  });
});

function request(id: string, state: LanPairingState) {
  return {
    request_id: id,
    peer_terminal_id: 'H',
    display_name: 'Shop · Register 1',
    verification_code: '042917',
    state,
    expires_at: '2026-01-01T10:10:00+00:00',
  };
}

const STATUS = {
  terminal_id: 'ME',
  port: 43197,
  peers: [{ terminal_id: 'H', endpoint: '10.0.0.1:43197', last_sync_at: null, last_error: null }],
};

/** A native side answering from a table; a command may be held open or made to fail. */
function harness(answers: Record<string, unknown> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const failing = new Set<string>();
  const held = new Map<string, () => void>();
  const holding = new Set<string>();
  let user: { id: string; token: string } | null = { id: 'admin', token: 'tok-1' };
  let tick: (() => void) | null = null;
  let timerStopped = false;
  let progressTick: (() => void) | null = null;
  const table: Record<string, unknown> = {
    get_active_pairing_request: null,
    get_status: STATUS,
    get_discovered_peers: [],
    get_pending_pairings: [],
    ...answers,
  };
  const notes: string[] = [];
  const c: LanController = new LanController(
    {
      async invoke(command, args) {
        calls.push({ command, args });
        if (holding.has(command)) await new Promise<void>((r) => held.set(command, r));
        if (failing.has(command)) throw new Error(`${command} failed`);
        const answer = table[command];
        return typeof answer === 'function' ? (answer as (a: unknown) => unknown)(args) : answer;
      },
      readRole: async () => (table.role as string | undefined) ?? 'undecided',
      signedIn: () => user,
      runAction: (action) => action(),
      log: () => undefined,
      scheduler: {
        every(ms, fn) {
          if (ms === LAN_PROGRESS_MS) {
            progressTick = fn;
            return () => (progressTick = null);
          }
          expect(ms).toBe(LAN_REFRESH_MS);
          tick = fn;
          return () => (timerStopped = true);
        },
        after: () => () => undefined,
      },
    },
    () => {
      if (c?.note && notes[notes.length - 1] !== c.note.key) notes.push(c.note.key);
    },
  );
  // Lets every answer already given run its continuations.
  const settle = () => flushAsync();
  return {
    c,
    calls,
    table,
    failing,
    notes,
    commands: () => calls.map((x) => x.command),
    hold: (command: string) => holding.add(command),
    release: (command: string) => {
      holding.delete(command);
      held.get(command)?.();
    },
    signIn: (next: typeof user) => (user = next),
    timerStopped: () => timerStopped,
    /** Whether the once-a-second progress poll runs; runs it once when it does. */
    async progressTick() {
      if (!progressTick) return false;
      progressTick();
      await settle();
      return true;
    },
    async tick() {
      calls.length = 0;
      tick?.();
      await settle();
    },
    settle,
  };
}

describe('the 5-second refresh', () => {
  it('opens with the status and the waiting request, then refreshes discovery, requests and status', async () => {
    const h = harness({
      get_active_pairing_request: request('R1', 'waiting_for_approval'),
      get_pairing_status: request('R1', 'waiting_for_approval'),
    });
    h.c.start();
    await h.settle();
    expect(h.commands()).toEqual(expect.arrayContaining(['get_active_pairing_request', 'get_status']));
    await h.tick();
    expect(h.commands().sort()).toEqual([
      'get_discovered_peers',
      'get_pairing_status',
      'get_pending_pairings',
      'get_status',
    ]);
    expect(h.calls.every((x) => x.args.sessionToken === 'tok-1')).toBe(true);
    expect(h.calls.find((x) => x.command === 'get_pairing_status')?.args.requestId).toBe('R1');
  });

  it.each([
    ['waiting_for_approval', true],
    ['complete', false],
    ['denied', false],
  ] as const)('asks the host about a request in state %s: %s', async (state, asks) => {
    const h = harness({ get_active_pairing_request: request('R1', state), get_pairing_status: request('R1', state) });
    h.c.start();
    await h.settle();
    await h.tick();
    expect(h.commands().includes('get_pairing_status')).toBe(asks);
  });

  it('stops once another employee signs in, and drops an answer that comes after', async () => {
    const h = harness();
    h.c.start();
    await h.settle();
    h.table.get_discovered_peers = [
      { terminal_id: 'H', display_name: 'Host', endpoint: '10.0.0.1:43197', pairable: true },
    ];
    h.hold('get_discovered_peers');
    await h.tick();
    h.signIn({ id: 'other', token: 'tok-2' });
    h.release('get_discovered_peers');
    await h.settle();
    expect(h.c.discovered).toEqual([]);
    await h.tick();
    expect(h.calls).toEqual([]);
    expect(h.timerStopped()).toBe(true);
  });

  it.each([null, { id: 'admin', token: 'tok-new' }])('stops when the session becomes %j', async (next) => {
    const h = harness();
    h.c.start();
    await h.settle();
    h.signIn(next);
    await h.tick();
    expect(h.calls).toEqual([]);
    expect(h.timerStopped()).toBe(true);
  });

  it('stops with the section', async () => {
    const h = harness();
    h.c.start();
    await h.settle();
    h.c.stop();
    expect(h.timerStopped()).toBe(true);
  });

  it('keeps what it showed when a refresh fails', async () => {
    const pending = [
      {
        request_id: 'Q',
        peer_terminal_id: 'N',
        display_name: 'New',
        endpoint: '10.0.0.3:43197',
        verification_code: '111222',
        expires_at: 'x',
      },
    ];
    const h = harness({ get_pending_pairings: pending, role: 'host' });
    h.c.start();
    await h.settle();
    expect(h.c.pending).toEqual(pending);
    for (const command of ['get_pending_pairings', 'get_status', 'get_discovered_peers']) h.failing.add(command);
    await h.tick();
    expect(h.c.pending).toEqual(pending);
    expect(h.c.status).toEqual(STATUS);
    expect(h.c.note).toBeNull();
  });

  it('reloads the status and tells of the pairing once the host approved', async () => {
    let statusAsked = 0;
    const h = harness({
      get_active_pairing_request: request('R1', 'waiting_for_approval'),
      get_pairing_status: request('R1', 'waiting_for_approval'),
      get_status: () => ((statusAsked += 1), STATUS),
    });
    h.c.start();
    await h.settle();
    expect(h.notes).toEqual([]);
    h.table.get_pairing_status = request('R1', 'complete');
    h.table.role = 'client';
    const before = statusAsked;
    await h.tick();
    expect(h.c.active?.state).toBe('complete');
    expect(h.notes).toContain('settings.lanPairingSuccess');
    expect(statusAsked - before).toBe(2);
    expect(h.c.role).toBe('client');
    await h.tick();
    expect(h.commands()).not.toContain('get_pairing_status');
  });
});

describe("the host's data on its way", () => {
  it.each([
    [{ received: 5, total: 10 }, { received: 5, total: 10 }, 50],
    [{ received: 1, total: 3 }, { received: 1, total: 3 }, 33],
    [{ received: 0, total: 0 }, { received: 0, total: 0 }, 0],
    [{ received: 12, total: 10 }, { received: 12, total: 10 }, 100],
    [{ received: '5', total: 10 }, null, null],
    [null, null, null],
  ])('%j reads as %j, %s percent', (value, progress, percent) => {
    expect(readProgress(value)).toEqual(progress);
    if (progress) expect(progressPercent(progress)).toBe(percent);
  });

  it('is asked for every second while a pairing by code runs, and cleared when it ends', async () => {
    const h = harness({ pair_peer: STATUS, get_pairing_progress: { received: 120, total: 480 } });
    h.c.start();
    await h.settle();
    expect(await h.progressTick()).toBe(false);
    h.hold('pair_peer');
    const paired = h.c.pair('10.0.0.1:43197', 'id.secret');
    await h.settle();
    expect(await h.progressTick()).toBe(true);
    expect(h.c.progress).toEqual({ received: 120, total: 480 });
    h.table.get_pairing_progress = null;
    await h.progressTick();
    expect(h.c.progress).toBeNull();
    h.table.get_pairing_progress = { received: 480, total: 480 };
    await h.progressTick();
    h.release('pair_peer');
    expect(await paired).toBe(true);
    expect(h.c.progress).toBeNull();
    expect(await h.progressTick()).toBe(false);
  });

  it('is asked for while an approved request brings the data in, and an answer after the end is dropped', async () => {
    const h = harness({
      get_active_pairing_request: request('R1', 'waiting_for_approval'),
      get_pairing_status: request('R1', 'waiting_for_approval'),
      get_pairing_progress: { received: 7, total: 9 },
    });
    h.c.start();
    await h.settle();
    expect(h.c.progress).toBeNull();
    h.table.get_pairing_status = request('R1', 'complete');
    h.hold('get_pairing_status');
    void h.tick();
    await h.settle();
    h.hold('get_pairing_progress');
    expect(await h.progressTick()).toBe(true);
    h.release('get_pairing_status');
    await h.settle();
    expect(h.c.active?.state).toBe('complete');
    h.release('get_pairing_progress');
    await h.settle();
    expect(h.c.progress).toBeNull();
    expect(await h.progressTick()).toBe(false);
  });
});

describe('LAN actions', () => {
  it('runs one at a time and shows one general notice on a failure', async () => {
    const h = harness({ create_invite: 'id.secret' });
    h.c.start();
    await h.settle();
    h.hold('create_invite');
    const first = h.c.createInvite();
    await h.c.openPairingWindow();
    expect(h.commands().filter((x) => x === 'open_pairing_window')).toEqual([]);
    h.release('create_invite');
    await first;
    expect(h.c.invite).toBe('id.secret');
    h.failing.add('open_pairing_window');
    await h.c.openPairingWindow();
    expect(h.c.note).toEqual({ kind: 'error', key: 'settings.lanActionFailed' });
    expect(h.c.busy).toBe(false);
  });

  it('pairs by address and code only when both are given', async () => {
    const h = harness({ pair_peer: STATUS });
    h.c.start();
    await h.settle();
    expect(await h.c.pair(' ', 'code')).toBe(false);
    expect(h.c.note?.key).toBe('settings.lanManualPairingHelp');
    expect(h.commands()).not.toContain('pair_peer');
    expect(await h.c.pair(' 10.0.0.1:43197 ', ' id.secret\n')).toBe(true);
    expect(h.calls.find((x) => x.command === 'pair_peer')?.args).toEqual({
      endpoint: '10.0.0.1:43197',
      pairingCode: 'id.secret',
      sessionToken: 'tok-1',
    });
    h.failing.add('pair_peer');
    expect(await h.c.pair('10.0.0.1:43197', 'id.secret')).toBe(false);
  });

  it('does not ask a second host while a request waits, and lets a finished one be dismissed', async () => {
    const h = harness({ request_pairing: request('R1', 'waiting_for_approval') });
    h.c.start();
    await h.settle();
    await h.c.requestPairing('H');
    expect(h.c.mayRequest()).toBe(false);
    await h.c.requestPairing('H2');
    expect(h.commands().filter((x) => x === 'request_pairing')).toHaveLength(1);
    h.c.dismissActive();
    expect(h.c.active?.request_id).toBe('R1');
    h.table.get_pairing_status = request('R1', 'denied');
    await h.tick();
    expect(h.c.mayRequest()).toBe(true);
    h.c.dismissActive();
    expect(h.c.active).toBeNull();
  });

  it('fetches the requests again after a decision, also a refused one', async () => {
    const h = harness({ approve_pairing: null });
    h.c.start();
    await h.settle();
    h.calls.length = 0;
    await h.c.approve('Q');
    expect(h.commands()).toEqual(['approve_pairing', 'get_status', 'get_pending_pairings']);
    h.calls.length = 0;
    h.failing.add('deny_pairing');
    await h.c.deny('Q');
    expect(h.commands()).toEqual(['deny_pairing', 'get_pending_pairings']);
    expect(h.c.note?.key).toBe('settings.lanActionFailed');
  });

  it('asks to pair first when there is no paired register to sync with', async () => {
    const h = harness({ get_status: { ...STATUS, peers: [] }, sync_lan_now: STATUS });
    h.c.start();
    await h.settle();
    await h.c.syncNow();
    expect(h.c.note?.key).toBe('settings.lanPairingRequired');
    expect(h.commands()).not.toContain('sync_lan_now');
  });
});
