import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openTestDb, sqliteRuntime, type SqliteDb } from '../support/db';
import { testSession, type TestSession } from '../support/session';
import { installRuntime, installSession } from '../../src/lib/runtime';
import {
  allocateReturnAmounts,
  createNoReceiptReturn,
  createReturnSale,
  getRecordedLinkedReturn,
  getSaleReceipt,
  getSaleForReturn,
  listReturnAudit,
  searchSalesForReturn,
  type LinkedReturnRequest,
} from '../../src/lib/db/repositories/sales.repo';
import {
  cancelLinkedReturn,
  getPendingLinkedReturn,
  pendingLinkedReturnKey,
  resolveLinkedReturn,
  retainLinkedReturn,
} from '../../src/lib/db/repositories/linkedReturnAttempts.repo';
import { voidSale } from '../../src/lib/db/repositories/saleReversal';
import {
  addCustomer,
  addEmployee,
  addProduct,
  addShift,
  all,
  closeShift,
  insertSale,
  one,
  serialRuntime,
  type ItemFields,
} from './fixtures';

let db: SqliteDb;
let session: TestSession;
const SHIFT = 'shift-1';
const CASHIER = 'amira';

function signIn(permissions = ['refund_sale']) {
  session.signIn({ id: CASHIER }, permissions);
  session.setShift(SHIFT);
}

/** Previews a return as the dialog does, then records it with that amount. */
async function returnLines(
  saleId: string,
  lines: { saleItemId: string; qtyMilli: number }[],
  extra: Partial<LinkedReturnRequest> = {},
) {
  const sale = await getSaleForReturn(saleId);
  if (!sale) throw new Error('sale not returnable');
  let amount = 0;
  for (const line of lines) {
    const item = sale.items.find((i) => i.id === line.saleItemId)!;
    amount += allocateReturnAmounts(item, line.qtyMilli).total;
  }
  return createReturnSale({
    saleId,
    shiftId: SHIFT,
    employeeId: CASHIER,
    lines,
    payment: { method: 'cash', amount },
    ...extra,
  });
}

function returnRows(saleId: string) {
  return all<{ subtotal: number; discount_total: number; tax_total: number; total: number }>(
    db,
    "SELECT subtotal, discount_total, tax_total, total FROM sales WHERE refund_of_sale_id = ? AND status = 'refunded'",
    saleId,
  );
}

function itemRows(returnSaleId: string) {
  return all<{
    qty_milli: number;
    line_discount: number;
    tax_amount: number;
    line_total: number;
    return_of_item_id: string;
  }>(
    db,
    'SELECT qty_milli, line_discount, tax_amount, line_total, return_of_item_id FROM sale_items WHERE sale_id = ? ORDER BY created_at, id',
    returnSaleId,
  );
}

