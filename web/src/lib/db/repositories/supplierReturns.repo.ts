// Supplier stock returns: goods going back to a supplier without a purchase
// (damaged, expired, bought before the shop used the system). The quantities
// leave stock at the products' current cost, which stays as it is; the value
// that left is recorded, and a supplier credit (that value unless one was
// agreed) lowers the shop's payable to the supplier. The number comes from
// the counter shared with purchase returns. The return travels inside the
// supplier's snapshot.
import { getDb, isStoreRegister, session, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { requireSafeInteger, requireSafeMoney, roundMulDiv, sumSafeIntegers } from '../../domain/money';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { writeAudit } from './auditLog';
import { applyProductStockDelta, enqueueProductSnapshots } from './stock';
import { getAvailableStockMilli, type CartStockLine } from './products.repo';
import { clearProductSearchCache } from './productSearch';
import { nextPurchaseReturnNo } from './settings.repo';
import { isOpenLocalShift, localTerminalId } from './shifts.repo';
import { enqueueSupplierSnapshot } from './suppliers.repo';
import { trimmedOrNull } from './purchasing';

export interface SupplierStockReturnLine {
  productId: string;
  qtyMilli: number;
}

export interface SupplierStockReturnRequest {
  returnId?: string;
  supplierId: string;
  employeeId: string;
  shiftId: string;
  reason: string;
  supplierReference?: string | null;
  supplierCredit?: number | null;
  lines: SupplierStockReturnLine[];
}

export interface SupplierStockReturnResult {
  returnId: string;
  returnNo: number;
  inventoryValue: number;
  supplierCredit: number;
}

export interface SupplierStockReturnRow {
  returnId: string;
  returnNo: number;
  supplierId: string;
  supplierName: string;
  reason: string;
  supplierReference: string | null;
  inventoryValue: number;
  supplierCredit: number;
  lineCount: number;
  status: string;
  createdAt: string;
}

export interface SupplierStockReturnDetail extends SupplierStockReturnRow {
  items: { productId: string; title: string; unit: string; qtyMilli: number; unitCost: number; lineTotal: number }[];
}

interface NormalizedReturn {
  returnId: string | null;
  supplierId: string;
  employeeId: string;
  shiftId: string;
  reason: string;
  supplierReference: string | null;
  supplierCredit: number | null | undefined;
  lines: SupplierStockReturnLine[];
}

async function forward<T>(name: string, args: unknown[]): Promise<T> {
  return (await storeCommand(`supplierReturns.${name}`, args)) as T;
}

function requireReturnActor(employeeId: unknown, shiftId?: unknown): void {
  if (!session.can('manage_inventory')) throw new Error('Inventory permission required');
  if (!session.user || session.user.id !== employeeId) {
    throw new Error('Supplier return must be recorded by the signed-in employee');
  }
  if (shiftId !== undefined && (typeof shiftId !== 'string' || shiftId === '' || shiftId !== session.shiftId)) {
    throw new Error('Supplier return requires the active shift');
  }
}

function normalizeReturnInput(request: SupplierStockReturnRequest): NormalizedReturn {
  const lines = request?.lines;
  if (!Array.isArray(lines) || lines.length === 0) throw new Error('Select at least one product to return');
  const seen = new Set<string>();
  const normalized: SupplierStockReturnLine[] = [];
  for (const line of lines) {
    const productId = typeof line?.productId === 'string' ? line.productId.trim() : '';
    if (productId === '' || seen.has(productId)) throw new Error('A product may appear only once in a supplier return');
    seen.add(productId);
    const qty = line.qtyMilli;
    if (typeof qty !== 'number' || !Number.isSafeInteger(qty) || qty <= 0) {
      throw new Error('Return quantities must be positive integer milli-units');
    }
    normalized.push({ productId, qtyMilli: qty });
  }
  let returnId: string | null = null;
  if (request.returnId !== undefined && request.returnId !== null) {
    returnId = typeof request.returnId === 'string' ? request.returnId.trim() : '';
    if (returnId === '') throw new Error('Supplier return attempt ID is required');
  }
  const supplierId = typeof request.supplierId === 'string' ? request.supplierId.trim() : '';
  if (supplierId === '') throw new Error('Select a supplier');
  const reason = typeof request.reason === 'string' ? request.reason.trim() : '';
  if (reason === '') throw new Error('Enter a supplier return reason');
  return {
    returnId,
    supplierId,
    employeeId: typeof request.employeeId === 'string' ? request.employeeId.trim() : request.employeeId,
    shiftId: typeof request.shiftId === 'string' ? request.shiftId.trim() : request.shiftId,
    reason,
    supplierReference: trimmedOrNull(request.supplierReference),
    supplierCredit: request.supplierCredit,
    lines: normalized,
  };
}

async function findRecordedSupplierStockReturn(
  tx: Executor,
  request: NormalizedReturn,
  returnId: string,
): Promise<SupplierStockReturnResult | null> {
  const rows = await tx.select(
    `SELECT return_no, supplier_id, shift_id, employee_id, reason, supplier_reference, inventory_value, supplier_credit,
            status, deleted_at
     FROM supplier_returns WHERE id = $1`,
    [returnId],
  );
  if (rows.length === 0) return null;
  const r = rows[0];
  const items = await tx.select<Row>(
    'SELECT product_id, qty_milli, unit_cost, line_total FROM supplier_return_items WHERE return_id = $1 AND deleted_at IS NULL',
    [returnId],
  );
  const wanted = new Map(request.lines.map((l) => [l.productId, l.qtyMilli]));
  const seen = new Set<string>();
  const itemsMatch =
    items.length === request.lines.length &&
    items.every((item) => {
      const id = String(item.product_id);
      if (seen.has(id) || wanted.get(id) !== item.qty_milli) return false;
      seen.add(id);
      const cost = item.unit_cost;
      const total = item.line_total;
      return (
        typeof cost === 'number' &&
        Number.isSafeInteger(cost) &&
        cost >= 0 &&
        typeof total === 'number' &&
        Number.isSafeInteger(total) &&
        total >= 0 &&
        total === roundMulDiv(cost, item.qty_milli as number, 1000)
      );
    });
  const credit = request.supplierCredit ?? r.inventory_value;
  const same =
    r.deleted_at === null &&
    r.status === 'completed' &&
    r.supplier_id === request.supplierId &&
    r.shift_id === request.shiftId &&
    r.employee_id === request.employeeId &&
    r.reason === request.reason &&
    (r.supplier_reference ?? null) === request.supplierReference &&
    r.supplier_credit === credit &&
    itemsMatch &&
    r.inventory_value ===
      sumSafeIntegers(
        items.map((i) => i.line_total),
        'Supplier return value',
      );
  if (!same) throw new Error('This return submission was already used for a different or incomplete transaction');
  return {
    returnId,
    returnNo: requireSafeInteger(r.return_no, 'Supplier return number'),
    inventoryValue: requireSafeMoney(r.inventory_value, 'Supplier return value'),
    supplierCredit: requireSafeMoney(r.supplier_credit, 'Supplier return credit'),
  };
}

export async function recordSupplierStockReturn(input: SupplierStockReturnRequest): Promise<SupplierStockReturnResult> {
  if (isStoreRegister()) return forward('recordSupplierStockReturn', [input]);
  const copy: SupplierStockReturnRequest = {
    ...input,
    lines: Array.isArray(input?.lines) ? input.lines.map((l) => ({ ...l })) : input?.lines,
  };
  const user = session.user;
  const check = () => {
    requireReturnActor(copy.employeeId, copy.shiftId);
    if (session.user !== user) throw new Error('Cashier context changed before supplier return');
  };
  check();
  const request = normalizeReturnInput(copy);
  const returnId = request.returnId ?? uid();
  const now = nowIso();
  const result = await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const recorded = await findRecordedSupplierStockReturn(tx, request, returnId);
    if (recorded) return recorded;
    if (!(await isOpenLocalShift(tx, request.shiftId)))
      throw new Error('Supplier return requires an open shift on this register');
    const terminalId = await localTerminalId(tx);
    const suppliers = await tx.select<{ name: unknown }>(
      'SELECT name FROM suppliers WHERE id = $1 AND active = 1 AND deleted_at IS NULL',
      [request.supplierId],
    );
    if (suppliers.length === 0) throw new Error('Supplier is not available');
    const lines: { productId: string; qty: number; title: string; unit: string; cost: number; total: number }[] = [];
    for (const line of request.lines) {
      const rows = await tx.select<Row>(
        'SELECT title, unit, stock_qty_milli, cost_price FROM products WHERE id = $1 AND deleted_at IS NULL',
        [line.productId],
      );
      const product = rows[0];
      if (!product) throw new Error('Product is not available');
      const stock = requireSafeInteger(product.stock_qty_milli, 'Product stock');
      const cost = requireSafeMoney(product.cost_price, 'Product cost');
      if (stock < line.qtyMilli) throw new Error('There is not enough stock to return');
      if (product.unit === 'piece' && line.qtyMilli % 1000 !== 0)
        throw new Error('Piece return quantities must be whole units');
      lines.push({
        productId: line.productId,
        qty: line.qtyMilli,
        title: String(product.title ?? ''),
        unit: String(product.unit ?? 'piece'),
        cost,
        total: roundMulDiv(cost, line.qtyMilli, 1000),
      });
    }
    const inventoryValue = sumSafeIntegers(
      lines.map((l) => l.total),
      'Supplier return value',
    );
    const credit = request.supplierCredit ?? inventoryValue;
    requireSafeMoney(credit, 'Supplier return credit');
    if (credit < 0) throw new Error('Supplier return credit cannot be negative');
    // The number is taken before the availability check; a refusal rolls it back with everything else.
    const returnNo = await nextPurchaseReturnNo(tx);
    const planned: CartStockLine[] = [];
    for (const line of lines) {
      const available = await getAvailableStockMilli(line.productId, request.shiftId, planned, tx);
      if (line.qty > available) throw new Error('Stock is reserved for an unposted sale');
      planned.push({ productId: line.productId, qtyMilli: line.qty });
    }
    await tx.execute(
      `INSERT INTO supplier_returns (id, return_no, supplier_id, supplier_name, terminal_id, shift_id, employee_id, reason,
         supplier_reference, inventory_value, supplier_credit, status, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 'completed', $12, $12, 0)`,
      [
        returnId,
        returnNo,
        request.supplierId,
        String(suppliers[0].name),
        terminalId,
        request.shiftId,
        request.employeeId,
        request.reason,
        request.supplierReference,
        inventoryValue,
        credit,
        now,
      ],
    );
    const changed: string[] = [];
    for (const line of lines) {
      await tx.execute(
        `INSERT INTO supplier_return_items (id, return_id, product_id, title_snapshot, unit, qty_milli, unit_cost, line_total,
           created_at, updated_at, is_synced)
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9, 0)`,
        [uid(), returnId, line.productId, line.title, line.unit, line.qty, line.cost, line.total, now],
      );
      changed.push(
        ...(await applyProductStockDelta({
          db: tx,
          productId: line.productId,
          deltaMilli: -line.qty,
          reason: 'purchase_return',
          referenceId: returnId,
          employeeId: request.employeeId,
          timestamp: now,
        })),
      );
    }
    await writeAudit(
      tx,
      request.employeeId,
      'supplier_stock_returned',
      {
        returnId,
        returnNo,
        supplierId: request.supplierId,
        reason: request.reason,
        supplierReference: request.supplierReference,
        inventoryValue,
        supplierCredit: credit,
        lineCount: lines.length,
      },
      now,
    );
    await enqueueSupplierSnapshot(tx, request.supplierId, now);
    await enqueueProductSnapshots(tx, changed, now);
    return { returnId, returnNo, inventoryValue, supplierCredit: credit };
  });
  // Searches read stock from a cached index: let the next one see the new quantities.
  clearProductSearchCache();
  return result;
}

