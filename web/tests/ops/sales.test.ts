import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { sqliteRuntime } from '../support/db';
import { addCustomer, addEmployee, addProduct, all, line, one, openShop, run, totalsOf, type Shop } from './shop';
import {
  auditSalesFinancialIntegrity,
  commitSale,
  currentSaleAction,
  enqueueSaleSnapshot,
  exportSalesDetailed,
  getSaleReceipt,
  isArchivedSale,
  isCheckoutAttemptRecorded,
  listRecentSales,
  listRecentSalesBetween,
  listRecentSalesForShift,
  paymentsByMethod,
  salesBetween,
  salesCalendarBuckets,
  salesByDay,
  salesByHour,
} from '../../src/lib/db/repositories/sales.repo';
import { installRuntime } from '../../src/lib/runtime';
import { setInvoke } from '../../src/lib/native/invoke';
import { resetDiagnosticsLimits } from '../../src/lib/diagnostics/diagnostics';
import { sqliteExecutor } from '../support/db';

let shop: Shop;
const SHIFT = 'shift-1';
const AT = '2026-03-10T12:00:00.000Z';

function addShift(id = SHIFT, employee = 'e1') {
  run(
    shop.db,
    "INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at) VALUES (?, 'till-1', ?, ?, 0, 'open', ?, ?)",
    id,
    employee,
    AT,
    AT,
    AT,
  );
}

interface SaleFixture {
  id: string;
  receiptNo?: number;
  status?: string;
  createdAt?: string;
  subtotal: number;
  discountTotal?: number;
  taxTotal?: number;
  total: number;
  customerId?: string | null;
  items: {
    qty: number;
    price: number;
    discount?: number;
    rate?: number;
    tax?: number;
    total?: number;
    cost?: number;
    returnOf?: string;
  }[];
  payments: { method: string; amount: number; tendered?: number | null; change?: number }[];
}

