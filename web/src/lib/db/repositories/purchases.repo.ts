// Purchases: receiving a supplier delivery records the purchase and its
// lines, raises every line's stock, folds the line cost into the product's
// weighted-average cost, optionally pays the supplier a first amount, and
// queues it all for synchronisation, in one transaction.
//
// Receiving is exactly-once: the caller may give the purchase its own attempt
// id, and a repeat with the same content returns the recorded purchase. The
// request's normalised identity is kept in the audit entry, so a later
// request is compared with it field by field (as JSON text).
//
// The reversal and returns (./purchaseReturns) and the supplier payments and
// balances (./supplierPayments) belong to this area too and are reached
// through this module.
import { getDb, isStoreRegister, uid, type Executor, type Row } from '../../runtime';
import { requireSafeInteger, requireSafeMoney, roundMulDiv, sumSafeIntegers } from '../../domain/money';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { writeAudit } from './auditLog';
import { applyProductStockDelta, COLS as PRODUCT_COLS, enqueueProductSnapshots } from './stock';
import { nextPurchaseNo } from './settings.repo';
import { clearProductSearchCache } from './productSearch';
import { isOpenLocalShift } from './shifts.repo';
import {
  assertPaymentShape,
  currentPurchaseAction,
  enqueuePurchaseSnapshot,
  forwardPurchases,
  isSafeAtLeast,
  marks,
  PAID_TOTAL_SQL,
  paymentStatus,
  pick,
  RETURNED_TOTAL_SQL,
  trimmedOrNull,
  type PurchaseCheck,
  type SupplierPaymentMethod,
} from './purchasing';
import { findRecordedSupplierPayment, postSupplierPayment } from './supplierPayments';

export * from './purchaseReturns';
export * from './supplierPayments';
export {
  affectedRows,
  currentPurchaseAction,
  enqueuePurchaseSnapshot,
  paymentStatus,
  SUPPLIER_PAYMENT_METHODS,
  type PurchaseCheck,
  type SupplierPaymentMethod,
} from './purchasing';

// ---------------------------------------------------------------- types

export interface ReceivePurchaseLine {
  productId: string;
  qtyMilli: number;
  unitCost: number;
  lineTotal?: number;
}

export interface InitialSupplierPayment {
  amount: number;
  method: SupplierPaymentMethod;
  reference?: string | null;
  note?: string | null;
}

export interface ReceivePurchaseInput {
  purchaseId?: string;
  employeeId: string;
  shiftId: string;
  supplierId?: string | null;
  supplierName?: string | null;
  supplierReference?: string | null;
  note?: string | null;
  supplierDiscount?: number;
  initialPayment?: InitialSupplierPayment | null;
  lines: ReceivePurchaseLine[];
}

export interface PurchaseReceipt {
  purchaseId: string;
  purchaseNo: number;
  total: number;
}

/** The normalised request kept with the audit entry; keys in this order. */
export interface ReceivingIdentity {
  purchaseId: string;
  employeeId: string;
  shiftId: string;
  supplierId: string | null;
  supplierName: string | null;
  supplierReference: string | null;
  note: string | null;
  supplierDiscount: number;
  initialPayment: { amount: number; method: string; reference: string | null; note: string | null } | null;
  lines: { productId: string; qtyMilli: number; unitCost: number; lineTotal: number }[];
}

export interface PurchaseListRow {
  id: string;
  purchase_no: number;
  supplier_id: string | null;
  supplier_name: string;
  employee_name: string;
  line_count: number;
  total: number;
  returned_total: number;
  paid_total: number;
  balance_due: number;
  payment_status: 'paid' | 'partial' | 'unpaid';
  due_at: string | null;
  status: string;
  note: string | null;
  archived_at: string | null;
  archived_by: string | null;
  created_at: string;
}

/** One purchase line of the purchases export; keys in field order. */
export interface PurchaseExportRow {
  purchase_no: number;
  created_at: string;
  supplier_name: string;
  employee_name: string;
  product_title: string;
  qty_milli: number;
  unit: string;
  unit_cost: number;
  line_total: number;
  returned_qty_milli: number;
  returned_total: number;
  paid_total: number;
  balance_due: number;
  status: string;
  payment_status: string;
  due_at: string | null;
  supplier_reference: string | null;
  void_reason: string;
}

