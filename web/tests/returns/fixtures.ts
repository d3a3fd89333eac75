// Rows for the returns, reversal and cart tests, written straight into the
// schema: the sale itself is written by the native sale writer, so tests
// insert what it would have left behind.
import type { SqliteDb } from '../support/db';
import type { DomainRuntime, Executor } from '../../src/lib/runtime/types';
import { newUuidV7 } from '../../src/lib/domain/uuid';

export const T0 = '2026-12-15T09:00:00.000Z';

export function addEmployee(db: SqliteDb, id: string, role = 'cashier'): string {
  db.prepare(
    `INSERT INTO employees (id, full_name, pin_hash, role, active, created_at, updated_at)
     VALUES (?, ?, 'x', ?, 1, ?, ?)`,
  ).run(id, `Employee ${id}`, role, T0, T0);
  return id;
}

export function addShift(db: SqliteDb, id: string, employeeId: string, status: 'open' | 'closed' = 'open'): string {
  db.prepare(
    `INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, terminal_id)
     VALUES (?, ?, ?, 0, ?, ?, ?, COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy'))`,
  ).run(id, employeeId, T0, status, T0, T0);
  return id;
}

export function closeShift(db: SqliteDb, id: string): void {
  db.prepare("UPDATE shifts SET status = 'closed', closed_at = ? WHERE id = ?").run(T0, id);
}

export interface ProductFields {
  id?: string;
  sku?: string;
  title?: string;
  price?: number;
  cost?: number;
  taxBp?: number;
  stockMilli?: number;
  unit?: string;
  scale?: boolean;
  barcode?: string | null;
}

