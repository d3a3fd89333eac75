// Void and archive of a completed checkout of the cashier's own open shift:
// one atomic reversal returns the payment (cash out of the drawer or back
// into it), reverses any on-account charge and restores posted stock. The
// sale row stays in history, as voided or as an archived transaction.
import { isStoreRegister, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { requireSafeMoney, sumSafeIntegers } from '../../domain/money';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { enqueueCustomerSnapshot } from './customers.repo';
import { applyProductStockDelta, enqueueProductSnapshot } from './stock';
import {
  CHECKOUT_ARCHIVE_MARKER,
  currentSaleAction,
  enqueueSaleSnapshot,
  requireActiveShiftId,
  requireSaleActor,
  requireSalePermission,
  type SaleActionCheck,
} from './saleRecord';

export async function voidSale(saleId: string, byEmployeeId: string, reason: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('sales.voidSale', [saleId, byEmployeeId, reason]);
    return;
  }
  requireSalePermission('void_item');
  requireSaleActor(byEmployeeId);
  const trimmed = typeof reason === 'string' ? reason.trim() : '';
  if (trimmed === '') throw new Error('Void requires a reason');
  const shiftId = requireActiveShiftId();
  await reverseSale({
    saleId,
    employeeId: byEmployeeId,
    reason: trimmed,
    archive: false,
    requiredShiftId: shiftId,
    check: currentSaleAction('void_item', byEmployeeId, shiftId),
  });
}

export async function archiveSale(saleId: string, byEmployeeId: string, shiftId: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('sales.archiveSale', [saleId, byEmployeeId, shiftId]);
    return;
  }
  requireSalePermission('archive_sale');
  requireSaleActor(byEmployeeId);
  const active = requireActiveShiftId();
  if (active !== shiftId) throw new Error('Sale does not belong to the active shift');
  await reverseSale({
    saleId,
    employeeId: byEmployeeId,
    reason: null,
    archive: true,
    requiredShiftId: shiftId,
    check: currentSaleAction('archive_sale', byEmployeeId, shiftId),
  });
}

interface Reversal {
  saleId: string;
  employeeId: string;
  reason: string | null;
  archive: boolean;
  requiredShiftId: string;
  check: SaleActionCheck;
}

const PACKAGING_COLUMNS = [
  'stock_base_qty_milli',
  'base_cost_price',
  'package_child_product_id',
  'package_child_qty_milli',
];

function predatesPackaging(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return text.includes('no such column') && PACKAGING_COLUMNS.some((column) => text.includes(column));
}

/** The sale's live items with the stock data of their products; items without a product row are left out. */
async function readPostedItems(
  tx: Executor,
  saleId: string,
): Promise<{ productId: string; qtyMilli: number; product: Row }[]> {
  let rows: Row[];
  try {
    rows = await tx.select(
      `SELECT i.product_id, i.qty_milli, p.id, p.unit, p.cost_price, p.stock_qty_milli, p.stock_base_qty_milli,
              p.base_cost_price, p.package_child_product_id, p.package_child_qty_milli
         FROM sale_items i JOIN products p ON p.id = i.product_id
        WHERE i.sale_id = $1 AND i.deleted_at IS NULL ORDER BY i.created_at, i.id`,
      [saleId],
    );
  } catch (error) {
    if (!predatesPackaging(error)) throw error;
    rows = await tx.select(
      `SELECT i.product_id, i.qty_milli, p.stock_qty_milli
         FROM sale_items i JOIN products p ON p.id = i.product_id
        WHERE i.sale_id = $1 AND i.deleted_at IS NULL ORDER BY i.created_at, i.id`,
      [saleId],
    );
  }
  return rows.map((row) => {
    const { product_id: productId, qty_milli: qtyMilli, ...product } = row;
    return { productId: String(productId), qtyMilli: qtyMilli as number, product: { ...product, id: productId } };
  });
}

