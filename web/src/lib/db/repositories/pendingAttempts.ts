// The one design of the purchasing attempts (receiving, purchase returns,
// supplier payments, supplier stock returns). Before posting, a screen keeps
// its request, with its attempt id, as a `pending_…` settings row whose value
// is the normalised request's JSON text (`version` 1 first, absent optional
// fields left out, so one request always gives one text). After posting it
// resolves the row; on the next visit a row left behind means the outcome is
// unknown, and the recorded-check of the posting operation says which.
//
// Retain is a plain insert (never an overwrite); resolve and cancel confirm
// and delete in one transaction, deleting only the very key and value they
// read, so no posting can come between the answer and the removal.
import { getDb, isStoreRegister, session, storeCommand, type Executor } from '../../runtime';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction } from '../../domain/util';

export interface AttemptTexts {
  permission: string;
  context: string;
  invalid: string;
  retainShift: string;
  anotherPending: string;
  notRecorded: string;
}

export interface AttemptArea<R extends { employeeId: string }, Owner, Result> {
  /** The business-operation area, for forwarding to the store. */
  area: string;
  names: { get: string; retain: string; resolve: string; cancel: string };
  texts: AttemptTexts;
  key(owner: Owner): string;
  ownerOf(record: R): Owner;
  employeeOf(owner: Owner): string;
  /** Checks a stored or given request against its owner and gives its normalised form, keys in order. */
  parse(value: unknown, owner: Owner): R;
  /** The owner a given request names (its own ids). */
  ownerOfRequest(value: unknown): Owner;
  permissions(record: R | null): string[];
  /** The shift the session must hold to retain the request, or null when the request needs none. */
  retainShift(record: R): string | null;
  confirm(record: R, tx: Executor): Promise<Result | null>;
}

export type AttemptCheck = () => void;

function attemptGuard(texts: AttemptTexts, employeeId: string, permissions: readonly string[]): AttemptCheck {
  const user = session.user;
  const shiftId = session.shiftId;
  const check = () => {
    if (permissions.some((p) => !session.can(p))) throw new Error(texts.permission);
    if (user === null || session.user !== user || user.id !== employeeId || session.shiftId !== shiftId) {
      throw new Error(texts.context);
    }
  };
  check();
  return check;
}

function parseText<R extends { employeeId: string }, O, X>(area: AttemptArea<R, O, X>, text: string, owner: O): R {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(area.texts.invalid);
  }
  return area.parse(value, owner);
}

/** The request's normalised form: serialised with version 1 and parsed back. */
export function normalizeAttempt<R extends { employeeId: string }, O, X>(
  area: AttemptArea<R, O, X>,
  request: unknown,
): R {
  if (request === null || typeof request !== 'object' || Array.isArray(request)) throw new Error(area.texts.invalid);
  const owner = area.ownerOfRequest(request);
  return parseText(area, JSON.stringify({ ...(request as object), version: 1 }), owner);
}

async function readRow(db: Executor, key: string): Promise<string | null> {
  const rows = await db.select<{ value: unknown }>('SELECT value FROM settings WHERE key = $1', [key]);
  return rows.length === 0 || typeof rows[0].value !== 'string' ? null : (rows[0].value as string);
}

export async function getPendingAttempt<R extends { employeeId: string }, O, X>(
  area: AttemptArea<R, O, X>,
  owner: O,
  forwardArgs: unknown[],
): Promise<R | null> {
  if (isStoreRegister()) return (await storeCommand(`${area.area}.${area.names.get}`, forwardArgs)) as R | null;
  const employeeId = area.employeeOf(owner);
  const check = attemptGuard(area.texts, employeeId, area.permissions(null));
  const stored = await readRow(guardExecutor(await getDb(), check), area.key(owner));
  if (stored === null) return null;
  const record = parseText(area, stored, owner);
  // A pending request that pays is shown only to someone who may pay.
  attemptGuard(area.texts, employeeId, area.permissions(record));
  check();
  return record;
}

export async function retainAttempt<R extends { employeeId: string }, O, X>(
  area: AttemptArea<R, O, X>,
  request: unknown,
): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand(`${area.area}.${area.names.retain}`, [request]);
    return;
  }
  const record = normalizeAttempt(area, request);
  const text = JSON.stringify(record);
  const owner = area.ownerOf(record);
  const check = attemptGuard(area.texts, record.employeeId, area.permissions(record));
  const shift = area.retainShift(record);
  if (shift !== null && shift !== session.shiftId) throw new Error(area.texts.retainShift);
  const key = area.key(owner);
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const stored = await readRow(tx, key);
    if (stored !== null) {
      if (JSON.stringify(parseText(area, stored, owner)) !== text) throw new Error(area.texts.anotherPending);
      return;
    }
    await tx.execute('INSERT INTO settings (key, value) VALUES ($1, $2)', [key, text]);
  });
}

async function settle<R extends { employeeId: string }, O, X>(
  area: AttemptArea<R, O, X>,
  request: unknown,
  mode: 'resolve' | 'cancel',
): Promise<X | null> {
  const record = normalizeAttempt(area, request);
  const text = JSON.stringify(record);
  const owner = area.ownerOf(record);
  const check = attemptGuard(area.texts, record.employeeId, area.permissions(record));
  const key = area.key(owner);
  return inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const stored = await readRow(tx, key);
    if (stored !== null && JSON.stringify(parseText(area, stored, owner)) !== text)
      throw new Error(area.texts.anotherPending);
    const recorded = await area.confirm(record, tx);
    if (mode === 'resolve' && recorded === null) throw new Error(area.texts.notRecorded);
    if (stored !== null) await tx.execute('DELETE FROM settings WHERE key = $1 AND value = $2', [key, stored]);
    return recorded;
  });
}

/** Removes the pending row of a recorded attempt; refuses while the attempt is not recorded. */
export async function resolveAttempt<R extends { employeeId: string }, O, X>(
  area: AttemptArea<R, O, X>,
  request: unknown,
): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand(`${area.area}.${area.names.resolve}`, [request]);
    return;
  }
  await settle(area, request, 'resolve');
}

/**
 * Removes the pending row and answers with the recorded result, or null when
 * the attempt was never recorded (and, with its row gone, cannot be any more).
 */
export async function cancelAttempt<R extends { employeeId: string }, O, X>(
  area: AttemptArea<R, O, X>,
  request: unknown,
): Promise<X | null> {
  if (isStoreRegister()) return (await storeCommand(`${area.area}.${area.names.cancel}`, [request])) as X | null;
  return settle(area, request, 'cancel');
}

// ---------------------------------------------------------------- field checks shared by the parsers

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function nonBlank(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

export function safeAtLeast(value: unknown, min: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= min;
}

/** Text trimmed, or null when absent, null or blank; anything else is refused with the invalid text. */
export function optionalText(value: unknown, invalid: string): string | null {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string') throw new Error(invalid);
  return value.trim() === '' ? null : value.trim();
}