export const UNSPECIFIED_SUPPLIER = 'Unspecified supplier';
const DIFFERENT_PURCHASE = 'Purchase attempt ID belongs to a different or incomplete transaction';
const DAY_MS = 86_400_000;

// ---------------------------------------------------------------- request checks

function copyRequest(request: ReceivePurchaseInput): ReceivePurchaseInput {
  const copy: ReceivePurchaseInput = {
    ...request,
    lines: Array.isArray(request.lines)
      ? request.lines.map((line) => ({
          ...line,
          productId: typeof line?.productId === 'string' ? line.productId.trim() : line?.productId,
        }))
      : request.lines,
  };
  if (request.initialPayment && typeof request.initialPayment === 'object')
    copy.initialPayment = { ...request.initialPayment };
  return copy;
}

function carriesPayment(request: ReceivePurchaseInput): boolean {
  return (
    request.initialPayment !== undefined &&
    request.initialPayment !== null &&
    typeof request.initialPayment === 'object'
  );
}

function receivingPermissions(request: ReceivePurchaseInput): string[] {
  return carriesPayment(request) ? ['manage_inventory', 'manage_supplier_payments'] : ['manage_inventory'];
}

/** The checks of every line, in their order. */
export function assertLineShape(lines: unknown): asserts lines is ReceivePurchaseLine[] {
  if (!Array.isArray(lines) || lines.length === 0) throw new Error('Purchase must contain at least one line');
  const seen = new Set<string>();
  for (const line of lines as Partial<ReceivePurchaseLine>[]) {
    const id = typeof line?.productId === 'string' ? line.productId.trim() : '';
    if (id === '' || seen.has(id)) throw new Error(`Duplicate product in purchase: ${id}`);
    seen.add(id);
    if (!isSafeAtLeast(line.qtyMilli, 1)) throw new Error('Purchase quantities must be positive');
    if (!isSafeAtLeast(line.unitCost, 0)) throw new Error('Purchase costs must be non-negative integers');
    if (line.lineTotal !== undefined && line.lineTotal !== null && !isSafeAtLeast(line.lineTotal, 0)) {
      throw new Error('Purchase line totals must be non-negative integer amounts');
    }
  }
}

/** A line's total: the typed total when given, else quantity × unit cost, half to even. */
export function purchaseLineTotal(line: { qtyMilli: number; unitCost: number; lineTotal?: number | null }): number {
  return line.lineTotal === undefined || line.lineTotal === null
    ? roundMulDiv(line.qtyMilli, line.unitCost, 1000)
    : line.lineTotal;
}

function checkDiscount(discount: unknown, subtotal: number): number {
  if (!isSafeAtLeast(discount, 0)) throw new Error('Supplier discount must be a non-negative integer amount');
  if (discount > subtotal) throw new Error('Supplier discount cannot exceed the purchase subtotal');
  return discount;
}

/** The request's normalised identity, after its discount and payment checks. */
export function receivingIdentity(request: ReceivePurchaseInput, purchaseId: string): ReceivingIdentity {
  const lines = (request.lines as ReceivePurchaseLine[])
    .map((line) => ({
      productId: String(line.productId).trim(),
      qtyMilli: line.qtyMilli,
      unitCost: line.unitCost,
      lineTotal: purchaseLineTotal(line),
    }))
    .sort((a, b) => (a.productId < b.productId ? -1 : a.productId > b.productId ? 1 : 0));
  const subtotal = sumSafeIntegers(
    lines.map((l) => l.lineTotal),
    'Purchase total',
  );
  const discount = checkDiscount(request.supplierDiscount ?? 0, subtotal);
  let initialPayment: ReceivingIdentity['initialPayment'] = null;
  if (carriesPayment(request)) {
    const payment = request.initialPayment as InitialSupplierPayment;
    if (!isSafeAtLeast(payment.amount, 0) || payment.amount > subtotal - discount) {
      throw new Error('Invalid initial supplier payment');
    }
    if (payment.amount > 0) assertPaymentShape(payment.amount, payment.method, payment.reference);
    initialPayment = {
      amount: payment.amount,
      method: payment.method,
      reference: trimmedOrNull(payment.reference),
      note: trimmedOrNull(payment.note),
    };
  }
  const supplierId = trimmedOrNull(request.supplierId);
  return {
    purchaseId,
    employeeId: request.employeeId,
    shiftId: request.shiftId,
    supplierId,
    supplierName: supplierId !== null ? null : (trimmedOrNull(request.supplierName) ?? UNSPECIFIED_SUPPLIER),
    supplierReference: trimmedOrNull(request.supplierReference),
    note: trimmedOrNull(request.note),
    supplierDiscount: discount,
    initialPayment,
    lines,
  };
}

