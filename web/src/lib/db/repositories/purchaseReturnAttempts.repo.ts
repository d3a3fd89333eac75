// Purchase return attempts: the pending row `pending_purchase_return:` +
// employee id + ":" + purchase id keeps a return before it is posted with
// `purchases.returnPurchase` (see ./pendingAttempts). Lines of one item are
// added up and sorted, so the same return in any order is one pending text.
import type { Executor } from '../../runtime';
import {
  cancelAttempt,
  getPendingAttempt,
  isRecord,
  nonBlank,
  resolveAttempt,
  retainAttempt,
  safeAtLeast,
  type AttemptArea,
} from './pendingAttempts';
import { getRecordedPurchaseReturn, type PurchaseReturnResult } from './purchaseReturns';

export interface PendingPurchaseReturn {
  version: 1;
  returnId: string;
  purchaseId: string;
  employeeId: string;
  shiftId: string;
  reason: string;
  lines: { purchaseItemId: string; qtyMilli: number }[];
}

interface Owner {
  employeeId: string;
  purchaseId: string;
}

const INVALID = 'Invalid pending purchase return';

function parsePurchaseReturn(value: unknown, owner: Owner): PendingPurchaseReturn {
  const invalid = () => new Error(INVALID);
  if (!isRecord(value) || value.version !== 1) throw invalid();
  const { returnId, purchaseId, employeeId, shiftId, reason } = value;
  if (
    !nonBlank(returnId) ||
    !nonBlank(purchaseId) ||
    !nonBlank(employeeId) ||
    !nonBlank(shiftId) ||
    !nonBlank(reason)
  ) {
    throw invalid();
  }
  if (purchaseId !== owner.purchaseId || employeeId !== owner.employeeId) throw invalid();
  if (!Array.isArray(value.lines) || value.lines.length === 0) throw invalid();
  const quantities = new Map<string, number>();
  for (const line of value.lines as unknown[]) {
    if (!isRecord(line) || !nonBlank(line.purchaseItemId) || !safeAtLeast(line.qtyMilli, 1)) throw invalid();
    const sum = (quantities.get(line.purchaseItemId) ?? 0) + line.qtyMilli;
    if (!Number.isSafeInteger(sum)) throw invalid();
    quantities.set(line.purchaseItemId, sum);
  }
  return {
    version: 1,
    returnId,
    purchaseId,
    employeeId,
    shiftId,
    reason: reason.trim(),
    lines: [...quantities.entries()]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([purchaseItemId, qtyMilli]) => ({ purchaseItemId, qtyMilli })),
  };
}

export const purchaseReturnAttempts: AttemptArea<PendingPurchaseReturn, Owner, PurchaseReturnResult> = {
  area: 'purchaseReturnAttempts',
  names: {
    get: 'getPendingPurchaseReturn',
    retain: 'retainPurchaseReturn',
    resolve: 'resolvePurchaseReturn',
    cancel: 'cancelPurchaseReturn',
  },
  texts: {
    permission: 'Inventory permission required',
    context: 'Purchase return recovery must belong to the current cashier context',
    invalid: INVALID,
    retainShift: 'Purchase return must use the active shift',
    anotherPending: 'Resolve the pending purchase return first',
    notRecorded: 'Purchase return has not been recorded',
  },
  key: (owner) => `pending_purchase_return:${owner.employeeId}:${owner.purchaseId}`,
  ownerOf: (record) => ({ employeeId: record.employeeId, purchaseId: record.purchaseId }),
  ownerOfRequest: (value) => {
    const v = value as { employeeId?: unknown; purchaseId?: unknown };
    return { employeeId: String(v.employeeId ?? ''), purchaseId: String(v.purchaseId ?? '') };
  },
  employeeOf: (owner) => owner.employeeId,
  parse: parsePurchaseReturn,
  permissions: () => ['manage_inventory'],
  retainShift: (record) => record.shiftId,
  confirm: (record: PendingPurchaseReturn, tx: Executor) => getRecordedPurchaseReturn(record, tx),
};

export function getPendingPurchaseReturn(
  purchaseId: string,
  employeeId: string,
): Promise<PendingPurchaseReturn | null> {
  return getPendingAttempt(purchaseReturnAttempts, { employeeId, purchaseId }, [purchaseId, employeeId]);
}

export function retainPurchaseReturn(request: PendingPurchaseReturn): Promise<void> {
  return retainAttempt(purchaseReturnAttempts, request);
}

export function resolvePurchaseReturn(request: PendingPurchaseReturn): Promise<void> {
  return resolveAttempt(purchaseReturnAttempts, request);
}

export function cancelPurchaseReturn(request: PendingPurchaseReturn): Promise<PurchaseReturnResult | null> {
  return cancelAttempt(purchaseReturnAttempts, request);
}
