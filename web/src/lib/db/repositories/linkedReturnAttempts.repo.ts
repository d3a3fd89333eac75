// Retained linked-return intents: before any money moves the return dialog
// stores the request under a settings key of its cashier, shift and sale, so
// that a refund survives a lost reply, a dismissed dialog or a restart. The
// key is retired only once the recorded return has been found (or, on
// cancel, when nothing was recorded).
import { getDb, isStoreRegister, session, storeCommand, type Executor, type SessionUser } from '../../runtime';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction } from '../../domain/util';
import {
  getRecordedLinkedReturn,
  normalizeReference,
  type LinkedReturnRequest,
  type ReturnResult,
} from './returns.repo';
import type { PaymentMethod } from '../../checkout/types';

export const PENDING_LINKED_RETURN_PREFIX = 'pending_linked_return:';

export interface PendingLinkedReturn {
  version: 1;
  returnId: string;
  saleId: string;
  shiftId: string;
  employeeId: string;
  lines: { saleItemId: string; qtyMilli: number }[];
  payment: { method: PaymentMethod; amount: number; reference?: string };
}

const INVALID = 'Invalid pending linked return';
const ANOTHER_PENDING = 'Resolve the pending return before starting another';
const METHODS: readonly string[] = ['cash', 'card', 'wallet', 'credit'];

export function pendingLinkedReturnKey(employeeId: string, shiftId: string, saleId: string): string {
  return `${PENDING_LINKED_RETURN_PREFIX}${employeeId}:${shiftId}:${saleId}`;
}

function attemptGuard(employeeId: unknown, shiftId: unknown): () => void {
  const user: SessionUser | null = session.user;
  const check = () => {
    if (!session.can('refund_sale')) throw new Error('Refund permission required');
    if (
      user === null ||
      session.user !== user ||
      user.id !== employeeId ||
      typeof shiftId !== 'string' ||
      shiftId === '' ||
      session.shiftId !== shiftId
    ) {
      throw new Error('Return recovery must belong to the signed-in employee and active shift');
    }
  };
  check();
  return check;
}

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
const positiveSafe = (value: unknown): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value > 0;

/**
 * Checks a stored or given request against the sale, cashier and shift it is
 * asked for, and rebuilds it in its one canonical form: keys in a fixed
 * order, one line per sale item sorted by id, the reference only when given.
 */
export function canonicalPendingLinkedReturn(
  value: unknown,
  expected: { saleId: string; employeeId: string; shiftId: string },
): PendingLinkedReturn {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error(INVALID);
  const v = value as Record<string, unknown>;
  if (v.version !== 1 || !nonBlank(v.returnId)) throw new Error(INVALID);
  if (v.saleId !== expected.saleId || v.employeeId !== expected.employeeId || v.shiftId !== expected.shiftId) {
    throw new Error(INVALID);
  }
  if (!Array.isArray(v.lines) || v.lines.length === 0) throw new Error(INVALID);
  const quantities = new Map<string, number>();
  for (const line of v.lines as unknown[]) {
    if (line === null || typeof line !== 'object') throw new Error(INVALID);
    const { saleItemId, qtyMilli } = line as Record<string, unknown>;
    if (!nonBlank(saleItemId) || !positiveSafe(qtyMilli)) throw new Error(INVALID);
    const sum = (quantities.get(saleItemId) ?? 0) + qtyMilli;
    if (!Number.isSafeInteger(sum)) throw new Error(INVALID);
    quantities.set(saleItemId, sum);
  }
  const payment = v.payment as Record<string, unknown> | null | undefined;
  if (payment === null || typeof payment !== 'object' || Array.isArray(payment)) throw new Error(INVALID);
  if (typeof payment.method !== 'string' || !METHODS.includes(payment.method) || !positiveSafe(payment.amount)) {
    throw new Error(INVALID);
  }
  if (payment.reference !== undefined && payment.reference !== null && typeof payment.reference !== 'string') {
    throw new Error(INVALID);
  }
  const reference = normalizeReference(payment.reference);
  return {
    version: 1,
    returnId: v.returnId,
    saleId: expected.saleId,
    shiftId: expected.shiftId,
    employeeId: expected.employeeId,
    lines: [...quantities.entries()]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([saleItemId, qtyMilli]) => ({ saleItemId, qtyMilli })),
    payment: {
      method: payment.method as PaymentMethod,
      amount: payment.amount,
      ...(reference !== null ? { reference } : {}),
    },
  };
}

