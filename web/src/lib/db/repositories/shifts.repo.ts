// Shifts: the cash-drawer session of one register. A shift opens with a
// float, gathers the register's sales, returns and cash movements, and closes
// against a counted amount; closing also posts every unposted sale and
// return of the shift to stock, exactly once.
import { getDb, isStoreRegister, session, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { requireSafeInteger, requireSafeMoney, sumSafeIntegers } from '../../domain/money';
import { captureMutationContext, guardExecutor, inMutation } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { enqueueSync } from './syncOutbox.repo';
import { applyProductStockDelta, COLS as PRODUCT_COLS, enqueueProductSnapshot } from './stock';
import { enqueueSaleSnapshot } from './saleRecord';

export interface ShiftRecord {
  id: string;
  terminal_id: string;
  employee_id: string;
  opened_at: string;
  closed_at: string | null;
  opening_float: number;
  expected_cash: number | null;
  counted_cash: number | null;
  variance: number | null;
  status: 'open' | 'closed' | string;
  x_report_json: string | null;
  z_report_json: string | null;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  is_synced: number;
}

export interface CashBreakdown {
  openingFloat: number;
  saleCash: number;
  cashIn: number;
  cashOut: number;
  changeGiven: number;
  expectedCash: number;
}

export interface XReport {
  shiftId: string;
  openedAt: string;
  openedBy: string;
  openingFloat: number;
  expectedCash: number;
  grossSales: number;
  salesCount: number;
  byPaymentMethod: { method: string; total: number }[];
  cashIn: number;
  /** Cash taken out of the drawer and paid out (expenses, suppliers); cash refunds are apart. */
  cashOut: number;
  /** Cash paid back to customers for returns. */
  cashRefunds: number;
  changeGiven: number;
}

export interface CashMovementRequest {
  shiftId: string;
  amount: number;
  kind: 'cash_in' | 'cash_out';
  reason?: string | null;
  movementId?: string;
}

const SHIFT_COLS =
  'id, terminal_id, employee_id, opened_at, closed_at, opening_float, expected_cash, counted_cash, variance, status, ' +
  'x_report_json, z_report_json, created_at, updated_at, deleted_at, is_synced';

const orNull = <T>(value: T | undefined | null): T | null => (value === undefined ? null : value);

export function mapShiftRow(row: Row): ShiftRecord {
  const float = requireSafeMoney(row.opening_float, 'Shift opening float');
  if (float < 0) throw new Error('Shift opening float cannot be negative');
  let counted: number | null = null;
  if (row.counted_cash !== null && row.counted_cash !== undefined) {
    counted = requireSafeMoney(row.counted_cash, 'Shift counted cash');
    if (counted < 0) throw new Error('Shift counted cash cannot be negative');
  }
  const expected =
    row.expected_cash === null || row.expected_cash === undefined
      ? null
      : requireSafeMoney(row.expected_cash, 'Shift expected cash');
  const variance =
    row.variance === null || row.variance === undefined ? null : requireSafeMoney(row.variance, 'Shift variance');
  return {
    id: String(row.id),
    terminal_id: row.terminal_id === null || row.terminal_id === undefined ? 'legacy' : String(row.terminal_id),
    employee_id: String(row.employee_id),
    opened_at: String(row.opened_at),
    closed_at: orNull(row.closed_at as string | null),
    opening_float: float,
    expected_cash: expected,
    counted_cash: counted,
    variance,
    status: String(row.status),
    x_report_json: orNull(row.x_report_json as string | null),
    z_report_json: orNull(row.z_report_json as string | null),
    created_at: String(row.created_at),
    updated_at: String(row.updated_at),
    deleted_at: orNull(row.deleted_at as string | null),
    is_synced: Number(row.is_synced ?? 0),
  };
}

/** This register's terminal id: the setting `terminal_id`, or "legacy". */
export async function localTerminalId(db: Executor): Promise<string> {
  const rows = await db.select<{ value: unknown }>("SELECT value FROM settings WHERE key = 'terminal_id'");
  const value = rows[0]?.value;
  return value === null || value === undefined ? 'legacy' : String(value);
}

/**
 * Whether the live shift is open and, when it names a terminal, this
 * register's: the shift that money or goods of this register may be booked to.
 */
export async function isOpenLocalShift(db: Executor, shiftId: string): Promise<boolean> {
  const rows = await db.select<{ status: unknown; terminal_id: unknown }>(
    'SELECT status, terminal_id FROM shifts WHERE id = $1 AND deleted_at IS NULL',
    [shiftId],
  );
  const shift = rows[0];
  if (!shift || shift.status !== 'open') return false;
  return (
    shift.terminal_id === null || shift.terminal_id === undefined || shift.terminal_id === (await localTerminalId(db))
  );
}

/** The note stored with a closed shift's variance, or null. */
export function shiftVarianceReason(zReportJson: string | null | undefined): string | null {
  if (typeof zReportJson !== 'string') return null;
  try {
    const value = JSON.parse(zReportJson) as { varianceReason?: unknown };
    return typeof value?.varianceReason === 'string' && value.varianceReason.trim() !== ''
      ? value.varianceReason
      : null;
  } catch {
    return null;
  }
}

async function forward<T>(name: string, args: unknown[]): Promise<T> {
  return (await storeCommand(`shifts.${name}`, args)) as T;
}

// ---------------------------------------------------------------- expected cash

interface MovementSums {
  cash_in: number;
  sale_cash: number;
  cash_out: number;
  payout: number;
  change_due: number;
}

async function movementSums(db: Executor, shiftId: string, label: string): Promise<MovementSums> {
  const rows = await db.select<{ kind: string; total: unknown }>(
    'SELECT kind, COALESCE(SUM(amount), 0) AS total FROM cash_movements WHERE shift_id = $1 GROUP BY kind',
    [shiftId],
  );
  const sums: MovementSums = { cash_in: 0, sale_cash: 0, cash_out: 0, payout: 0, change_due: 0 };
  for (const row of rows) {
    if (row.kind in sums) sums[row.kind as keyof MovementSums] = requireSafeMoney(row.total, label);
  }
  return sums;
}

function expectedFrom(float: number, sums: MovementSums): number {
  const inflow = sumSafeIntegers([sums.cash_in, sums.sale_cash], 'Shift cash inflow');
  const outflow = sumSafeIntegers([sums.cash_out, sums.payout, sums.change_due], 'Shift cash outflow');
  return sumSafeIntegers([float, inflow, -outflow], 'Expected shift cash');
}

/** Opening float plus cash in and sale cash, less cash out, payouts and change given. */
export async function computeExpectedCash(shiftId: string, tx?: Executor): Promise<number> {
  if (isStoreRegister() && !tx) return forward('computeExpectedCash', [shiftId]);
  const db = tx ?? (await getDb());
  const rows = await db.select<{ opening_float: unknown }>('SELECT opening_float FROM shifts WHERE id = $1', [shiftId]);
  if (rows.length === 0) throw new Error(`Shift not found: ${shiftId}`);
  const float = requireSafeMoney(rows[0].opening_float, 'Shift opening float');
  return expectedFrom(float, await movementSums(db, shiftId, 'Shift cash movement'));
}

export async function getShiftCashBreakdown(shiftId: string): Promise<CashBreakdown> {
  if (isStoreRegister()) return forward('getShiftCashBreakdown', [shiftId]);
  const db = await getDb();
  const rows = await db.select<{ opening_float: unknown }>(
    'SELECT opening_float FROM shifts WHERE id = $1 AND deleted_at IS NULL',
    [shiftId],
  );
  if (rows.length === 0) throw new Error('Shift not found');
  const float = requireSafeMoney(rows[0].opening_float, 'Shift opening float');
  const sums = await movementSums(db, shiftId, 'Shift cash movement');
  const cashOut = sumSafeIntegers([sums.cash_out, sums.payout], 'Shift cash out');
  return {
    openingFloat: float,
    saleCash: sums.sale_cash,
    cashIn: sums.cash_in,
    cashOut,
    changeGiven: sums.change_due,
    expectedCash: sumSafeIntegers(
      [float, sums.sale_cash, sums.cash_in, -cashOut, -sums.change_due],
      'Expected shift cash',
    ),
  };
}

// ---------------------------------------------------------------- snapshot

export async function enqueueShiftSnapshot(
  db: Executor,
  shiftId: string,
  enqueuedAt: string,
  record?: ShiftRecord | Row | null,
): Promise<void> {
  let shift: Row | null = (record as Row | null | undefined) ?? null;
  if (!shift) {
    const rows = await db.select(`SELECT ${SHIFT_COLS} FROM shifts WHERE id = $1`, [shiftId]);
    shift = rows[0] ?? null;
  }
  if (!shift) return;
  const movements = await db.select(
    `SELECT id, shift_id, amount, kind, reason, reference_id, employee_id, created_at
     FROM cash_movements WHERE shift_id = $1 ORDER BY created_at, id`,
    [shiftId],
  );
  await enqueueSync(db, 'shift', shiftId, { ...shift, cash_movements: movements }, enqueuedAt);
}

// ---------------------------------------------------------------- open

export async function openShift(employeeId: string, openingFloat: number): Promise<string> {
  if (isStoreRegister()) return forward('openShift', [employeeId, openingFloat]);
  const user = session.user;
  const check = () => {
    if (!user || session.user !== user || user.id !== employeeId) {
      throw new Error('A shift must belong to the signed-in employee');
    }
  };
  check();
  if (typeof openingFloat !== 'number' || !Number.isSafeInteger(openingFloat) || openingFloat < 0) {
    throw new Error('Opening float must be a non-negative integer amount');
  }
  const id = await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const terminalId = await localTerminalId(tx);
    const open = await tx.select(
      "SELECT id FROM shifts WHERE terminal_id = $1 AND status = 'open' AND deleted_at IS NULL LIMIT 1",
      [terminalId],
    );
    if (open.length > 0) throw new Error('A shift is already open');
    const shiftId = uid();
    const now = nowIso();
    await tx.execute(
      `INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, 'open', $4, $4, 0)`,
      [shiftId, terminalId, employeeId, now, openingFloat],
    );
    await enqueueShiftSnapshot(tx, shiftId, now);
    check();
    return shiftId;
  });
  check();
  return id;
}

