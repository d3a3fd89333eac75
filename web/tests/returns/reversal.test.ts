import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { sqliteRuntime, type SqliteDb } from '../support/db';
import type { TestSession } from '../support/session';
import { closeTestShop, openTestShop } from '../support/shop';
import { installRuntime, type Executor } from '../../src/lib/runtime';
import { archiveSale, createReturnSale, voidSale } from '../../src/lib/db/repositories/sales.repo';
import {
  addCustomer,
  addEmployee,
  addProduct,
  addShift,
  all,
  closeShift,
  insertSale,
  one,
  drawerCash,
  T0,
} from './fixtures';
import { newUuidV7 } from '../../src/lib/domain/uuid';

let db: SqliteDb;
let session: TestSession;
const SHIFT = 'shift-1';
const CASHIER = 'amira';

function signIn(permissions: string[]) {
  session.signIn({ id: CASHIER }, permissions);
  session.setShift(SHIFT);
}

const stockOf = (id: string) => one<{ s: number }>(db, 'SELECT stock_qty_milli AS s FROM products WHERE id = ?', id).s;
const balanceOf = (id: string) => one<{ b: number }>(db, 'SELECT balance AS b FROM customers WHERE id = ?', id).b;

/** A sale of two products, partly on account, whose stock the shift has already posted. */
function postedSale() {
  const tea = addProduct(db, { stockMilli: 10000, price: 1000 });
  const rice = addProduct(db, { stockMilli: 5000, unit: 'kg', price: 2000 });
  addCustomer(db, 'cust');
  const before = { tea: stockOf(tea), rice: stockOf(rice), balance: balanceOf('cust'), cash: drawerCash(db, SHIFT) };
  const sale = insertSale(db, {
    shiftId: SHIFT,
    employeeId: CASHIER,
    customerId: 'cust',
    items: [
      { productId: tea, qtyMilli: 2000, unitPrice: 1000 },
      { productId: rice, qtyMilli: 1250, unitPrice: 2000, weight: true },
    ],
    payments: [
      { method: 'cash', amount: 4250, tendered: 5000, change: 750 },
      { method: 'credit', amount: 250 },
    ],
    stockPosted: true,
    note: 'table 2',
  });
  for (const [id, qty] of [
    [tea, 2000],
    [rice, 1250],
  ] as const) {
    db.prepare(
      'UPDATE products SET stock_qty_milli = stock_qty_milli - ?, stock_base_qty_milli = stock_base_qty_milli - ? WHERE id = ?',
    ).run(qty, qty, id);
    db.prepare(
      "INSERT INTO stock_movements (id, product_id, delta_milli, reason, reference_id, created_at) VALUES (?, ?, ?, 'sale', ?, ?)",
    ).run(newUuidV7(), id, -qty, sale.id, T0);
  }
  db.prepare(
    "INSERT INTO receipt_print_jobs (sale_id, status, created_at, updated_at) VALUES (?, 'pending', ?, ?)",
  ).run(sale.id, T0, T0);
  return { sale, tea, rice, before };
}

/** The runtime with one statement made to fail, to see that nothing of a reversal survives it. */
function failingOn(match: (query: string) => boolean, error: string) {
  const base = sqliteRuntime(db);
  installRuntime({
    ...base,
    inNativeTransaction: (fn) =>
      base.inNativeTransaction((tx) => {
        let failed = false;
        const wrapped: Executor = {
          select: (query, values) => {
            if (!failed && match(query)) {
              failed = true;
              return Promise.reject(new Error(error));
            }
            return tx.select(query, values);
          },
          execute: (query, values) => {
            if (!failed && match(query)) {
              failed = true;
              return Promise.reject(new Error(error));
            }
            return tx.execute(query, values);
          },
        };
        return fn(wrapped);
      }),
  });
}