function attemptIdOf(request: ReceivePurchaseInput): string | null {
  if (request.purchaseId === undefined || request.purchaseId === null) return null;
  const id = typeof request.purchaseId === 'string' ? request.purchaseId.trim() : '';
  if (id === '') throw new Error('Purchase attempt ID is required');
  return id;
}

// ---------------------------------------------------------------- recorded check

const AUDIT_ITEM_KEYS = ['id', 'product_id', 'title_snapshot', 'qty_milli', 'unit_cost', 'line_total'];
const AUDIT_MOVEMENT_KEYS = ['id', 'product_id', 'delta_milli', 'reason', 'reference_id', 'employee_id', 'created_at'];

async function purchaseMovements(db: Executor, purchaseId: string): Promise<Row[]> {
  const rows = await db.select(
    `SELECT ${AUDIT_MOVEMENT_KEYS.join(', ')} FROM stock_movements
     WHERE reference_id = $1 AND reason = 'purchase' ORDER BY id`,
    [purchaseId],
  );
  return rows.map((r) => pick(r, AUDIT_MOVEMENT_KEYS));
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The stored purchase when it was received exactly as this request asks,
 * null when no purchase has the id; anything else (another request, a
 * reversed or partly written purchase) is refused.
 */
async function findRecordedPurchase(tx: Executor, identity: ReceivingIdentity): Promise<PurchaseReceipt | null> {
  const id = identity.purchaseId;
  const rows = await tx.select(
    `SELECT id, purchase_no, shift_id, employee_id, supplier_id, supplier_name, supplier_reference, note, subtotal, total,
            status, deleted_at
     FROM purchases WHERE id = $1`,
    [id],
  );
  if (rows.length === 0) return null;
  const fail = () => new Error(DIFFERENT_PURCHASE);
  const audits = await tx.select<{ employee_id: unknown; details: unknown }>(
    `SELECT employee_id, details FROM audit_log
     WHERE action = 'purchase_received'
       AND (CASE WHEN json_valid(details) THEN json_extract(details, '$.purchaseId') END) = $1`,
    [id],
  );
  if (audits.length !== 1 || audits[0].employee_id !== identity.employeeId) throw fail();
  let details: Record<string, unknown>;
  try {
    details = JSON.parse(String(audits[0].details)) as Record<string, unknown>;
  } catch {
    throw fail();
  }
  const receiving = details.receiving as Record<string, unknown> | undefined;
  if (
    !receiving ||
    receiving.version !== 1 ||
    !sameJson(receiving.request, identity) ||
    !Array.isArray(receiving.items) ||
    !Array.isArray(receiving.stockMovements) ||
    receiving.stockMovements.length === 0
  ) {
    throw fail();
  }

  const p = rows[0];
  const subtotal = sumSafeIntegers(
    identity.lines.map((l) => l.lineTotal),
    'Purchase total',
  );
  if (
    p.deleted_at !== null ||
    p.status !== 'received' ||
    p.employee_id !== identity.employeeId ||
    p.shift_id !== identity.shiftId ||
    (p.supplier_id ?? null) !== identity.supplierId ||
    p.supplier_name !== details.supplierName ||
    (identity.supplierId === null && p.supplier_name !== identity.supplierName) ||
    (p.supplier_reference ?? null) !== identity.supplierReference ||
    (p.note ?? null) !== identity.note ||
    p.subtotal !== subtotal ||
    p.total !== subtotal - identity.supplierDiscount ||
    p.purchase_no !== details.purchaseNo ||
    !isSafeAtLeast(p.purchase_no, 1)
  ) {
    throw fail();
  }

  const items = await tx.select(
    `SELECT ${AUDIT_ITEM_KEYS.join(', ')} FROM purchase_items WHERE purchase_id = $1 AND deleted_at IS NULL ORDER BY id`,
    [id],
  );
  const stored = items.map((r) => pick(r, AUDIT_ITEM_KEYS));
  const audited = [...(receiving.items as Row[])].sort((a, b) =>
    String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0,
  );
  if (
    !sameJson(
      stored,
      audited.map((r) => pick(r, AUDIT_ITEM_KEYS)),
    ) ||
    stored.length !== identity.lines.length
  )
    throw fail();
  const byProduct = [...stored].sort((a, b) =>
    String(a.product_id) < String(b.product_id) ? -1 : String(a.product_id) > String(b.product_id) ? 1 : 0,
  );
  const linesMatch = byProduct.every((item, i) => {
    const line = identity.lines[i];
    return (
      item.product_id === line.productId &&
      item.qty_milli === line.qtyMilli &&
      item.unit_cost === line.unitCost &&
      item.line_total === line.lineTotal
    );
  });
  if (!linesMatch) throw fail();
  if (
    !sameJson(
      await purchaseMovements(tx, id),
      (receiving.stockMovements as Row[]).map((r) => pick(r, AUDIT_MOVEMENT_KEYS)),
    )
  ) {
    throw fail();
  }

  const paymentId = receiving.initialPaymentId;
  const directCash = await tx.select<Row>(
    "SELECT id, amount, shift_id, employee_id, kind FROM cash_movements WHERE reference_id = $1 AND reason = 'purchase_payment'",
    [id],
  );
  const payment = identity.initialPayment;
  if (payment && payment.amount > 0) {
    if (typeof paymentId !== 'string' || paymentId.trim() === '') throw fail();
    if (identity.supplierId !== null) {
      const recorded = await findRecordedSupplierPayment(tx, {
        paymentId,
        supplierId: identity.supplierId,
        employeeId: identity.employeeId,
        shiftId: identity.shiftId,
        amount: payment.amount,
        method: payment.method as SupplierPaymentMethod,
        reference: payment.reference,
        note: payment.note,
      }).catch(() => null);
      const allocations = await tx.select<{ purchase_id: unknown; amount: unknown }>(
        'SELECT purchase_id, amount FROM supplier_payment_allocations WHERE payment_id = $1 AND deleted_at IS NULL',
        [paymentId],
      );
      if (
        !recorded ||
        directCash.length !== 0 ||
        allocations.length !== 1 ||
        allocations[0].purchase_id !== id ||
        allocations[0].amount !== payment.amount
      ) {
        throw fail();
      }
    } else {
      const m = directCash[0];
      if (
        payment.method !== 'cash' ||
        directCash.length !== 1 ||
        m.id !== paymentId ||
        m.amount !== payment.amount ||
        m.shift_id !== identity.shiftId ||
        m.employee_id !== identity.employeeId ||
        m.kind !== 'payout'
      ) {
        throw fail();
      }
    }
  } else if (paymentId !== null || directCash.length !== 0) {
    throw fail();
  }
  return { purchaseId: id, purchaseNo: p.purchase_no as number, total: p.total as number };
}

// ---------------------------------------------------------------- receiving

interface SupplierRecord {
  id: string | null;
  name: string;
  termsDays: number;
}

async function readSupplier(tx: Executor, identity: ReceivingIdentity): Promise<SupplierRecord> {
  if (identity.supplierId === null)
    return { id: null, name: identity.supplierName ?? UNSPECIFIED_SUPPLIER, termsDays: 0 };
  const rows = await tx.select<{ name: unknown; payment_terms_days: unknown }>(
    'SELECT name, payment_terms_days FROM suppliers WHERE id = $1 AND active = 1 AND deleted_at IS NULL',
    [identity.supplierId],
  );
  if (rows.length === 0) throw new Error('Supplier is not available');
  const terms = rows[0].payment_terms_days;
  return {
    id: identity.supplierId,
    name: String(rows[0].name),
    termsDays: typeof terms === 'number' && Number.isFinite(terms) ? terms : 0,
  };
}

async function readLineProducts(tx: Executor, lines: readonly ReceivePurchaseLine[]): Promise<Map<string, Row>> {
  const ids = lines.map((l) => l.productId);
  const rows = await tx.select(
    `SELECT ${PRODUCT_COLS} FROM products WHERE id IN (${marks(ids.length)}) AND deleted_at IS NULL`,
    ids,
  );
  const byId = new Map(rows.map((r) => [String(r.id), r]));
  for (const line of lines) {
    const product = byId.get(line.productId);
    if (!product) throw new Error(`Product not found: ${line.productId}`);
    if (product.unit === 'piece' && line.qtyMilli % 1000 !== 0) throw new Error('Piece quantities must be whole units');
  }
  return byId;
}

/**
 * Receives one delivery. With a retained intent (the receiving recovery's
 * pending text) the receipt goes ahead only while that exact text is still
 * retained, a test made inside this transaction.
 */
export async function receivePurchase(input: ReceivePurchaseInput, retainedIntent?: string): Promise<PurchaseReceipt> {
  if (isStoreRegister()) {
    return forwardPurchases('receivePurchase', retainedIntent === undefined ? [input] : [input, retainedIntent]);
  }
  const request = copyRequest(input);
  const check = currentPurchaseAction(request.employeeId, receivingPermissions(request), {
    required: true,
    shiftId: request.shiftId,
  });
  assertLineShape(request.lines);
  const givenId = attemptIdOf(request);
  const purchaseId = givenId ?? uid();
  const identity = receivingIdentity(request, purchaseId);
  const lines = request.lines;

  const receipt = await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    if (retainedIntent !== undefined) {
      const retained = await tx.select<{ value: unknown }>('SELECT value FROM settings WHERE key = $1', [
        `pending_receiving:${request.employeeId}`,
      ]);
      if (retained.length !== 1 || retained[0].value !== retainedIntent)
        throw new Error('Delivery request is no longer retained');
    }
    if (givenId !== null) {
      const recorded = await findRecordedPurchase(tx, identity);
      if (recorded) return recorded;
    }
    if (!(await isOpenLocalShift(tx, request.shiftId))) throw new Error('Cannot receive a purchase on a closed shift');
    const supplier = await readSupplier(tx, identity);
    const products = await readLineProducts(tx, lines);
    const now = nowIso();

    const subtotal = sumSafeIntegers(
      identity.lines.map((l) => l.lineTotal),
      'Purchase total',
    );
    const discount = checkDiscount(identity.supplierDiscount, subtotal);
    const total = subtotal - discount;
    const paidNow = identity.initialPayment?.amount ?? 0;
    if (!isSafeAtLeast(paidNow, 0)) throw new Error('Initial supplier payment must be a non-negative integer amount');
    if (paidNow > total) throw new Error('Initial supplier payment cannot exceed the purchase total');
    if (paidNow < total && supplier.id === null) throw new Error('Supplier is required for an unpaid purchase');
    const payment = identity.initialPayment;
    if (paidNow > 0 && payment) {
      assertPaymentShape(payment.amount, payment.method, payment.reference);
      if (supplier.id === null && payment.method !== 'cash')
        throw new Error('Supplier is required for a non-cash purchase payment');
    }
    const dueAt =
      supplier.id !== null && paidNow < total
        ? new Date(Date.parse(now) + supplier.termsDays * DAY_MS).toISOString()
        : null;

    check();
    const purchaseNo = await nextPurchaseNo(tx);
    await tx.execute(
      `INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_id, supplier_name, supplier_reference,
         subtotal, total, note, due_at, status, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 'received', $12, $12, 0)`,
      [
        purchaseId,
        purchaseNo,
        request.shiftId,
        request.employeeId,
        supplier.id,
        supplier.name,
        identity.supplierReference,
        subtotal,
        total,
        identity.note,
        dueAt,
        now,
      ],
    );
    const changed: string[] = [];
    for (const line of lines) {
      const product = products.get(line.productId)!;
      await tx.execute(
        `INSERT INTO purchase_items (id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total,
           created_at, updated_at, is_synced)
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8, 0)`,
        [
          uid(),
          purchaseId,
          line.productId,
          String(product.title ?? ''),
          line.qtyMilli,
          line.unitCost,
          purchaseLineTotal(line),
          now,
        ],
      );
      // The stock cost is averaged in at the unit cost, also when a line total was typed.
      changed.push(
        ...(await applyProductStockDelta({
          db: tx,
          productId: line.productId,
          deltaMilli: line.qtyMilli,
          reason: 'purchase',
          referenceId: purchaseId,
          employeeId: request.employeeId,
          timestamp: now,
          knownProduct: product,
          unitCost: line.unitCost,
          costMode: 'average',
          updateCost: true,
        })),
      );
    }
    const movements = await purchaseMovements(tx, purchaseId);
    if (movements.length === 0) throw new Error('Purchase stock was not posted');
    const initialPaymentId = paidNow > 0 ? uid() : null;
    const items = await tx.select(
      `SELECT ${AUDIT_ITEM_KEYS.join(', ')} FROM purchase_items WHERE purchase_id = $1 ORDER BY id`,
      [purchaseId],
    );
    await writeAudit(
      tx,
      request.employeeId,
      'purchase_received',
      {
        purchaseId,
        purchaseNo,
        supplierName: supplier.name,
        subtotal,
        supplierDiscount: discount,
        total,
        lineCount: lines.length,
        receiving: {
          version: 1,
          request: identity,
          initialPaymentId,
          items: items.map((r) => pick(r, AUDIT_ITEM_KEYS)),
          stockMovements: movements,
        },
      },
      now,
    );
    await enqueuePurchaseSnapshot(tx, purchaseId, now);
    if (initialPaymentId !== null && payment) {
      if (supplier.id !== null) {
        await postSupplierPayment(
          tx,
          {
            paymentId: initialPaymentId,
            supplierId: supplier.id,
            employeeId: request.employeeId,
            shiftId: request.shiftId,
            amount: payment.amount,
            method: payment.method as SupplierPaymentMethod,
            reference: payment.reference,
            note: payment.note,
          },
          check,
          purchaseId,
        );
      } else {
        await tx.execute(
          `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at, is_synced)
           VALUES ($1, $2, $3, 'payout', 'purchase_payment', $4, $5, $6, 0)`,
          [initialPaymentId, request.shiftId, payment.amount, purchaseId, request.employeeId, now],
        );
        await enqueuePurchaseSnapshot(tx, purchaseId, now);
      }
    }
    await enqueueProductSnapshots(tx, changed, now);
    return { purchaseId, purchaseNo, total };
  });
  // Searches read stock and cost from a cached index.
  clearProductSearchCache();
  return receipt;
}

