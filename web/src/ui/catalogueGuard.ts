// What the catalogue screens (inventory, its workspace, the supplier
// purchases, the unmatched barcodes) share: the context an action began in
// (its page, the signed-in employee object, the shift, manage_inventory),
// checked again after every await so a stale answer is dropped, and how a
// failed product write is told to the staff.
import { router, session } from '../shell/desktop';
import type { PageId } from '../shell/router';

export type StillCurrent = () => boolean;

/** Captures the context now; the returned check holds while nothing of it changed. */
export function actionContext(page: PageId): StillCurrent {
  const user = session.user;
  const shiftId = session.shiftId;
  return () =>
    user !== null &&
    router.current === page &&
    session.user === user &&
    session.shiftId === shiftId &&
    session.can('manage_inventory');
}

/** The dictionary key of a failed product write. */
export function productWriteFailureKey(error: unknown, fallback: string): string {
  const e = error as { name?: string; kind?: string; message?: string } | null;
  const message = String(e?.message ?? '');
  if (e?.name === 'ProductIdentifierConflictError') {
    return e.kind === 'barcode' ? 'editor.err.barcodeExists' : 'editor.err.skuExists';
  }
  if (message.includes('packaging family')) return 'inventory.packagingArchiveBlocked';
  if (message.includes('related stock is empty') || message.includes('must start with empty stock')) {
    return 'inventory.packagingNeedsEmptyStock';
  }
  if (message.includes('only one package')) return 'inventory.packagingTaken';
  if (message.includes('Close open shifts')) return 'inventory.writeOffUnavailable';
  if (message.includes('Product changed')) return 'inventory.productChanged';
  return fallback;
}
