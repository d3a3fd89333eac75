import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  allocate,
  loadAnalysis,
  sumEvents,
  type AnalysisEvent,
  type AnalysisProduct,
  type AnalysisSum,
} from '../../src/lib/db/repositories/analysis.repo';
import { receivePurchase } from '../../src/lib/db/repositories/purchases.repo';
import { recordSupplierStockReturn } from '../../src/lib/db/repositories/supplierReturns.repo';
import {
  abcGrades,
  analysisCsv,
  analysisSplits,
  buildWorkspace,
  changePercent,
  DEFAULT_FILTERS,
  MONTHLY_TREND_MS,
  metricsOf,
  sortRows,
  UNCATEGORIZED,
  type AnalysisFilters,
  type Grade,
  type GroupRow,
  type ProductRow,
} from '../../src/pages/reports/analysisModel';
import { sumSafeIntegers } from '../../src/lib/domain/money';
import { dateInputValue, previousPeriodStart, reportRangeFor } from '../../src/lib/domain/reportDates';
import { protectFormula } from '../../src/lib/domain/csv';
import { insertSale, T0 } from '../returns/fixtures';
import {
  addSupplier,
  failureOf,
  MANAGER,
  MANAGER_PERMISSIONS,
  openPurchasing,
  run,
  SHIFT,
  type PurchasingShop,
} from '../purchasing/fixture';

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
    [
      '80, 15, 5 and 0',
      [
        ['a', 80],
        ['b', 15],
        ['c', 5],
        ['d', 0],
      ],
      { a: 'A', b: 'B', c: 'C', d: 'C' },
    ],
    [
      'one product above 80% alone',
      [
        ['a', 95],
        ['b', 5],
      ],
      { a: 'A', b: 'C' },
    ],
    // 0.8 exactly is not below 0.8: the product after 80% of the sales is B.
    [
      'exactly 80% before',
      [
        ['a', 4],
        ['b', 1],
      ],
      { a: 'A', b: 'B' },
    ],
    [
      'exactly 95% before',
      [
        ['a', 19],
        ['b', 1],
      ],
      { a: 'A', b: 'C' },
    ],
    [
      'negative sales',
      [
        ['a', 10],
        ['b', -5],
      ],
      { a: 'A', b: 'C' },
    ],
    [
      'no sales at all',
      [
        ['a', 0],
        ['b', 0],
      ],
      { a: 'C', b: 'C' },
    ],
    [
      'ties ranked by id',
      [
        ['b', 50],
        ['a', 50],
      ],
      { a: 'A', b: 'A' },
    ],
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
    const result = await loadAnalysis(FROM, TO, { events: true });
    expect(result.events!.map((e) => [e.kind, e.productId, e.sales, e.cogs])).toEqual([
      ['sale', 'tea', 1_000, 400],
      ['sale', 'rice', 999, 600],
    ]);
  });

  it('refuses a sale that does not reconcile whether its lines are summed by SQLite or read one by one', async () => {
    const regular = () =>
      insertSale(shop.db, {
        shiftId: SHIFT,
        employeeId: MANAGER,
        items: [{ productId: 'tea', qtyMilli: 1_000, unitPrice: 500, unitCost: 100 }],
      });
    const twoLines = (sign = 1) => [
      { productId: 'tea', qtyMilli: sign * 2_000, unitPrice: 500, unitCost: 100 },
      { productId: 'rice', qtyMilli: sign * 1_500, unitPrice: 1_000, unitCost: 200 },
    ];
    const sale = () => insertSale(shop.db, { shiftId: SHIFT, employeeId: MANAGER, items: twoLines() });
    const cases: [string, () => void, string][] = [
      [
        'no lines',
        () => run(shop.db, 'DELETE FROM sale_items WHERE sale_id = ?', sale().id),
        'Analysis transaction has no line records',
      ],
      [
        'payments short by a piaster',
        () => run(shop.db, 'UPDATE sale_payments SET amount = amount - 1 WHERE sale_id = ?', sale().id),
        'Analysis sale totals do not reconcile',
      ],
      [
        'a header the lines do not add up to',
        () => run(shop.db, 'UPDATE sales SET subtotal = subtotal + 1, total = total + 1 WHERE id = ?', sale().id),
        'Analysis sale totals do not reconcile',
      ],
      [
        'a return with a cart discount',
        () =>
          insertSale(shop.db, {
            shiftId: SHIFT,
            employeeId: MANAGER,
            items: twoLines(-1),
            cartDiscount: 1,
            status: 'refunded',
          }),
        'Analysis amount has no allocation basis',
      ],
    ];
    for (const [name, spoiled, message] of cases) {
      run(shop.db, 'DELETE FROM sale_payments');
      run(shop.db, 'DELETE FROM sale_items');
      run(shop.db, 'DELETE FROM sales');
      regular();
      sale();
      regular();
      // Sound, the sales are summed by SQLite.
      const sound = await loadAnalysis(FROM, TO, { splits: [] });
      expect(sound.sums!.map((s) => [s.productId, s.count, s.sales]).sort(), name).toEqual([
        ['rice', 1, 1_500],
        ['tea', 3, 2_000],
      ]);
      spoiled();
      expect(await failureOf(loadAnalysis(FROM, TO, { splits: [] })), name).toBe(message);
      expect(await failureOf(loadAnalysis(FROM, TO, { splits: [], events: true })), name).toBe(message);
    }
  });

  // Tea in January, then on T0 in December a returned rice and a sale with a cart discount, read line by line.
  const spread = (count: number) =>
    Array.from({ length: count }, (_, i) =>
      new Date(
        Date.parse(FROM) + Math.floor(((Date.parse(TO) - Date.parse(FROM)) * (i + 1)) / (count + 1)),
      ).toISOString(),
    );
  it.each<[string, string[], (string | number)[][]]>([
    [
      'one bucket',
      [],
      [
        [0, 'rice', 'refund', 1, -1_000],
        [0, 'tea', 'sale', 2, 1_000 + 999],
        [0, 'rice', 'sale', 1, 999],
      ],
    ],
    // A query a bucket; the first split on the range's start leaves bucket 0 empty.
    [
      'a query a bucket',
      [FROM, '2026-06-01T00:00:00.000Z'],
      [
        [1, 'tea', 'sale', 1, 1_000],
        [2, 'rice', 'refund', 1, -1_000],
        [2, 'rice', 'sale', 1, 999],
        [2, 'tea', 'sale', 1, 999],
      ],
    ],
    [
      'one query bucketing every line',
      spread(70),
      [
        [18, 'tea', 'sale', 1, 1_000],
        [19, 'rice', 'refund', 1, -1_000],
        [19, 'rice', 'sale', 1, 999],
        [19, 'tea', 'sale', 1, 999],
      ],
    ],
  ])(
    "keeps SQLite's sums in bucket, product and kind order and adds the events after, each into the sum of its key: %s",
    async (_name, splits, expected) => {
      const sale = (items: { productId: string; qtyMilli: number }[], extra = {}) =>
        insertSale(shop.db, {
          shiftId: SHIFT,
          employeeId: MANAGER,
          items: items.map((i) => ({ ...i, unitPrice: 1_000, unitCost: 100 })),
          ...extra,
        });
      sale([{ productId: 'tea', qtyMilli: 1_000 }], { createdAt: '2026-01-10T09:00:00.000Z' });
      sale([{ productId: 'rice', qtyMilli: -1_000 }], { status: 'refunded' });
      sale(
        [
          { productId: 'rice', qtyMilli: 1_000 },
          { productId: 'tea', qtyMilli: 1_000 },
        ],
        { cartDiscount: 2 },
      );
      const { sums } = await loadAnalysis(FROM, TO, { splits });
      expect(sums!.map((s) => [s.bucket, s.productId, s.kind, s.count, s.sales])).toEqual(expected);
    },
  );

  it('adds up the sums of products whose ids read alike because they are not UTF-8', async () => {
    shop.db.pragma('foreign_keys = OFF');
    for (const bytes of ['ff', 'fe', 'ff']) {
      const { id } = insertSale(shop.db, {
        shiftId: SHIFT,
        employeeId: MANAGER,
        items: [{ productId: 'tea', qtyMilli: 1_000, unitPrice: 500, unitCost: 100 }],
      });
      run(shop.db, `UPDATE sale_items SET product_id = CAST(x'${bytes}' AS TEXT) WHERE sale_id = ?`, id);
    }
    const summed = await loadAnalysis(FROM, TO, { splits: [] });
    const lines = await loadAnalysis(FROM, TO, { splits: [], events: true });
    expect(summed.sums!.map((s) => [s.productId, s.count, s.sales])).toEqual([['\uFFFD', 3, 1_500]]);
    expect(summed.sums!.map(({ title: _t, ...s }) => s)).toEqual(lines.sums!.map(({ title: _t, ...s }) => s));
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
    insertSale(shop.db, {
      shiftId: SHIFT,
      employeeId: MANAGER,
      items: [{ productId: null, title: 'Bag', qtyMilli: 1_000, unitPrice: 50 }],
    });
    const result = await loadAnalysis(FROM, TO, { events: true });
    const spend = result.events!.filter((e) => e.kind !== 'sale').map((e) => [e.kind, e.productId, e.qty, e.spending]);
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
      id: 'unlinked:Bag',
      title: 'Bag',
      sku: '',
      barcodes: [],
      categoryId: '',
      category: '',
      unit: 'piece',
      active: false,
    });
    expect(result.suppliers).toEqual([
      { key: 'id:nile', name: 'Nile Foods', productIds: expect.arrayContaining(['tea', 'rice']) },
    ]);
  });

  it.each<[string, () => void, string]>([
    [
      'payments that differ from the total',
      () =>
        insertSale(shop.db, {
          shiftId: SHIFT,
          employeeId: MANAGER,
          items: [{ productId: 'tea', qtyMilli: 1_000, unitPrice: 500 }],
          payments: [{ method: 'card', amount: 499 }],
        }),
      'Analysis sale totals do not reconcile',
    ],
    [
      'a purchase above its subtotal',
      () => {
        run(
          shop.db,
          `INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_name, subtotal, total, status, created_at, updated_at)
                    VALUES ('p1', 1, ?, ?, 'x', 1000, 1001, 'received', '2026-01-05T00:00:00.000Z', '2026-01-05T00:00:00.000Z')`,
          SHIFT,
          MANAGER,
        );
        run(
          shop.db,
          `INSERT INTO purchase_items (id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, created_at, updated_at)
                    VALUES ('i1', 'p1', 'tea', 'Tea', 1000, 1000, 1000, '2026-01-05T00:00:00.000Z', '2026-01-05T00:00:00.000Z')`,
        );
      },
      'Analysis purchase totals do not reconcile',
    ],
    [
      'a return whose totals imply a cart discount',
      () =>
        insertSale(shop.db, {
          shiftId: SHIFT,
          employeeId: MANAGER,
          status: 'refunded',
          items: [{ productId: 'tea', qtyMilli: -1_000, unitPrice: 500 }],
          cartDiscount: 5,
          payments: [{ method: 'cash', amount: -505 }],
        }),
      'Analysis amount has no allocation basis',
    ],
    [
      'a sale header without lines',
      () => {
        const sale = insertSale(shop.db, {
          shiftId: SHIFT,
          employeeId: MANAGER,
          items: [{ productId: 'tea', qtyMilli: 1_000, unitPrice: 500 }],
        });
        run(shop.db, 'UPDATE sale_items SET deleted_at = ? WHERE sale_id = ?', '2026-01-06T00:00:00.000Z', sale.id);
      },
      'Analysis transaction has no line records',
    ],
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
    id,
    title: id.toUpperCase(),
    sku: `S-${id}`,
    barcodes: [],
    categoryId,
    category: categoryId ? `Cat ${categoryId}` : '',
    unit: 'piece',
    active,
  });
  const event = (over: Partial<import('../../src/lib/db/repositories/analysis.repo').AnalysisEvent>) => ({
    id: `e-${Math.random()}`,
    transactionId: 't',
    kind: 'sale' as const,
    number: 1,
    date: '2026-03-10T10:00:00.000Z',
    productId: 'a',
    title: 'A',
    supplierKey: '',
    supplier: '',
    reference: '',
    qty: 1_000,
    sales: 0,
    tax: 0,
    cogs: 0,
    spending: 0,
    ...over,
  });
  const result = {
    products: [product('a', 'c1'), product('b', 'c1'), product('c'), product('d', 'c2', false)],
    categories: [
      { id: 'c1', name: 'Cat c1' },
      { id: 'c2', name: 'Cat c2' },
      { id: 'c3', name: 'Empty' },
    ],
    suppliers: [
      { key: 'id:s1', name: 'Supplier one', productIds: ['a'] },
      { key: 'id:s2', name: 'Supplier two', productIds: ['a', 'b'] },
    ],
    events: [
      event({ productId: 'a', sales: 8_000, cogs: 5_000 }),
      event({ productId: 'b', sales: 1_500, reference: 'INV-77' }),
      event({ productId: 'c', sales: 500 }),
      event({
        productId: 'a',
        kind: 'purchase',
        qty: 2_000,
        spending: 3_000,
        supplierKey: 'id:s1',
        supplier: 'Supplier one',
      }),
      event({
        productId: 'a',
        kind: 'purchase',
        qty: 1_000,
        spending: 900,
        supplierKey: 'id:s2',
        supplier: 'Supplier two',
      }),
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
    expect(
      buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, search: 'inv-77' }).products.map((p) => p.id),
    ).toEqual(['b']);
    expect(
      buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, status: 'archived' }).products.map((p) => p.id),
    ).toEqual(['d']);
    expect(
      buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, activity: 'notSelling' }).products.map((p) => p.id),
    ).toEqual(['d']);
    expect(
      buildWorkspace(result, from, to, { ...DEFAULT_FILTERS, category: UNCATEGORIZED }).products.map((p) => p.id),
    ).toEqual(['c']);
  });

  it('trends a 90-day range by month and a week by day', () => {
    expect(buildWorkspace(result, from, to, DEFAULT_FILTERS).trend.map((b) => b.key)).toEqual(['2026-03-10']);
    expect(
      buildWorkspace(result, '2026-01-01T00:00:00.000Z', '2026-04-01T00:00:00.000Z', DEFAULT_FILTERS).trend.map(
        (b) => b.key,
      ),
    ).toEqual(['2026-03']);
  });

  it('writes the view as CSV with formulas kept as text', () => {
    const w = buildWorkspace(
      { ...result, products: [{ ...product('a'), title: '=SUM(A1)' }] },
      from,
      to,
      DEFAULT_FILTERS,
    );
    const csv = analysisCsv(
      w,
      'products',
      w.products,
      {
        from: 'From',
        to: 'To',
        sales: 'Sales',
        spending: 'Spending',
        netProfit: 'Net profit',
        uncategorized: 'Uncategorized',
        headers: { products: ['Name'], categories: [], suppliers: [], history: [] },
        kind: (k) => k,
      },
      () => undefined,
    );
    expect(csv.startsWith('\ufeff"From","2026-03-08T00:00:00.000Z","To"')).toBe(true);
    expect(csv.split('\r\n')[3]).toBe(
      `"'=SUM(A1)","Uncategorized","S-a","piece",1,3,80.00,39.00,50.00,30.00,40.00,"A"`,
    );
    expect([protectFormula('-12.50'), protectFormula(' +20'), protectFormula('@x'), protectFormula('- 5')]).toEqual([
      '-12.50',
      ' +20',
      "'@x",
      "'- 5",
    ]);
  });

  it('takes the previous period as many local days back as the range spans', () => {
    const previous = process.env.TZ;
    process.env.TZ = 'Africa/Cairo';
    try {
      // Seven local days around the spring change; the week before starts on 2025-04-15.
      expect(previousPeriodStart('2025-04-21T22:00:00.000Z', '2025-04-28T21:00:00.000Z')).toBe(
        '2025-04-14T22:00:00.000Z',
      );
    } finally {
      process.env.TZ = previous;
    }
  });
});

