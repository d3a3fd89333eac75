// A month of a shop's trading, made through the real business operations on a
// real SQLite database in Cairo's time zone across the autumn clock change:
// sales with line and cart discounts, tax, weighed lines, cash with change,
// card, wallet and credit, linked returns, voids, archives, drawer expenses and
// purchases. The generator keeps its own ledger; every report read, bucket,
// the analysis totals and both CSV files must equal it to the piaster, and one
// tampered payment must withhold every figure and name its receipt.
process.env.TZ = 'Africa/Cairo';

import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { addCustomer, addEmployee, addProduct, all, one, openShop, run, type Shop } from '../ops/shop';
import { addSupplier, MANAGER_PERMISSIONS, openShift } from '../purchasing/fixture';
import { seeded } from '../support/random';
import * as sales from '../../src/lib/db/repositories/sales.repo';
import {
  allocateReturnAmounts,
  commitSale,
  createReturnSale,
  getSaleForReturn,
  voidSale,
  archiveSale,
} from '../../src/lib/db/repositories/sales.repo';
import { receivePurchase, exportPurchasesDetailed } from '../../src/lib/db/repositories/purchases.repo';
import {
  createExpenseCategory,
  recordExpense,
  retainExpenseAttempt,
  retainExpenseCategoryAttempt,
  cancelExpenseAttempt,
} from '../../src/lib/db/repositories/expenses.repo';
import { listLowStockProducts } from '../../src/lib/db/repositories/products.repo';
import { loadAnalysis } from '../../src/lib/db/repositories/analysis.repo';
import { computeCartTotals } from '../../src/lib/checkout/totals';
import { roundMulDiv } from '../../src/lib/domain/money';
import { dateInputValue, moveToDay, reportRangeFor } from '../../src/lib/domain/reportDates';
import { newUuidV7 } from '../../src/lib/domain/uuid';
import {
  DEFAULT_FILTERS,
  analysisCsv,
  analysisSplits,
  buildWorkspace,
  type CsvLabels,
} from '../../src/pages/reports/analysisModel';
import { ReportsController, salesCsv, type ReportsDeps } from '../../src/pages/reports/reportsLogic';

const EMPLOYEE = 'mona';
const SHIFT = 'shift-month';
const PERMISSIONS = [
  'page_checkout',
  'view_reports',
  'refund_sale',
  'void_item',
  'archive_sale',
  ...MANAGER_PERMISSIONS,
];

// The month runs across the night of 29/30 October 2026, when Cairo's clocks
// go back from 24:00 to 23:00: that local day has 25 hours.
const FIRST_DAY = new Date(2026, 9, 15);
const DAYS = 31;

interface Product {
  id: string;
  price: number;
  cost: number;
  taxBp: number;
  weighed: boolean;
  category: string | null;
}

const PRODUCTS: Product[] = [
  { id: 'tea', price: 1_250, cost: 800, taxBp: 1_400, weighed: false, category: 'drinks' },
  { id: 'juice', price: 999, cost: 611, taxBp: 1_400, weighed: false, category: 'drinks' },
  { id: 'rice', price: 3_475, cost: 2_903, taxBp: 0, weighed: true, category: 'grocery' },
  { id: 'cheese', price: 18_990, cost: 14_333, taxBp: 500, weighed: true, category: 'grocery' },
  { id: 'soap', price: 1_735, cost: 1_201, taxBp: 1_400, weighed: false, category: null },
];

interface Figures {
  total: number;
  subtotal: number;
  discount: number;
  tax: number;
  cogs: number;
  count: number;
}

const zero = (): Figures => ({ total: 0, subtotal: 0, discount: 0, tax: 0, cogs: 0, count: 0 });

interface LedgerSale {
  id: string;
  receiptNo: number;
  at: Date;
  figures: Figures;
  payments: Map<string, number>;
  /** Net sales before tax and cost per product. */
  byProduct: Map<string, { sales: number; cogs: number }>;
}

/** The generator's own account of what it did. */
class Ledger {
  sales = new Map<string, LedgerSale>();
  purchases = 0;
  expenses = 0;

  add(sale: LedgerSale): void {
    this.sales.set(sale.id, sale);
  }

  drop(id: string): void {
    this.sales.delete(id);
  }

  within(from: Date, to: Date): LedgerSale[] {
    return [...this.sales.values()].filter((s) => s.at >= from && s.at < to);
  }

