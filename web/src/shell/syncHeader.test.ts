import { describe, expect, it } from 'vitest';
import { syncHeaderState } from './syncHeader';

describe('syncHeaderState', () => {
  it.each([
    [null, 'sync.statusLoading', false],
    [{ enabled: false, pending: 3, last_outcome: { failed: 2, error: 'x' } }, 'sync.statusDisabled', false],
    [
      { enabled: true, pending: 3, last_outcome: { pushed: 0, failed: 0, error: 'HTTP 503' } },
      'sync.statusError',
      true,
    ],
    [{ enabled: true, pending: 3, last_outcome: { pushed: 1, failed: 2, error: null } }, 'sync.statusError', true],
    [{ enabled: true, pending: 3, last_outcome: null }, 'sync.pendingCount', true],
    [{ enabled: true, pending: null, last_outcome: { pushed: 0, failed: 0, error: null } }, 'sync.statusSynced', true],
    [{ enabled: true, pending: 0, last_outcome: { pushed: 4, failed: 0, error: '' } }, 'sync.statusSynced', true],
  ])('%j shows %s', (status, key, clickable) => {
    const state = syncHeaderState(status);
    expect(state.key).toBe(key);
    expect(state.canSyncNow).toBe(clickable);
  });

  it('counts the waiting rows', () => {
    expect(syncHeaderState({ enabled: true, pending: 7, last_outcome: null }).values).toEqual({ count: 7 });
  });
});
