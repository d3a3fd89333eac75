import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../support/deferred';
import { createRecoveryDialog, isRecoveryEmail, type RecoveryDialogDeps } from '../../src/pages/lock/recoveryDialog';
import { createLockController, isLocked, LOCKOUT_MS, type LockDeps } from '../../src/pages/lock/lockController';

function harness(overrides: Partial<RecoveryDialogDeps> = {}) {
  const context = { user: null as unknown, shiftId: null as unknown };
  const deps: RecoveryDialogDeps = {
    forgotPin: vi.fn(async () => ({ expires_in_minutes: 10, reason: null })),
    verifyReset: vi.fn(async () => ({ reset_token: 'tok-1' })),
    resetPin: vi.fn(async () => null),
    scheduleReencryption: vi.fn(),
    context: () => ({ ...context }),
    onPinReset: vi.fn(),
    ...overrides,
  };
  return { deps, context, dialog: createRecoveryDialog(deps) };
}

async function toPinStep(dialog: ReturnType<typeof createRecoveryDialog>) {
  dialog.open();
  dialog.setEmail('  Owner@Shop.Example ');
  await dialog.sendCode();
  dialog.setCode('١٢٣٤٥٦');
  await dialog.verify();
}

describe('PIN recovery dialog', () => {
  it('accepts only a plausible address', () => {
    const cases: [string, boolean][] = [
      ['owner@shop.example', true],
      ['  owner@shop.example  ', true],
      ['a@b.c', true],
      ['owner@shop', false],
      ['owner.shop.example', false],
      ['@shop.example', false],
      ['owner@@shop.example', false],
      ['own er@shop.example', false],
      ['owner@.example', false],
      [`${'a'.repeat(242)}@shop.example`, false], // 255 characters
      [`${'a'.repeat(241)}@shop.example`, true],
    ];
    for (const [email, valid] of cases) expect([email, isRecoveryEmail(email)]).toEqual([email, valid]);
  });

  it('walks from the address to the new PIN and hands the PIN to the lock screen', async () => {
    const { deps, dialog } = harness();
    await toPinStep(dialog);
    expect(deps.forgotPin).toHaveBeenCalledWith('owner@shop.example');
    expect(deps.verifyReset).toHaveBeenCalledWith('owner@shop.example', '123456');
    expect(dialog.state.step).toBe('pin');

    for (const [pin, confirm, error] of [
      ['1234', '1234', 'setup.err.weakPin'],
      ['١٢٣٤', '١٢٣٤', 'setup.err.weakPin'],
      ['123', '123', 'setup.err.weakPin'],
      ['902417', '902418', 'setup.err.pinMatch'],
    ] as const) {
      dialog.setPin(pin);
      dialog.setPinConfirm(confirm);
      await dialog.setNewPin();
      expect(dialog.state.error).toBe(error);
    }
    expect(deps.resetPin).not.toHaveBeenCalled();

    dialog.setPin('٩٠٢٤١٧');
    dialog.setPinConfirm('902417');
    await dialog.setNewPin();
    expect(deps.resetPin).toHaveBeenCalledWith('tok-1', '902417');
    expect(deps.scheduleReencryption).toHaveBeenCalledTimes(1);
    expect(deps.onPinReset).toHaveBeenCalledWith('902417');
    expect(dialog.state.open).toBe(false);
  });

  it('shows each step its own message, and a failed reset starts again without the token', async () => {
    const forgotPin = vi
      .fn()
      .mockRejectedValueOnce('license.net_unreachable')
      .mockRejectedValueOnce('recovery email does not match')
      .mockResolvedValue({});
    const verifyReset = vi
      .fn()
      .mockRejectedValueOnce('invalid or expired code')
      .mockResolvedValue({ reset_token: 't' });
    const resetPin = vi.fn().mockRejectedValue('reset token invalid or expired');
    const { deps, dialog } = harness({ forgotPin, verifyReset, resetPin });
    dialog.open();
    dialog.setEmail('owner@shop.example');
    await dialog.sendCode();
    // Without internet the code cannot go out, and the message says so.
    expect([dialog.state.step, dialog.state.error]).toEqual(['email', 'forgot.offline']);
    await dialog.sendCode();
    expect([dialog.state.step, dialog.state.error]).toEqual(['email', 'forgot.sendError']);
    await dialog.sendCode();
    dialog.setCode('123456');
    await dialog.verify();
    expect([dialog.state.step, dialog.state.error]).toEqual(['code', 'forgot.verifyError']);
    await dialog.verify();
    dialog.setPin('902417');
    dialog.setPinConfirm('902417');
    await dialog.setNewPin();
    expect(dialog.state).toMatchObject({ step: 'email', error: 'forgot.resetError', pin: '', pinConfirm: '' });
    expect(deps.onPinReset).not.toHaveBeenCalled();
    expect(deps.scheduleReencryption).not.toHaveBeenCalled();
  });

  it('says the internet is needed when the code cannot reach the cloud at all', async () => {
    const failures: Array<[unknown, string]> = [
      ['license.net_unreachable', 'forgot.offline'],
      [new Error('license.net_timeout'), 'forgot.offline'],
      ['Network error: SSL connect error', 'forgot.offline'],
      ['store_http_502: license.net_unreachable', 'forgot.offline'],
      ['HTTP 500', 'forgot.sendError'],
    ];
    for (const [failure, message] of failures) {
      const { dialog } = harness({ forgotPin: vi.fn().mockRejectedValue(failure) });
      dialog.open();
      dialog.setEmail('owner@shop.example');
      await dialog.sendCode();
      expect([dialog.state.step, dialog.state.error], String(failure)).toEqual(['email', message]);
    }
  });

  it('drops an answer that arrives after the dialog closed or someone signed in', async () => {
    const late = deferred<unknown>();
    const { deps, context, dialog } = harness({ forgotPin: vi.fn(() => late.promise) });
    dialog.open();
    dialog.setEmail('owner@shop.example');
    const sending = dialog.sendCode();
    dialog.close();
    dialog.open();
    late.resolve({});
    await sending;
    expect(dialog.state).toMatchObject({ open: true, step: 'email', email: '' });

    const again = deferred<{ reset_token: string }>();
    (deps.verifyReset as ReturnType<typeof vi.fn>).mockImplementation(() => again.promise);
    dialog.setEmail('owner@shop.example');
    await dialog.sendCode();
    dialog.setCode('123456');
    const verifying = dialog.verify();
    context.user = { id: 'someone' };
    again.resolve({ reset_token: 'tok' });
    await verifying;
    expect(dialog.state).toMatchObject({ step: 'code', busy: false });
  });
});

