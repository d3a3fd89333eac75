import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { allocate, loadAnalysis } from '../../src/lib/db/repositories/analysis.repo';
import { receivePurchase } from '../../src/lib/db/repositories/purchases.repo';
import { recordSupplierStockReturn } from '../../src/lib/db/repositories/supplierReturns.repo';
import { abcGrades, analysisCsv, buildWorkspace, changePercent, DEFAULT_FILTERS, sortRows, UNCATEGORIZED } from '../../src/pages/reports/analysisModel';
import { previousPeriodStart } from '../../src/lib/domain/reportDates';
import { protectFormula } from '../../src/lib/domain/csv';
import { insertSale } from '../returns/fixtures';
import { addSupplier, failureOf, MANAGER, MANAGER_PERMISSIONS, openPurchasing, run, SHIFT, type PurchasingShop } from '../purchasing/fixture';

const FROM = '2000-01-01T00:00:00.000Z';
const TO = '2100-01-01T00:00:00.000Z';

describe('allocate', () => {
  it.each<[number, number[], number[]]>([
    [1, [1000, 1000], [0, 1]],
    // Targets 0.75, 1.5, 2.25 round to 1, 2 (half to even), 2.
    [3, [1, 1, 1, 1], [1, 1, 0, 1]],
    [-7, [2, 3, 5], [-1, -3, -3]],
    [0, [0, 0], [0, 0]],
    [10, [0, 5], [0, 10]],
    [100, [1], [100]],
  ])('%d over %j', (total, weights, shares) => {
    expect(allocate(total, weights)).toEqual(shares);
    expect(shares.reduce((a, b) => a + b, 0)).toBe(total);
  });

  it('refuses an amount without a basis', () => {
    expect(() => allocate(1, [0, 0])).toThrow('Analysis amount has no allocation basis');
  });
});

describe('ABC grades in integers', () => {
  it.each<[string, [string, number][], Record<string, string>]>([
    ['80, 15, 5 and 0', [['a', 80], ['b', 15], ['c', 5], ['d', 0]], { a: 'A', b: 'B', c: 'C', d: 'C' }],
    ['one product above 80% alone', [['a', 95], ['b', 5]], { a: 'A', b: 'C' }],
    // 0.8 exactly is not below 0.8: the product after 80% of the sales is B.
    ['exactly 80% before', [['a', 4], ['b', 1]], { a: 'A', b: 'B' }],
    ['exactly 95% before', [['a', 19], ['b', 1]], { a: 'A', b: 'C' }],
    ['negative sales', [['a', 10], ['b', -5]], { a: 'A', b: 'C' }],
    ['no sales at all', [['a', 0], ['b', 0]], { a: 'C', b: 'C' }],
    ['ties ranked by id', [['b', 50], ['a', 50]], { a: 'A', b: 'A' }],
  ])('%s', (_name, rows, expected) => {
    const grades = abcGrades(rows.map(([id, sales]) => ({ id, sales })));
    expect(Object.fromEntries(grades)).toEqual(expected);
  });
});