  figures(from: Date, to: Date): Figures {
    const f = zero();
    for (const s of this.within(from, to)) {
      f.total += s.figures.total;
      f.subtotal += s.figures.subtotal;
      f.discount += s.figures.discount;
      f.tax += s.figures.tax;
      f.cogs += s.figures.cogs;
      f.count += 1;
    }
    return f;
  }

  payments(from: Date, to: Date): Map<string, number> {
    const map = new Map<string, number>();
    for (const s of this.within(from, to)) for (const [m, a] of s.payments) map.set(m, (map.get(m) ?? 0) + a);
    return map;
  }
}

let shop: Shop;
const ledger = new Ledger();
let monthFrom: string;
let monthTo: string;

function setClock(at: Date): void {
  vi.setSystemTime(at);
}

/** A local time on the given day; minutes may run past 24:00 into the repeated hour of the clock change. */
function localAt(day: Date, minutes: number): Date {
  const at = moveToDay(day, 0);
  return new Date(at.getTime() + minutes * 60_000);
}

async function sell(rand: () => number, at: Date): Promise<LedgerSale> {
  setClock(at);
  const count = 1 + Math.floor(rand() * 3);
  const picked = Array.from({ length: count }, () => PRODUCTS[Math.floor(rand() * PRODUCTS.length)]);
  const cartLines = picked.map((p) => {
    const qtyMilli = p.weighed ? 137 + Math.floor(rand() * 2_400) : 1_000 * (1 + Math.floor(rand() * 3));
    const gross = roundMulDiv(qtyMilli, p.price, 1000);
    const lineDiscount = rand() < 0.3 ? Math.floor(gross * 0.1) + 1 : 0;
    return { product: p, qtyMilli, unitPrice: p.price, unitCost: p.cost, lineDiscount, taxRateBp: p.taxBp };
  });
  const cartDiscount = rand() < 0.35 ? 1 + Math.floor(rand() * 700) : 0;
  const totals = computeCartTotals(cartLines, cartDiscount);
  const lines = cartLines.map((l, i) => ({
    productId: l.product.id,
    titleSnapshot: l.product.id,
    qtyMilli: l.qtyMilli,
    unitPrice: l.unitPrice,
    unitCost: l.unitCost,
    lineDiscount: totals.lines[i].discountUsed,
    taxRateBp: l.taxRateBp,
    taxAmount: totals.lines[i].tax,
    lineTotal: totals.lines[i].net,
    isWeightLine: l.product.weighed,
  }));
  const method = ['cash', 'cash', 'card', 'wallet', 'credit', 'split'][Math.floor(rand() * 6)];
  const total = totals.total;
  const payments =
    method === 'cash'
      ? [
          {
            method: 'cash' as const,
            amount: total,
            tendered: Math.ceil(total / 5_000) * 5_000 + (rand() < 0.5 ? 5_000 : 0),
          },
        ]
      : method === 'split'
        ? [
            { method: 'card' as const, amount: Math.floor(total / 3) },
            {
              method: 'cash' as const,
              amount: total - Math.floor(total / 3),
              tendered: total - Math.floor(total / 3) + 50,
            },
          ]
        : [{ method: method as 'card' | 'wallet' | 'credit', amount: total }];
  const result = await commitSale({
    shiftId: SHIFT,
    employeeId: EMPLOYEE,
    customerId: method === 'credit' ? 'cust' : null,
    lines,
    totals: { subtotal: totals.subtotal, discountTotal: totals.discountTotal, taxTotal: totals.taxTotal, total },
    payments,
  });
  // The cart discount is shared over the lines by their amounts, as the analysis does.
  const shares = sharesOf(
    totals.cartDiscountApplied,
    lines.map((l) => l.lineTotal),
  );
  const byProduct = new Map<string, { sales: number; cogs: number }>();
  lines.forEach((l, i) => {
    const entry = byProduct.get(l.productId) ?? { sales: 0, cogs: 0 };
    entry.sales += l.lineTotal - shares[i];
    entry.cogs += roundMulDiv(l.qtyMilli, l.unitCost, 1000);
    byProduct.set(l.productId, entry);
  });
  const paid = new Map<string, number>();
  for (const p of payments) paid.set(p.method, (paid.get(p.method) ?? 0) + p.amount);
  const sale: LedgerSale = {
    id: result.saleId,
    receiptNo: result.receiptNo,
    at,
    figures: {
      total,
      subtotal: totals.subtotal,
      discount: totals.discountTotal,
      tax: totals.taxTotal,
      cogs: lines.reduce((s, l) => s + roundMulDiv(l.qtyMilli, l.unitCost, 1000), 0),
      count: 1,
    },
    payments: paid,
    byProduct,
  };
  ledger.add(sale);
  return sale;
}