/** Whether the attempt was received exactly as asked; writes nothing and works after its shift closed. */
export async function getRecordedPurchase(input: ReceivePurchaseInput, tx?: Executor): Promise<PurchaseReceipt | null> {
  if (isStoreRegister() && !tx) return forwardPurchases('getRecordedPurchase', [input]);
  const request = copyRequest(input);
  const check: PurchaseCheck = currentPurchaseAction(request.employeeId, receivingPermissions(request));
  const purchaseId = attemptIdOf(request);
  if (purchaseId === null) throw new Error('Purchase attempt ID is required');
  assertLineShape(request.lines);
  const identity = receivingIdentity(request, purchaseId);
  return findRecordedPurchase(guardExecutor(tx ?? (await getDb()), check), identity);
}

// ---------------------------------------------------------------- reads

function clampLimit(limit: unknown, fallback: number, max: number): number {
  const n = typeof limit === 'number' && Number.isFinite(limit) ? Math.trunc(limit) : fallback;
  return Math.min(max, Math.max(1, n));
}

function textOrNull(value: unknown): string | null {
  return value === null || value === undefined ? null : String(value);
}

export async function listPurchases(limit = 50, options: { archived?: boolean } = {}): Promise<PurchaseListRow[]> {
  if (isStoreRegister()) return forwardPurchases('listPurchases', [limit, options]);
  const db = await getDb();
  const rows = await db.select(
    `SELECT p.id, p.purchase_no, p.supplier_id, p.supplier_name, e.full_name AS employee_name,
            (SELECT COUNT(*) FROM purchase_items i WHERE i.purchase_id = p.id AND i.deleted_at IS NULL) AS line_count,
            p.total,
            (SELECT COALESCE(SUM(ri.line_total), 0) FROM purchase_return_items ri JOIN purchase_returns r ON r.id = ri.return_id
             WHERE r.purchase_id = p.id AND r.status = 'completed' AND r.deleted_at IS NULL AND ri.deleted_at IS NULL) AS returned_total,
            ${PAID_TOTAL_SQL} AS paid_total,
            p.due_at, p.status, p.note, p.archived_at, p.archived_by, p.created_at
     FROM purchases p LEFT JOIN employees e ON e.id = p.employee_id
     WHERE p.deleted_at IS NULL AND (p.archived_at IS NOT NULL) = $1
     ORDER BY p.created_at DESC, p.id DESC LIMIT $2`,
    [options?.archived === true, clampLimit(limit, 50, 200)],
  );
  return rows.map((r) => {
    const total = requireSafeMoney(r.total, 'Purchase total');
    const returned = requireSafeMoney(r.returned_total, 'Purchase returns total');
    const paid = requireSafeMoney(r.paid_total, 'Purchase payments total');
    const balanceDue = Math.max(0, sumSafeIntegers([total, -returned, -paid], 'Purchase balance'));
    const number = Number(r.purchase_no);
    return {
      id: String(r.id),
      purchase_no: Number.isFinite(number) ? number : 0,
      supplier_id: textOrNull(r.supplier_id),
      supplier_name: String(r.supplier_name ?? ''),
      employee_name: r.employee_name === null || r.employee_name === undefined ? '—' : String(r.employee_name),
      line_count: Number(r.line_count),
      total,
      returned_total: returned,
      paid_total: paid,
      balance_due: balanceDue,
      payment_status: paymentStatus(balanceDue, paid),
      due_at: textOrNull(r.due_at),
      status: r.status === null || r.status === undefined ? 'received' : String(r.status),
      note: textOrNull(r.note),
      archived_at: textOrNull(r.archived_at),
      archived_by: textOrNull(r.archived_by),
      created_at: String(r.created_at),
    };
  });
}

