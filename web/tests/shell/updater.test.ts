import { describe, expect, it } from 'vitest';
import { createUpdater, progressMessage, type UpdaterDeps, type UpdateView } from '../../src/shell/updater';
import { createRouter } from '../../src/shell/router';

// A native updater stand-in that walks through the given progress replies.
function harness(
  progress: Record<string, unknown>[],
  guards: Partial<Record<'sale' | 'dialog' | 'unsaved', boolean>> = {},
) {
  const calls: string[] = [];
  const installing: boolean[] = [];
  let step = 0;
  const deps: UpdaterDeps = {
    invoke: async (command) => {
      calls.push(command);
      if (command === 'shell:updater.progress') return progress[Math.min(step++, progress.length - 1)];
      if (command === 'shell:updater.check') return { available: true, version: '1.7.0' };
      return null;
    },
    saleOpen: () => guards.sale === true,
    dialogOpen: () => guards.dialog === true,
    unsavedChanges: () => guards.unsaved === true,
    setInstalling: (flag) => installing.push(flag),
    pause: async () => undefined,
    log: () => undefined,
  };
  return { updater: createUpdater(deps), calls, installing };
}

describe('update flow', () => {
  it('refuses before anything is touched, the sale first, then a dialog, then unsaved changes', async () => {
    const cases = [
      { guards: { sale: true, dialog: true, unsaved: true }, refused: 'sale' },
      { guards: { dialog: true, unsaved: true }, refused: 'dialog' },
      { guards: { unsaved: true }, refused: 'unsaved' },
    ] as const;
    for (const c of cases) {
      const h = harness([{ phase: 'installed' }], c.guards);
      expect(await h.updater.updateNow()).toBe(c.refused);
      expect(h.calls).toEqual([]);
      expect(h.installing).toEqual([]);
    }
  });

  it('holds the frame from the first step to the restart, and restarts only once installed', async () => {
    const h = harness([
      { phase: 'downloading', received: 0, total: 0 },
      { phase: 'downloading', received: 50, total: 200 },
      { phase: 'installing' },
      { phase: 'installed', version: '1.7.0' },
    ]);
    expect(await h.updater.updateNow()).toBeNull();
    expect(h.calls.at(-1)).toBe('shell:updater.restart');
    expect(h.installing).toEqual([true]);
    expect(h.updater.installing).toBe(true);
  });

  it('a failure gives the frame back and keeps its stage', async () => {
    for (const failed of ['prepare', 'install'] as const) {
      const h = harness([
        { phase: 'downloading', received: 1, total: 2 },
        { phase: 'failed', failed },
      ]);
      await h.updater.updateNow();
      expect(h.calls).not.toContain('shell:updater.restart');
      expect(h.installing).toEqual([true, false]);
      expect(h.updater.view().failed).toBe(failed);
      expect(progressMessage(h.updater.view())?.key).toBe(
        failed === 'prepare' ? 'updater.prepareFailed' : 'updater.installFailed',
      );
      h.updater.closeFailure();
      expect(h.updater.view().phase).toBe('idle');
    }
  });

  it('shows the download as a whole percentage only when the length is known', () => {
    const view = (received: number, total: number): UpdateView => ({
      offer: null,
      dismissed: false,
      phase: 'downloading',
      received,
      total,
      failed: null,
      running: null,
      rolledBack: null,
    });
    expect(progressMessage(view(0, 0))).toEqual({ key: 'updater.downloading_unknown' });
    expect(progressMessage(view(999, 1000))).toEqual({ key: 'updater.downloading_progress', values: { percent: 99 } });
    expect(progressMessage(view(1000, 1000))).toEqual({
      key: 'updater.downloading_progress',
      values: { percent: 100 },
    });
    expect(progressMessage({ ...view(0, 0), phase: 'installing' })).toEqual({ key: 'updater.installing' });
    expect(progressMessage({ ...view(0, 0), phase: 'installed' })).toEqual({ key: 'updater.finishedRestart' });
  });

  it('the router holds while an update is being installed', () => {
    let held = false;
    const session = { user: { id: 'e1', role: 'admin' }, can: () => true };
    const router = createRouter(
      session,
      () => undefined,
      () => held,
    );
    held = true;
    expect(router.go('settings')).toBe(false);
    expect(router.current).toBe('checkout');
    held = false;
    expect(router.go('settings')).toBe(true);
  });
});