export async function getOpenShift(): Promise<ShiftRecord | null> {
  if (isStoreRegister()) return forward('getOpenShift', []);
  const db = await getDb();
  const terminalId = await localTerminalId(db);
  const rows = await db.select(
    `SELECT ${SHIFT_COLS} FROM shifts WHERE terminal_id = $1 AND status = 'open' AND deleted_at IS NULL
     ORDER BY opened_at DESC, id DESC LIMIT 1`,
    [terminalId],
  );
  return rows.length === 0 ? null : mapShiftRow(rows[0]);
}

// ---------------------------------------------------------------- cash in and out

async function readMovement(db: Executor, id: string): Promise<Row | null> {
  const rows = await db.select(
    'SELECT id, shift_id, amount, kind, reason, employee_id FROM cash_movements WHERE id = $1',
    [id],
  );
  return rows[0] ?? null;
}

function sameMovement(row: Row, request: CashMovementRequest, employeeId: string | undefined): boolean {
  return (
    row.shift_id === request.shiftId &&
    row.amount === request.amount &&
    row.kind === request.kind &&
    (row.reason ?? null) === (request.reason ?? null) &&
    row.employee_id === employeeId
  );
}

/** Records a manual cash in or out on the active shift; a retry with the same id records nothing more. */
export async function addCashMovement(request: CashMovementRequest): Promise<string> {
  if (isStoreRegister()) return forward('addCashMovement', [request]);
  const check = captureMutationContext('open_drawer', 'Cash movement permission required');
  const employeeId = session.user?.id;
  if (session.shiftId !== request.shiftId) throw new Error('Cash movements must belong to the active shift');
  if (typeof request.amount !== 'number' || !Number.isSafeInteger(request.amount) || request.amount <= 0) {
    throw new Error('Cash movement amount must be a positive integer amount');
  }
  // Only the two manual kinds: sale cash, change and payouts are written by their own operations.
  if (request.kind !== 'cash_in' && request.kind !== 'cash_out') {
    throw new Error('Cash movement kind must be cash in or cash out');
  }
  const id = request.movementId === undefined || request.movementId === null ? uid() : String(request.movementId);
  if (id.trim() === '') throw new Error('Cash movement ID is required');
  const sessionCheck = () => {
    try {
      check();
    } catch {
      throw new Error('Cash movement session changed');
    }
  };
  try {
    await inMutation(sessionCheck, async (tx) => {
      const existing = await readMovement(tx, id);
      if (existing) {
        if (!sameMovement(existing, request, employeeId)) {
          throw new Error('Cash movement retry does not match the original request');
        }
        return;
      }
      const terminalId = await localTerminalId(tx);
      const shifts = await tx.select<{ terminal_id: string }>(
        "SELECT terminal_id FROM shifts WHERE id = $1 AND status = 'open' AND deleted_at IS NULL",
        [request.shiftId],
      );
      if (shifts.length === 0 || (shifts[0].terminal_id ?? 'legacy') !== terminalId) {
        throw new Error('Cannot record a cash movement on a closed or foreign shift');
      }
      const now = nowIso();
      await tx.execute(
        `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, employee_id, created_at, is_synced)
         VALUES ($1, $2, $3, $4, $5, $6, $7, 0)`,
        [id, request.shiftId, request.amount, request.kind, request.reason ?? null, employeeId, now],
      );
      await enqueueShiftSnapshot(tx, request.shiftId, now);
    });
  } catch (error) {
    // The commit may have happened with its reply lost: what is stored decides.
    let stored: Row | null = null;
    try {
      stored = await readMovement(await getDb(), id);
    } catch {
      stored = null;
    }
    if (stored && sameMovement(stored, request, employeeId)) return id;
    throw error;
  }
  return id;
}