describe('loading an analysis', () => {
  let shop: PurchasingShop;
  beforeEach(() => {
    shop = openPurchasing([
      { id: 'tea', title: 'Tea', unit: 'piece', stock: 50_000, cost: 100 },
      { id: 'rice', title: 'Rice', unit: 'kg', stock: 50_000, cost: 200 },
    ]);
    shop.signInManager([...MANAGER_PERMISSIONS, 'view_reports']);
    addSupplier(shop.db, 'nile', 'Nile Foods');
  });
  afterEach(() => shop.close());

  it('spreads a cart discount over the lines and keeps every piaster', async () => {
    insertSale(shop.db, {
      shiftId: SHIFT,
      employeeId: MANAGER,
      items: [
        { productId: 'tea', qtyMilli: 1_000, unitPrice: 1_000, unitCost: 400 },
        { productId: 'rice', qtyMilli: 1_000, unitPrice: 1_000, unitCost: 600 },
      ],
      cartDiscount: 1,
    });
    const result = await loadAnalysis(FROM, TO);
    expect(result.events.map((e) => [e.kind, e.productId, e.sales, e.cogs])).toEqual([
      ['sale', 'tea', 1_000, 400],
      ['sale', 'rice', 999, 600],
    ]);
  });

  it('turns purchases, purchase returns and stock returns into spending, and unlinked lines into placeholders', async () => {
    await receivePurchase({
      employeeId: MANAGER,
      shiftId: SHIFT,
      supplierId: 'nile',
      supplierDiscount: 1,
      lines: [
        { productId: 'tea', qtyMilli: 1_000, unitCost: 500 },
        { productId: 'rice', qtyMilli: 1_000, unitCost: 500 },
      ],
    });
    // Both lines worth nothing: the agreed credit goes by quantity.
    run(shop.db, "UPDATE products SET cost_price = 0, base_cost_price = 0 WHERE id IN ('tea', 'rice')");
    await recordSupplierStockReturn({
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: 'old',
      supplierCredit: 10,
      lines: [
        { productId: 'tea', qtyMilli: 1_000 },
        { productId: 'rice', qtyMilli: 3_000 },
      ],
    });
    insertSale(shop.db, { shiftId: SHIFT, employeeId: MANAGER, items: [{ productId: null, title: 'Bag', qtyMilli: 1_000, unitPrice: 50 }] });
    const result = await loadAnalysis(FROM, TO);
    const spend = result.events.filter((e) => e.kind !== 'sale').map((e) => [e.kind, e.productId, e.qty, e.spending]);
    expect(spend).toEqual(
      expect.arrayContaining([
        ['purchase', 'tea', 1_000, 500],
        ['purchase', 'rice', 1_000, 499],
        // 10 by quantity 1 : 3: the first target 2.5 rounds to 2.
        ['supplierReturn', 'tea', -1_000, -2],
        ['supplierReturn', 'rice', -3_000, -8],
      ]),
    );
    expect(result.products.find((p) => p.id === 'unlinked:Bag')).toEqual({
      id: 'unlinked:Bag', title: 'Bag', sku: '', barcodes: [], categoryId: '', category: '', unit: 'piece', active: false,
    });
    expect(result.suppliers).toEqual([{ key: 'id:nile', name: 'Nile Foods', productIds: expect.arrayContaining(['tea', 'rice']) }]);
  });

  it.each<[string, () => void, string]>([
    ['payments that differ from the total', () =>
      insertSale(shop.db, { shiftId: SHIFT, employeeId: MANAGER, items: [{ productId: 'tea', qtyMilli: 1_000, unitPrice: 500 }], payments: [{ method: 'card', amount: 499 }] }),
    'Analysis sale totals do not reconcile'],
    ['a purchase above its subtotal', () => {
      run(shop.db, `INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_name, subtotal, total, status, created_at, updated_at)
                    VALUES ('p1', 1, ?, ?, 'x', 1000, 1001, 'received', '2026-01-05T00:00:00.000Z', '2026-01-05T00:00:00.000Z')`, SHIFT, MANAGER);
      run(shop.db, `INSERT INTO purchase_items (id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, created_at, updated_at)
                    VALUES ('i1', 'p1', 'tea', 'Tea', 1000, 1000, 1000, '2026-01-05T00:00:00.000Z', '2026-01-05T00:00:00.000Z')`);
    }, 'Analysis purchase totals do not reconcile'],
    ['a return whose totals imply a cart discount', () =>
      insertSale(shop.db, { shiftId: SHIFT, employeeId: MANAGER, status: 'refunded', items: [{ productId: 'tea', qtyMilli: -1_000, unitPrice: 500 }], cartDiscount: 5, payments: [{ method: 'cash', amount: -505 }] }),
    'Analysis amount has no allocation basis'],
    ['a sale header without lines', () => {
      const sale = insertSale(shop.db, { shiftId: SHIFT, employeeId: MANAGER, items: [{ productId: 'tea', qtyMilli: 1_000, unitPrice: 500 }] });
      run(shop.db, 'UPDATE sale_items SET deleted_at = ? WHERE sale_id = ?', '2026-01-06T00:00:00.000Z', sale.id);
    }, 'Analysis transaction has no line records'],
  ])('refuses the whole read for %s', async (_name, arrange, message) => {
    arrange();
    expect(await failureOf(loadAnalysis(FROM, TO))).toBe(message);
  });

  it('needs a canonical range and the reports permission of the same employee', async () => {
    expect(await failureOf(loadAnalysis('2026-01-01', TO))).toBe('Invalid analysis range');
    expect(await failureOf(loadAnalysis(TO, FROM))).toBe('Invalid analysis range');
    shop.signInManager(MANAGER_PERMISSIONS);
    expect(await failureOf(loadAnalysis(FROM, TO))).toBe('Analysis permission or session changed');
  });

  it('marks its one statement so a trace can find it', async () => {
    const statements: string[] = [];
    shop.db.function('noop', () => 0);
    const original = shop.db.prepare.bind(shop.db);
    (shop.db as unknown as { prepare: typeof original }).prepare = ((sql: string) => {
      statements.push(sql);
      return original(sql);
    }) as typeof original;
    await loadAnalysis(FROM, TO);
    expect(statements.filter((s) => s.includes('/* merchandise_analysis_snapshot */'))).toHaveLength(1);
    expect(statements).toHaveLength(1);
  });
});

