// Retained cash-movement intents: the request is stored before it is posted
// and retired only once the movement is on record, so a lost reply or a
// restart can neither duplicate nor lose a cash in or out.
import { getDb, isStoreRegister, session, storeCommand } from '../../runtime';
import { inTransaction } from '../../domain/util';

export interface PendingCashMovement {
  version: 1;
  movementId: string;
  shiftId: string;
  amount: number;
  kind: 'cash_in' | 'cash_out';
  reason?: string;
}

export type CashMovementIntent = Omit<PendingCashMovement, 'version'> & { version?: 1 };

export function pendingCashMovementKey(employeeId: string, shiftId: string): string {
  return `pending_cash_movement:${employeeId}:${shiftId}`;
}

function contextCheck(employeeId: string, shiftId: string, needsDrawer: boolean): void {
  const user = session.user;
  if (!employeeId || !user || user.id !== employeeId || session.shiftId !== shiftId) {
    throw new Error('Cash recovery must belong to the signed-in employee and active shift');
  }
  if (needsDrawer && !session.can('open_drawer')) throw new Error('Cash movement permission required');
}

/** The intent in its one canonical form, or "Invalid pending cash movement". */
export function parsePendingCashMovement(value: unknown, shiftId: string): PendingCashMovement {
  const invalid = () => new Error('Invalid pending cash movement');
  let record: unknown = value;
  if (typeof value === 'string') {
    try {
      record = JSON.parse(value);
    } catch {
      throw invalid();
    }
  }
  if (record === null || typeof record !== 'object' || Array.isArray(record)) throw invalid();
  const r = record as Record<string, unknown>;
  if (r.version !== undefined && r.version !== 1) throw invalid();
  if (typeof value === 'string' && r.version !== 1) throw invalid();
  if (typeof r.movementId !== 'string' || r.movementId.trim() === '') throw invalid();
  if (r.shiftId !== shiftId) throw invalid();
  if (typeof r.amount !== 'number' || !Number.isSafeInteger(r.amount) || r.amount <= 0) throw invalid();
  if (r.kind !== 'cash_in' && r.kind !== 'cash_out') throw invalid();
  if (r.reason !== undefined && r.reason !== null && typeof r.reason !== 'string') throw invalid();
  const parsed: PendingCashMovement = { version: 1, movementId: r.movementId, shiftId, amount: r.amount, kind: r.kind };
  if (typeof r.reason === 'string') parsed.reason = r.reason;
  return parsed;
}

function canonical(movement: PendingCashMovement): string {
  // Key order is part of the stored form: version, movementId, shiftId, amount, kind, reason.
  return JSON.stringify(movement);
}

export async function getPendingCashMovement(employeeId: string, shiftId: string): Promise<PendingCashMovement | null> {
  if (isStoreRegister()) {
    return (await storeCommand('shiftCashAttempts.getPendingCashMovement', [
      employeeId,
      shiftId,
    ])) as PendingCashMovement | null;
  }
  contextCheck(employeeId, shiftId, false);
  const db = await getDb();
  const rows = await db.select<{ value: unknown }>('SELECT value FROM settings WHERE key = $1', [
    pendingCashMovementKey(employeeId, shiftId),
  ]);
  contextCheck(employeeId, shiftId, false);
  if (rows.length === 0 || rows[0].value === null) return null;
  return parsePendingCashMovement(String(rows[0].value), shiftId);
}

export async function retainCashMovement(employeeId: string, request: CashMovementIntent): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('shiftCashAttempts.retainCashMovement', [employeeId, request]);
    return;
  }
  const shiftId = request?.shiftId;
  contextCheck(employeeId, shiftId, true);
  const text = canonical(parsePendingCashMovement(request, shiftId));
  const key = pendingCashMovementKey(employeeId, shiftId);
  await inTransaction(async (tx) => {
    const rows = await tx.select<{ value: unknown }>('SELECT value FROM settings WHERE key = $1', [key]);
    contextCheck(employeeId, shiftId, true);
    if (rows.length > 0) {
      let stored: string | null = null;
      try {
        stored = canonical(parsePendingCashMovement(String(rows[0].value), shiftId));
      } catch {
        stored = null;
      }
      if (stored !== text) throw new Error('Resolve the pending cash movement before starting another');
      return;
    }
    await tx.execute('INSERT INTO settings (key, value) VALUES ($1, $2)', [key, text]);
    contextCheck(employeeId, shiftId, true);
  });
}

/** Retires the intent once its movement is on record; otherwise leaves it in place. */
export async function resolveCashMovement(employeeId: string, request: CashMovementIntent): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('shiftCashAttempts.resolveCashMovement', [employeeId, request]);
    return;
  }
  const shiftId = request?.shiftId;
  contextCheck(employeeId, shiftId, true);
  const movement = parsePendingCashMovement(request, shiftId);
  const db = await getDb();
  await db.execute(
    `DELETE FROM settings WHERE key = $1 AND value = $2 AND EXISTS (
       SELECT 1 FROM cash_movements WHERE id = $3 AND shift_id = $4 AND amount = $5 AND kind = $6
         AND employee_id = $7 AND reason IS $8)`,
    [
      pendingCashMovementKey(employeeId, shiftId),
      canonical(movement),
      movement.movementId,
      shiftId,
      movement.amount,
      movement.kind,
      employeeId,
      movement.reason ?? null,
    ],
  );
}