// ---------------------------------------------------------------- close

async function postShiftStock(tx: Executor, shiftId: string, timestamp: string): Promise<void> {
  const productCols = PRODUCT_COLS.split(', ')
    .map((c) => `p.${c} AS p_${c}`)
    .join(', ');
  const items = await tx.select(
    `SELECT si.sale_id, si.product_id, si.qty_milli, s.employee_id, ${productCols}
     FROM sale_items si JOIN sales s ON s.id = si.sale_id JOIN products p ON p.id = si.product_id
     WHERE s.shift_id = $1 AND s.status IN ('completed', 'refunded') AND s.stock_posted = 0
       AND s.deleted_at IS NULL AND si.deleted_at IS NULL AND si.product_id IS NOT NULL
     ORDER BY s.id, si.created_at, si.id`,
    [shiftId],
  );
  const changed = new Set<string>();
  const salesSeen = new Set<string>();
  for (const item of items) {
    const known: Row = {};
    for (const key of Object.keys(item)) if (key.startsWith('p_')) known[key.slice(2)] = item[key];
    const qty = requireSafeInteger(item.qty_milli, 'Sale quantity');
    const ids = await applyProductStockDelta({
      db: tx,
      productId: String(item.product_id),
      deltaMilli: -qty,
      reason: 'sale',
      referenceId: String(item.sale_id),
      employeeId: (item.employee_id as string | null) ?? null,
      timestamp,
      knownProduct: known,
    });
    for (const id of ids) changed.add(id);
    salesSeen.add(String(item.sale_id));
  }
  await tx.execute(
    `UPDATE sales SET stock_posted = 1, updated_at = $2, is_synced = 0
     WHERE shift_id = $1 AND status IN ('completed', 'refunded') AND stock_posted = 0`,
    [shiftId, timestamp],
  );
  for (const id of changed) await enqueueProductSnapshot(tx, id, timestamp);
  for (const id of salesSeen) await enqueueSaleSnapshot(tx, id, timestamp);
}