describe('the workspace over a loaded analysis', () => {
  const product = (id: string, categoryId = '', active = true) => ({
    id, title: id.toUpperCase(), sku: `S-${id}`, barcodes: [], categoryId, category: categoryId ? `Cat ${categoryId}` : '', unit: 'piece', active,
  });
  const event = (over: Partial<import('../../src/lib/db/repositories/analysis.repo').AnalysisEvent>) => ({
    id: `e-${Math.random()}`, transactionId: 't', kind: 'sale' as const, number: 1, date: '2026-03-10T10:00:00.000Z', productId: 'a',
    title: 'A', supplierKey: '', supplier: '', reference: '', qty: 1_000, sales: 0, tax: 0, cogs: 0, spending: 0, ...over,
  });
  const result = {
    products: [product('a', 'c1'), product('b', 'c1'), product('c'), product('d', 'c2', false)],
    categories: [{ id: 'c1', name: 'Cat c1' }, { id: 'c2', name: 'Cat c2' }, { id: 'c3', name: 'Empty' }],
    suppliers: [{ key: 'id:s1', name: 'Supplier one', productIds: ['a'] }, { key: 'id:s2', name: 'Supplier two', productIds: ['a', 'b'] }],
    events: [
      event({ productId: 'a', sales: 8_000, cogs: 5_000 }),
      event({ productId: 'b', sales: 1_500, reference: 'INV-77' }),
      event({ productId: 'c', sales: 500 }),
      event({ productId: 'a', kind: 'purchase', qty: 2_000, spending: 3_000, supplierKey: 'id:s1', supplier: 'Supplier one' }),
      event({ productId: 'a', kind: 'purchase', qty: 1_000, spending: 900, supplierKey: 'id:s2', supplier: 'Supplier two' }),
      event({ productId: 'a', sales: 4_000, date: '2026-03-05T10:00:00.000Z' }),
    ],
  };
  const from = '2026-03-08T00:00:00.000Z';
  const to = '2026-03-15T00:00:00.000Z';

  it('grades, totals and compares with the equal period before', () => {
    const w = buildWorkspace(result, from, to, DEFAULT_FILTERS);
    expect(w.totals).toMatchObject({ sales: 10_000, cogs: 5_000, profit: 5_000, spending: 3_900, purchased: 3_900 });
    expect(w.previousTotals.sales).toBe(4_000);
    expect(changePercent(w.totals.sales, w.previousTotals.sales)).toBe('+150%');
    expect(Object.fromEntries(w.products.map((p) => [p.id, p.grade]))).toEqual({ a: 'A', b: 'B', c: 'C', d: 'C' });
    expect(sortRows(w.products, 'sales', false).map((p) => p.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(sortRows(w.products, 'change', false)[0].id).toBe('a');
    // Every live category shows with no other filter, the empty one too; sums of categories equal the total.
    expect(w.categories.map((c) => c.id).sort()).toEqual([UNCATEGORIZED, 'c1', 'c2', 'c3']);
    expect(w.categories.reduce((n, c) => n + c.sales, 0)).toBe(w.totals.sales);
  });

  it('a supplier filter keeps the sales of its products and drops other suppliers’ purchases', () => {
    const w = buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, supplier: 'id:s1' });
    expect(w.products.map((p) => p.id)).toEqual(['a']);
    expect(w.totals).toMatchObject({ sales: 8_000, spending: 3_000 });
    expect(w.suppliers.map((s) => s.id)).toEqual(['id:s1']);
  });

  it('filters by search in an event reference, by status and by activity', () => {
    expect(buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, search: 'inv-77' }).products.map((p) => p.id)).toEqual(['b']);
    expect(buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, status: 'archived' }).products.map((p) => p.id)).toEqual(['d']);
    expect(buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, activity: 'notSelling' }).products.map((p) => p.id)).toEqual(['d']);
    expect(buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, category: UNCATEGORIZED }).products.map((p) => p.id)).toEqual(['c']);
  });

  it('trends a 90-day range by month and a week by day', () => {
    expect(buildWorkspace(result, from, to, DEFAULT_FILTERS).trend.map((b) => b.key)).toEqual(['2026-03-10']);
    expect(buildWorkspace(result, '2026-01-01T00:00:00.000Z', '2026-04-01T00:00:00.000Z', DEFAULT_FILTERS).trend.map((b) => b.key)).toEqual([
      '2026-03',
    ]);
  });

  it('writes the view as CSV with formulas kept as text', () => {
    const w = buildWorkspace({ ...result, products: [{ ...product('a'), title: '=SUM(A1)' }] }, from, to, DEFAULT_FILTERS);
    const csv = analysisCsv(
      w,
      'products',
      w.products,
      { from: 'From', to: 'To', sales: 'Sales', spending: 'Spending', netProfit: 'Net profit', uncategorized: 'Uncategorized', headers: { products: ['Name'], categories: [], suppliers: [], history: [] }, kind: (k) => k },
      () => undefined,
    );
    expect(csv.startsWith('\ufeff"From","2026-03-08T00:00:00.000Z","To"')).toBe(true);
    expect(csv.split('\r\n')[3]).toBe(`"'=SUM(A1)","Uncategorized","S-a","piece",1,3,80.00,39.00,50.00,30.00,40.00,"A"`);
    expect([protectFormula('-12.50'), protectFormula(' +20'), protectFormula('@x'), protectFormula('- 5')]).toEqual(['-12.50', ' +20', "'@x", "'- 5"]);
  });

  it('takes the previous period as many local days back as the range spans', () => {
    const previous = process.env.TZ;
    process.env.TZ = 'Africa/Cairo';
    try {
      // Seven local days around the spring change; the week before starts on 2025-04-15.
      expect(previousPeriodStart('2025-04-21T22:00:00.000Z', '2025-04-28T21:00:00.000Z')).toBe('2025-04-14T22:00:00.000Z');
    } finally {
      process.env.TZ = previous;
    }
  });
});
