// The order the reorder planner hands to the receive-stock screen when its
// delivery arrives. One in-memory slot: the planner fills it only after the
// navigation to receive-stock succeeded, the screen empties it as it opens
// and uses it only for the very same signed-in user object and shift, with
// the rights still in place, so an order never lands in someone else's form.
export interface HandoffLine {
  productId: string;
  qtyMilli: number;
  unitCostMinor: number;
  sold7Milli: number;
  onHandMilli: number;
}

export interface HandoffOrder {
  supplierId: string | null;
  supplierName: string;
  note: string;
  lines: HandoffLine[];
}

export interface HandoffContext {
  /** The session's user object (compared by identity). */
  user: unknown;
  shiftId: string | null;
  can(permission: string): boolean;
  canVisitReceiveStock(): boolean;
}

interface Slot {
  owner: unknown;
  shiftId: string;
  order: HandoffOrder;
}

let slot: Slot | null = null;

/** Whether the context may hand an order over (or take one). */
export function mayHandOver(context: HandoffContext): boolean {
  return (
    context.user !== null &&
    context.user !== undefined &&
    typeof context.shiftId === 'string' &&
    context.shiftId !== '' &&
    context.can('manage_inventory') &&
    context.canVisitReceiveStock()
  );
}

/** Fills the slot; call only once the navigation to receive-stock succeeded. False when the context may not. */
export function offerReorderHandoff(context: HandoffContext, order: HandoffOrder): boolean {
  if (!mayHandOver(context)) return false;
  slot = {
    owner: context.user,
    shiftId: context.shiftId as string,
    order: JSON.parse(JSON.stringify(order)) as HandoffOrder,
  };
  return true;
}

/** Empties the slot; returns its order only when it belongs to this context. */
export function takeReorderHandoff(context: HandoffContext): HandoffOrder | null {
  const taken = slot;
  slot = null;
  if (!taken || !mayHandOver(context)) return null;
  if (taken.owner !== context.user || taken.shiftId !== context.shiftId) return null;
  return taken.order;
}