const LATEST_ORDER = 'p.created_at DESC, i.created_at DESC, p.id DESC, i.id DESC';
const LATEST_FROM = `FROM purchase_items i JOIN purchases p ON p.id = i.purchase_id
  WHERE i.deleted_at IS NULL AND p.deleted_at IS NULL AND p.status = 'received'`;

export async function getLatestPurchaseCost(productId: string): Promise<number | null> {
  if (isStoreRegister()) return forwardPurchases('getLatestPurchaseCost', [productId]);
  const db = await getDb();
  const rows = await db.select<{ unit_cost: unknown }>(
    `SELECT i.unit_cost ${LATEST_FROM} AND i.product_id = $1 ORDER BY ${LATEST_ORDER} LIMIT 1`,
    [productId],
  );
  return rows.length === 0 ? null : requireSafeMoney(rows[0].unit_cost, 'Purchase unit cost');
}

/** The latest received unit cost of each product, in batches of 400 ids per statement. */
export async function getLatestPurchaseCosts(productIds: readonly string[]): Promise<Map<string, number>> {
  if (isStoreRegister()) return forwardPurchases('getLatestPurchaseCosts', [productIds]);
  const ids = [...new Set(productIds)];
  const db = await getDb();
  const costs = new Map<string, number>();
  for (let start = 0; start < ids.length; start += 400) {
    const chunk = ids.slice(start, start + 400);
    const rows = await db.select<{ product_id: unknown; unit_cost: unknown }>(
      `SELECT product_id, unit_cost FROM (
         SELECT i.product_id, i.unit_cost, ROW_NUMBER() OVER (PARTITION BY i.product_id ORDER BY ${LATEST_ORDER}) AS rank
         ${LATEST_FROM} AND i.product_id IN (${marks(chunk.length)})
       ) WHERE rank = 1`,
      chunk,
    );
    for (const row of rows) costs.set(String(row.product_id), requireSafeMoney(row.unit_cost, 'Purchase unit cost'));
  }
  return costs;
}