let receiptSeq = 100;
function insertSale(f: SaleFixture) {
  const at = f.createdAt ?? AT;
  run(
    shop.db,
    `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, customer_id, subtotal, discount_total, tax_total, total, status, created_at, updated_at)
     VALUES (?, ?, 'till-1', ?, 'e1', ?, ?, ?, ?, ?, ?, ?, ?)`,
    f.id,
    f.receiptNo ?? ++receiptSeq,
    SHIFT,
    f.customerId ?? null,
    f.subtotal,
    f.discountTotal ?? 0,
    f.taxTotal ?? 0,
    f.total,
    f.status ?? 'completed',
    at,
    at,
  );
  f.items.forEach((item, i) => {
    const total = item.total ?? Math.round((item.qty * item.price) / 1000) - (item.discount ?? 0);
    run(
      shop.db,
      `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_discount, tax_rate_bp, tax_amount, line_total, unit_cost, return_of_item_id, created_at, updated_at)
       VALUES (?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      `${f.id}-i${i}`,
      f.id,
      `Item ${i}`,
      item.qty,
      item.price,
      item.discount ?? 0,
      item.rate ?? 0,
      item.tax ?? 0,
      total,
      item.cost ?? 0,
      item.returnOf ?? null,
      at,
      at,
    );
  });
  f.payments.forEach((p, i) => {
    run(
      shop.db,
      `INSERT INTO sale_payments (id, sale_id, method, amount, tendered, change_given, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
      `${f.id}-p${i}`,
      f.id,
      p.method,
      p.amount,
      p.tendered ?? null,
      p.change ?? 0,
      at,
      at,
    );
  });
}

beforeEach(() => {
  shop = openShop();
  addEmployee(shop.db, 'e1', 'Mona Adel');
  addEmployee(shop.db, 'e2', 'Karim');
  addCustomer(shop.db, 'c1', 'Hany');
  addProduct(shop.db, { id: 'tea', stock: 10000 });
  addShift();
  shop.signIn('e1');
  shop.session.setShift(SHIFT);
});
afterEach(() => {
  setInvoke(null);
  shop.close();
});

describe('commitSale', () => {
  it('hands the checked cart to the sale writer with a new attempt id and returns its result', async () => {
    const lines = [line('tea', 2000, 1250, { taxBp: 1400 })];
    const totals = totalsOf(lines);
    const result = await commitSale({
      shiftId: SHIFT,
      employeeId: 'e1',
      lines,
      totals,
      payments: [{ method: 'cash', amount: totals.total, tendered: 5000 }],
    });
    expect(result.receiptNo).toBe(1);
    expect(result.changeGiven).toBe(5000 - totals.total);
    const [sent] = shop.writerCalls;
    expect(Object.keys(sent)).toEqual([
      'saleId',
      'shiftId',
      'employeeId',
      'customerId',
      'lines',
      'totals',
      'payments',
      'printReceipt',
    ]);
    expect(sent).toMatchObject({ customerId: null, printReceipt: false });
    expect(sent.saleId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7/);
    // The attempt id is kept by the caller for retries: the same id returns the same receipt.
    const again = await commitSale({
      saleId: result.saleId,
      shiftId: SHIFT,
      employeeId: 'e1',
      lines,
      totals,
      payments: sent.payments,
    });
    expect(again).toEqual(result);
  });

  it('commits a zero-total cart without payments', async () => {
    const lines = [line('tea', 1000, 0)];
    await expect(
      commitSale({ shiftId: SHIFT, employeeId: 'e1', lines, totals: totalsOf(lines), payments: [] }),
    ).resolves.toMatchObject({ changeGiven: 0 });
  });

  it.each([
    ['another cashier', { employeeId: 'e2' }, 'Sale action must be performed by the signed-in employee'],
    ['another shift', { shiftId: 'other' }, 'Sale action must use the active shift'],
    ['an empty cart', { lines: [] }, 'Cannot commit an empty cart'],
    ['no payments for 1,500', { payments: [] }, 'Payments (0) do not match total (1500)'],
    ['short payments', { payments: [{ method: 'cash', amount: 1000 }] }, 'Payments (1000) do not match total (1500)'],
    [
      'an unsafe payment',
      { payments: [{ method: 'cash', amount: 1.5 }] },
      'Payment total value must be a safe integer',
    ],
    [
      'credit without a customer',
      { payments: [{ method: 'credit', amount: 1500 }] },
      'Credit payment requires a customer',
    ],
  ])('refuses %s before anything is written', async (_name, patch, message) => {
    const lines = [line('tea', 1000, 1500)];
    const input = {
      shiftId: SHIFT,
      employeeId: 'e1',
      lines,
      totals: totalsOf(lines),
      payments: [{ method: 'cash' as const, amount: 1500 }],
      ...patch,
    };
    await expect(commitSale(input as never)).rejects.toThrow(message);
    expect(shop.writerCalls).toEqual([]);
  });

  it('refuses without the checkout permission or an active shift', async () => {
    const lines = [line('tea', 1000, 1500)];
    const input = {
      shiftId: SHIFT,
      employeeId: 'e1',
      lines,
      totals: totalsOf(lines),
      payments: [{ method: 'cash' as const, amount: 1500 }],
    };
    shop.session.grant(['open_drawer']);
    await expect(commitSale(input)).rejects.toThrow('Permission required: page_checkout');
    shop.session.setShift(null);
    await expect(commitSale(input)).rejects.toThrow('Sale action requires an active shift');
  });

  it('reports a writer failure to diagnostics as a kind only and rethrows it unchanged', async () => {
    resetDiagnosticsLimits();
    const reports: unknown[] = [];
    setInvoke(async (command, args) => {
      reports.push([command, args]);
      return null;
    });
    installRuntime(
      sqliteRuntime(shop.db, {
        commitSaleCommand: async () => Promise.reject(new Error('Stock changed; refresh the cart')),
      }),
    );
    const lines = [line('tea', 1000, 1500)];
    await expect(
      commitSale({
        shiftId: SHIFT,
        employeeId: 'e1',
        lines,
        totals: totalsOf(lines),
        payments: [{ method: 'cash', amount: 1500 }],
      }),
    ).rejects.toThrow('Stock changed; refresh the cart');
    expect(reports).toEqual([['report_crash_cmd', { errorType: 'checkout_failed', errorMessage: 'unexpected_error' }]]);
  });

  it('forwards unchanged to the store on a register', async () => {
    const calls: unknown[] = [];
    installRuntime(
      sqliteRuntime(shop.db, {
        register: true,
        storeCommand: async (name, args) => (calls.push([name, args]), { saleId: 'x', receiptNo: 7, changeGiven: 0 }),
      }),
    );
    const input = { shiftId: 'whatever', employeeId: 'e9', lines: [], totals: totalsOf([]), payments: [] };
    expect(await commitSale(input)).toEqual({ saleId: 'x', receiptNo: 7, changeGiven: 0 });
    expect(calls).toEqual([['sales.commitSale', [input]]]);
  });
});

describe('checkout attempts and sale guards', () => {
  it('confirms an attempt of this cashier and shift and refuses a foreign one', async () => {
    insertSale({
      id: 'a1',
      subtotal: 100,
      total: 100,
      items: [{ qty: 1000, price: 100 }],
      payments: [{ method: 'card', amount: 100 }],
    });
    expect(await isCheckoutAttemptRecorded('a1', 'e1', SHIFT)).toBe(true);
    expect(await isCheckoutAttemptRecorded('nope', 'e1', SHIFT)).toBe(false);
    run(shop.db, "UPDATE sales SET employee_id = 'e2' WHERE id = 'a1'");
    await expect(isCheckoutAttemptRecorded('a1', 'e1', SHIFT)).rejects.toThrow(
      'Checkout attempt belongs to another cashier or shift',
    );
  });

  it('notices a fresh sign-in of the same cashier during the confirmation', async () => {
    const base = sqliteRuntime(shop.db);
    installRuntime({
      ...base,
      inNativeTransaction: (fn) => base.inNativeTransaction(async (tx) => (shop.signIn('e1'), fn(tx))),
    });
    await expect(isCheckoutAttemptRecorded('a1', 'e1', SHIFT)).rejects.toThrow(
      'Checkout session changed during confirmation',
    );
  });

  it('re-checks a sale action against the very user object it started with', () => {
    const check = currentSaleAction('page_checkout', 'e1', SHIFT);
    expect(check()).toBe(check);
    shop.signIn('e1');
    expect(() => check()).toThrow('Cashier context changed before sale action');
    expect(isArchivedSale({ status: 'voided', note: '__checkout_archive__' })).toBe(true);
    expect(isArchivedSale({ status: 'completed', note: '__checkout_archive__' })).toBe(false);
  });
});

describe('getSaleReceipt', () => {
  const good: SaleFixture = {
    id: 's1',
    receiptNo: 42,
    subtotal: 4250,
    discountTotal: 500,
    taxTotal: 0,
    total: 4000,
    items: [
      { qty: 2500, price: 1000, discount: 250 },
      { qty: 1000, price: 2000 },
    ],
    payments: [{ method: 'cash', amount: 4000, tendered: 5000, change: 1000 }],
  };

  it('rebuilds a reconciled receipt, also of a voided sale; null for unknown or deleted', async () => {
    insertSale({ ...good, status: 'voided' });
    const receipt = await getSaleReceipt('s1');
    expect(receipt).toMatchObject({
      result: { saleId: 's1', receiptNo: 42, changeGiven: 1000 },
      createdAt: AT,
      cashier: 'Mona Adel',
      totals: { subtotal: 4250, discountTotal: 500, taxTotal: 0, total: 4000 },
      payments: [{ method: 'cash', amount: 4000 }],
    });
    expect(receipt!.lines[0]).toMatchObject({
      sku: '',
      title: 'Item 0',
      qtyMilli: 2500,
      unitPrice: 1000,
      lineDiscount: 250,
      isWeightLine: false,
    });
    expect(await getSaleReceipt('ghost')).toBeNull();
    run(shop.db, "UPDATE sales SET deleted_at = 'x'");
    expect(await getSaleReceipt('s1')).toBeNull();
  });

  const baseSale: SaleFixture = {
    id: 's1',
    subtotal: 4250,
    total: 4250,
    items: [{ qty: 4250, price: 1000 }],
    payments: [{ method: 'cash', amount: 4250, tendered: 5000, change: 750 }],
  };

  it.each<[string, Partial<SaleFixture>, string | null]>([
    ['a reconciled cash tender', {}, null],
    [
      'a cash tender 50 short',
      { payments: [{ method: 'cash', amount: 4250, tendered: 5000, change: 700 }] },
      'Sale cash tender does not reconcile',
    ],
    [
      'negative change',
      { payments: [{ method: 'cash', amount: 4250, tendered: 4000, change: -250 }] },
      'Sale change given cannot be negative',
    ],
    [
      'change on a card',
      { payments: [{ method: 'card', amount: 4250, change: 10 }] },
      'Sale payment change does not reconcile',
    ],
    [
      'tender on a cash refund',
      {
        total: -4250,
        subtotal: -4250,
        items: [{ qty: -4250, price: 1000 }],
        payments: [{ method: 'cash', amount: -4250, tendered: 0 }],
      },
      'Sale payment change does not reconcile',
    ],
    [
      'payments short of the total',
      { payments: [{ method: 'card', amount: 4000 }] },
      'Sale payments do not reconcile with the receipt total',
    ],
    ['no items', { items: [] }, 'Sale receipt has no financial line records'],
    ['a zero quantity', { items: [{ qty: 0, price: 1000, total: 4250 }] }, 'Sale receipt line values are invalid'],
    [
      'a negative discount on a sale line',
      { items: [{ qty: 4250, price: 1000, discount: -1 }] },
      'Sale receipt line values are invalid',
    ],
    ['a rate above 100%', { items: [{ qty: 4250, price: 1000, rate: 10001 }] }, 'Sale item tax rate is invalid'],
    [
      'a discount above the line',
      { items: [{ qty: 1000, price: 1000, discount: 1001, total: 4250 }] },
      'Sale receipt line discount is invalid',
    ],
    ['tax against the sign', { items: [{ qty: 4250, price: 1000, tax: -1 }] }, 'Sale receipt line tax sign is invalid'],
    [
      'a line total off by one',
      { items: [{ qty: 4250, price: 1000, total: 4251 }] },
      'Sale receipt line totals do not reconcile',
    ],
    [
      'tax not at its rate',
      { taxTotal: 1, total: 4251, items: [{ qty: 4250, price: 1000, rate: 0, tax: 1 }] },
      'Sale receipt line totals do not reconcile',
    ],
    ['a header subtotal off', { subtotal: 4000 }, 'Sale receipt totals do not reconcile'],
    [
      'a negative cart discount',
      { discountTotal: -10, total: 4260, payments: [{ method: 'card', amount: 4260 }] },
      'Sale receipt totals do not reconcile',
    ],
    ['an unsafe header', { total: 2 ** 53 }, 'Sale total is not a safe integer amount'],
  ])('%s', async (_name, patch, message) => {
    // The schema's money guards would refuse some of these rows; the receipt
    // must refuse them on its own too (rows can arrive by sync or restore).
    for (const { name } of all<{ name: string }>(
      shop.db,
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'financial_money_sale%'",
    )) {
      run(shop.db, `DROP TRIGGER ${name}`);
    }
    insertSale({ ...baseSale, ...patch });
    if (message === null) await expect(getSaleReceipt('s1')).resolves.toMatchObject({ result: { changeGiven: 750 } });
    else await expect(getSaleReceipt('s1')).rejects.toThrow(message);
  });

  it('exempts return lines from the tax equation (their tax is a prorated share)', async () => {
    insertSale({
      id: 'orig',
      subtotal: 3000,
      taxTotal: 420,
      total: 3420,
      items: [{ qty: 3000, price: 1000, rate: 1400, tax: 420 }],
      payments: [{ method: 'card', amount: 3420 }],
    });
    insertSale({
      id: 's1',
      status: 'refunded',
      subtotal: -1000,
      taxTotal: -137,
      total: -1137,
      items: [{ qty: -1000, price: 1000, rate: 1400, tax: -137, returnOf: 'orig-i0' }],
      payments: [{ method: 'cash', amount: -1137 }],
    });
    await expect(getSaleReceipt('s1')).resolves.toMatchObject({ totals: { total: -1137 } });
  });
});

describe('sale lists, reports, audit and export', () => {
  function seed() {
    insertSale({
      id: 'd1',
      createdAt: '2026-03-10T08:00:00.000Z',
      subtotal: 1000,
      total: 1000,
      items: [{ qty: 2000, price: 500, cost: 300 }],
      payments: [{ method: 'cash', amount: 1000 }],
    });
    insertSale({
      id: 'd2',
      createdAt: '2026-03-10T09:00:00.000Z',
      subtotal: 3000,
      taxTotal: 420,
      total: 3420,
      customerId: 'c1',
      items: [{ qty: 1000, price: 3000, rate: 1400, tax: 420, cost: 1001 }],
      payments: [{ method: 'credit', amount: 3420 }],
    });
    insertSale({
      id: 'd3',
      createdAt: '2026-03-10T10:00:00.000Z',
      status: 'refunded',
      subtotal: -500,
      total: -500,
      items: [{ qty: -1000, price: 500, cost: 300 }],
      payments: [{ method: 'cash', amount: -500 }],
    });
    insertSale({
      id: 'd4',
      createdAt: '2026-03-10T11:00:00.000Z',
      status: 'voided',
      subtotal: 9000,
      total: 9000,
      items: [{ qty: 1000, price: 9000 }],
      payments: [{ method: 'card', amount: 9000 }],
    });
    insertSale({
      id: 'd5',
      createdAt: '2026-03-11T00:00:00.000Z',
      subtotal: 7000,
      total: 7000,
      items: [{ qty: 1000, price: 7000 }],
      payments: [{ method: 'card', amount: 7000 }],
    });
  }
  const FROM = '2026-03-10T00:00:00.000Z';
  const TO = '2026-03-11T00:00:00.000Z';

  it('aggregates completed and refunded sales of a half-open range, returns lowering every figure', async () => {
    seed();
    expect(await salesBetween(FROM, TO)).toEqual({
      total: 3920,
      subtotal: 3500,
      discountTotal: 0,
      taxTotal: 420,
      count: 3,
      // 2 × 3.00 + 1 × 10.01 − 1 × 3.00
      cogs: 600 + 1001 - 300,
      grossProfit: 3920 - 420 - 1301,
      avgBasket: 1307,
    });
    expect(await paymentsByMethod(FROM, TO)).toEqual([
      { method: 'credit', total: 3420 },
      { method: 'cash', total: 500 },
    ]);
    expect(await salesBetween('2030-01-01', '2030-01-02')).toMatchObject({ total: 0, count: 0, avgBasket: 0 });
  });

  it('lists every status newest first, holding limits to sane bounds', async () => {
    seed();
    expect((await listRecentSales()).map((s) => s.id)).toEqual(['d5', 'd4', 'd3', 'd2', 'd1']);
    expect(await listRecentSales(0)).toHaveLength(1);
    expect(Object.keys((await listRecentSales(1))[0])).toEqual(
      [
        'id',
        'receipt_no',
        'created_at',
        'total',
        'status',
        'void_reason',
        'note',
        'refund_reason',
        'refund_of_sale_id',
        'customer_id',
      ].sort(),
    );
    expect((await listRecentSalesBetween(FROM, TO, 0)).map((s) => s.id)).toEqual(['d4']);
    for (let i = 0; i < 110; i++)
      insertSale({
        id: `bulk${i}`,
        createdAt: '2026-03-10T05:00:00.000Z',
        subtotal: 0,
        total: 0,
        items: [],
        payments: [],
      });
    expect(await listRecentSalesBetween(FROM, TO, 500)).toHaveLength(100);
    expect(await listRecentSalesForShift(SHIFT)).toHaveLength(115);
    expect(await listRecentSalesForShift(SHIFT, 2)).toHaveLength(2);
  });

  it('buckets by the local day and hour, not by the stored UTC text', async () => {
    const previous = process.env.TZ;
    process.env.TZ = 'Etc/GMT-3';
    try {
      // 22:30 UTC on the 9th is 01:30 on the 10th three hours ahead.
      insertSale({
        id: 'late',
        createdAt: '2026-03-09T22:30:00.000Z',
        subtotal: 800,
        total: 800,
        items: [{ qty: 1000, price: 800 }],
        payments: [{ method: 'cash', amount: 800 }],
      });
      insertSale({
        id: 'noon',
        createdAt: '2026-03-10T09:00:00.000Z',
        subtotal: 200,
        total: 200,
        items: [{ qty: 1000, price: 200 }],
        payments: [{ method: 'cash', amount: 200 }],
      });
      const { byDay, byHour } = await salesCalendarBuckets('2026-03-09T00:00:00.000Z', '2026-03-11T00:00:00.000Z');
      expect(byDay).toEqual([{ day: '2026-03-10', total: 1000, count: 2 }]);
      expect(byHour).toHaveLength(24);
      expect(byHour[1]).toEqual({ hour: 1, total: 800, count: 1 });
      expect(byHour[12]).toEqual({ hour: 12, total: 200, count: 1 });
      expect(byHour[22]).toEqual({ hour: 22, total: 0, count: 0 });
      expect(await salesByDay('2026-03-09T00:00:00.000Z', '2026-03-11T00:00:00.000Z')).toEqual(byDay);
      expect(await salesByHour('2026-03-09T00:00:00.000Z', '2026-03-11T00:00:00.000Z')).toEqual(byHour);
    } finally {
      process.env.TZ = previous;
    }
  });

  it('audits every disagreement between header, lines and tenders', async () => {
    seed();
    insertSale({ id: 'empty', createdAt: '2026-03-10T12:00:00.000Z', subtotal: 0, total: 0, items: [], payments: [] });
    insertSale({
      id: 'bad',
      createdAt: '2026-03-10T13:00:00.000Z',
      subtotal: 1000,
      taxTotal: 5,
      total: 1100,
      items: [{ qty: 1000, price: 900 }],
      payments: [{ method: 'card', amount: 1000 }],
    });
    const issues = await auditSalesFinancialIntegrity([[FROM, TO]]);
    expect(issues).toEqual([
      { saleId: 'empty', receiptNo: expect.any(Number), checks: ['items_subtotal'] },
      {
        saleId: 'bad',
        receiptNo: expect.any(Number),
        checks: ['items_subtotal', 'items_tax', 'sale_total', 'payments_total'],
      },
    ]);
    expect(await auditSalesFinancialIntegrity([])).toEqual([]);
    expect(
      await auditSalesFinancialIntegrity([
        ['2030-01-01', '2030-01-02'],
        ['2026-03-10T13:00:00.000Z', TO],
      ]),
    ).toHaveLength(1);
  });

  it('exports one row per reported sale with its cost of goods and profit', async () => {
    seed();
    const rows = await exportSalesDetailed(FROM, TO);
    expect(rows.map((r) => r.receipt_no)).toHaveLength(3);
    expect(rows[1]).toEqual({
      receipt_no: expect.any(Number),
      created_at: '2026-03-10T09:00:00.000Z',
      cashier_name: 'Mona Adel',
      customer_name: 'Hany',
      subtotal: 3000,
      discount_total: 0,
      tax_total: 420,
      cogs: 1001,
      net_profit: 3420 - 420 - 1001,
      total: 3420,
      status: 'completed',
    });
    expect(Object.keys(rows[0])).toEqual([
      'receipt_no',
      'created_at',
      'cashier_name',
      'customer_name',
      'subtotal',
      'discount_total',
      'tax_total',
      'cogs',
      'net_profit',
      'total',
      'status',
    ]);
    expect(rows[2].customer_name).toBe('Walk-in');
  });

  it('queues a sale snapshot with its items, payments, cash and ledger rows', async () => {
    const lines = [line('tea', 1000, 3000)];
    const result = await commitSale({
      shiftId: SHIFT,
      employeeId: 'e1',
      customerId: 'c1',
      lines,
      totals: totalsOf(lines),
      payments: [{ method: 'credit', amount: 3000 }],
    });
    await enqueueSaleSnapshot(sqliteExecutor(shop.db), result.saleId, AT);
    await enqueueSaleSnapshot(sqliteExecutor(shop.db), 'ghost', AT);
    const rows = all<{ record_id: string; payload: string }>(
      shop.db,
      "SELECT record_id, payload FROM sync_outbox WHERE entity = 'sale'",
    );
    expect(rows.map((r) => r.record_id)).toEqual([result.saleId]);
    const snapshot = JSON.parse(rows[0].payload);
    expect(snapshot).toMatchObject({ id: result.saleId, status: 'completed', stock_posted: 0, customer_id: 'c1' });
    expect(snapshot.items).toHaveLength(1);
    expect(snapshot.payments).toHaveLength(1);
    expect(snapshot.customer_ledger).toMatchObject([{ delta: 3000, kind: 'sale_charge' }]);
    expect(snapshot.cash_movements).toEqual([]);
    expect(one(shop.db, "SELECT balance FROM customers WHERE id = 'c1'")).toEqual({ balance: 3000 });
  });
});