// The workspace as it was computed from the per-line events, one by one: the
// figures the sums must give to the piaster.
const lower = (text: string) => text.toLocaleLowerCase();
const sum = (values: Iterable<number>) => sumSafeIntegers(values, 'Analysis total');
function eventMatches(event: AnalysisEvent, term: string): boolean {
  return [event.title, event.reference, event.supplier, String(event.number)].some((t) => lower(t).includes(term));
}
function referenceWorkspace(
  result: {
    products: AnalysisProduct[];
    categories: { id: string; name: string }[];
    suppliers: { key: string; name: string; productIds: string[] }[];
    events: AnalysisEvent[];
  },
  from: string,
  to: string,
  filters: AnalysisFilters,
) {
  const current = result.events.filter((e) => e.date >= from && e.date < to);
  const previous = result.events.filter((e) => e.date < from);
  const productById = new Map(result.products.map((p) => [p.id, p]));
  const eventsOf = (events: readonly AnalysisEvent[]) => {
    const map = new Map<string, AnalysisEvent[]>();
    for (const e of events) (map.get(e.productId) ?? map.set(e.productId, []).get(e.productId)!).push(e);
    return map;
  };
  const currentByProduct = eventsOf(current);
  const previousByProduct = eventsOf(previous);
  const isSale = (e: AnalysisEvent) => e.kind === 'sale' || e.kind === 'refund';
  const productRow = (
    product: AnalysisProduct,
    events: readonly AnalysisEvent[],
    prior: readonly AnalysisEvent[],
    grade: Grade,
  ): ProductRow => ({
    ...metricsOf(events),
    id: product.id,
    name: product.title,
    product,
    sold: sum(events.filter(isSale).map((e) => e.qty)),
    bought: sum(events.filter((e) => !isSale(e)).map((e) => e.qty)),
    previousSales: sum(prior.map((e) => e.sales)),
    grade,
  });

  // Grades over every product before any filter.
  const unfiltered = result.products.map((p) =>
    productRow(p, currentByProduct.get(p.id) ?? [], previousByProduct.get(p.id) ?? [], 'C'),
  );
  const grades = abcGrades(unfiltered);
  const soldOf = new Map(unfiltered.map((r) => [r.id, r.sold]));

  const term = lower(filters.search.trim());
  const supplierProducts = filters.supplier
    ? new Set(result.suppliers.find((s) => s.key === filters.supplier)?.productIds ?? [])
    : null;
  const keptProducts = result.products.filter((p) => {
    if (
      filters.category === UNCATEGORIZED ? p.categoryId !== '' : filters.category && p.categoryId !== filters.category
    )
      return false;
    if (supplierProducts && !supplierProducts.has(p.id)) return false;
    if (filters.status === 'active' && !p.active) return false;
    if (filters.status === 'archived' && p.active) return false;
    const sold = soldOf.get(p.id) ?? 0;
    if (filters.activity === 'selling' && !(sold > 0)) return false;
    if (filters.activity === 'notSelling' && sold > 0) return false;
    if (filters.grade && grades.get(p.id) !== filters.grade) return false;
    if (filters.product && p.id !== filters.product) return false;
    if (term) {
      const own = [p.title, p.sku, ...p.barcodes].some((t) => lower(t).includes(term));
      const inEvents = [...(currentByProduct.get(p.id) ?? []), ...(previousByProduct.get(p.id) ?? [])].some((e) =>
        eventMatches(e, term),
      );
      if (!own && !inEvents) return false;
    }
    return true;
  });
  const kept = new Set(keptProducts.map((p) => p.id));
  const keepEvent = (e: AnalysisEvent) =>
    kept.has(e.productId) && (!filters.supplier || !e.supplierKey || e.supplierKey === filters.supplier);
  const keptCurrent = current.filter(keepEvent);
  const keptPrevious = previous.filter(keepEvent);
  const keptCurrentBy = eventsOf(keptCurrent);
  const keptPreviousBy = eventsOf(keptPrevious);

  const products = keptProducts.map((p) =>
    productRow(p, keptCurrentBy.get(p.id) ?? [], keptPreviousBy.get(p.id) ?? [], grades.get(p.id) ?? 'C'),
  );

  // Categories: those of the kept products; with no filter but the category, every live one too.
  const categoryOf = (productId: string) => productById.get(productId)?.categoryId ?? '';
  const categoryIds = new Set(keptProducts.map((p) => p.categoryId));
  const onlyCategoryFilter =
    !filters.search.trim() &&
    !filters.supplier &&
    filters.status === 'all' &&
    filters.activity === 'all' &&
    !filters.grade &&
    !filters.product;
  if (onlyCategoryFilter) {
    for (const c of result.categories) if (!filters.category || filters.category === c.id) categoryIds.add(c.id);
    if (filters.category === UNCATEGORIZED) categoryIds.add('');
  }
  const categoryName = new Map(result.categories.map((c) => [c.id, c.name]));
  const categories: GroupRow[] = [...categoryIds].map((id) => {
    const events = keptCurrent.filter((e) => categoryOf(e.productId) === id);
    const prior = keptPrevious.filter((e) => categoryOf(e.productId) === id);
    return {
      ...metricsOf(events),
      id: id === '' ? UNCATEGORIZED : id,
      name: id === '' ? '' : (categoryName.get(id) ?? keptProducts.find((p) => p.categoryId === id)?.category ?? ''),
      products: keptProducts.filter((p) => p.categoryId === id).length,
      previousSales: sum(prior.map((e) => e.sales)),
    };
  });

  const supplierKeys = new Set(
    [...keptCurrent, ...keptPrevious].filter((e) => e.supplierKey).map((e) => e.supplierKey),
  );
  const supplierName = new Map(result.suppliers.map((s) => [s.key, s.name]));
  const suppliers: GroupRow[] = [...supplierKeys].map((key) => {
    const events = keptCurrent.filter((e) => e.supplierKey === key);
    return {
      ...metricsOf(events),
      id: key,
      name:
        supplierName.get(key) ?? events[0]?.supplier ?? keptPrevious.find((e) => e.supplierKey === key)?.supplier ?? '',
      products: new Set(events.map((e) => e.productId)).size,
      previousSales: sum(keptPrevious.filter((e) => e.supplierKey === key).map((e) => e.sales)),
    };
  });

  const monthly = Date.parse(to) - Date.parse(from) > MONTHLY_TREND_MS;
  const buckets = new Map<string, AnalysisEvent[]>();
  for (const e of keptCurrent) {
    const day = dateInputValue(new Date(e.date));
    const key = monthly ? day.slice(0, day.length - 3) : day;
    (buckets.get(key) ?? buckets.set(key, []).get(key)!).push(e);
  }
  const trend = [...buckets.entries()]
    .map(([key, events]) => ({ key, ...metricsOf(events) }))
    .sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));

  const history = keptCurrent
    .filter((e) => !filters.eventKind || e.kind === filters.eventKind)
    .filter((e) => {
      if (!term) return true;
      const p = productById.get(e.productId);
      return eventMatches(e, term) || (!!p && [p.title, p.sku, ...p.barcodes].some((t) => lower(t).includes(term)));
    })
    .sort((a, b) => (a.date !== b.date ? (a.date < b.date ? 1 : -1) : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));

  return {
    from,
    to,
    current,
    previous,
    products,
    categories,
    suppliers,
    trend,
    history,
    totals: metricsOf(keptCurrent),
    previousTotals: metricsOf(keptPrevious),
  };
}

