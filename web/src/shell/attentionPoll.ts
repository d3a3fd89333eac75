// The attention badge's count: today's flagged returns, archived checkouts and
// long-negative products. An employee who may not see the attention page
// shows 0, and a snapshot is applied only while the employee who asked for it
// is still signed in with the permission, so one employee's count never
// lingers on another's screen. Each applied snapshot advances the revision an
// open attention page watches.
import type { ShellStore } from './state';

export const ATTENTION_PERMISSION = 'view_admin_attention';

export interface AttentionCounts {
  items: readonly unknown[];
  archiveItems: readonly unknown[];
  negativeStockItems: readonly unknown[];
}

export interface AttentionPollDeps {
  session: { readonly user: { id: string } | null; can(permission: string): boolean };
  fetchSnapshot(): Promise<AttentionCounts>;
  store: Pick<ShellStore, 'get' | 'update'>;
}

export function attentionCount(snapshot: AttentionCounts): number {
  return snapshot.items.length + snapshot.archiveItems.length + snapshot.negativeStockItems.length;
}

/** Zeroes the badge when nobody who may see it is signed in. */
export function clearAttention(deps: AttentionPollDeps): boolean {
  const { user } = deps.session;
  if (user !== null && deps.session.can(ATTENTION_PERMISSION)) return false;
  if (deps.store.get().attentionCount !== 0) deps.store.update({ attentionCount: 0 });
  return true;
}

/** One poll run; a failed fetch changes nothing. */
export async function refreshAttention(deps: AttentionPollDeps): Promise<void> {
  if (clearAttention(deps)) return;
  const employeeId = deps.session.user!.id;
  const snapshot = await deps.fetchSnapshot();
  if (deps.session.user?.id !== employeeId || !deps.session.can(ATTENTION_PERMISSION)) return;
  deps.store.update({
    attentionCount: attentionCount(snapshot),
    attentionRevision: deps.store.get().attentionRevision + 1,
  });
}
