// A shop for the purchasing and expense tests: a manager signed in on an open
// shift of this register, suppliers and products written straight into the
// schema, and a count of every table a writer touches, to show that a refused
// or repeated request wrote nothing.
import { addEmployee, addProduct, all, one, openShop, run, type ProductFixture, type Shop } from '../ops/shop';
import type { SqliteDb } from '../support/db';
import type { PendingReceiving } from '../../src/lib/db/repositories/receivingAttempts.repo';

export { addProduct, all, one, run };

export const MANAGER = 'mgr';
export const SHIFT = 'shift-1';
export const T0 = '2026-01-05T08:00:00.000Z';

export const MANAGER_PERMISSIONS = [
  'manage_inventory',
  'manage_supplier_payments',
  'manage_suppliers',
  'page_receive_stock',
  'open_drawer',
  'page_expenses',
  'manage_expenses',
];

export interface PurchasingShop extends Shop {
  signInManager(permissions?: string[]): void;
}

export function openShift(db: SqliteDb, id: string, employeeId = MANAGER, openingFloat = 0, terminal = 'till-1'): void {
  run(
    db,
    `INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, 'open', ?, ?)`,
    id,
    terminal,
    employeeId,
    T0,
    openingFloat,
    T0,
    T0,
  );
}

export function openPurchasing(products: ProductFixture[] = []): PurchasingShop {
  const shop = openShop();
  addEmployee(shop.db, MANAGER, 'Mona Manager', 'manager');
  openShift(shop.db, SHIFT, MANAGER, 10_000);
  for (const product of products) addProduct(shop.db, product);
  const signInManager = (permissions = MANAGER_PERMISSIONS) => {
    shop.signIn(MANAGER, permissions);
    shop.session.setShift(SHIFT);
  };
  signInManager();
  return { ...shop, signInManager };
}

/**
 * A delivery as the receive-stock page asks for it: from supplier 'nile', by
 * the manager on SHIFT, nothing paid, one piece of soap at 3.00; extra
 * replaces any of it.
 */
export function receivingRequest(extra: Partial<PendingReceiving> = {}): PendingReceiving {
  return {
    version: 1,
    purchaseId: 'attempt-1',
    employeeId: MANAGER,
    shiftId: SHIFT,
    supplierId: 'nile',
    supplierName: null,
    supplierReference: null,
    note: null,
    supplierDiscount: 0,
    lines: [{ productId: 'soap', qtyMilli: 1_000, unitCost: 300 }],
    ...extra,
  };
}

export function addSupplier(db: SqliteDb, id: string, name = `Supplier ${id}`, termsDays = 0, active = 1): string {
  run(
    db,
    `INSERT INTO suppliers (id, name, payment_terms_days, active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)`,
    id,
    name,
    termsDays,
    active,
    T0,
    T0,
  );
  return id;
}

/** An unposted sale of this shift by the manager that promises a quantity of a product. */
export function addUnpostedSale(db: SqliteDb, productId: string, qtyMilli: number): void {
  run(
    db,
    `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, stock_posted, created_at, updated_at)
     VALUES ('sale-1', 1, 'till-1', ?, ?, 0, 0, 'completed', 0, '2026-01-05T09:00:00.000Z', '2026-01-05T09:00:00.000Z')`,
    SHIFT,
    MANAGER,
  );
  run(
    db,
    `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
     VALUES ('si-1', 'sale-1', ?, 'x', ?, 0, 0, '2026-01-05T09:00:00.000Z', '2026-01-05T09:00:00.000Z')`,
    productId,
    qtyMilli,
  );
}

const COUNTED = [
  'purchases',
  'purchase_items',
  'purchase_returns',
  'purchase_return_items',
  'supplier_payments',
  'supplier_payment_allocations',
  'supplier_returns',
  'supplier_return_items',
  'stock_movements',
  'cash_movements',
  'audit_log',
  'sync_outbox',
  'expenses',
  'expense_categories',
  'suppliers',
];

/** Row counts of every table a purchasing or expense writer touches, and the document counters. */
export function tableCounts(db: SqliteDb): Record<string, number | string | null> {
  const counts: Record<string, number | string | null> = {};
  for (const table of COUNTED) counts[table] = one<{ n: number }>(db, `SELECT COUNT(*) AS n FROM ${table}`).n;
  for (const key of ['purchase_no', 'purchase_return_no']) {
    counts[key] =
      one<{ value?: string } | undefined>(db, 'SELECT value FROM settings WHERE key = ?', key)?.value ?? null;
  }
  counts.outbox_payloads = all<{ payload: string }>(db, 'SELECT payload FROM sync_outbox ORDER BY id')
    .map((r) => r.payload)
    .join('\n');
  return counts;
}

export function stockOf(db: SqliteDb, productId: string): { stock: number; cost: number } {
  const row = one<{ stock_qty_milli: number; cost_price: number }>(
    db,
    'SELECT stock_qty_milli, cost_price FROM products WHERE id = ?',
    productId,
  );
  return { stock: row.stock_qty_milli, cost: row.cost_price };
}

/** A promise's failure text (or "resolved"), for tables of refusals. */
export async function failureOf(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
    return 'resolved';
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}
