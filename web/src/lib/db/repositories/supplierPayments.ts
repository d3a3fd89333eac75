// Supplier payments and payables. A payment is made to a supplier as a whole
// and allocated to its open purchases, oldest first (one purchase may be
// served first); cash leaves the shift's drawer as a payout, and a voided cash
// payment comes back into the same shift as a cash-in. The payable balance is
// the received purchases' totals less their returns and allocated payments,
// less the credit of receipt-free stock returns. Part of the `purchases` area.
import { getDb, isStoreRegister, session, uid, type Executor, type Row } from '../../runtime';
import { requireSafeMoney, sumSafeIntegers } from '../../domain/money';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { writeAudit } from './auditLog';
import { enqueueSync } from './syncOutbox.repo';
import { isOpenLocalShift } from './shifts.repo';
import {
  assertPaymentShape,
  currentPurchaseAction,
  forwardPurchases,
  PAID_TOTAL_SQL,
  pick,
  RETURNED_TOTAL_SQL,
  trimmedOrNull,
  type PurchaseCheck,
  type SupplierPaymentMethod,
} from './purchasing';

export interface SupplierPaymentRequest {
  paymentId?: string;
  supplierId: string;
  employeeId: string;
  shiftId?: string | null;
  amount: number;
  method: SupplierPaymentMethod;
  reference?: string | null;
  note?: string | null;
}

export interface SupplierPaymentResult {
  paymentId: string;
  amount: number;
}

export interface SupplierBalanceRow {
  id: string;
  name: string;
  phone: string | null;
  payment_terms_days: number;
  purchase_total: number;
  returned_total: number;
  paid_total: number;
  balance: number;
  overdue_balance: number;
  oldest_due_at: string | null;
}

export interface SupplierPaymentRow {
  id: string;
  supplier_id: string;
  supplier_name: string;
  amount: number;
  method: string;
  employee_name: string;
  reference: string | null;
  note: string | null;
  status: string;
  void_reason: string | null;
  created_at: string;
}

const DIFFERENT_PAYMENT = 'Payment attempt ID belongs to a different or incomplete transaction';

function copyRequest(request: SupplierPaymentRequest): SupplierPaymentRequest {
  return { ...request };
}

function paymentIdOf(request: SupplierPaymentRequest): string | null {
  if (request.paymentId === undefined || request.paymentId === null) return null;
  const id = typeof request.paymentId === 'string' ? request.paymentId.trim() : '';
  if (id === '') throw new Error('Payment attempt ID is required');
  return id;
}

/** A cash payment's shift must be this register's open shift. */
async function verifyCashShift(tx: Executor, shiftId: unknown): Promise<void> {
  if (typeof shiftId !== 'string' || shiftId.trim() === '')
    throw new Error('Cash supplier payments require an open shift');
  if (!(await isOpenLocalShift(tx, shiftId)))
    throw new Error('Cannot record a cash supplier payment on a closed shift');
}

// ---------------------------------------------------------------- snapshot

const PAYMENT_COLS = [
  'id',
  'supplier_id',
  'amount',
  'method',
  'shift_id',
  'employee_id',
  'reference',
  'note',
  'status',
  'void_reason',
  'voided_by',
  'created_at',
  'updated_at',
];
const ALLOCATION_COLS = ['id', 'payment_id', 'purchase_id', 'amount', 'created_at', 'updated_at'];
const CASH_COLS = ['id', 'shift_id', 'amount', 'kind', 'reason', 'reference_id', 'employee_id', 'created_at'];

export async function enqueueSupplierPaymentSnapshot(
  db: Executor,
  paymentId: string,
  enqueuedAt: string,
): Promise<void> {
  const rows = await db.select(`SELECT ${PAYMENT_COLS.join(', ')} FROM supplier_payments WHERE id = $1`, [paymentId]);
  if (rows.length === 0) throw new Error('Supplier payment was not created');
  const allocations = await db.select(
    `SELECT ${ALLOCATION_COLS.join(', ')} FROM supplier_payment_allocations
     WHERE payment_id = $1 AND deleted_at IS NULL ORDER BY created_at, id`,
    [paymentId],
  );
  const cash = await db.select(
    `SELECT ${CASH_COLS.join(', ')} FROM cash_movements WHERE reference_id = $1 ORDER BY created_at, id`,
    [paymentId],
  );
  await enqueueSync(
    db,
    'supplier_payment',
    paymentId,
    {
      ...pick(rows[0], PAYMENT_COLS),
      allocations: allocations.map((r) => pick(r, ALLOCATION_COLS)),
      cash_movements: cash.map((r) => pick(r, CASH_COLS)),
    },
    enqueuedAt,
  );
}

