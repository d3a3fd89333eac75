// The header's cloud sync state, from the last get_sync_status answer (the
// frame reads it every 10 seconds). Precedence: no status yet, off, needs
// attention (the last pass failed or left rows unacknowledged), waiting rows,
// all synced.

export interface SyncHeaderState {
  key: string;
  values?: Record<string, number>;
  /** Clicking runs a pass now (only while sync is on). */
  canSyncNow: boolean;
}

interface SyncStatusReply {
  enabled?: unknown;
  pending?: unknown;
  last_outcome?: { failed?: unknown; error?: unknown } | null;
}

export function syncHeaderState(status: unknown): SyncHeaderState {
  if (!status || typeof status !== 'object') return { key: 'sync.statusLoading', canSyncNow: false };
  const s = status as SyncStatusReply;
  if (s.enabled === false) return { key: 'sync.statusDisabled', canSyncNow: false };
  const outcome = s.last_outcome;
  const failed = typeof outcome?.failed === 'number' ? outcome.failed : 0;
  const error = typeof outcome?.error === 'string' ? outcome.error : '';
  if (error !== '' || failed > 0) return { key: 'sync.statusError', canSyncNow: true };
  const pending = typeof s.pending === 'number' ? s.pending : 0;
  if (pending > 0) return { key: 'sync.pendingCount', values: { count: pending }, canSyncNow: true };
  return { key: 'sync.statusSynced', canSyncNow: true };
}
