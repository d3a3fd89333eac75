// A small shop on a migrated database for the sale, shift, stock and receipt
// tests: employees, products, a signed-in cashier, and a test double of the
// native sale writer that stores a checkout the way the native writer does
// (sale, items, payments, drawer cash, credit charge, print re-arm). It
// validates nothing beyond the replay of an attempt id: the real checks live
// in the native writer and its own tests.
import { openTestDb, sqliteRuntime, type SqliteDb, type TestRuntimeOptions } from '../support/db';
import { testSession, type TestSession } from '../support/session';
import { installRuntime, installSession } from '../../src/lib/runtime';
import { newUuidV7 } from '../../src/lib/domain/uuid';
import type { CommitSaleInput, CommitSaleResult } from '../../src/lib/db/repositories/sales.repo';

export const ALL_CASHIER_PERMISSIONS = ['page_checkout', 'open_drawer', 'close_shift', 'view_reports'];

export interface Shop {
  db: SqliteDb;
  session: TestSession;
  writerCalls: CommitSaleInput[];
  signIn(employeeId: string, permissions?: string[]): void;
  close(): void;
}

export function run(db: SqliteDb, sql: string, ...values: unknown[]): void {
  db.prepare(sql).run(...values);
}

export function one<T = Record<string, unknown>>(db: SqliteDb, sql: string, ...values: unknown[]): T {
  return db.prepare(sql).get(...values) as T;
}

export function all<T = Record<string, unknown>>(db: SqliteDb, sql: string, ...values: unknown[]): T[] {
  return db.prepare(sql).all(...values) as T[];
}

export function setSettingRow(db: SqliteDb, key: string, value: string): void {
  run(
    db,
    'INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value',
    key,
    value,
  );
}

const T0 = '2026-01-05T08:00:00.000Z';

export function addEmployee(db: SqliteDb, id: string, fullName = `Employee ${id}`, role = 'cashier'): void {
  run(
    db,
    `INSERT INTO employees (id, full_name, pin_hash, role, active, created_at, updated_at) VALUES (?, ?, 'x', ?, 1, ?, ?)`,
    id,
    fullName,
    role,
    T0,
    T0,
  );
}

export function addCustomer(db: SqliteDb, id: string, name: string, creditLimit = 1_000_000): void {
  run(
    db,
    'INSERT INTO customers (id, name, credit_limit, balance, created_at, updated_at) VALUES (?, ?, ?, 0, ?, ?)',
    id,
    name,
    creditLimit,
    T0,
    T0,
  );
}

export interface ProductFixture {
  id: string;
  title?: string;
  unit?: 'piece' | 'kg' | 'meter' | 'liter';
  stock?: number;
  cost?: number;
  price?: number;
  child?: string | null;
  childQty?: number | null;
  threshold?: number;
}