/** Whether the attempt was recorded exactly as asked; writes nothing and works after its shift closed. */
export async function getRecordedSupplierStockReturn(
  input: SupplierStockReturnRequest,
  tx?: Executor,
): Promise<SupplierStockReturnResult | null> {
  if (isStoreRegister() && !tx) return forward('getRecordedSupplierStockReturn', [input]);
  const user = session.user;
  const shiftId = session.shiftId;
  const check = () => {
    requireReturnActor(input?.employeeId);
    if (session.user !== user || session.shiftId !== shiftId) {
      throw new Error('Cashier context changed before supplier return recovery');
    }
  };
  check();
  const request = normalizeReturnInput(input);
  if (request.returnId === null) throw new Error('Supplier return attempt ID is required');
  return findRecordedSupplierStockReturn(guardExecutor(tx ?? (await getDb()), check), request, request.returnId);
}

function mapListRow(r: Row): SupplierStockReturnRow {
  return {
    returnId: String(r.id),
    returnNo: requireSafeInteger(r.return_no, 'Supplier return number'),
    supplierId: String(r.supplier_id),
    supplierName: String(r.supplier_name ?? ''),
    reason: String(r.reason ?? ''),
    supplierReference: (r.supplier_reference as string | null) ?? null,
    inventoryValue: requireSafeMoney(r.inventory_value, 'Supplier return value'),
    supplierCredit: requireSafeMoney(r.supplier_credit, 'Supplier return credit'),
    lineCount: Number(r.line_count),
    status: String(r.status ?? 'completed'),
    createdAt: String(r.created_at),
  };
}

