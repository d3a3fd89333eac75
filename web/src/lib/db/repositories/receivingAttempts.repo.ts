// Receiving attempts: the receive-stock screen keeps its delivery, with its
// purchase attempt id, as the pending row `pending_receiving:` + employee id
// before posting it (see ./pendingAttempts for the shared design). The lines
// keep the caller's order here, so the same lines in another order are
// another pending text.
import { storeCommand, isStoreRegister, type Executor } from '../../runtime';
import { sumSafeIntegers } from '../../domain/money';
import {
  cancelAttempt,
  getPendingAttempt,
  isRecord,
  nonBlank,
  normalizeAttempt,
  optionalText,
  resolveAttempt,
  retainAttempt,
  safeAtLeast,
  type AttemptArea,
} from './pendingAttempts';
import { getRecordedPurchase, purchaseLineTotal, receivePurchase, type PurchaseReceipt } from './purchases.repo';
import { SUPPLIER_PAYMENT_METHODS, type SupplierPaymentMethod } from './purchasing';

export interface PendingReceiving {
  version: 1;
  purchaseId: string;
  employeeId: string;
  shiftId: string;
  supplierId: string | null;
  supplierName: string | null;
  supplierReference: string | null;
  note: string | null;
  supplierDiscount: number;
  initialPayment?: { amount: number; method: SupplierPaymentMethod; reference: string | null; note: string | null };
  lines: { productId: string; qtyMilli: number; unitCost: number; lineTotal?: number }[];
}

export const PENDING_RECEIVING_PREFIX = 'pending_receiving:';
const INVALID = 'Invalid pending receiving request';

function parseReceiving(value: unknown, employeeId: string): PendingReceiving {
  const invalid = () => new Error(INVALID);
  if (!isRecord(value) || value.version !== 1) throw invalid();
  if (!nonBlank(value.purchaseId) || !nonBlank(value.shiftId) || !nonBlank(value.employeeId)) throw invalid();
  if (value.employeeId !== employeeId) throw invalid();
  if (value.supplierId !== undefined && value.supplierId !== null && !nonBlank(value.supplierId)) throw invalid();
  const supplierName = optionalText(value.supplierName, INVALID);
  const supplierReference = optionalText(value.supplierReference, INVALID);
  const note = optionalText(value.note, INVALID);
  const discount = value.supplierDiscount ?? 0;
  if (!safeAtLeast(discount, 0)) throw invalid();
  if (!Array.isArray(value.lines) || value.lines.length === 0) throw invalid();
  const seen = new Set<string>();
  const lines: PendingReceiving['lines'] = [];
  for (const line of value.lines as unknown[]) {
    if (!isRecord(line) || !nonBlank(line.productId)) throw invalid();
    const productId = line.productId.trim();
    if (seen.has(productId) || !safeAtLeast(line.qtyMilli, 1) || !safeAtLeast(line.unitCost, 0)) throw invalid();
    if (line.lineTotal !== undefined && line.lineTotal !== null && !safeAtLeast(line.lineTotal, 0)) throw invalid();
    seen.add(productId);
    lines.push({
      productId,
      qtyMilli: line.qtyMilli,
      unitCost: line.unitCost,
      ...(line.lineTotal !== undefined && line.lineTotal !== null ? { lineTotal: line.lineTotal as number } : {}),
    });
  }
  let subtotal: number;
  try {
    subtotal = sumSafeIntegers(lines.map(purchaseLineTotal), 'Purchase total');
  } catch {
    throw invalid();
  }
  if (discount > subtotal) throw invalid();
  let initialPayment: PendingReceiving['initialPayment'];
  if (value.initialPayment !== undefined && value.initialPayment !== null) {
    const p = value.initialPayment;
    if (!isRecord(p) || !safeAtLeast(p.amount, 0) || p.amount > subtotal - discount) throw invalid();
    if (typeof p.method !== 'string' || !(SUPPLIER_PAYMENT_METHODS as readonly string[]).includes(p.method))
      throw invalid();
    const reference = optionalText(p.reference, INVALID);
    const paymentNote = optionalText(p.note, INVALID);
    if (p.amount > 0 && p.method !== 'cash' && reference === null) throw invalid();
    initialPayment = { amount: p.amount, method: p.method as SupplierPaymentMethod, reference, note: paymentNote };
  }
  return {
    version: 1,
    purchaseId: value.purchaseId.trim(),
    employeeId,
    shiftId: value.shiftId.trim(),
    supplierId: nonBlank(value.supplierId) ? value.supplierId.trim() : null,
    supplierName,
    supplierReference,
    note,
    supplierDiscount: discount,
    ...(initialPayment ? { initialPayment } : {}),
    lines,
  };
}

const paymentPermissions = (record: PendingReceiving | null) =>
  record?.initialPayment ? ['manage_inventory', 'manage_supplier_payments'] : ['manage_inventory'];

export const receivingAttempts: AttemptArea<PendingReceiving, string, PurchaseReceipt> = {
  area: 'receivingAttempts',
  names: {
    get: 'getPendingReceiving',
    retain: 'retainReceiving',
    resolve: 'resolveReceiving',
    cancel: 'cancelReceiving',
  },
  texts: {
    permission: 'Receiving permission required',
    context: 'Receiving recovery must belong to the current cashier context',
    invalid: INVALID,
    retainShift: 'Receiving must use the active shift',
    anotherPending: 'Resolve the pending delivery first',
    notRecorded: 'Delivery has not been recorded',
  },
  key: (employeeId) => `${PENDING_RECEIVING_PREFIX}${employeeId}`,
  ownerOf: (record) => record.employeeId,
  ownerOfRequest: (value) => String((value as { employeeId?: unknown }).employeeId ?? ''),
  employeeOf: (employeeId) => employeeId,
  parse: parseReceiving,
  permissions: paymentPermissions,
  retainShift: (record) => record.shiftId,
  confirm: (record: PendingReceiving, tx: Executor) => getRecordedPurchase(record, tx),
};

export function getPendingReceiving(employeeId: string): Promise<PendingReceiving | null> {
  return getPendingAttempt(receivingAttempts, employeeId, [employeeId]);
}

export function retainReceiving(request: PendingReceiving): Promise<void> {
  return retainAttempt(receivingAttempts, request);
}

export function resolveReceiving(request: PendingReceiving): Promise<void> {
  return resolveAttempt(receivingAttempts, request);
}

export function cancelReceiving(request: PendingReceiving): Promise<PurchaseReceipt | null> {
  return cancelAttempt(receivingAttempts, request);
}

/** Posts the retained delivery; it is received only while exactly this text is still retained. */
export async function receiveRetainedPurchase(request: PendingReceiving): Promise<PurchaseReceipt> {
  if (isStoreRegister())
    return (await storeCommand('receivingAttempts.receiveRetainedPurchase', [request])) as PurchaseReceipt;
  const record = normalizeAttempt(receivingAttempts, request);
  return receivePurchase(record, JSON.stringify(record));
}