// ---------------------------------------------------------------- recorded check

/** The recorded payment when it is exactly this request, null when no payment has the id. */
export async function findRecordedSupplierPayment(
  tx: Executor,
  request: SupplierPaymentRequest,
): Promise<SupplierPaymentResult | null> {
  const paymentId = paymentIdOf(request);
  if (paymentId === null) return null;
  const rows = await tx.select(
    `SELECT id, supplier_id, amount, method, shift_id, employee_id, reference, note, status, deleted_at
     FROM supplier_payments WHERE id = $1`,
    [paymentId],
  );
  if (rows.length === 0) return null;
  const p = rows[0];
  const shiftId = request.shiftId ?? null;
  const same =
    p.status === 'completed' &&
    p.deleted_at === null &&
    p.supplier_id === request.supplierId &&
    p.employee_id === request.employeeId &&
    (p.shift_id ?? null) === shiftId &&
    p.amount === request.amount &&
    p.method === request.method &&
    (p.reference ?? null) === trimmedOrNull(request.reference) &&
    (p.note ?? null) === trimmedOrNull(request.note);
  if (!same) throw new Error(DIFFERENT_PAYMENT);
  const allocations = await tx.select<{ amount: unknown; supplier_id: unknown }>(
    `SELECT a.amount, pu.supplier_id FROM supplier_payment_allocations a LEFT JOIN purchases pu ON pu.id = a.purchase_id
     WHERE a.payment_id = $1 AND a.deleted_at IS NULL`,
    [paymentId],
  );
  if (
    allocations.length === 0 ||
    allocations.some(
      (a) =>
        a.supplier_id !== request.supplierId ||
        typeof a.amount !== 'number' ||
        !Number.isSafeInteger(a.amount) ||
        a.amount <= 0,
    ) ||
    sumSafeIntegers(
      allocations.map((a) => a.amount),
      'Supplier payment allocations',
    ) !== request.amount
  ) {
    throw new Error(DIFFERENT_PAYMENT);
  }
  const cash = await tx.select<Row>(
    'SELECT shift_id, employee_id, amount, kind, reason FROM cash_movements WHERE reference_id = $1',
    [paymentId],
  );
  if (request.method === 'cash') {
    const m = cash[0];
    if (
      cash.length !== 1 ||
      m.shift_id !== shiftId ||
      m.employee_id !== request.employeeId ||
      m.amount !== request.amount ||
      m.kind !== 'payout' ||
      m.reason !== 'supplier_payment'
    ) {
      throw new Error(DIFFERENT_PAYMENT);
    }
  } else if (cash.length !== 0) {
    throw new Error(DIFFERENT_PAYMENT);
  }
  return { paymentId, amount: requireSafeMoney(p.amount, 'Supplier payment amount') };
}

// ---------------------------------------------------------------- posting

interface OutstandingPurchase {
  id: string;
  outstanding: number;
}

async function outstandingPurchases(tx: Executor, supplierId: string): Promise<OutstandingPurchase[]> {
  const rows = await tx.select<{ id: string; total: unknown; returned: unknown; paid: unknown }>(
    `SELECT p.id, p.total, ${RETURNED_TOTAL_SQL} AS returned, ${PAID_TOTAL_SQL} AS paid FROM purchases p
     WHERE p.supplier_id = $1 AND p.status = 'received' AND p.deleted_at IS NULL ORDER BY p.created_at, p.id`,
    [supplierId],
  );
  return rows.map((r) => ({
    id: String(r.id),
    outstanding: sumSafeIntegers(
      [
        requireSafeMoney(r.total, 'Supplier purchase total'),
        -requireSafeMoney(r.returned, 'Supplier returns total'),
        -requireSafeMoney(r.paid, 'Supplier payments total'),
      ],
      'Supplier balance',
    ),
  }));
}