function canonicalOfRequest(request: LinkedReturnRequest): { record: PendingLinkedReturn; text: string } {
  const given = request as unknown as Record<string, unknown>;
  const record = canonicalPendingLinkedReturn(
    { ...given, version: given?.version ?? 1 },
    { saleId: request?.saleId, employeeId: request?.employeeId, shiftId: request?.shiftId },
  );
  return { record, text: JSON.stringify(record) };
}

function canonicalOfStored(stored: unknown, expected: { saleId: string; employeeId: string; shiftId: string }): string {
  let parsed: unknown;
  try {
    parsed = typeof stored === 'string' ? JSON.parse(stored) : null;
  } catch {
    throw new Error(INVALID);
  }
  return JSON.stringify(canonicalPendingLinkedReturn(parsed, expected));
}

async function readPending(db: Executor, key: string): Promise<string | null> {
  const rows = await db.select<{ value: unknown }>('SELECT value FROM settings WHERE key = $1', [key]);
  const value = rows[0]?.value;
  return typeof value === 'string' ? value : null;
}

export async function getPendingLinkedReturn(
  saleId: string,
  employeeId: string,
  shiftId: string,
): Promise<PendingLinkedReturn | null> {
  if (isStoreRegister()) {
    return (await storeCommand('linkedReturnAttempts.getPendingLinkedReturn', [
      saleId,
      employeeId,
      shiftId,
    ])) as PendingLinkedReturn | null;
  }
  const check = attemptGuard(employeeId, shiftId);
  const db = guardExecutor(await getDb(), check);
  const stored = await readPending(db, pendingLinkedReturnKey(employeeId, shiftId, saleId));
  if (stored === null) return null;
  return JSON.parse(canonicalOfStored(stored, { saleId, employeeId, shiftId })) as PendingLinkedReturn;
}

export async function retainLinkedReturn(request: LinkedReturnRequest): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('linkedReturnAttempts.retainLinkedReturn', [request]);
    return;
  }
  const check = attemptGuard(request?.employeeId, request?.shiftId);
  const { record, text } = canonicalOfRequest(request);
  const key = pendingLinkedReturnKey(record.employeeId, record.shiftId, record.saleId);
  await inTransaction(async (raw) => {
    check();
    const tx = guardExecutor(raw, check);
    const stored = await readPending(tx, key);
    if (stored !== null) {
      if (canonicalOfStored(stored, record) !== text) throw new Error(ANOTHER_PENDING);
      return;
    }
    await tx.execute('INSERT INTO settings (key, value) VALUES ($1, $2)', [key, text]);
    check();
  });
}

async function settle(request: LinkedReturnRequest, mode: 'resolve' | 'cancel'): Promise<ReturnResult | null> {
  const check = attemptGuard(request?.employeeId, request?.shiftId);
  const { record, text } = canonicalOfRequest(request);
  const key = pendingLinkedReturnKey(record.employeeId, record.shiftId, record.saleId);
  return inTransaction(async (raw) => {
    check();
    const tx = guardExecutor(raw, check);
    const stored = await readPending(tx, key);
    if (stored === null && mode === 'resolve') return null;
    if (stored !== null && canonicalOfStored(stored, record) !== text) throw new Error(ANOTHER_PENDING);
    const recorded = await getRecordedLinkedReturn(
      {
        returnId: record.returnId,
        saleId: record.saleId,
        shiftId: record.shiftId,
        employeeId: record.employeeId,
        lines: record.lines,
        payment: { ...record.payment },
      },
      tx,
    );
    if (mode === 'resolve' && recorded === null) throw new Error('Return has not been recorded');
    if (stored !== null) await tx.execute('DELETE FROM settings WHERE key = $1 AND value = $2', [key, stored]);
    check();
    return recorded;
  });
}

/** Retires the retained intent once its return is recorded; refuses while it is not. */
export async function resolveLinkedReturn(request: LinkedReturnRequest): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('linkedReturnAttempts.resolveLinkedReturn', [request]);
    return;
  }
  await settle(request, 'resolve');
}

/** Drops the retained intent; a return already recorded under it is reported as done. */
export async function cancelLinkedReturn(request: LinkedReturnRequest): Promise<ReturnResult | null> {
  if (isStoreRegister()) {
    return (await storeCommand('linkedReturnAttempts.cancelLinkedReturn', [request])) as ReturnResult | null;
  }
  return settle(request, 'cancel');
}
