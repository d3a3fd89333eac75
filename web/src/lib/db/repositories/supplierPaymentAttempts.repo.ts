// Supplier payment attempts: the pending row `pending_supplier_payment:` +
// employee id + ":" + supplier id keeps a payment before it is posted with
// `purchases.recordSupplierPayment` (see ./pendingAttempts). A payment by
// bank transfer or another method needs no shift; a cash payment does.
import type { Executor } from '../../runtime';
import {
  cancelAttempt,
  getPendingAttempt,
  isRecord,
  nonBlank,
  optionalText,
  resolveAttempt,
  retainAttempt,
  safeAtLeast,
  type AttemptArea,
} from './pendingAttempts';
import { SUPPLIER_PAYMENT_METHODS, type SupplierPaymentMethod } from './purchasing';
import { getRecordedSupplierPayment, type SupplierPaymentResult } from './supplierPayments';

export interface PendingSupplierPayment {
  version: 1;
  paymentId: string;
  supplierId: string;
  employeeId: string;
  shiftId: string | null;
  amount: number;
  method: SupplierPaymentMethod;
  reference: string | null;
  note: string | null;
}

interface Owner {
  employeeId: string;
  supplierId: string;
}

const INVALID = 'Invalid pending supplier payment';

function parseSupplierPayment(value: unknown, owner: Owner): PendingSupplierPayment {
  const invalid = () => new Error(INVALID);
  if (!isRecord(value) || value.version !== 1) throw invalid();
  const { paymentId, supplierId, employeeId, amount, method } = value;
  if (!nonBlank(paymentId) || !nonBlank(supplierId) || !nonBlank(employeeId)) throw invalid();
  if (supplierId !== owner.supplierId || employeeId !== owner.employeeId) throw invalid();
  const shiftId = value.shiftId === undefined || value.shiftId === null ? null : value.shiftId;
  if (shiftId !== null && !nonBlank(shiftId)) throw invalid();
  if (!safeAtLeast(amount, 1)) throw invalid();
  if (typeof method !== 'string' || !(SUPPLIER_PAYMENT_METHODS as readonly string[]).includes(method)) throw invalid();
  const reference = optionalText(value.reference, INVALID);
  const note = optionalText(value.note, INVALID);
  if (method === 'cash' ? shiftId === null : reference === null) throw invalid();
  return {
    version: 1,
    paymentId,
    supplierId,
    employeeId,
    shiftId,
    amount,
    method: method as SupplierPaymentMethod,
    reference,
    note,
  };
}

export const supplierPaymentAttempts: AttemptArea<PendingSupplierPayment, Owner, SupplierPaymentResult> = {
  area: 'supplierPaymentAttempts',
  names: {
    get: 'getPendingSupplierPayment',
    retain: 'retainSupplierPayment',
    resolve: 'resolveSupplierPayment',
    cancel: 'cancelSupplierPayment',
  },
  texts: {
    permission: 'Supplier payment permission required',
    context: 'Supplier payment recovery must belong to the current cashier context',
    invalid: INVALID,
    retainShift: 'Supplier payment must use the active shift',
    anotherPending: 'Resolve the pending supplier payment first',
    notRecorded: 'Supplier payment has not been recorded',
  },
  key: (owner) => `pending_supplier_payment:${owner.employeeId}:${owner.supplierId}`,
  ownerOf: (record) => ({ employeeId: record.employeeId, supplierId: record.supplierId }),
  ownerOfRequest: (value) => {
    const v = value as { employeeId?: unknown; supplierId?: unknown };
    return { employeeId: String(v.employeeId ?? ''), supplierId: String(v.supplierId ?? '') };
  },
  employeeOf: (owner) => owner.employeeId,
  parse: parseSupplierPayment,
  permissions: () => ['manage_supplier_payments'],
  retainShift: (record) => (record.method === 'cash' || record.shiftId !== null ? record.shiftId : null),
  confirm: (record: PendingSupplierPayment, tx: Executor) => getRecordedSupplierPayment(record, tx),
};

export function getPendingSupplierPayment(
  supplierId: string,
  employeeId: string,
): Promise<PendingSupplierPayment | null> {
  return getPendingAttempt(supplierPaymentAttempts, { employeeId, supplierId }, [supplierId, employeeId]);
}

export function retainSupplierPayment(request: PendingSupplierPayment): Promise<void> {
  return retainAttempt(supplierPaymentAttempts, request);
}

export function resolveSupplierPayment(request: PendingSupplierPayment): Promise<void> {
  return resolveAttempt(supplierPaymentAttempts, request);
}

export function cancelSupplierPayment(request: PendingSupplierPayment): Promise<SupplierPaymentResult | null> {
  return cancelAttempt(supplierPaymentAttempts, request);
}