describe('returns', () => {
  beforeEach(() => {
    db = openTestDb();
    installRuntime(serialRuntime(sqliteRuntime(db)));
    session = testSession();
    installSession(session);
    addEmployee(db, CASHIER);
    addShift(db, SHIFT, CASHIER);
    signIn();
  });
  afterEach(() => {
    installSession(null);
    db.close();
  });

  describe('allocation of refunds', () => {
    interface Case {
      name: string;
      items: ItemFields[];
      cartDiscount?: number;
      /** [item index, quantity] in order; the whole sale is returned by the end. */
      returns: [number, number][];
      /** Expected totals (and taxes) of the returns, where the case pins them. */
      totals?: number[];
      taxes?: number[];
      subtotals?: number[];
    }
    const cases: Case[] = [
      {
        name: 'a cart discount shared by line totals 1,000 and 3,000',
        items: [
          { qtyMilli: 1000, unitPrice: 1000 },
          { qtyMilli: 1000, unitPrice: 3000 },
        ],
        cartDiscount: 100,
        returns: [
          [0, 1000],
          [1, 1000],
        ],
        subtotals: [975, 2925],
      },
      {
        name: 'tax 50 on four pieces returned one at a time',
        items: [{ qtyMilli: 4000, unitPrice: 250, taxRateBp: 500, taxAmount: 50 }],
        returns: [
          [0, 1000],
          [0, 1000],
          [0, 1000],
          [0, 1000],
        ],
        taxes: [12, 13, 13, 12],
      },
      {
        name: 'three pieces at 10.00 with 14% tax',
        items: [{ qtyMilli: 3000, unitPrice: 1000, taxRateBp: 1400 }],
        returns: [
          [0, 1000],
          [0, 1000],
          [0, 1000],
        ],
        totals: [1140, 1140, 1140],
      },
      {
        name: 'line discounts, a cart discount and a weighed line returned in odd parts',
        items: [
          { qtyMilli: 1234, unitPrice: 3999, lineDiscount: 77, taxRateBp: 1400, weight: true },
          { qtyMilli: 3000, unitPrice: 1333, lineDiscount: 10, taxRateBp: 500 },
          { qtyMilli: 1000, unitPrice: 999, taxRateBp: 0 },
        ],
        cartDiscount: 333,
        returns: [
          [0, 500],
          [1, 1000],
          [0, 333],
          [2, 1000],
          [1, 2000],
          [0, 401],
        ],
      },
      {
        name: 'a cart discount that does not divide evenly over three equal lines',
        items: [
          { qtyMilli: 1000, unitPrice: 333, taxRateBp: 1000 },
          { qtyMilli: 1000, unitPrice: 333, taxRateBp: 1000 },
          { qtyMilli: 1000, unitPrice: 334, taxRateBp: 1000 },
        ],
        cartDiscount: 101,
        returns: [
          [2, 1000],
          [0, 1000],
          [1, 1000],
        ],
      },
      {
        name: 'a whole line returned at once after a partial return of it',
        items: [{ qtyMilli: 7000, unitPrice: 143, lineDiscount: 3, taxRateBp: 1300 }],
        cartDiscount: 7,
        returns: [
          [0, 3000],
          [0, 4000],
        ],
      },
    ];

    it.each(cases)('$name: the returns add up to the sale to the piaster', async (c) => {
      const sale = insertSale(db, {
        shiftId: SHIFT,
        employeeId: CASHIER,
        items: c.items,
        cartDiscount: c.cartDiscount ?? 0,
      });
      const results = [];
      for (const [index, qty] of c.returns) {
        results.push(await returnLines(sale.id, [{ saleItemId: sale.itemIds[index], qtyMilli: qty }]));
      }
      const rows = all<{ id: string; subtotal: number; discount_total: number; tax_total: number; total: number }>(
        db,
        'SELECT id, subtotal, discount_total, tax_total, total FROM sales WHERE refund_of_sale_id = ? ORDER BY receipt_no',
        sale.id,
      );
      if (c.totals) expect(rows.map((r) => -r.total)).toEqual(c.totals);
      if (c.taxes) expect(rows.map((r) => -r.tax_total)).toEqual(c.taxes);
      if (c.subtotals) expect(rows.map((r) => -r.subtotal)).toEqual(c.subtotals);
      expect(results.map((r) => r.amount)).toEqual(rows.map((r) => -r.total));
      // Every return receipt can be rebuilt and reconciles, weighed parts included.
      for (const r of rows) {
        const receipt = await getSaleReceipt(r.id);
        expect(receipt?.totals.total).toBe(r.total);
      }

      const cartDiscount = c.cartDiscount ?? 0;
      const sum = (key: 'subtotal' | 'discount_total' | 'tax_total' | 'total') =>
        0 - rows.reduce((s, r) => s + r[key], 0);
      expect(sum('total')).toBe(sale.total);
      expect(sum('tax_total')).toBe(sale.taxTotal);
      expect(sum('discount_total')).toBe(sale.discountTotal);
      expect(sum('subtotal')).toBe(sale.subtotal - cartDiscount);

      // Per line: every piece of the line came back exactly once.
      const original = all<{
        id: string;
        qty_milli: number;
        line_total: number;
        line_discount: number;
        tax_amount: number;
      }>(db, 'SELECT id, qty_milli, line_total, line_discount, tax_amount FROM sale_items WHERE sale_id = ?', sale.id);
      const returned = rows.flatMap((r) => itemRows(r.id));
      for (const item of original) {
        const mine = returned.filter((r) => r.return_of_item_id === item.id);
        expect(0 - mine.reduce((s, r) => s + r.qty_milli, 0)).toBe(item.qty_milli);
        expect(0 - mine.reduce((s, r) => s + r.tax_amount, 0)).toBe(item.tax_amount);
        expect(0 - mine.reduce((s, r) => s + r.line_total + r.line_discount, 0)).toBe(
          item.line_total + item.line_discount,
        );
      }
      const left = await getSaleForReturn(sale.id);
      expect(left!.items.every((i) => i.available_qty_milli === 0)).toBe(true);
      await expect(returnLines(sale.id, [{ saleItemId: sale.itemIds[0], qtyMilli: 1 }])).rejects.toThrow(
        'Return quantity exceeds available quantity',
      );
    });

    it('refuses amounts and quantities it cannot allocate', () => {
      const item = {
        id: 'i',
        product_id: null,
        title_snapshot: 't',
        qty_milli: 2000,
        unit_price: 100,
        line_discount: 0,
        tax_rate_bp: 0,
        tax_amount: 0,
        line_total: 200,
        is_weight_line: 0,
        unit_cost: 0,
        returned_qty_milli: 0,
        returned_subtotal: 0,
        returned_discount: 0,
        returned_tax: 0,
        available_qty_milli: 2000,
        allocated_cart_discount: 0,
      };
      expect(allocateReturnAmounts(item, 1000)).toEqual({ gross: 100, discount: 0, subtotal: 100, tax: 0, total: 100 });
      expect(() => allocateReturnAmounts(item, 2001)).toThrow('Return quantity exceeds available quantity');
      expect(() => allocateReturnAmounts(item, 0)).toThrow('Return quantity exceeds available quantity');
      expect(() => allocateReturnAmounts({ ...item, qty_milli: 0 }, 1)).toThrow('Original sale quantity is invalid');
      expect(() => allocateReturnAmounts({ ...item, available_qty_milli: 2500 }, 1)).toThrow(
        'Remaining sale quantity is invalid',
      );
      expect(() => allocateReturnAmounts({ ...item, line_total: -1 }, 1)).toThrow(
        'Sale return totals cannot be negative',
      );
    });
  });

  describe('linked returns', () => {
    it('records the return sale, its items, payment, drawer cash, audit entry and snapshot', async () => {
      const product = addProduct(db, { price: 1000 });
      const sale = insertSale(db, {
        shiftId: SHIFT,
        employeeId: CASHIER,
        items: [{ productId: product, qtyMilli: 2000, unitPrice: 1000, taxRateBp: 1400, unitCost: 600, title: 'Tea' }],
      });
      const stockBefore = one<{ s: number }>(db, 'SELECT stock_qty_milli AS s FROM products WHERE id = ?', product).s;
      const result = await returnLines(sale.id, [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }], {
        returnId: 'ret-1',
      });
      expect(result).toMatchObject({ saleId: 'ret-1', amount: 1140 });
      const row = one(db, 'SELECT * FROM sales WHERE id = ?', 'ret-1');
      expect(row).toMatchObject({
        status: 'refunded',
        stock_posted: 0,
        refund_of_sale_id: sale.id,
        refunded_by: CASHIER,
        refund_reason: null,
        subtotal: -1000,
        discount_total: 0,
        tax_total: -140,
        total: -1140,
        shift_id: SHIFT,
        terminal_id: 'legacy',
        receipt_no: result.receiptNo,
      });
      expect(itemRows('ret-1')).toEqual([
        { qty_milli: -1000, line_discount: 0, tax_amount: -140, line_total: -1000, return_of_item_id: sale.itemIds[0] },
      ]);
      expect(
        one(db, 'SELECT unit_price, unit_cost, title_snapshot, product_id FROM sale_items WHERE sale_id = ?', 'ret-1'),
      ).toEqual({
        unit_price: 1000,
        unit_cost: 600,
        title_snapshot: 'Tea',
        product_id: product,
      });
      expect(
        one(
          db,
          'SELECT method, amount, tendered, change_given, reference FROM sale_payments WHERE sale_id = ?',
          'ret-1',
        ),
      ).toEqual({
        method: 'cash',
        amount: -1140,
        tendered: null,
        change_given: 0,
        reference: null,
      });
      expect(all(db, "SELECT kind, reason, amount FROM cash_movements WHERE reference_id = 'ret-1'")).toEqual([
        { kind: 'cash_out', reason: 'refund', amount: 1140 },
      ]);
      const audit = JSON.parse(
        one<{ details: string }>(db, "SELECT details FROM audit_log WHERE action = 'sale_return'").details,
      );
      expect(audit).toEqual({
        originalSaleId: sale.id,
        returnSaleId: 'ret-1',
        amount: 1140,
        method: 'cash',
        lines: [{ saleItemId: sale.itemIds[0], productId: product, qtyMilli: 1000 }],
      });
      const snapshot = JSON.parse(
        one<{ payload: string }>(db, "SELECT payload FROM sync_outbox WHERE entity = 'sale' AND record_id = 'ret-1'")
          .payload,
      );
      expect(snapshot.items).toHaveLength(1);
      expect(snapshot.cash_movements).toHaveLength(1);
      // Stock waits for the shift close.
      expect(one<{ s: number }>(db, 'SELECT stock_qty_milli AS s FROM products WHERE id = ?', product).s).toBe(
        stockBefore,
      );
      expect(one<{ n: number }>(db, 'SELECT COUNT(*) AS n FROM stock_movements').n).toBe(0);
    });

    it.each([
      { name: 'a half piece', qty: 1500, weight: false, error: 'Piece return quantity must be a whole unit' },
      { name: '0.750 of a weighed line', qty: 750, weight: true, error: null },
    ])('quantities: $name', async ({ qty, weight, error }) => {
      const sale = insertSale(db, {
        shiftId: SHIFT,
        employeeId: CASHIER,
        items: [{ qtyMilli: 2000, unitPrice: 800, weight }],
      });
      const attempt = createReturnSale({
        saleId: sale.id,
        shiftId: SHIFT,
        employeeId: CASHIER,
        lines: [{ saleItemId: sale.itemIds[0], qtyMilli: qty }],
        payment: { method: 'cash', amount: 600 },
      });
      if (error) await expect(attempt).rejects.toThrow(error);
      else await expect(attempt).resolves.toMatchObject({ amount: 600 });
    });

    it('refuses requests it must not record, and writes nothing', async () => {
      const sale = insertSale(db, { shiftId: SHIFT, employeeId: CASHIER, items: [{ qtyMilli: 2000, unitPrice: 500 }] });
      const base: LinkedReturnRequest = {
        saleId: sale.id,
        shiftId: SHIFT,
        employeeId: CASHIER,
        lines: [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }],
        payment: { method: 'cash', amount: 500 },
      };
      const refusals: [Partial<LinkedReturnRequest>, string][] = [
        [{ lines: [] }, 'Select at least one item to return'],
        [{ payment: { method: 'cash', amount: 0 } }, 'Refund amount must be positive'],
        [{ returnId: '  ' }, 'Return attempt ID is required'],
        [{ lines: [{ saleItemId: sale.itemIds[0], qtyMilli: -1 }] }, 'Return quantity must be positive'],
        [{ lines: [{ saleItemId: 'other', qtyMilli: 1000 }] }, 'Return quantity exceeds available quantity'],
        [
          {
            lines: [
              { saleItemId: sale.itemIds[0], qtyMilli: 1000 },
              { saleItemId: sale.itemIds[0], qtyMilli: 2000 },
            ],
            payment: { method: 'cash', amount: 1500 },
          },
          'Return quantity exceeds available quantity',
        ],
        [{ payment: { method: 'cash', amount: 499 } }, 'Refund amount (499) does not match selected items (500)'],
        [{ payment: { method: 'credit', amount: 500 } }, 'Credit refund requires a customer'],
        [{ saleId: 'missing' }, 'Sale is not available for return'],
        [{ employeeId: 'badr' }, 'Sale action must be performed by the signed-in employee'],
      ];
      for (const [patch, message] of refusals) {
        await expect(createReturnSale({ ...base, ...patch })).rejects.toThrow(message);
      }
      signIn([]);
      await expect(createReturnSale(base)).rejects.toThrow('Permission required: refund_sale');
      signIn();
      expect(returnRows(sale.id)).toEqual([]);
      expect(one<{ n: number }>(db, "SELECT COUNT(*) AS n FROM settings WHERE key = 'receipt_no'").n).toBe(0);

      // A voided sale, and a sale of a closed shift's cashier, cannot be returned.
      session.grant(['refund_sale', 'void_item']);
      await voidSale(sale.id, CASHIER, 'wrong item');
      await expect(createReturnSale(base)).rejects.toThrow('Sale is not available for return');
      const other = insertSale(db, {
        shiftId: SHIFT,
        employeeId: CASHIER,
        items: [{ qtyMilli: 1000, unitPrice: 500 }],
      });
      closeShift(db, SHIFT);
      await expect(
        createReturnSale({ ...base, saleId: other.id, lines: [{ saleItemId: other.itemIds[0], qtyMilli: 1000 }] }),
      ).rejects.toThrow('Returns require an open shift');
    });

    it('two concurrent returns of the same pieces record only one', async () => {
      const sale = insertSale(db, { shiftId: SHIFT, employeeId: CASHIER, items: [{ qtyMilli: 1000, unitPrice: 500 }] });
      const request = (returnId: string) =>
        createReturnSale({
          returnId,
          saleId: sale.id,
          shiftId: SHIFT,
          employeeId: CASHIER,
          lines: [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }],
          payment: { method: 'cash', amount: 500 },
        });
      const results = await Promise.allSettled([request('r-a'), request('r-b')]);
      expect(results.map((r) => r.status).sort()).toEqual(['fulfilled', 'rejected']);
      expect(returnRows(sale.id)).toHaveLength(1);
    });
  });

  describe('receipt numbers', () => {
    // The sale writer's own table (tests/data/receipt_counter_cases.json):
    // a return is numbered by the same rule as a sale.
    interface CounterCase {
      counter: string | null;
      code: string | null;
      receipt: number;
      stored: string;
      error: string | null;
    }
    const table: CounterCase[] = JSON.parse(
      readFileSync(fileURLToPath(new URL('../../../tests/data/receipt_counter_cases.json', import.meta.url)), 'utf8'),
    );
    const setting = (key: string, value: string | null) => {
      db.prepare('DELETE FROM settings WHERE key = ?').run(key);
      if (value !== null) db.prepare('INSERT INTO settings (key, value) VALUES (?, ?)').run(key, value);
    };

    it.each(table.map((c) => [`${c.counter ?? '(none)'} / ${c.code ?? '(none)'}`, c] as const))(
      '%s',
      async (_name, c) => {
        const sale = insertSale(db, {
          shiftId: SHIFT,
          employeeId: CASHIER,
          items: [{ qtyMilli: 1000, unitPrice: 500 }],
        });
        setting('receipt_no', c.counter);
        setting('terminal_code', c.code);
        const recorded = returnLines(sale.id, [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }]);
        if (c.error !== null) {
          await expect(recorded).rejects.toThrow(c.error);
          expect(returnRows(sale.id)).toEqual([]);
        } else {
          expect((await recorded).receiptNo).toBe(c.receipt);
          expect(
            one<{ receipt_no: number }>(db, 'SELECT receipt_no FROM sales WHERE refund_of_sale_id = ?', sale.id)
              .receipt_no,
          ).toBe(c.receipt);
        }
        expect(one<{ value: string }>(db, "SELECT value FROM settings WHERE key = 'receipt_no'").value).toBe(c.stored);
      },
    );
  });

  describe('exactly once by return id', () => {
    function request(
      sale: { id: string; itemIds: string[] },
      extra: Partial<LinkedReturnRequest> = {},
    ): LinkedReturnRequest {
      return {
        returnId: 'ret-once',
        saleId: sale.id,
        shiftId: SHIFT,
        employeeId: CASHIER,
        lines: [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }],
        payment: { method: 'card', amount: 700, reference: 'AUTH-9' },
        ...extra,
      };
    }

    it('a replay returns the recorded result; another request under the id is refused', async () => {
      const sale = insertSale(db, { shiftId: SHIFT, employeeId: CASHIER, items: [{ qtyMilli: 3000, unitPrice: 700 }] });
      const first = await createReturnSale(request(sale));
      const counter = one<{ value: string }>(db, "SELECT value FROM settings WHERE key = 'receipt_no'").value;
      expect(await createReturnSale(request(sale))).toEqual(first);
      expect(await getRecordedLinkedReturn(request(sale))).toEqual(first);
      expect(one<{ value: string }>(db, "SELECT value FROM settings WHERE key = 'receipt_no'").value).toBe(counter);
      expect(returnRows(sale.id)).toHaveLength(1);

      const different: Partial<LinkedReturnRequest>[] = [
        {
          lines: [{ saleItemId: sale.itemIds[0], qtyMilli: 2000 }],
          payment: { method: 'card', amount: 1400, reference: 'AUTH-9' },
        },
        { payment: { method: 'wallet', amount: 700, reference: 'AUTH-9' } },
        { payment: { method: 'card', amount: 700 } },
        { payment: { method: 'card', amount: 700, reference: 'AUTH-8' } },
      ];
      for (const patch of different) {
        await expect(createReturnSale(request(sale, patch))).rejects.toThrow(
          'Return attempt ID belongs to a different transaction',
        );
        await expect(getRecordedLinkedReturn(request(sale, patch))).rejects.toThrow(
          'Return attempt ID belongs to a different transaction',
        );
      }
      // An id that is some other sale altogether.
      await expect(createReturnSale(request(sale, { returnId: sale.id }))).rejects.toThrow(
        'Return attempt ID belongs to a different transaction',
      );
      expect(await getRecordedLinkedReturn(request(sale, { returnId: 'never-used' }))).toBeNull();
      expect(returnRows(sale.id)).toHaveLength(1);
    });

    it('a retained intent survives a lost reply and is retired once the return is found', async () => {
      const sale = insertSale(db, { shiftId: SHIFT, employeeId: CASHIER, items: [{ qtyMilli: 3000, unitPrice: 700 }] });
      const req = request(sale, {
        lines: [
          { saleItemId: sale.itemIds[0], qtyMilli: 500 },
          { saleItemId: sale.itemIds[0], qtyMilli: 500 },
        ],
      });
      await retainLinkedReturn(req);
      await retainLinkedReturn(req); // the same intent again is no change
      const key = pendingLinkedReturnKey(CASHIER, SHIFT, sale.id);
      const stored = all<{ value: string }>(db, 'SELECT value FROM settings WHERE key = ?', key);
      expect(stored).toHaveLength(1);
      expect(stored[0].value).toBe(
        `{"version":1,"returnId":"ret-once","saleId":"${sale.id}","shiftId":"${SHIFT}","employeeId":"${CASHIER}",` +
          `"lines":[{"saleItemId":"${sale.itemIds[0]}","qtyMilli":1000}],"payment":{"method":"card","amount":700,"reference":"AUTH-9"}}`,
      );
      await expect(retainLinkedReturn(request(sale, { returnId: 'ret-other' }))).rejects.toThrow(
        'Resolve the pending return before starting another',
      );
      await expect(resolveLinkedReturn(req)).rejects.toThrow('Return has not been recorded');
      expect(await getPendingLinkedReturn(sale.id, CASHIER, SHIFT)).toMatchObject({
        returnId: 'ret-once',
        lines: [{ qtyMilli: 1000 }],
      });

      // The post commits but its reply never arrives; the retry changes nothing.
      const recorded = await createReturnSale(req);
      const cashRows = one<{ n: number }>(db, 'SELECT COUNT(*) AS n FROM sale_payments').n;
      await expect(createReturnSale(req)).resolves.toEqual(recorded);
      expect(one<{ n: number }>(db, 'SELECT COUNT(*) AS n FROM sale_payments').n).toBe(cashRows);

      // Cancelling after the fact reports the recorded return and retires the key.
      expect(await cancelLinkedReturn(req)).toEqual(recorded);
      expect(await getPendingLinkedReturn(sale.id, CASHIER, SHIFT)).toBeNull();
      await resolveLinkedReturn(req); // nothing retained: nothing to do
      expect(await cancelLinkedReturn(req)).toEqual(recorded);
    });

    it('cancelling an unrecorded intent drops it; the guard and a damaged record refuse', async () => {
      const sale = insertSale(db, { shiftId: SHIFT, employeeId: CASHIER, items: [{ qtyMilli: 3000, unitPrice: 700 }] });
      await retainLinkedReturn(request(sale));
      expect(await cancelLinkedReturn(request(sale))).toBeNull();
      expect(await getPendingLinkedReturn(sale.id, CASHIER, SHIFT)).toBeNull();

      await expect(retainLinkedReturn(request(sale, { employeeId: 'badr' }))).rejects.toThrow(
        'Return recovery must belong to the signed-in employee and active shift',
      );
      await expect(retainLinkedReturn(request(sale, { lines: [{ saleItemId: 'x', qtyMilli: 0.5 }] }))).rejects.toThrow(
        'Invalid pending linked return',
      );
      db.prepare('INSERT INTO settings (key, value) VALUES (?, ?)').run(
        pendingLinkedReturnKey(CASHIER, SHIFT, sale.id),
        '{"version":2}',
      );
      await expect(getPendingLinkedReturn(sale.id, CASHIER, SHIFT)).rejects.toThrow('Invalid pending linked return');
      signIn([]);
      await expect(getPendingLinkedReturn(sale.id, CASHIER, SHIFT)).rejects.toThrow('Refund permission required');
    });
  });

  describe('refunds of on-account sales', () => {
    function creditSale() {
      addCustomer(db, 'cust');
      return insertSale(db, {
        shiftId: SHIFT,
        employeeId: CASHIER,
        customerId: 'cust',
        items: [
          { qtyMilli: 1000, unitPrice: 4000 },
          { qtyMilli: 1000, unitPrice: 6000 },
        ],
        payments: [
          { method: 'cash', amount: 4000 },
          { method: 'credit', amount: 6000 },
        ],
      });
    }
    const balance = () => one<{ b: number }>(db, "SELECT balance AS b FROM customers WHERE id = 'cust'").b;

    it('a credit refund lowers the account up to the on-account part, and no further', async () => {
      const sale = creditSale();
      expect(balance()).toBe(6000);
      await expect(
        returnLines(
          sale.id,
          [
            { saleItemId: sale.itemIds[0], qtyMilli: 1000 },
            { saleItemId: sale.itemIds[1], qtyMilli: 1000 },
          ],
          {
            payment: { method: 'credit', amount: 10000 },
          },
        ),
      ).rejects.toThrow('Credit refund exceeds the remaining original credit');
      await returnLines(sale.id, [{ saleItemId: sale.itemIds[1], qtyMilli: 1000 }], {
        payment: { method: 'credit', amount: 6000 },
      });
      expect(balance()).toBe(0);
      expect(all(db, "SELECT delta, kind, note FROM customer_ledger WHERE kind = 'adjustment'")).toEqual([
        { delta: -6000, kind: 'adjustment', note: 'sale return' },
      ]);
      expect((await getSaleForReturn(sale.id))!.credit_refunded).toBe(6000);
      await expect(
        returnLines(sale.id, [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }], {
          payment: { method: 'credit', amount: 4000 },
        }),
      ).rejects.toThrow('Credit refund exceeds the remaining original credit');
      const snapshot = JSON.parse(
        one<{ payload: string }>(db, "SELECT payload FROM sync_outbox WHERE entity = 'customer'").payload,
      );
      expect(snapshot.balance).toBe(0);
    });

    it.each(['cash', 'card', 'wallet'] as const)(
      'a %s refund pays once and leaves the account alone',
      async (method) => {
        const sale = creditSale();
        await returnLines(sale.id, [{ saleItemId: sale.itemIds[1], qtyMilli: 1000 }], {
          payment: { method, amount: 6000 },
        });
        expect(balance()).toBe(6000);
        expect(one<{ n: number }>(db, "SELECT COUNT(*) AS n FROM customer_ledger WHERE kind = 'adjustment'").n).toBe(0);
        const cashOut = one<{ s: number | null }>(
          db,
          "SELECT SUM(amount) AS s FROM cash_movements WHERE kind = 'cash_out'",
        ).s;
        expect(cashOut ?? 0).toBe(method === 'cash' ? 6000 : 0);
        // The whole on-account part stays refundable to the account.
        await expect(
          returnLines(sale.id, [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }], {
            payment: { method: 'credit', amount: 4000 },
          }),
        ).resolves.toMatchObject({ amount: 4000 });
        expect(balance()).toBe(2000);
      },
    );
  });

  describe('no-receipt returns', () => {
    it('refunds today’s price and tax in cash, or to a customer account', async () => {
      const tea = addProduct(db, { price: 1250, cost: 700, taxBp: 1400, title: 'Tea' });
      const rice = addProduct(db, { price: 3000, cost: 2000, unit: 'kg', title: 'Rice' });
      const cash = await createNoReceiptReturn({
        shiftId: SHIFT,
        employeeId: CASHIER,
        lines: [
          { productId: tea, qtyMilli: 1000 },
          { productId: rice, qtyMilli: 750 },
          { productId: tea, qtyMilli: 1000 },
        ],
      });
      // Tea 2 × 12.50 + 14% = 28.50; rice 0.750 kg × 30.00 = 22.50.
      expect(cash.amount).toBe(2850 + 2250);
      expect(
        one(
          db,
          'SELECT subtotal, discount_total, tax_total, total, customer_id, refund_of_sale_id FROM sales WHERE id = ?',
          cash.saleId,
        ),
      ).toEqual({
        subtotal: -4750,
        discount_total: 0,
        tax_total: -350,
        total: -5100,
        customer_id: null,
        refund_of_sale_id: null,
      });
      expect(
        all(
          db,
          'SELECT product_id, qty_milli, unit_price, unit_cost, is_weight_line, line_total FROM sale_items WHERE sale_id = ? ORDER BY created_at, id',
          cash.saleId,
        ),
      ).toEqual([
        { product_id: tea, qty_milli: -2000, unit_price: 1250, unit_cost: 700, is_weight_line: 0, line_total: -2500 },
        { product_id: rice, qty_milli: -750, unit_price: 3000, unit_cost: 2000, is_weight_line: 1, line_total: -2250 },
      ]);
      expect(one(db, 'SELECT reference, method FROM sale_payments WHERE sale_id = ?', cash.saleId)).toEqual({
        reference: 'no-receipt',
        method: 'cash',
      });
      expect(
        one(db, "SELECT amount FROM cash_movements WHERE reference_id = ? AND kind = 'cash_out'", cash.saleId),
      ).toEqual({ amount: 5100 });

      addCustomer(db, 'cust');
      const credit = await createNoReceiptReturn({
        returnId: 'nr-1',
        shiftId: SHIFT,
        employeeId: CASHIER,
        customerId: 'cust',
        paymentMethod: 'credit',
        lines: [{ productId: tea, qtyMilli: 1000 }],
      });
      expect(credit.amount).toBe(1425);
      expect(one(db, "SELECT balance FROM customers WHERE id = 'cust'")).toEqual({ balance: -1425 });
      // Replays return the recorded return, even after a price change; another request is refused.
      db.prepare('UPDATE products SET selling_price = 9999 WHERE id = ?').run(tea);
      const replay = {
        returnId: 'nr-1',
        shiftId: SHIFT,
        employeeId: CASHIER,
        customerId: 'cust',
        paymentMethod: 'credit' as const,
        lines: [{ productId: tea, qtyMilli: 1000 }],
      };
      expect(await createNoReceiptReturn(replay)).toEqual(credit);
      await expect(createNoReceiptReturn({ ...replay, paymentMethod: 'cash' })).rejects.toThrow(
        'Return attempt ID belongs to a different transaction',
      );
      await expect(createNoReceiptReturn({ ...replay, lines: [{ productId: tea, qtyMilli: 2000 }] })).rejects.toThrow(
        'Return attempt ID belongs to a different transaction',
      );
      expect(one(db, "SELECT balance FROM customers WHERE id = 'cust'")).toEqual({ balance: -1425 });
      const audit = all<{ action: string }>(db, 'SELECT action FROM audit_log ORDER BY id');
      expect(audit.map((a) => a.action)).toEqual(['sale_return_no_receipt', 'sale_return_no_receipt']);
    });

    it('re-arms the receipt print job that automatic printing left cancelled', async () => {
      db.prepare(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('printer_target', 'tcp://127.0.0.1:9100'), ('auto_print_receipt', '0')",
      ).run();
      const tea = addProduct(db, { price: 500 });
      const quiet = await createNoReceiptReturn({
        shiftId: SHIFT,
        employeeId: CASHIER,
        lines: [{ productId: tea, qtyMilli: 1000 }],
      });
      const printed = await createNoReceiptReturn({
        shiftId: SHIFT,
        employeeId: CASHIER,
        lines: [{ productId: tea, qtyMilli: 1000 }],
        printReceipt: true,
      });
      const status = (id: string) =>
        one<{ status: string }>(db, 'SELECT status FROM receipt_print_jobs WHERE sale_id = ?', id).status;
      expect(status(quiet.saleId)).toBe('cancelled');
      expect(status(printed.saleId)).toBe('pending');
    });

    it('refuses what it cannot refund', async () => {
      const tea = addProduct(db, { price: 500 });
      const free = addProduct(db, { price: 0 });
      const gone = addProduct(db, { price: 500 });
      db.prepare("UPDATE products SET deleted_at = 'x' WHERE id = ?").run(gone);
      addCustomer(db, 'cust');
      db.prepare("UPDATE customers SET balance = 99 WHERE id = 'cust'").run();
      const base = { shiftId: SHIFT, employeeId: CASHIER, lines: [{ productId: tea, qtyMilli: 1000 }] };
      const refusals: [Record<string, unknown>, string][] = [
        [{ lines: [] }, 'Select at least one item to return'],
        [{ paymentMethod: 'card' }, 'Unsupported return payment method'],
        [{ paymentMethod: 'credit' }, 'Customer account return requires a customer'],
        [{ lines: [{ productId: ' ', qtyMilli: 1000 }] }, 'Return product is required'],
        [{ lines: [{ productId: tea, qtyMilli: 0 }] }, 'Return quantity must be positive'],
        [{ lines: [{ productId: tea, qtyMilli: 1500 }] }, 'Piece return quantity must be a whole unit'],
        [{ lines: [{ productId: gone, qtyMilli: 1000 }] }, 'One or more return products are unavailable'],
        [{ lines: [{ productId: free, qtyMilli: 1000 }] }, 'Refund amount must be positive'],
        [{ customerId: 'nobody' }, 'Return customer is no longer available'],
        [{ customerId: 'cust', paymentMethod: 'credit' }, 'Customer balance does not reconcile with its ledger'],
      ];
      for (const [patch, message] of refusals) {
        await expect(createNoReceiptReturn({ ...base, ...patch } as never)).rejects.toThrow(message);
      }
      expect(one<{ n: number }>(db, "SELECT COUNT(*) AS n FROM sales WHERE status = 'refunded'").n).toBe(0);
    });
  });

  describe('finding receipts and the return audit', () => {
    it('searches completed sales by receipt, customer, title, SKU and any barcode', async () => {
      const tea = addProduct(db, { sku: 'TEA-01', barcode: '6221000000017', title: 'Green tea' });
      db.prepare(
        "INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at) VALUES ('b1', ?, '9990001112223', 'x', 'x')",
      ).run(tea);
      addCustomer(db, 'cust', 'Mona Adel', '01001234567');
      const a = insertSale(db, {
        receiptNo: 4711,
        shiftId: SHIFT,
        employeeId: CASHIER,
        customerId: 'cust',
        items: [{ productId: tea, qtyMilli: 1000, unitPrice: 500, title: 'Green tea' }],
        createdAt: '2026-12-15T10:00:00.000Z',
      });
      const b = insertSale(db, {
        receiptNo: 4712,
        shiftId: SHIFT,
        employeeId: CASHIER,
        items: [{ qtyMilli: 1000, unitPrice: 900, title: 'Bread' }],
        createdAt: '2026-12-15T11:00:00.000Z',
      });
      const voided = insertSale(db, {
        receiptNo: 4713,
        shiftId: SHIFT,
        employeeId: CASHIER,
        items: [{ qtyMilli: 1000, unitPrice: 900, title: 'Bread' }],
        status: 'voided',
      });
      const ids = async (term: string, limit?: number) => (await searchSalesForReturn(term, limit)).map((s) => s.id);
      expect(await ids('471')).toEqual([b.id, a.id]);
      expect(await ids('471', 0)).toEqual([b.id]);
      expect(await ids('Mona')).toEqual([a.id]);
      expect(await ids('0100123')).toEqual([a.id]);
      expect(await ids('TEA-0')).toEqual([a.id]);
      expect(await ids('6221000')).toEqual([a.id]);
      expect(await ids('9990001')).toEqual([a.id]);
      expect(await ids('bread')).toEqual([b.id]);
      expect(await ids('   ')).toEqual([]);
      expect(await ids('4713')).not.toContain(voided.id);
      expect(Object.keys((await searchSalesForReturn('4712'))[0]).sort()).toEqual([
        'created_at',
        'customer_id',
        'id',
        'note',
        'receipt_no',
        'refund_of_sale_id',
        'refund_reason',
        'status',
        'total',
        'void_reason',
      ]);
    });

    it('lists return audit entries newest first with the employee name', async () => {
      const tea = addProduct(db, { price: 500 });
      const sale = insertSale(db, {
        shiftId: SHIFT,
        employeeId: CASHIER,
        items: [{ productId: tea, qtyMilli: 2000, unitPrice: 500 }],
      });
      await returnLines(sale.id, [{ saleItemId: sale.itemIds[0], qtyMilli: 1000 }]);
      await createNoReceiptReturn({ shiftId: SHIFT, employeeId: CASHIER, lines: [{ productId: tea, qtyMilli: 1000 }] });
      db.prepare(
        "INSERT INTO audit_log (employee_id, action, details, created_at) VALUES ('ghost', 'sale_return', '{}', '2000-01-01T00:00:00.000Z')",
      ).run();
      db.prepare(
        "INSERT INTO audit_log (employee_id, action, details, created_at) VALUES (?, 'customer_setup_saved', '{}', '2099-01-01T00:00:00.000Z')",
      ).run(CASHIER);
      const entries = await listReturnAudit();
      expect(entries.map((e) => e.action)).toEqual(['sale_return_no_receipt', 'sale_return', 'sale_return']);
      expect(entries[0].employee_name).toBe(`Employee ${CASHIER}`);
      expect(entries[2].employee_name).toBeNull();
      expect(await listReturnAudit(1)).toHaveLength(1);
    });
  });
});