async function closedResult(db: Executor, row: Row): Promise<ShiftRecord & { expected: number }> {
  const record = mapShiftRow(row);
  const expected = record.expected_cash ?? (await computeExpectedCash(record.id, db));
  return { ...record, expected };
}

/**
 * Closes the active shift: freezes expected, counted and variance, writes the
 * Z snapshot and posts the shift's stock. A repeated close of a closed shift
 * (a lost reply) returns the stored figures and changes nothing.
 */
export async function closeShift(
  shiftId: string,
  countedCash: number,
  varianceReason = '',
): Promise<ShiftRecord & { expected: number }> {
  if (isStoreRegister()) return forward('closeShift', [shiftId, countedCash, varianceReason]);
  if (!session.can('close_shift')) throw new Error('Shift close permission required');
  const user = session.user;
  if (!user || session.shiftId !== shiftId) throw new Error('Only the active shift can be closed');
  const check = () => {
    if (session.user !== user || session.shiftId !== shiftId || !session.can('close_shift')) {
      throw new Error('Shift close session changed');
    }
  };
  if (typeof countedCash !== 'number' || !Number.isSafeInteger(countedCash) || countedCash < 0) {
    throw new Error('Counted cash must be a non-negative integer amount');
  }
  const note = String(varianceReason ?? '').trim();
  if (note.length > 240) throw new Error('Cash variance note must be 240 characters or less');

  try {
    const result = await inTransaction(async (raw) => {
      const tx = guardExecutor(raw, check);
      check();
      const rows = await tx.select(`SELECT ${SHIFT_COLS} FROM shifts WHERE id = $1`, [shiftId]);
      if (rows.length === 0) throw new Error(`Shift not found: ${shiftId}`);
      const row = rows[0];
      const terminalId = await localTerminalId(tx);
      const shiftTerminal =
        row.terminal_id === null || row.terminal_id === undefined ? 'legacy' : String(row.terminal_id);
      if (row.status === 'open' && shiftTerminal !== terminalId)
        throw new Error('Cannot close another terminal’s shift');
      if (row.status === 'closed') return closedResult(tx, row);
      if (row.status !== 'open') throw new Error(`Cannot close shift in ${String(row.status)} state`);

      const expected = await computeExpectedCash(shiftId, tx);
      const variance = sumSafeIntegers([countedCash, -expected], 'Shift variance');
      if (variance !== 0 && note === '') throw new Error('Cash variance requires a reason');
      const now = nowIso();
      await postShiftStock(tx, shiftId, now);
      const zReport = {
        expected,
        countedCash,
        variance,
        varianceReason: variance === 0 ? null : note,
        closedAt: now,
      };
      const update = await tx.execute(
        `UPDATE shifts SET status = 'closed', closed_at = $2, updated_at = $2, expected_cash = $3, counted_cash = $4,
           variance = $5, z_report_json = $6, is_synced = 0
         WHERE id = $1 AND terminal_id = $7 AND status = 'open'`,
        [shiftId, now, expected, countedCash, variance, JSON.stringify(zReport), terminalId],
      );
      if (update === null || update === undefined || typeof update.rowsAffected !== 'number') {
        throw new Error('Closing the shift returned no result');
      }
      if (update.rowsAffected === 0) throw new Error('Shift is not open — it may have been closed elsewhere');
      const after = await tx.select(`SELECT ${SHIFT_COLS} FROM shifts WHERE id = $1`, [shiftId]);
      if (after.length === 0) throw new Error(`Shift not found after closing: ${shiftId}`);
      const record = mapShiftRow(after[0]);
      await enqueueShiftSnapshot(tx, shiftId, now, after[0]);
      check();
      return { ...record, expected };
    });
    check();
    return result;
  } catch (error) {
    let row: Row | null = null;
    try {
      const db = await getDb();
      row = (await db.select(`SELECT ${SHIFT_COLS} FROM shifts WHERE id = $1`, [shiftId]))[0] ?? null;
      if (row && row.status === 'closed') return await closedResult(db, row);
    } catch {
      // Fall through to the original failure.
    }
    throw error;
  }
}