/** Cumulative proration, half to even: the ledger's own copy of the rule. */
function sharesOf(total: number, weights: number[]): number[] {
  const basis = weights.map((w) => Math.max(0, w));
  const sum = basis.reduce((a, b) => a + b, 0);
  if (sum === 0) return basis.map(() => 0);
  let cumulative = 0;
  let assigned = 0;
  return basis.map((w, i) => {
    cumulative += w;
    const target = i === basis.length - 1 ? total : roundMulDiv(total, cumulative, sum);
    const share = target - assigned;
    assigned = target;
    return share;
  });
}

async function returnPart(rand: () => number, original: LedgerSale, at: Date): Promise<void> {
  setClock(at);
  const sale = await getSaleForReturn(original.id);
  if (!sale) throw new Error('sale not returnable');
  const item = sale.items[Math.floor(rand() * sale.items.length)];
  const half = Math.floor(item.available_qty_milli / 2);
  const qtyMilli = item.is_weight_line === 1 ? Math.max(1, half) : Math.max(1_000, half - (half % 1_000));
  const amounts = allocateReturnAmounts(item, qtyMilli);
  const method = original.payments.has('credit') ? 'credit' : 'cash';
  const result = await createReturnSale({
    saleId: original.id,
    shiftId: SHIFT,
    employeeId: EMPLOYEE,
    lines: [{ saleItemId: item.id, qtyMilli }],
    payment: { method, amount: amounts.total },
  });
  const cost = one<{ unit_cost: number; product_id: string }>(
    shop.db,
    'SELECT unit_cost, product_id FROM sale_items WHERE id = ?',
    item.id,
  );
  const cogs = roundMulDiv(-qtyMilli, cost.unit_cost, 1000);
  ledger.add({
    id: result.saleId,
    receiptNo: 0,
    at,
    figures: {
      total: -amounts.total,
      subtotal: -amounts.subtotal,
      discount: -amounts.discount,
      tax: -amounts.tax,
      cogs,
      count: 1,
    },
    payments: new Map([[method, -amounts.total]]),
    byProduct: new Map([[cost.product_id, { sales: -amounts.subtotal, cogs }]]),
  });
}

async function drawerExpense(at: Date, amount: number, category: string): Promise<void> {
  setClock(at);
  const request = {
    id: newUuidV7(),
    categoryId: category,
    amount,
    occurredOn: dateInputValue(at),
    description: 'Cleaning',
    payee: 'Hassan',
    reference: '',
    source: 'drawer' as const,
    shiftId: SHIFT,
  };
  await retainExpenseAttempt(request);
  await recordExpense(request);
  await cancelExpenseAttempt(request);
  ledger.expenses += amount;
}

async function purchase(rand: () => number, at: Date): Promise<void> {
  setClock(at);
  const lines = PRODUCTS.filter(() => rand() < 0.5).map((p) => ({
    productId: p.id,
    qtyMilli: 1_000 * (2 + Math.floor(rand() * 10)),
    unitCost: p.cost,
  }));
  if (lines.length === 0) lines.push({ productId: 'tea', qtyMilli: 12_000, unitCost: 800 });
  const subtotal = lines.reduce((s, l) => s + roundMulDiv(l.qtyMilli, l.unitCost, 1000), 0);
  const supplierDiscount = rand() < 0.5 ? Math.floor(subtotal / 40) : 0;
  const receipt = await receivePurchase({
    employeeId: EMPLOYEE,
    shiftId: SHIFT,
    supplierId: 'nile',
    supplierReference: `INV-${Math.floor(rand() * 1000)}`,
    supplierDiscount,
    lines,
  });
  expect(receipt.total).toBe(subtotal - supplierDiscount);
  ledger.purchases += receipt.total;
}

/** What a reader of the CSV sees: the text cells unquoted, numbers as written. */
function csvRows(text: string, separator: string): string[][] {
  expect(text.startsWith('\ufeff')).toBe(true);
  return text
    .slice(1)
    .split(separator)
    .map((line) =>
      (line.match(/("([^"]|"")*"|[^,]*)(,|$)/g) ?? []).map((c) =>
        c.replace(/,$/, '').replace(/^"|"$/g, '').replace(/""/g, '"'),
      ),
    )
    .map((cells) => cells.filter((_, i, a) => i < a.length - 1 || a[i] !== ''));
}