async function reverseSale(job: Reversal): Promise<void> {
  const { saleId, employeeId, check } = job;
  const now = nowIso();
  await inTransaction(async (raw) => {
    check();
    const tx = guardExecutor(raw, check);
    const rows = await tx.select<Row>(
      `SELECT s.status, s.stock_posted, s.customer_id, s.shift_id, sh.status AS shift_status,
              EXISTS (SELECT 1 FROM sales r WHERE r.refund_of_sale_id = s.id AND r.status = 'refunded') AS has_returns
         FROM sales s LEFT JOIN shifts sh ON sh.id = s.shift_id
        WHERE s.id = $1 AND s.deleted_at IS NULL`,
      [saleId],
    );
    const sale = rows[0];
    if (!sale || sale.status !== 'completed') throw new Error('Sale is not available for voiding');
    if (Number(sale.has_returns) === 1) throw new Error('Sale with returns cannot be voided');
    if (sale.shift_status !== 'open') throw new Error('Cannot void a sale from a closed shift');
    if (job.requiredShiftId.trim() === '' || job.requiredShiftId !== sale.shift_id) {
      throw new Error('Sale does not belong to the active shift');
    }
    const customerId = typeof sale.customer_id === 'string' ? sale.customer_id : null;
    const saleShiftId = String(sale.shift_id);

    const changedProducts = new Set<string>();
    if (Number(sale.stock_posted) === 1) {
      const items = await readPostedItems(tx, saleId);
      check();
      for (const item of items) {
        const changed = await applyProductStockDelta({
          db: tx,
          productId: item.productId,
          deltaMilli: item.qtyMilli,
          reason: 'sale_void',
          referenceId: saleId,
          employeeId,
          timestamp: now,
          knownProduct: item.product,
        });
        for (const id of changed) changedProducts.add(id);
      }
    }

    const charges = await tx.select<{ delta: unknown }>(
      "SELECT delta FROM customer_ledger WHERE reference_id = $1 AND kind = 'sale_charge'",
      [saleId],
    );
    const charged = sumSafeIntegers(
      charges.map((row) => row.delta),
      'Sale credit charges',
    );
    if (charged > 0 && customerId !== null) {
      await tx.execute(
        `INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, note, created_at, is_synced)
         VALUES ($1, $2, $3, 'adjustment', $4, $5, 'sale void reversal', $6, 0)`,
        [uid(), customerId, -charged, saleId, employeeId, now],
      );
      await tx.execute('UPDATE customers SET balance = balance - $1, updated_at = $2, is_synced = 0 WHERE id = $3', [
        charged,
        now,
        customerId,
      ]);
      await enqueueCustomerSnapshot(tx, customerId, now);
    }

    const cash = await tx.select<{ amount: unknown }>(
      "SELECT amount FROM sale_payments WHERE sale_id = $1 AND method = 'cash' AND deleted_at IS NULL",
      [saleId],
    );
    const cashPaid = sumSafeIntegers(
      cash.map((row) => requireSafeMoney(row.amount, 'Sale cash tendered')),
      'Sale cash tendered',
    );
    if (cashPaid !== 0) {
      await tx.execute(
        `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at, is_synced)
         VALUES ($1, $2, $3, $4, 'sale_void', $5, $6, $7, 0)`,
        [uid(), saleShiftId, Math.abs(cashPaid), cashPaid > 0 ? 'cash_out' : 'cash_in', saleId, employeeId, now],
      );
    }

    for (const productId of changedProducts) await enqueueProductSnapshot(tx, productId, now);

    const updated = await tx.execute(
      `UPDATE sales SET status = 'voided', voided_by = $1, void_reason = $2,
              note = CASE WHEN $3 = 1 THEN $4 ELSE note END, updated_at = $5, is_synced = 0
        WHERE id = $6 AND status = 'completed'`,
      [employeeId, job.reason, job.archive ? 1 : 0, CHECKOUT_ARCHIVE_MARKER, now, saleId],
    );
    if (updated.rowsAffected !== 1) throw new Error('Sale is not available for voiding');
    await enqueueSaleSnapshot(tx, saleId, now);
  });
}