// ---------------------------------------------------------------- reports

export async function buildXReport(shiftId: string): Promise<XReport> {
  if (isStoreRegister()) return forward('buildXReport', [shiftId]);
  const db = await getDb();
  const rows = await db.select(
    `SELECT s.id, s.opened_at, s.opening_float, s.status, s.expected_cash, e.full_name
     FROM shifts s LEFT JOIN employees e ON e.id = s.employee_id WHERE s.id = $1`,
    [shiftId],
  );
  if (rows.length === 0) throw new Error(`Shift not found: ${shiftId}`);
  const shift = rows[0];
  const expectedCash = await computeExpectedCash(shiftId, db);
  if (shift.status === 'closed') {
    const stored =
      shift.expected_cash === null || shift.expected_cash === undefined
        ? null
        : requireSafeMoney(shift.expected_cash, 'Closed shift expected cash');
    if (stored !== expectedCash) throw new Error('Closed shift cash does not reconcile with its movements');
  }
  const [sales] = await db.select(
    `SELECT COALESCE(SUM(total), 0) AS gross, COUNT(*) AS count FROM sales
     WHERE shift_id = $1 AND deleted_at IS NULL AND status IN ('completed', 'refunded')`,
    [shiftId],
  );
  const methods = await db.select<{ method: string; total: unknown }>(
    `SELECT p.method, SUM(p.amount) AS total FROM sale_payments p JOIN sales s ON s.id = p.sale_id
     WHERE s.shift_id = $1 AND s.deleted_at IS NULL AND s.status IN ('completed', 'refunded') AND p.deleted_at IS NULL
     GROUP BY p.method ORDER BY p.method`,
    [shiftId],
  );
  const sums = await movementSums(db, shiftId, 'Shift cash movement');
  const [refunds] = await db.select(
    "SELECT COALESCE(SUM(amount), 0) AS total FROM cash_movements WHERE shift_id = $1 AND kind = 'cash_out' AND reason = 'refund'",
    [shiftId],
  );
  const cashRefunds = requireSafeMoney(refunds.total, 'Shift cash refunds');
  return {
    shiftId: String(shift.id),
    openedAt: String(shift.opened_at),
    openedBy: shift.full_name === null || shift.full_name === undefined ? '' : String(shift.full_name),
    openingFloat: requireSafeMoney(shift.opening_float, 'Shift opening float'),
    expectedCash,
    grossSales: requireSafeMoney(sales.gross, 'Shift gross sales'),
    salesCount: Number(sales.count),
    byPaymentMethod: methods.map((m) => ({
      method: String(m.method),
      total: requireSafeMoney(m.total, 'Shift tender total'),
    })),
    cashIn: requireSafeMoney(sums.cash_in, 'Shift cash in'),
    cashOut: sumSafeIntegers([sums.cash_out, sums.payout, -cashRefunds], 'Shift cash out'),
    cashRefunds,
    changeGiven: requireSafeMoney(sums.change_due, 'Shift change given'),
  };
}