describe('void and archive of sales', () => {
  beforeEach(() => {
    ({ db, session } = openTestShop());
    addEmployee(db, CASHIER);
    addShift(db, SHIFT, CASHIER);
    signIn(['void_item', 'archive_sale', 'refund_sale']);
  });
  afterEach(() => closeTestShop({ db }));

  it('a void reverses every effect of the sale, and a second void is refused', async () => {
    const { sale, tea, rice, before } = postedSale();
    await voidSale(sale.id, CASHIER, '  customer changed mind ');

    expect(stockOf(tea)).toBe(before.tea);
    expect(stockOf(rice)).toBe(before.rice);
    expect(balanceOf('cust')).toBe(before.balance);
    expect(drawerCash(db, SHIFT)).toBe(before.cash);

    expect(one(db, 'SELECT status, voided_by, void_reason, note, is_synced FROM sales WHERE id = ?', sale.id)).toEqual({
      status: 'voided',
      voided_by: CASHIER,
      void_reason: 'customer changed mind',
      note: 'table 2',
      is_synced: 0,
    });
    expect(
      all(
        db,
        "SELECT kind, amount, reason, shift_id FROM cash_movements WHERE reference_id = ? AND kind <> 'sale_cash'",
        sale.id,
      ),
    ).toEqual([{ kind: 'cash_out', amount: 4250, reason: 'sale_void', shift_id: SHIFT }]);
    expect(
      all(db, "SELECT delta, kind, note FROM customer_ledger WHERE reference_id = ? AND kind = 'adjustment'", sale.id),
    ).toEqual([{ delta: -250, kind: 'adjustment', note: 'sale void reversal' }]);
    expect(
      all(db, "SELECT product_id, delta_milli FROM stock_movements WHERE reason = 'sale_void' ORDER BY delta_milli"),
    ).toEqual([
      { product_id: rice, delta_milli: 1250 },
      { product_id: tea, delta_milli: 2000 },
    ]);
    expect(one(db, 'SELECT status FROM receipt_print_jobs WHERE sale_id = ?', sale.id)).toEqual({
      status: 'cancelled',
    });
    const outbox = all<{ entity: string; record_id: string; payload: string }>(
      db,
      'SELECT entity, record_id, payload FROM sync_outbox',
    );
    expect(outbox.map((o) => o.entity).sort()).toEqual(['customer', 'product', 'product', 'sale']);
    expect(JSON.parse(outbox.find((o) => o.entity === 'sale')!.payload).status).toBe('voided');

    await expect(voidSale(sale.id, CASHIER, 'again')).rejects.toThrow('Sale is not available for voiding');
    await expect(archiveSale(sale.id, CASHIER, SHIFT)).rejects.toThrow('Sale is not available for voiding');
    expect(drawerCash(db, SHIFT)).toBe(before.cash);
  });

  it('an archive keeps no reason, marks the note, and moves no stock that was never posted', async () => {
    const tea = addProduct(db, { stockMilli: 3000 });
    const sale = insertSale(db, {
      shiftId: SHIFT,
      employeeId: CASHIER,
      items: [{ productId: tea, qtyMilli: 1000, unitPrice: 999 }],
      note: 'x',
    });
    const refundSale = insertSale(db, {
      shiftId: SHIFT,
      employeeId: CASHIER,
      items: [{ qtyMilli: 1000, unitPrice: 500 }],
      payments: [{ method: 'cash', amount: -500, tendered: null }],
    });
    await archiveSale(sale.id, CASHIER, SHIFT);
    expect(one(db, 'SELECT status, void_reason, note FROM sales WHERE id = ?', sale.id)).toEqual({
      status: 'voided',
      void_reason: null,
      note: '__checkout_archive__',
    });
    expect(stockOf(tea)).toBe(3000);
    expect(one<{ n: number }>(db, 'SELECT COUNT(*) AS n FROM stock_movements').n).toBe(0);
    expect(drawerCash(db, SHIFT)).toBe(-500);
    // Cash that went out is put back.
    await archiveSale(refundSale.id, CASHIER, SHIFT);
    expect(
      one(db, "SELECT kind, amount FROM cash_movements WHERE reference_id = ? AND reason = 'sale_void'", refundSale.id),
    ).toEqual({
      kind: 'cash_in',
      amount: 500,
    });
  });

  it('refuses a sale with returns, of a closed shift, or of another shift', async () => {
    const sale = insertSale(db, { shiftId: SHIFT, employeeId: CASHIER, items: [{ qtyMilli: 2000, unitPrice: 500 }] });
    await createReturnSale({
      saleId: sale.id,
      shiftId: SHIFT,
      employeeId: CASHIER,
      lines: [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }],
      payment: { method: 'cash', amount: 500 },
    });
    await expect(voidSale(sale.id, CASHIER, 'r')).rejects.toThrow('Sale with returns cannot be voided');
    await expect(archiveSale(sale.id, CASHIER, SHIFT)).rejects.toThrow('Sale with returns cannot be voided');

    addEmployee(db, 'boss', 'admin');
    addShift(db, 'shift-0', CASHIER);
    const old = insertSale(db, {
      shiftId: 'shift-0',
      employeeId: CASHIER,
      items: [{ qtyMilli: 1000, unitPrice: 500 }],
    });
    const elsewhere = insertSale(db, {
      shiftId: 'shift-0',
      employeeId: CASHIER,
      items: [{ qtyMilli: 1000, unitPrice: 700 }],
    });
    await expect(voidSale(elsewhere.id, CASHIER, 'r')).rejects.toThrow('Sale does not belong to the active shift');
    await expect(archiveSale(elsewhere.id, CASHIER, 'shift-0')).rejects.toThrow(
      'Sale does not belong to the active shift',
    );
    closeShift(db, 'shift-0');
    session.signIn({ id: 'boss', role: 'admin' }, ['void_item', 'archive_sale']);
    await expect(voidSale(old.id, 'boss', 'r')).rejects.toThrow('Cannot void a sale from a closed shift');
    expect(all(db, "SELECT id FROM sales WHERE status = 'voided'")).toEqual([]);
  });

  it('checks the reason, permission and cashier before reading anything', async () => {
    const checks: [() => Promise<void>, string][] = [
      [() => voidSale('missing', CASHIER, '   '), 'Void requires a reason'],
      [() => voidSale('missing', 'badr', 'r'), 'Sale action must be performed by the signed-in employee'],
      [() => archiveSale('missing', CASHIER, 'shift-9'), 'Sale does not belong to the active shift'],
      [() => voidSale('missing', CASHIER, 'r'), 'Sale is not available for voiding'],
    ];
    for (const [run, message] of checks) await expect(run()).rejects.toThrow(message);
    signIn(['archive_sale']);
    await expect(voidSale('missing', CASHIER, 'r')).rejects.toThrow('Permission required: void_item');
    signIn(['void_item']);
    await expect(archiveSale('missing', CASHIER, SHIFT)).rejects.toThrow('Permission required: archive_sale');
  });

  it('a failure at the last write leaves the sale completed with nothing reversed', async () => {
    const { sale, tea, before } = postedSale();
    const rowsBefore = {
      cash: all(db, 'SELECT * FROM cash_movements'),
      ledger: all(db, 'SELECT * FROM customer_ledger'),
      moves: all(db, 'SELECT * FROM stock_movements'),
    };
    failingOn((q) => q.includes("SET status = 'voided'"), 'disk I/O error');
    await expect(voidSale(sale.id, CASHIER, 'r')).rejects.toThrow('disk I/O error');
    expect(one(db, 'SELECT status FROM sales WHERE id = ?', sale.id)).toEqual({ status: 'completed' });
    expect(all(db, 'SELECT * FROM cash_movements')).toEqual(rowsBefore.cash);
    expect(all(db, 'SELECT * FROM customer_ledger')).toEqual(rowsBefore.ledger);
    expect(all(db, 'SELECT * FROM stock_movements')).toEqual(rowsBefore.moves);
    expect(stockOf(tea)).toBe(before.tea - 2000);
    expect(balanceOf('cust')).toBe(250);
  });

  it('restores stock on a database that predates the packaging columns', async () => {
    const { sale, tea, rice, before } = postedSale();
    failingOn((q) => q.includes('p.stock_base_qty_milli'), 'no such column: p.stock_base_qty_milli');
    await voidSale(sale.id, CASHIER, 'r');
    expect(stockOf(tea)).toBe(before.tea);
    expect(stockOf(rice)).toBe(before.rice);
  });
});