export function addProduct(db: SqliteDb, p: ProductFixture): void {
  run(
    db,
    `INSERT INTO products (id, sku, title, cost_price, selling_price, stock_qty_milli, stock_base_qty_milli,
       base_cost_price, unit, low_stock_threshold, package_child_product_id, package_child_qty_milli, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    p.id,
    `SKU-${p.id}`,
    p.title ?? p.id,
    p.cost ?? 0,
    p.price ?? 0,
    p.stock ?? 0,
    p.stock ?? 0,
    p.cost ?? 0,
    p.unit ?? 'piece',
    p.threshold ?? 0,
    p.child ?? null,
    p.childQty ?? null,
    T0,
    T0,
  );
}

/** A piece, a box of 6 pieces and a carton of 4 boxes, with 0 stock and a piece cost. */
export function addPackagedFamily(db: SqliteDb, pieceCost = 100): void {
  addProduct(db, { id: 'piece', cost: pieceCost });
  addProduct(db, { id: 'box', child: 'piece', childQty: 6000, cost: pieceCost * 6 });
  addProduct(db, { id: 'carton', child: 'box', childQty: 4000, cost: pieceCost * 24 });
}

/** Stores a checkout as the native writer does; a repeated id returns the first result. */
export function saleWriterDouble(db: SqliteDb, calls: CommitSaleInput[]) {
  return async (raw: unknown): Promise<CommitSaleResult> => {
    const input = JSON.parse(JSON.stringify(raw)) as CommitSaleInput & { saleId: string };
    calls.push(input);
    const existing = db.prepare('SELECT receipt_no FROM sales WHERE id = ?').get(input.saleId) as
      { receipt_no: number } | undefined;
    if (existing) {
      const change = one<{ c: number }>(
        db,
        'SELECT COALESCE(SUM(change_given), 0) AS c FROM sale_payments WHERE sale_id = ?',
        input.saleId,
      );
      return { saleId: input.saleId, receiptNo: existing.receipt_no, changeGiven: change.c };
    }
    return db.transaction(() => {
      const counter =
        Number(one<{ value?: string }>(db, "SELECT value FROM settings WHERE key = 'receipt_no'")?.value ?? '0') + 1;
      setSettingRow(db, 'receipt_no', String(counter));
      const terminal =
        (one<{ value?: string }>(db, "SELECT value FROM settings WHERE key = 'terminal_id'") ?? {}).value ?? 'legacy';
      const at = new Date().toISOString();
      run(
        db,
        `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, customer_id, subtotal, discount_total, tax_total,
           total, status, stock_posted, created_at, updated_at, is_synced)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'completed', 0, ?, ?, 0)`,
        input.saleId,
        counter,
        terminal,
        input.shiftId,
        input.employeeId,
        input.customerId ?? null,
        input.totals.subtotal,
        input.totals.discountTotal,
        input.totals.taxTotal,
        input.totals.total,
        at,
        at,
      );
      if (input.printReceipt) {
        run(
          db,
          "UPDATE receipt_print_jobs SET status = 'pending', updated_at = ? WHERE sale_id = ? AND status = 'cancelled'",
          at,
          input.saleId,
        );
      }
      for (const line of input.lines) {
        run(
          db,
          `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, unit_cost, line_discount,
             tax_rate_bp, tax_amount, line_total, is_weight_line, created_at, updated_at, is_synced)
           VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)`,
          newUuidV7(),
          input.saleId,
          line.productId ?? null,
          line.titleSnapshot,
          line.qtyMilli,
          line.unitPrice,
          line.unitCost,
          line.lineDiscount,
          line.taxRateBp,
          line.taxAmount,
          line.lineTotal,
          line.isWeightLine ? 1 : 0,
          at,
          at,
        );
      }
      let cashTendered = 0;
      let changeGiven = 0;
      let credit = 0;
      for (const p of input.payments) {
        const change =
          p.method === 'cash' && p.amount > 0 && (p.tendered ?? 0) > p.amount ? (p.tendered as number) - p.amount : 0;
        if (p.method === 'cash' && p.amount > 0) cashTendered += p.tendered ?? p.amount;
        if (p.method === 'credit') credit += p.amount;
        changeGiven += change;
        run(
          db,
          `INSERT INTO sale_payments (id, sale_id, method, amount, tendered, change_given, reference, created_at, updated_at, is_synced)
           VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)`,
          newUuidV7(),
          input.saleId,
          p.method,
          p.amount,
          p.tendered ?? null,
          change,
          p.reference ?? null,
          at,
          at,
        );
      }
      const move = (amount: number, kind: string) =>
        run(
          db,
          `INSERT INTO cash_movements (id, shift_id, amount, kind, reference_id, employee_id, created_at, is_synced)
           VALUES (?, ?, ?, ?, ?, ?, ?, 0)`,
          newUuidV7(),
          input.shiftId,
          amount,
          kind,
          input.saleId,
          input.employeeId,
          at,
        );
      if (cashTendered > 0) move(cashTendered, 'sale_cash');
      if (changeGiven > 0) move(changeGiven, 'change_due');
      if (credit > 0) {
        run(
          db,
          `INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, created_at, is_synced)
           VALUES (?, ?, ?, 'sale_charge', ?, ?, ?, 0)`,
          newUuidV7(),
          input.customerId,
          credit,
          input.saleId,
          input.employeeId,
          at,
        );
        run(
          db,
          'UPDATE customers SET balance = balance + ?, updated_at = ? WHERE id = ?',
          credit,
          at,
          input.customerId,
        );
      }
      return { saleId: input.saleId, receiptNo: counter, changeGiven };
    })();
  };
}

export function openShop(options: TestRuntimeOptions = {}): Shop {
  const db = openTestDb();
  const session = testSession();
  const writerCalls: CommitSaleInput[] = [];
  installRuntime(sqliteRuntime(db, { commitSaleCommand: saleWriterDouble(db, writerCalls), ...options }));
  installSession(session);
  setSettingRow(db, 'terminal_id', 'till-1');
  return {
    db,
    session,
    writerCalls,
    signIn(employeeId, permissions = ALL_CASHIER_PERMISSIONS) {
      session.signIn({ id: employeeId }, permissions);
    },
    close() {
      installSession(null);
      db.close();
    },
  };
}

/** One priced line: quantity in thousandths, price per unit, optional tax rate; totals computed exactly. */
export function line(
  productId: string | null,
  qtyMilli: number,
  unitPrice: number,
  opts: { cost?: number; taxBp?: number; discount?: number } = {},
) {
  const gross = Math.round((qtyMilli * unitPrice) / 1000);
  const discount = opts.discount ?? 0;
  const lineTotal = gross - discount;
  const taxRateBp = opts.taxBp ?? 0;
  const taxAmount = Math.round((lineTotal * taxRateBp) / 10000);
  return {
    productId,
    titleSnapshot: productId ?? 'Open item',
    qtyMilli,
    unitPrice,
    unitCost: opts.cost ?? 0,
    lineDiscount: discount,
    taxRateBp,
    taxAmount,
    lineTotal,
    isWeightLine: false,
  };
}

export function totalsOf(lines: ReturnType<typeof line>[], cartDiscount = 0) {
  const subtotal = lines.reduce((s, l) => s + l.lineTotal, 0);
  const taxTotal = lines.reduce((s, l) => s + l.taxAmount, 0);
  const lineDiscounts = lines.reduce((s, l) => s + l.lineDiscount, 0);
  return { subtotal, discountTotal: lineDiscounts + cartDiscount, taxTotal, total: subtotal - cartDiscount + taxTotal };
}