/** One row per live item of every live purchase received in [fromIso, toIso), newest purchase first. */
export async function exportPurchasesDetailed(fromIso: string, toIso: string): Promise<PurchaseExportRow[]> {
  if (isStoreRegister()) return forwardPurchases('exportPurchasesDetailed', [fromIso, toIso]);
  const db = await getDb();
  const itemReturned = (column: string) => `(SELECT COALESCE(SUM(ri.${column}), 0) FROM purchase_return_items ri
      JOIN purchase_returns r ON r.id = ri.return_id
      WHERE ri.purchase_item_id = i.id AND ri.deleted_at IS NULL AND r.status = 'completed' AND r.deleted_at IS NULL)`;
  const rows = await db.select(
    `SELECT p.purchase_no, p.created_at, p.supplier_name, e.full_name AS employee_name, i.title_snapshot AS product_title,
            i.qty_milli, pr.unit, i.unit_cost, i.line_total,
            ${itemReturned('qty_milli')} AS returned_qty_milli, ${itemReturned('line_total')} AS returned_total,
            ${PAID_TOTAL_SQL} AS paid_total, p.total, ${RETURNED_TOTAL_SQL} AS purchase_returned,
            p.status, p.due_at, p.supplier_reference, p.void_reason
     FROM purchases p JOIN purchase_items i ON i.purchase_id = p.id
       LEFT JOIN employees e ON e.id = p.employee_id LEFT JOIN products pr ON pr.id = i.product_id
     WHERE p.deleted_at IS NULL AND i.deleted_at IS NULL AND p.created_at >= $1 AND p.created_at < $2
     ORDER BY p.created_at DESC, p.id DESC, i.created_at, i.id`,
    [fromIso, toIso],
  );
  return rows.map((r) => {
    const total = requireSafeMoney(r.total, 'Purchase total');
    const paid = requireSafeMoney(r.paid_total, 'Purchase payments total');
    const returned = requireSafeMoney(r.purchase_returned, 'Purchase returns total');
    const balanceDue = Math.max(0, sumSafeIntegers([total, -returned, -paid], 'Purchase balance'));
    return {
      purchase_no: requireSafeInteger(r.purchase_no, 'Purchase number'),
      created_at: String(r.created_at),
      supplier_name: String(r.supplier_name ?? ''),
      employee_name: r.employee_name === null || r.employee_name === undefined ? '—' : String(r.employee_name),
      product_title: String(r.product_title ?? ''),
      qty_milli: requireSafeInteger(r.qty_milli, 'Purchase quantity'),
      unit: r.unit === null || r.unit === undefined ? 'piece' : String(r.unit),
      unit_cost: requireSafeMoney(r.unit_cost, 'Purchase unit cost'),
      line_total: requireSafeMoney(r.line_total, 'Purchase line total'),
      returned_qty_milli: requireSafeInteger(r.returned_qty_milli, 'Returned purchase quantity'),
      returned_total: requireSafeMoney(r.returned_total, 'Purchase returns total'),
      paid_total: paid,
      balance_due: balanceDue,
      status: String(r.status ?? 'received'),
      payment_status: paymentStatus(balanceDue, paid),
      due_at: textOrNull(r.due_at),
      supplier_reference: textOrNull(r.supplier_reference),
      void_reason: r.void_reason === null || r.void_reason === undefined ? '' : String(r.void_reason),
    };
  });
}