export type ShiftListEntry = ShiftRecord & { employee_name?: string };

/** The shift archive of every register, newest first; refuses when a closed shift's cash does not reconcile. */
export async function listShifts(limit = 50): Promise<ShiftListEntry[]> {
  if (isStoreRegister()) return forward('listShifts', [limit]);
  const db = await getDb();
  const bounded = typeof limit === 'number' && Number.isFinite(limit) ? Math.max(1, Math.floor(limit)) : 50;
  const rows = await db.select(
    `SELECT ${SHIFT_COLS.split(', ')
      .map((c) => `s.${c}`)
      .join(', ')}, e.full_name AS employee_name,
       (SELECT COALESCE(SUM(CASE WHEN m.kind IN ('cash_in', 'sale_cash') THEN m.amount ELSE 0 END), 0)
          FROM cash_movements m WHERE m.shift_id = s.id) AS inflows,
       (SELECT COALESCE(SUM(CASE WHEN m.kind IN ('cash_out', 'payout', 'change_due') THEN m.amount ELSE 0 END), 0)
          FROM cash_movements m WHERE m.shift_id = s.id) AS outflows
     FROM shifts s LEFT JOIN employees e ON e.id = s.employee_id
     WHERE s.deleted_at IS NULL ORDER BY s.opened_at DESC, s.id DESC LIMIT $1`,
    [bounded],
  );
  return rows.map((row) => {
    const record: ShiftListEntry = mapShiftRow(row);
    if (row.employee_name !== null && row.employee_name !== undefined) record.employee_name = String(row.employee_name);
    if (record.status === 'closed') {
      const inflows = requireSafeMoney(row.inflows, 'Shift cash inflows');
      const outflows = requireSafeMoney(row.outflows, 'Shift cash outflows');
      const reconciled = sumSafeIntegers([record.opening_float, inflows, -outflows], 'Reconciled shift cash');
      if (record.expected_cash !== reconciled)
        throw new Error('Closed shift cash does not reconcile with its movements');
    }
    return record;
  });
}
