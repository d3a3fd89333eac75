// Supplier stock return attempts: the pending row
// `pending_supplier_stock_return:` + employee id keeps a stock return before
// it is posted with `supplierReturns.recordSupplierStockReturn` (see
// ./pendingAttempts). Its lines are sorted, so their order does not matter.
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
import { getRecordedSupplierStockReturn, type SupplierStockReturnResult } from './supplierReturns.repo';

export interface PendingSupplierStockReturn {
  version: 1;
  returnId: string;
  supplierId: string;
  employeeId: string;
  shiftId: string;
  reason: string;
  supplierReference: string | null;
  supplierCredit?: number;
  lines: { productId: string; qtyMilli: number }[];
}

const INVALID = 'Invalid pending supplier stock return';

function parseStockReturn(value: unknown, employeeId: string): PendingSupplierStockReturn {
  const invalid = () => new Error(INVALID);
  if (!isRecord(value) || value.version !== 1) throw invalid();
  const { returnId, supplierId, shiftId, reason } = value;
  if (
    !nonBlank(returnId) ||
    !nonBlank(supplierId) ||
    !nonBlank(value.employeeId) ||
    !nonBlank(shiftId) ||
    !nonBlank(reason)
  ) {
    throw invalid();
  }
  if (value.employeeId.trim() !== employeeId) throw invalid();
  const supplierReference = optionalText(value.supplierReference, INVALID);
  const credit = value.supplierCredit;
  if (credit !== undefined && credit !== null && !safeAtLeast(credit, 0)) throw invalid();
  if (!Array.isArray(value.lines) || value.lines.length === 0) throw invalid();
  const seen = new Set<string>();
  const lines: PendingSupplierStockReturn['lines'] = [];
  for (const line of value.lines as unknown[]) {
    if (!isRecord(line) || !nonBlank(line.productId) || !safeAtLeast(line.qtyMilli, 1)) throw invalid();
    const productId = line.productId.trim();
    if (seen.has(productId)) throw invalid();
    seen.add(productId);
    lines.push({ productId, qtyMilli: line.qtyMilli });
  }
  lines.sort((a, b) => (a.productId < b.productId ? -1 : a.productId > b.productId ? 1 : 0));
  return {
    version: 1,
    returnId: returnId.trim(),
    supplierId: supplierId.trim(),
    employeeId,
    shiftId: shiftId.trim(),
    reason: reason.trim(),
    supplierReference,
    ...(credit !== undefined && credit !== null ? { supplierCredit: credit as number } : {}),
    lines,
  };
}

export const supplierStockReturnAttempts: AttemptArea<PendingSupplierStockReturn, string, SupplierStockReturnResult> = {
  area: 'supplierStockReturnAttempts',
  names: {
    get: 'getPendingSupplierStockReturn',
    retain: 'retainSupplierStockReturn',
    resolve: 'resolveSupplierStockReturn',
    cancel: 'cancelSupplierStockReturn',
  },
  texts: {
    permission: 'Inventory permission required',
    context: 'Supplier return recovery must belong to the current cashier context',
    invalid: INVALID,
    retainShift: 'Supplier return must use the active shift',
    anotherPending: 'Resolve the pending supplier return first',
    notRecorded: 'Supplier return has not been recorded',
  },
  key: (employeeId) => `pending_supplier_stock_return:${employeeId}`,
  ownerOf: (record) => record.employeeId,
  ownerOfRequest: (value) => {
    const id = (value as { employeeId?: unknown }).employeeId;
    return typeof id === 'string' ? id.trim() : '';
  },
  employeeOf: (employeeId) => employeeId,
  parse: parseStockReturn,
  permissions: () => ['manage_inventory'],
  retainShift: (record) => record.shiftId,
  confirm: (record: PendingSupplierStockReturn, tx: Executor) => getRecordedSupplierStockReturn(record, tx),
};

export function getPendingSupplierStockReturn(employeeId: string): Promise<PendingSupplierStockReturn | null> {
  return getPendingAttempt(supplierStockReturnAttempts, employeeId, [employeeId]);
}

export function retainSupplierStockReturn(request: PendingSupplierStockReturn): Promise<void> {
  return retainAttempt(supplierStockReturnAttempts, request);
}

export function resolveSupplierStockReturn(request: PendingSupplierStockReturn): Promise<void> {
  return resolveAttempt(supplierStockReturnAttempts, request);
}

export function cancelSupplierStockReturn(
  request: PendingSupplierStockReturn,
): Promise<SupplierStockReturnResult | null> {
  return cancelAttempt(supplierStockReturnAttempts, request);
}