describe('lock screen after a PIN reset', () => {
  function lock(canSignIn = true) {
    let saved: string | null = JSON.stringify({ failedAttempts: 0, lockedUntil: 1_000_000 + LOCKOUT_MS });
    const deps: LockDeps = {
      readLockout: async () => saved,
      saveLockout: async (value) => {
        saved = value;
      },
      login: vi.fn(async (pin: string) => pin === '902417'),
      canSignIn: () => canSignIn,
      now: () => 1_000_000,
    };
    return { deps, saved: () => JSON.parse(saved ?? 'null') };
  }

  it('signs the administrator in with the new PIN even while the UI lockout holds', async () => {
    const h = lock();
    const c = createLockController(h.deps);
    await c.load();
    expect(isLocked(c.state)).toBe(true);
    expect(await c.signInWithNewPin('902417')).toBe(true);
    expect(h.saved()).toEqual({ failedAttempts: 0, lockedUntil: null });
    expect(await c.signInWithNewPin('111111')).toBe(false);
    expect(c.state.error).toBe(true);
  });

  it('does nothing while someone is signed in or signing in', async () => {
    const h = lock(false);
    const c = createLockController(h.deps);
    await c.load();
    expect(await c.signInWithNewPin('902417')).toBe(false);
    expect(h.deps.login).not.toHaveBeenCalled();
    expect(isLocked(c.state)).toBe(true);
  });
});