async function returnCredit(tx: Executor, supplierId: string): Promise<number> {
  const rows = await tx.select<{ credit: unknown }>(
    `SELECT COALESCE(SUM(supplier_credit), 0) AS credit FROM supplier_returns
     WHERE supplier_id = $1 AND status = 'completed' AND deleted_at IS NULL`,
    [supplierId],
  );
  return requireSafeMoney(rows[0]?.credit ?? 0, 'Supplier return credit');
}

/**
 * Writes one payment inside the caller's transaction: the payment, its
 * allocations to open purchases, the drawer payout for cash, the audit entry
 * and the snapshot. A repeated attempt id returns the recorded payment.
 *
 * The cap: a payment for the supplier as a whole may not exceed the net
 * balance (open purchases less stock-return credit). A payment made for one
 * purchase (the payment at receipt) is capped by that purchase's own open
 * amount instead: credit from stock returns is not allocated to purchases, so
 * the net cap would refuse paying a new delivery in full at the door.
 */
export async function postSupplierPayment(
  tx: Executor,
  request: SupplierPaymentRequest,
  check: PurchaseCheck,
  preferredPurchaseId: string | null = null,
): Promise<SupplierPaymentResult> {
  check();
  assertPaymentShape(request.amount, request.method, request.reference);
  const requestedId = paymentIdOf(request);
  if (requestedId !== null) {
    const recorded = await findRecordedSupplierPayment(tx, request);
    if (recorded) {
      check();
      return recorded;
    }
  }
  const suppliers = await tx.select('SELECT id FROM suppliers WHERE id = $1 AND deleted_at IS NULL', [
    request.supplierId,
  ]);
  if (suppliers.length === 0) throw new Error('Supplier not found');
  const cash = request.method === 'cash';
  if (cash) await verifyCashShift(tx, request.shiftId);
  const purchases = await outstandingPurchases(tx, request.supplierId);
  const credit = await returnCredit(tx, request.supplierId);
  check();
  const preferred = preferredPurchaseId === null ? null : (purchases.find((p) => p.id === preferredPurchaseId) ?? null);
  const cap =
    preferredPurchaseId !== null
      ? Math.max(0, preferred?.outstanding ?? 0)
      : Math.max(0, sumSafeIntegers([...purchases.map((p) => p.outstanding), -credit], 'Supplier balance'));
  if (request.amount > cap) throw new Error('Payment exceeds the outstanding supplier balance');
  const order = preferred ? [preferred, ...purchases.filter((p) => p !== preferred)] : purchases;

  const paymentId = requestedId ?? uid();
  const now = nowIso();
  const shiftId = request.shiftId ?? null;
  await tx.execute(
    `INSERT INTO supplier_payments (id, supplier_id, amount, method, shift_id, employee_id, reference, note, status,
       created_at, updated_at, is_synced)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'completed', $9, $9, 0)`,
    [
      paymentId,
      request.supplierId,
      request.amount,
      request.method,
      shiftId,
      request.employeeId,
      trimmedOrNull(request.reference),
      trimmedOrNull(request.note),
      now,
    ],
  );
  let remaining = request.amount;
  for (const purchase of order) {
    if (remaining === 0) break;
    const share = Math.min(remaining, Math.max(0, purchase.outstanding));
    if (share === 0) continue;
    await tx.execute(
      `INSERT INTO supplier_payment_allocations (id, payment_id, purchase_id, amount, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, $5, 0)`,
      [uid(), paymentId, purchase.id, share, now],
    );
    remaining -= share;
  }
  if (remaining > 0) throw new Error('Payment could not be allocated to supplier purchases');
  if (cash) {
    await tx.execute(
      `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at, is_synced)
       VALUES ($1, $2, $3, 'payout', 'supplier_payment', $4, $5, $6, 0)`,
      [uid(), shiftId, request.amount, paymentId, request.employeeId, now],
    );
  }
  await writeAudit(
    tx,
    request.employeeId,
    'supplier_payment_recorded',
    { paymentId, supplierId: request.supplierId, amount: request.amount, method: request.method },
    now,
  );
  await enqueueSupplierPaymentSnapshot(tx, paymentId, now);
  check();
  return { paymentId, amount: request.amount };
}