const LIST_COLS = `r.id, r.return_no, r.supplier_id, r.supplier_name, r.reason, r.supplier_reference, r.inventory_value,
  r.supplier_credit, r.status, r.created_at,
  (SELECT COUNT(*) FROM supplier_return_items i WHERE i.return_id = r.id AND i.deleted_at IS NULL) AS line_count`;

export async function listSupplierStockReturns(limit = 50): Promise<SupplierStockReturnRow[]> {
  if (isStoreRegister()) return forward('listSupplierStockReturns', [limit]);
  if (!session.can('manage_inventory')) throw new Error('Inventory permission required');
  const bounded = Math.min(
    200,
    Math.max(1, Math.trunc(typeof limit === 'number' && Number.isFinite(limit) ? limit : 50)),
  );
  const db = await getDb();
  const rows = await db.select(
    `SELECT ${LIST_COLS} FROM supplier_returns r WHERE r.deleted_at IS NULL ORDER BY r.created_at DESC, r.id DESC LIMIT $1`,
    [bounded],
  );
  return rows.map(mapListRow);
}

export async function getSupplierStockReturn(returnId: string): Promise<SupplierStockReturnDetail | null> {
  if (isStoreRegister()) return forward('getSupplierStockReturn', [returnId]);
  if (!session.can('manage_inventory')) throw new Error('Inventory permission required');
  const db = await getDb();
  const rows = await db.select(`SELECT ${LIST_COLS} FROM supplier_returns r WHERE r.id = $1 AND r.deleted_at IS NULL`, [
    returnId,
  ]);
  if (rows.length === 0) return null;
  const items = await db.select(
    `SELECT product_id, title_snapshot, unit, qty_milli, unit_cost, line_total FROM supplier_return_items
     WHERE return_id = $1 AND deleted_at IS NULL ORDER BY created_at, id`,
    [returnId],
  );
  return {
    ...mapListRow(rows[0]),
    items: items.map((i) => ({
      productId: String(i.product_id),
      title: String(i.title_snapshot ?? ''),
      unit: String(i.unit ?? 'piece'),
      qtyMilli: requireSafeInteger(i.qty_milli, 'Supplier return quantity'),
      unitCost: requireSafeMoney(i.unit_cost, 'Supplier return unit cost'),
      lineTotal: requireSafeMoney(i.line_total, 'Supplier return line total'),
    })),
    lineCount: items.length,
  };
}