export function addProduct(db: SqliteDb, fields: ProductFields = {}): string {
  const id = fields.id ?? newUuidV7();
  db.prepare(
    `INSERT INTO products (id, sku, barcode, title, cost_price, selling_price, tax_rate_bp, stock_qty_milli, unit,
                           is_scale_item, created_at, updated_at, stock_base_qty_milli, base_cost_price)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  ).run(
    id,
    fields.sku ?? `SKU-${id.slice(-6)}`,
    fields.barcode ?? null,
    fields.title ?? `Product ${id.slice(-4)}`,
    fields.cost ?? 0,
    fields.price ?? 0,
    fields.taxBp ?? 0,
    fields.stockMilli ?? 0,
    fields.unit ?? 'piece',
    fields.scale ? 1 : 0,
    T0,
    T0,
    fields.stockMilli ?? 0,
    fields.cost ?? 0,
  );
  return id;
}

export function addCustomer(db: SqliteDb, id: string, name = `Customer ${id}`, phone: string | null = null): string {
  db.prepare(`INSERT INTO customers (id, name, phone, balance, created_at, updated_at) VALUES (?, ?, ?, 0, ?, ?)`).run(
    id,
    name,
    phone,
    T0,
    T0,
  );
  return id;
}

export interface ItemFields {
  id?: string;
  productId?: string | null;
  title?: string;
  qtyMilli: number;
  unitPrice: number;
  lineDiscount?: number;
  taxRateBp?: number;
  /** Defaults to computeTax of the line total. */
  taxAmount?: number;
  unitCost?: number;
  weight?: boolean;
}

export interface PaymentFields {
  method: 'cash' | 'card' | 'wallet' | 'credit';
  amount: number;
  tendered?: number | null;
  change?: number;
}

export interface SaleFields {
  id?: string;
  receiptNo?: number;
  shiftId: string;
  employeeId: string;
  customerId?: string | null;
  items: ItemFields[];
  cartDiscount?: number;
  payments?: PaymentFields[];
  status?: string;
  stockPosted?: boolean;
  note?: string | null;
  createdAt?: string;
}

let receiptCounter = 100;

function taxOf(amount: number, rateBp: number): number {
  // Half to even, exact for test-sized amounts.
  const raw = (amount * rateBp) / 10000;
  const floor = Math.floor(raw);
  const diff = raw - floor;
  if (diff > 0.5) return floor + 1;
  if (diff < 0.5) return floor;
  return floor % 2 === 0 ? floor : floor + 1;
}

export interface InsertedSale {
  id: string;
  receiptNo: number;
  itemIds: string[];
  subtotal: number;
  discountTotal: number;
  taxTotal: number;
  total: number;
}

/**
 * A completed sale as the sale writer records it: items, payments (cash
 * leaves a sale_cash movement, credit a sale_charge ledger row and the
 * customer's balance raised), and no stock change (posted at shift close).
 */
export function insertSale(db: SqliteDb, fields: SaleFields): InsertedSale {
  const id = fields.id ?? newUuidV7();
  const receiptNo = fields.receiptNo ?? ++receiptCounter;
  const at = fields.createdAt ?? T0;
  const items = fields.items.map((item) => {
    const gross = Math.round((item.qtyMilli * item.unitPrice) / 1000);
    const discount = item.lineDiscount ?? 0;
    const lineTotal = gross - discount;
    const rate = item.taxRateBp ?? 0;
    return {
      ...item,
      id: item.id ?? newUuidV7(),
      lineTotal,
      discount,
      rate,
      tax: item.taxAmount ?? taxOf(lineTotal, rate),
    };
  });
  const subtotal = items.reduce((s, i) => s + i.lineTotal, 0);
  const lineDiscounts = items.reduce((s, i) => s + i.discount, 0);
  const cartDiscount = fields.cartDiscount ?? 0;
  const taxTotal = items.reduce((s, i) => s + i.tax, 0);
  const total = subtotal - cartDiscount + taxTotal;
  db.prepare(
    `INSERT INTO sales (id, receipt_no, shift_id, employee_id, customer_id, subtotal, discount_total, tax_total, total,
                        status, note, created_at, updated_at, stock_posted, terminal_id)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy'))`,
  ).run(
    id,
    receiptNo,
    fields.shiftId,
    fields.employeeId,
    fields.customerId ?? null,
    subtotal,
    lineDiscounts + cartDiscount,
    taxTotal,
    total,
    fields.status ?? 'completed',
    fields.note ?? null,
    at,
    at,
    fields.stockPosted ? 1 : 0,
  );
  items.forEach((item, index) => {
    const itemAt = `2026-12-15T09:00:00.${String(index).padStart(3, '0')}Z`;
    db.prepare(
      `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_discount, tax_rate_bp,
                               tax_amount, line_total, is_weight_line, unit_cost, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    ).run(
      item.id,
      id,
      item.productId ?? null,
      item.title ?? `Item ${index + 1}`,
      item.qtyMilli,
      item.unitPrice,
      item.discount,
      item.rate,
      item.tax,
      item.lineTotal,
      item.weight ? 1 : 0,
      item.unitCost ?? 0,
      itemAt,
      itemAt,
    );
  });
  const payments = fields.payments ?? [{ method: 'cash', amount: total, tendered: total, change: 0 }];
  for (const payment of payments) {
    db.prepare(
      `INSERT INTO sale_payments (id, sale_id, method, amount, tendered, change_given, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
    ).run(
      newUuidV7(),
      id,
      payment.method,
      payment.amount,
      payment.method === 'cash' && payment.amount > 0 ? (payment.tendered ?? payment.amount) : null,
      payment.change ?? 0,
      at,
      at,
    );
    if (payment.method === 'cash' && payment.amount !== 0) {
      db.prepare(
        `INSERT INTO cash_movements (id, shift_id, amount, kind, reason, reference_id, employee_id, created_at)
         VALUES (?, ?, ?, ?, 'sale', ?, ?, ?)`,
      ).run(
        newUuidV7(),
        fields.shiftId,
        Math.abs(payment.amount),
        payment.amount > 0 ? 'sale_cash' : 'change_due',
        id,
        fields.employeeId,
        at,
      );
    }
    if (payment.method === 'credit' && fields.customerId) {
      db.prepare(
        `INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, note, created_at)
         VALUES (?, ?, ?, 'sale_charge', ?, ?, 'sale', ?)`,
      ).run(newUuidV7(), fields.customerId, payment.amount, id, fields.employeeId, at);
      db.prepare('UPDATE customers SET balance = balance + ? WHERE id = ?').run(payment.amount, fields.customerId);
    }
  }
  return {
    id,
    receiptNo,
    itemIds: items.map((i) => i.id),
    subtotal,
    discountTotal: lineDiscounts + cartDiscount,
    taxTotal,
    total,
  };
}

export function one<T = Record<string, unknown>>(db: SqliteDb, sql: string, ...args: unknown[]): T {
  return db.prepare(sql).get(...args) as T;
}

export function all<T = Record<string, unknown>>(db: SqliteDb, sql: string, ...args: unknown[]): T[] {
  return db.prepare(sql).all(...args) as T[];
}

/** The drawer's net cash of a shift: money in minus money out. */
export function drawerCash(db: SqliteDb, shiftId: string): number {
  const row = one<{ net: number }>(
    db,
    `SELECT COALESCE(SUM(CASE WHEN kind IN ('sale_cash','cash_in') THEN amount ELSE -amount END), 0) AS net
       FROM cash_movements WHERE shift_id = ?`,
    shiftId,
  );
  return Number(row.net);
}

/**
 * The test runtime with transactions taken one at a time, as the single
 * database writer does: a second caller waits for the first to commit.
 */
export function serialRuntime(runtime: DomainRuntime): DomainRuntime {
  let tail: Promise<unknown> = Promise.resolve();
  return {
    ...runtime,
    inNativeTransaction<T>(fn: (tx: Executor) => Promise<T>): Promise<T> {
      const run = tail.then(() => runtime.inNativeTransaction(fn));
      tail = run.catch(() => undefined);
      return run;
    },
  };
}