describe('the sums against the events, to the piaster', () => {
  let shop: PurchasingShop;
  beforeEach(() => {
    let seed = 42;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = <T>(list: readonly T[]) => list[Math.floor(rand() * list.length)];
    const products = Array.from({ length: 24 }, (_, i) => ({
      id: `p${i}`,
      title: `Product ${i}`,
      unit: 'piece' as const,
      stock: 1_000_000,
      cost: 100,
    }));
    shop = openPurchasing(products);
    shop.signInManager([...MANAGER_PERMISSIONS, 'view_reports']);
    addSupplier(shop.db, 'nile', 'Nile Foods');
    addSupplier(shop.db, 'delta', 'Delta Trading');
    for (const c of ['c0', 'c1', 'c2']) {
      run(
        shop.db,
        'INSERT INTO categories (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)',
        c,
        `Category ${c}`,
        T0,
        T0,
      );
    }
    products.forEach((p, i) => {
      if (i % 4 !== 3) run(shop.db, 'UPDATE products SET category_id = ? WHERE id = ?', `c${i % 3}`, p.id);
      if (i % 7 === 6) run(shop.db, 'UPDATE products SET active = 0 WHERE id = ?', p.id);
    });
    const start = Date.parse('2026-01-01T00:00:00.000Z');
    const span = Date.parse('2026-07-01T00:00:00.000Z') - start;
    const at = () => new Date(start + Math.floor(rand() * span)).toISOString();
    for (let n = 0; n < 600; n += 1) {
      const refund = rand() < 0.12;
      const sign = refund ? -1 : 1;
      const items = Array.from({ length: 1 + Math.floor(rand() * 3) }, () => ({
        productId: rand() < 0.08 ? null : pick(products).id,
        title: pick(['Bag', 'Box', 'Loose tea']),
        // Odd quantities and costs, so cost of goods lands on half piasters.
        qtyMilli: sign * pick([1_000, 1_500, 2_500, 3_000, 250]),
        unitPrice: pick([333, 1_000, 1_250, 999]),
        unitCost: pick([0, 1, 333, 401, 777]),
        lineDiscount: !refund && rand() < 0.15 ? 10 : 0,
        taxRateBp: pick([0, 1_400]),
      }));
      const cartDiscount = !refund && rand() < 0.15 ? 1 + Math.floor(rand() * 50) : 0;
      insertSale(shop.db, {
        shiftId: SHIFT,
        employeeId: MANAGER,
        items,
        cartDiscount,
        status: refund ? 'refunded' : 'completed',
        createdAt: at(),
      });
    }
    for (let n = 0; n < 40; n += 1) {
      const id = `pu${n}`;
      const supplier = pick([
        ['nile', 'Nile Foods'],
        ['delta', 'Delta Trading'],
        [null, 'Corner shop'],
      ] as const);
      const lines = Array.from({ length: 1 + Math.floor(rand() * 3) }, (_, k) => ({
        id: `${id}-${k}`,
        product: products[(n * 5 + k * 3) % products.length],
        qty: pick([1_000, 2_000, 500]),
        cost: pick([100, 333, 250]),
      }));
      const subtotal = lines.reduce((s, l) => s + Math.round((l.qty * l.cost) / 1000), 0);
      const date = at();
      run(
        shop.db,
        `INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_id, supplier_name, supplier_reference, subtotal, total, status, created_at, updated_at)
                    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'received', ?, ?)`,
        id,
        n + 1,
        SHIFT,
        MANAGER,
        supplier[0],
        supplier[1],
        `INV-${n}`,
        subtotal,
        subtotal - (n % 3 === 0 ? 7 : 0),
        date,
        date,
      );
      for (const l of lines) {
        run(
          shop.db,
          `INSERT INTO purchase_items (id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, created_at, updated_at)
                      VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
          l.id,
          id,
          l.product.id,
          l.product.title,
          l.qty,
          l.cost,
          Math.round((l.qty * l.cost) / 1000),
          date,
          date,
        );
      }
      if (n % 5 === 0) {
        const l = lines[0];
        const total = Math.round((l.qty * l.cost) / 1000);
        const later = new Date(Date.parse(date) + 86_400_000).toISOString();
        run(
          shop.db,
          `INSERT INTO purchase_returns (id, return_no, purchase_id, shift_id, employee_id, reason, total, status, created_at, updated_at)
                      VALUES (?, ?, ?, ?, ?, 'damaged', ?, 'completed', ?, ?)`,
          `pr${n}`,
          n + 1,
          id,
          SHIFT,
          MANAGER,
          total,
          later,
          later,
        );
        run(
          shop.db,
          `INSERT INTO purchase_return_items (id, return_id, purchase_item_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, created_at, updated_at)
                      VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
          `pri${n}`,
          `pr${n}`,
          l.id,
          l.product.id,
          l.product.title,
          l.qty,
          l.cost,
          total,
          later,
          later,
        );
      }
    }
  });
  afterEach(() => shop.close());

  // What the screen shows, in an order that does not depend on how rows were met.
  const shown = (w: {
    products: { id: string }[];
    categories: { id: string }[];
    suppliers: { id: string }[];
    trend: unknown[];
    totals: unknown;
    previousTotals: unknown;
  }) => ({
    products: [...w.products]
      .sort((a, b) => (a.id < b.id ? -1 : 1))
      .map(({ product: _p, ...row }: { product?: unknown; id: string }) => row),
    categories: [...w.categories].sort((a, b) => (a.id < b.id ? -1 : 1)),
    suppliers: [...w.suppliers].sort((a, b) => (a.id < b.id ? -1 : 1)),
    trend: w.trend,
    totals: w.totals,
    previousTotals: w.previousTotals,
  });
  const withoutTitle = (sums: AnalysisSum[]) => sums.map(({ title: _t, ...rest }) => JSON.stringify(rest)).sort();

  it.each<[string, string, string, string | undefined]>([
    ['a week', '2026-03-01', '2026-03-07', undefined],
    ['a month', '2026-02-01', '2026-02-28', undefined],
    ['a quarter, by month', '2026-02-10', '2026-05-20', undefined],
    ['a week around Cairo’s spring change', '2026-04-20', '2026-05-03', 'Africa/Cairo'],
    ['the half year in Cairo, by month', '2026-01-01', '2026-06-30', 'Africa/Cairo'],
  ])(
    '%s',
    async (_name, first, last, tz) => {
      const previousTz = process.env.TZ;
      if (tz) process.env.TZ = tz;
      try {
        const [from, to] = reportRangeFor('custom', first, last)!;
        const loadFrom = previousPeriodStart(from, to);
        const splits = analysisSplits(from, to);
        const summed = await loadAnalysis(loadFrom, to, { splits });
        const lines = await loadAnalysis(loadFrom, to, { splits, events: true });
        const events = lines.events!;
        // Some sales went through SQLite's sums, some line by line (cart discounts).
        expect(summed.events).toBeUndefined();
        expect(summed.sums!.length).toBeLessThan(events.length);
        expect(withoutTitle(summed.sums!)).toEqual(withoutTitle(sumEvents(events, splits)));
        expect(summed.products).toEqual(lines.products);
        const reference = { ...lines, events };
        const filterCases: Partial<AnalysisFilters>[] = [
          {},
          { category: 'c1' },
          { category: UNCATEGORIZED },
          { supplier: 'id:nile' },
          { supplier: 'name:Corner shop' },
          { status: 'active' },
          { status: 'archived' },
          { activity: 'selling' },
          { activity: 'notSelling' },
          { grade: 'A' },
          { grade: 'B' },
          { grade: 'C' },
          { product: 'p3' },
          { product: 'unlinked:Bag' },
          { category: 'c0', supplier: 'id:delta' },
        ];
        for (const patch of filterCases) {
          const filters = { ...DEFAULT_FILTERS, ...patch };
          expect(shown(buildWorkspace(summed, from, to, filters)), JSON.stringify(patch)).toEqual(
            shown(referenceWorkspace(reference, from, to, filters)),
          );
        }
        // The search and the history read the events.
        const number = String(events.find((e) => e.kind === 'sale')!.number);
        for (const patch of [
          { search: 'product 1' },
          { search: number },
          { search: 'inv-1' },
          { search: 'bag' },
          { eventKind: 'refund' as const },
          { product: 'p5' },
        ]) {
          const filters = { ...DEFAULT_FILTERS, ...patch };
          const ours = buildWorkspace(lines, from, to, filters);
          const theirs = referenceWorkspace(reference, from, to, filters);
          expect(shown(ours), JSON.stringify(patch)).toEqual(shown(theirs));
          expect(
            ours.history.map((e) => e.id),
            JSON.stringify(patch),
          ).toEqual(theirs.history.map((e) => e.id));
        }
        expect(() => buildWorkspace(summed, from, to, { ...DEFAULT_FILTERS, search: 'tea' })).toThrow(
          'Analysis search needs the events',
        );
      } finally {
        process.env.TZ = previousTz;
      }
    },
    120_000,
  );

  // Up to 64 buckets SQLite sums a bucket at a time, past it in one query that buckets each line.
  it.each([0, 1, 62, 63, 64, 200])(
    "%i splits of a month: the sums equal the events' sums",
    async (count) => {
      const from = Date.parse('2026-03-01T00:00:00.000Z');
      const step = (Date.parse('2026-04-01T00:00:00.000Z') - from) / (count + 1);
      // The first split, past one, falls on the range's start: bucket 0 is empty.
      const splits = Array.from({ length: count }, (_, i) =>
        new Date(from + Math.floor(step * (count > 1 ? i : i + 1))).toISOString(),
      );
      const [loadFrom, to] = ['2026-03-01T00:00:00.000Z', '2026-04-01T00:00:00.000Z'];
      // Sales on the instants that part the buckets: each begins the later one.
      for (const at of [loadFrom, to, ...splits.filter((_, i) => i % 16 === 0 || i === splits.length - 1)]) {
        insertSale(shop.db, {
          shiftId: SHIFT,
          employeeId: MANAGER,
          createdAt: at,
          items: [{ productId: 'p1', qtyMilli: 1_000, unitPrice: 700, unitCost: 3 }],
        });
      }
      const summed = await loadAnalysis(loadFrom, to, { splits });
      const events = (await loadAnalysis(loadFrom, to, { events: true })).events!;
      expect(withoutTitle(summed.sums!)).toEqual(withoutTitle(sumEvents(events, splits)));
      expect(new Set(summed.sums!.map((s) => s.bucket)).size).toBeGreaterThan(Math.min(count, 20) / 2);
    },
    120_000,
  );

  it('refuses splits that are not ascending instants of the range', async () => {
    const [from, to] = reportRangeFor('custom', '2026-03-01', '2026-03-07')!;
    for (const splits of [
      [to],
      ['2026-03-03'],
      [from, from],
      ['2026-03-04T00:00:00.000Z', '2026-03-03T00:00:00.000Z'],
      'x',
      Array(5000).fill(from),
    ]) {
      expect(await failureOf(loadAnalysis(from, to, { splits } as never)), JSON.stringify(splits).slice(0, 40)).toBe(
        'Invalid analysis range',
      );
    }
    expect(await failureOf(loadAnalysis(from, to, { events: 'yes' } as never))).toBe('Invalid analysis range');
  });
});