function paymentGuard(request: SupplierPaymentRequest, withShift: boolean): PurchaseCheck {
  const shiftGiven = request.shiftId !== undefined && request.shiftId !== null;
  const needsShift = withShift && (request.method === 'cash' || shiftGiven);
  return currentPurchaseAction(
    request.employeeId,
    ['manage_supplier_payments'],
    needsShift ? { required: true, shiftId: request.shiftId ?? null } : { required: false },
  );
}

export async function recordSupplierPayment(input: SupplierPaymentRequest): Promise<SupplierPaymentResult> {
  if (isStoreRegister()) return forwardPurchases('recordSupplierPayment', [input]);
  const request = copyRequest(input);
  const check = paymentGuard(request, true);
  return inTransaction((raw) => postSupplierPayment(guardExecutor(raw, check), request, check));
}

/** Whether the attempt was recorded exactly as asked; writes nothing and works after its shift closed. */
export async function getRecordedSupplierPayment(
  input: SupplierPaymentRequest,
  tx?: Executor,
): Promise<SupplierPaymentResult | null> {
  if (isStoreRegister() && !tx) return forwardPurchases('getRecordedSupplierPayment', [input]);
  const request = copyRequest(input);
  const check = paymentGuard(request, false);
  assertPaymentShape(request.amount, request.method, request.reference);
  if (paymentIdOf(request) === null) throw new Error('Payment attempt ID is required');
  const db = guardExecutor(tx ?? (await getDb()), check);
  return findRecordedSupplierPayment(db, request);
}

export async function voidSupplierPayment(
  paymentId: string,
  employeeId: string,
  reason: string,
  shiftId: string | null,
): Promise<void> {
  if (isStoreRegister()) return forwardPurchases('voidSupplierPayment', [paymentId, employeeId, reason, shiftId]);
  const check = currentPurchaseAction(employeeId, ['manage_supplier_payments']);
  const why = typeof reason === 'string' ? reason.trim() : '';
  if (why === '') throw new Error('Supplier payment void requires a reason');
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const rows = await tx.select(
      'SELECT id, amount, method, shift_id, status FROM supplier_payments WHERE id = $1 AND deleted_at IS NULL',
      [paymentId],
    );
    if (rows.length === 0) throw new Error('Supplier payment not found');
    const payment = rows[0];
    if (payment.status !== 'completed') throw new Error('Supplier payment is already voided');
    const cash = payment.method === 'cash';
    if (cash) {
      if (
        typeof shiftId !== 'string' ||
        shiftId === '' ||
        shiftId !== session.shiftId ||
        shiftId !== payment.shift_id
      ) {
        throw new Error('Cash supplier payment must be voided in its original shift');
      }
      await verifyCashShift(tx, shiftId);
    }
    const now = nowIso();
    await tx.execute(
      `UPDATE supplier_payments SET status = 'voided', void_reason = $2, voided_by = $3, updated_at = $4, is_synced = 0
       WHERE id = $1 AND status = 'completed'`,
      [paymentId, why, employeeId, now],
    );
    if (cash) {
      await tx.execute(
        `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at, is_synced)
         VALUES ($1, $2, $3, 'cash_in', 'supplier_payment_void', $4, $5, $6, 0)`,
        [uid(), shiftId, payment.amount, paymentId, employeeId, now],
      );
    }
    await writeAudit(tx, employeeId, 'supplier_payment_voided', { paymentId, reason: why }, now);
    await enqueueSupplierPaymentSnapshot(tx, paymentId, now);
  });
}

// ---------------------------------------------------------------- reads