const piasters = (text: string) => {
  const negative = text.startsWith('-');
  const [whole, fraction = ''] = text.replace('-', '').split('.');
  const value = Number(whole) * 100 + Number(fraction.padEnd(2, '0'));
  return negative ? -value : value;
};

const LABELS: CsvLabels = {
  from: 'From',
  to: 'To',
  sales: 'Sales',
  spending: 'Spending',
  netProfit: 'Net profit',
  uncategorized: 'Uncategorized',
  headers: {
    categories: Array(12).fill('h'),
    products: Array(12).fill('h'),
    suppliers: Array(5).fill('h'),
    history: Array(12).fill('h'),
  },
  kind: (k) => k,
};

function reportsDeps(): ReportsDeps {
  return {
    ...sales,
    listLowStockProducts,
    exportPurchasesDetailed,
    chooseSavePath: async () => null,
    writeTextFile: async () => undefined,
    exportSalesXlsx: async () => 0,
    exportPurchasesXlsx: async () => 0,
    printSummary: async () => false,
    session: shop.session,
    views: { loadViewState: () => undefined, saveViewState: () => undefined },
    now: () => new Date(),
  };
}

beforeAll(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  setClock(FIRST_DAY);
  shop = openShop();
  addEmployee(shop.db, EMPLOYEE, 'Mona', 'manager');
  addCustomer(shop.db, 'cust', 'Omar "the regular"', 100_000_000);
  addSupplier(shop.db, 'nile', 'Nile Foods');
  run(
    shop.db,
    "INSERT INTO categories (id, name, created_at, updated_at) VALUES ('drinks', 'Drinks', ?, ?), ('grocery', 'Grocery', ?, ?)",
    ...Array(4).fill('2026-01-01T00:00:00.000Z'),
  );
  for (const p of PRODUCTS) {
    addProduct(shop.db, { id: p.id, price: p.price, cost: p.cost, stock: 500_000, unit: p.weighed ? 'kg' : 'piece' });
    run(shop.db, 'UPDATE products SET tax_rate_bp = ?, category_id = ? WHERE id = ?', p.taxBp, p.category, p.id);
  }
  openShift(shop.db, SHIFT, EMPLOYEE, 100_000_000);
  shop.signIn(EMPLOYEE, PERMISSIONS);
  shop.session.setShift(SHIFT);
  const categoryRequest = { id: newUuidV7(), name: 'Cleaning' };
  await retainExpenseCategoryAttempt(categoryRequest);
  const expenseCategory = await createExpenseCategory(categoryRequest);

  const rand = seeded(20261015);
  for (let d = 0; d < DAYS; d += 1) {
    const day = moveToDay(FIRST_DAY, d);
    // Through the day, plus a sale in the last half hour before midnight and,
    // on the night of the clock change, one in the repeated hour.
    const minutes = [9 * 60 + 5, 11 * 60 + 40, 14 * 60 + 15, 18 * 60 + 50, 23 * 60 + 35];
    if (day.getDate() === 29 && day.getMonth() === 9) minutes.push(24 * 60 + 20);
    const made: LedgerSale[] = [];
    for (const m of minutes) made.push(await sell(rand, localAt(day, m + Math.floor(rand() * 10))));
    if (d % 3 === 1) await returnPart(rand, made[1], localAt(day, 20 * 60));
    if (d % 5 === 2) {
      await voidSale(made[2].id, EMPLOYEE, 'wrong item');
      ledger.drop(made[2].id);
    }
    if (d % 7 === 3) {
      setClock(localAt(day, 21 * 60));
      await archiveSale(made[3].id, EMPLOYEE, SHIFT);
      ledger.drop(made[3].id);
    }
    if (d % 4 === 0) await drawerExpense(localAt(day, 16 * 60), 2_500 + d, expenseCategory);
    if (d % 6 === 5) await purchase(rand, localAt(day, 8 * 60));
  }
  setClock(moveToDay(FIRST_DAY, DAYS + 1));
  [monthFrom, monthTo] = reportRangeFor(
    'custom',
    dateInputValue(FIRST_DAY),
    dateInputValue(moveToDay(FIRST_DAY, DAYS - 1)),
  )!;
}, 120_000);

afterAll(() => {
  vi.useRealTimers();
  shop?.close();
});

const range = () => [new Date(monthFrom), new Date(monthTo)] as const;