/** Every live supplier's payable: active suppliers first, then by name. */
export async function listSupplierBalances(): Promise<SupplierBalanceRow[]> {
  if (isStoreRegister()) return forwardPurchases('listSupplierBalances', []);
  const db = await getDb();
  const now = nowIso();
  const rows = await db.select(
    `WITH eligible AS (
       SELECT p.supplier_id, p.total, p.due_at, ${RETURNED_TOTAL_SQL} AS returned, ${PAID_TOTAL_SQL} AS paid
       FROM purchases p WHERE p.status = 'received' AND p.deleted_at IS NULL AND p.supplier_id IS NOT NULL
     ),
     per_supplier AS (
       SELECT supplier_id, SUM(total) AS purchase_total, SUM(returned) AS linked_returns, SUM(paid) AS paid_total,
              SUM(CASE WHEN due_at IS NOT NULL AND due_at < $1 AND total - returned - paid > 0
                       THEN total - returned - paid ELSE 0 END) AS overdue,
              MIN(CASE WHEN total - returned - paid > 0 THEN due_at END) AS oldest_due_at
       FROM eligible GROUP BY supplier_id
     ),
     credits AS (
       SELECT supplier_id, SUM(supplier_credit) AS credit FROM supplier_returns
       WHERE status = 'completed' AND deleted_at IS NULL GROUP BY supplier_id
     )
     SELECT s.id, s.name, s.phone, s.payment_terms_days, s.active,
            COALESCE(ps.purchase_total, 0) AS purchase_total, COALESCE(ps.linked_returns, 0) AS linked_returns,
            COALESCE(ps.paid_total, 0) AS paid_total, COALESCE(ps.overdue, 0) AS overdue,
            ps.oldest_due_at, COALESCE(c.credit, 0) AS credit
     FROM suppliers s LEFT JOIN per_supplier ps ON ps.supplier_id = s.id LEFT JOIN credits c ON c.supplier_id = s.id
     WHERE s.deleted_at IS NULL
     ORDER BY s.active = 1 DESC, s.name, s.id`,
    [now],
  );
  return rows.map((r) => {
    const purchaseTotal = requireSafeMoney(r.purchase_total, 'Supplier purchase total');
    const linked = requireSafeMoney(r.linked_returns, 'Supplier returns total');
    const credit = requireSafeMoney(r.credit, 'Supplier returns total');
    const paid = requireSafeMoney(r.paid_total, 'Supplier payments total');
    const overdue = requireSafeMoney(r.overdue, 'Supplier overdue balance');
    const returned = sumSafeIntegers([linked, credit], 'Supplier balance');
    const open = sumSafeIntegers([purchaseTotal, -linked, -paid], 'Supplier balance');
    const overdueBalance = Math.max(0, sumSafeIntegers([Math.min(overdue, open), -credit], 'Supplier balance'));
    const terms = r.payment_terms_days;
    return {
      id: String(r.id),
      name: String(r.name),
      phone: r.phone === null || r.phone === undefined ? null : String(r.phone),
      payment_terms_days: typeof terms === 'number' && Number.isFinite(terms) ? terms : 0,
      purchase_total: purchaseTotal,
      returned_total: returned,
      paid_total: paid,
      balance: sumSafeIntegers([purchaseTotal, -returned, -paid], 'Supplier balance'),
      overdue_balance: overdueBalance,
      oldest_due_at:
        overdueBalance > 0 && r.oldest_due_at !== null && r.oldest_due_at !== undefined
          ? String(r.oldest_due_at)
          : null,
    };
  });
}

export async function listSupplierPayments(supplierId: string, limit = 100): Promise<SupplierPaymentRow[]> {
  if (isStoreRegister()) return forwardPurchases('listSupplierPayments', [supplierId, limit]);
  const bounded = Math.min(200, Math.max(1, Math.trunc(Number.isFinite(limit) ? limit : 100)));
  const db = await getDb();
  const rows = await db.select(
    `SELECT sp.id, sp.supplier_id, s.name AS supplier_name, sp.amount, sp.method, e.full_name AS employee_name,
            sp.reference, sp.note, sp.status, sp.void_reason, sp.created_at
     FROM supplier_payments sp JOIN suppliers s ON s.id = sp.supplier_id LEFT JOIN employees e ON e.id = sp.employee_id
     WHERE sp.supplier_id = $1 AND sp.deleted_at IS NULL ORDER BY sp.created_at DESC, sp.id DESC LIMIT $2`,
    [supplierId, bounded],
  );
  return rows.map((r) => ({
    id: String(r.id),
    supplier_id: String(r.supplier_id),
    supplier_name: String(r.supplier_name ?? ''),
    amount: requireSafeMoney(r.amount, 'Supplier payment amount'),
    method: r.method === null || r.method === undefined ? 'other' : String(r.method),
    employee_name: r.employee_name === null || r.employee_name === undefined ? '—' : String(r.employee_name),
    reference: (r.reference as string | null) ?? null,
    note: (r.note as string | null) ?? null,
    status: r.status === null || r.status === undefined ? 'completed' : String(r.status),
    void_reason: (r.void_reason as string | null) ?? null,
    created_at: String(r.created_at),
  }));
}