describe('a month of trading, read back', () => {
  it('covers the clock change: the month starts and ends at different UTC offsets', () => {
    expect(new Date(monthFrom).getTimezoneOffset()).not.toBe(new Date(monthTo).getTimezoneOffset());
    expect(ledger.sales.size).toBeGreaterThan(150);
    // Voids and archives left rows behind that the reports must ignore.
    expect(one<{ n: number }>(shop.db, "SELECT COUNT(*) AS n FROM sales WHERE status = 'voided'").n).toBeGreaterThan(5);
  });

  it('totals, payments and the recent list equal the ledger to the piaster', async () => {
    const [from, to] = range();
    const expected = ledger.figures(from, to);
    const totals = await sales.salesBetween(monthFrom, monthTo);
    expect(totals).toMatchObject({
      total: expected.total,
      subtotal: expected.subtotal,
      discountTotal: expected.discount,
      taxTotal: expected.tax,
      cogs: expected.cogs,
      count: expected.count,
      grossProfit: expected.total - expected.tax - expected.cogs,
    });
    const payments = await sales.paymentsByMethod(monthFrom, monthTo);
    expect(new Map(payments.map((p) => [p.method, p.total]))).toEqual(ledger.payments(from, to));
    expect(await sales.auditSalesFinancialIntegrity([[monthFrom, monthTo]])).toEqual([]);
  });

  it('every local day, the 25-hour one included, and every local hour equal the ledger', async () => {
    const { byDay, byHour } = await sales.salesCalendarBuckets(monthFrom, monthTo);
    const days = new Map<string, { total: number; count: number }>();
    const hours = Array.from({ length: 24 }, () => ({ total: 0, count: 0 }));
    for (const s of ledger.within(...range())) {
      const key = dateInputValue(s.at);
      const day = days.get(key) ?? { total: 0, count: 0 };
      day.total += s.figures.total;
      day.count += 1;
      days.set(key, day);
      hours[s.at.getHours()].total += s.figures.total;
      hours[s.at.getHours()].count += 1;
    }
    expect(byDay.map((d) => [d.day, d.total, d.count])).toEqual(
      [...days].sort().map(([k, v]) => [k, v.total, v.count]),
    );
    expect(byHour.map((h) => [h.total, h.count])).toEqual(hours.map((h) => [h.total, h.count]));
    expect(byDay).toHaveLength(DAYS);
    // A one-day custom range of each day reads the same figures as its bucket.
    for (const day of ['2026-10-29', '2026-10-30']) {
      const [from, to] = reportRangeFor('custom', day, day)!;
      expect((await sales.salesBetween(from, to)).total).toBe(days.get(day)!.total);
    }
    expect(
      Date.parse(reportRangeFor('custom', '2026-10-29', '2026-10-29')![1]) -
        Date.parse(reportRangeFor('custom', '2026-10-29', '2026-10-29')![0]),
    ).toBe(25 * 3_600_000);
  });

  it('the analysis totals equal the ledger, and products and categories each add up to them', async () => {
    const result = await loadAnalysis(monthFrom, monthTo, { splits: analysisSplits(monthFrom, monthTo) });
    const workspace = buildWorkspace(result, monthFrom, monthTo, DEFAULT_FILTERS);
    const expected = ledger.figures(...range());
    expect(workspace.totals.sales).toBe(expected.total - expected.tax);
    expect(workspace.totals.tax).toBe(expected.tax);
    expect(workspace.totals.cogs).toBe(expected.cogs);
    expect(workspace.totals.spending).toBe(ledger.purchases);
    const sum = (rows: { sales: number }[]) => rows.reduce((s, r) => s + r.sales, 0);
    expect(sum(workspace.products)).toBe(workspace.totals.sales);
    expect(sum(workspace.categories)).toBe(workspace.totals.sales);
    expect(workspace.products.reduce((s, r) => s + r.cogs, 0)).toBe(expected.cogs);
    // Per product, the ledger's own allocation of the cart discounts.
    const byProduct = new Map<string, number>();
    for (const s of ledger.within(...range()))
      for (const [id, v] of s.byProduct) byProduct.set(id, (byProduct.get(id) ?? 0) + v.sales);
    expect(new Map(workspace.products.filter((p) => p.sales !== 0).map((p) => [p.id, p.sales]))).toEqual(byProduct);

    const csv = csvRows(
      analysisCsv(workspace, 'products', workspace.products, LABELS, () => undefined),
      '\r\n',
    );
    expect(piasters(csv[1][1])).toBe(workspace.totals.sales);
    expect(csv.slice(3).reduce((s, r) => s + piasters(r[6]), 0)).toBe(workspace.totals.sales);
  });

  it('the sales CSV lists every reported sale and adds up to the ledger', async () => {
    const rows = await sales.exportSalesDetailed(monthFrom, monthTo);
    const csv = csvRows(salesCsv(rows), '\n');
    const expected = ledger.figures(...range());
    expect(csv).toHaveLength(expected.count + 1);
    const column = (i: number) => csv.slice(1).reduce((s, r) => s + piasters(r[i]), 0);
    expect([column(4), column(5), column(6), column(7), column(9)]).toEqual([
      expected.subtotal,
      expected.discount,
      expected.tax,
      expected.cogs,
      expected.total,
    ]);
    expect(column(8)).toBe(expected.total - expected.tax - expected.cogs);
    expect(csv.find((r) => r[3].startsWith('Omar'))?.[3]).toBe('Omar "the regular"');
  });

  it('the summary controller shows the same figures and compares with the equal period before', async () => {
    const c = new ReportsController(reportsDeps());
    c.view = { preset: 'custom', customFrom: '2026-10-30', customTo: '2026-11-05' };
    await c.load();
    expect(c.state.kind).toBe('loaded');
    const data = c.current()!;
    const [from, to] = reportRangeFor('custom', '2026-10-30', '2026-11-05')!.map((x) => new Date(x));
    expect(data.current.total).toBe(ledger.figures(from, to).total);
    // The seven local days before, whatever their length in hours.
    expect(data.previous.total).toBe(ledger.figures(new Date(2026, 9, 23), from).total);
    expect(data.recent).toHaveLength(20);
  });

  it('voids, archives and drawer expenses move no sales figure', async () => {
    const before = await sales.salesBetween(monthFrom, monthTo);
    const day = moveToDay(FIRST_DAY, 10);
    const doomed = await sell(seeded(7), localAt(day, 12 * 60 + 30));
    const archived = await sell(seeded(8), localAt(day, 12 * 60 + 31));
    await voidSale(doomed.id, EMPLOYEE, 'rang twice');
    await archiveSale(archived.id, EMPLOYEE, SHIFT);
    ledger.drop(doomed.id);
    ledger.drop(archived.id);
    await drawerExpense(
      localAt(day, 13 * 60),
      9_999,
      one<{ id: string }>(shop.db, 'SELECT id FROM expense_categories LIMIT 1').id,
    );
    expect(await sales.salesBetween(monthFrom, monthTo)).toEqual(before);
    const analysis = buildWorkspace(
      await loadAnalysis(monthFrom, monthTo, { splits: analysisSplits(monthFrom, monthTo) }),
      monthFrom,
      monthTo,
      DEFAULT_FILTERS,
    );
    expect(analysis.totals.sales).toBe(before.total - before.taxTotal);
    expect(ledger.expenses).toBeGreaterThan(0);
  });

  it('one tampered payment withholds every figure and names its receipt; the analysis refuses too', async () => {
    const victim = [...ledger.sales.values()].find((s) => s.receiptNo > 0 && s.at.getDate() === 20)!;
    const payment = all<{ id: string }>(shop.db, 'SELECT id FROM sale_payments WHERE sale_id = ?', victim.id)[0];
    run(shop.db, 'UPDATE sale_payments SET amount = amount + 1 WHERE id = ?', payment.id);
    try {
      const c = new ReportsController(reportsDeps());
      c.view = {
        preset: 'custom',
        customFrom: dateInputValue(FIRST_DAY),
        customTo: dateInputValue(moveToDay(FIRST_DAY, DAYS - 1)),
      };
      await c.load();
      expect(c.state).toEqual({ kind: 'withheld', count: 1, receipts: [victim.receiptNo] });
      expect(c.current()).toBeNull();
      // The day after is withheld too, since its comparison period holds the sale; a later day is not.
      c.view = { preset: 'custom', customFrom: '2026-10-21', customTo: '2026-10-21' };
      await c.load();
      expect(c.state).toEqual({ kind: 'withheld', count: 1, receipts: [victim.receiptNo] });
      c.view = { preset: 'custom', customFrom: '2026-11-14', customTo: '2026-11-14' };
      await c.load();
      expect(c.state.kind).toBe('loaded');
      await expect(loadAnalysis(monthFrom, monthTo)).rejects.toThrow('Analysis sale totals do not reconcile');
    } finally {
      run(shop.db, 'UPDATE sale_payments SET amount = amount - 1 WHERE id = ?', payment.id);
    }
  });
});
