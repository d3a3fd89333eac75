// The Reports page over a year of 100,000 sales (two lines and one payment
// each), against plain SQL aggregates of the same figures, timed in the same
// run (median of several rounds, interleaved):
//   - the sales summary's whole load (audit of the year and the year before,
//     totals, day and hour buckets, payments, recent sales, previous totals)
//     vs  one SUM query per figure, GROUP BY for the buckets, the payments
//     and the per-sale line and tender sums;
//   - loadAnalysis of the year as the analysis screen asks for it (its sums
//     per product, kind, supplier and trend bucket)  vs  the per-product sums
//     of the same lines; and, for context, the same plain sums in the groups
//     loadAnalysis returns (trend bucket, product, kind) without the check that
//     each sale reconciles, and loadAnalysis with the per-line events (what
//     the history and a search add)  vs  a plain read of those lines.
// Goal: the sales summary within 3x of its plain counterpart, loadAnalysis
// within 2x. Reports only.
//
//   cd web && node bench/reports.mjs [rounds]
import { importBundled } from './bundle.mjs';

const ROUNDS = Number(process.argv[2] ?? 5);
const GOAL = 3;
const ANALYSIS_GOAL = 2;
const SALES = 100_000;

const m = await importBundled(
  `
    export { openTestDb, sqliteRuntime } from './tests/support/db';
    export { testSession } from './tests/support/session';
    export { installRuntime, installSession } from './src/lib/runtime';
    export * as sales from './src/lib/db/repositories/sales.repo';
    export { listLowStockProducts } from './src/lib/db/repositories/products.repo';
    export { exportPurchasesDetailed } from './src/lib/db/repositories/purchases.repo';
    export { loadAnalysis } from './src/lib/db/repositories/analysis.repo';
    export { ReportsController } from './src/pages/reports/reportsLogic';
    export { analysisSplits } from './src/pages/reports/analysisModel';
  `,
  'reports-bench-',
);

const T = '2025-01-01T00:00:00.000Z';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function time(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}
function report(name, ours, plain, goal = GOAL) {
  const ratio = ours / plain;
  const verdict = goal === null ? '(context)' : `(goal <= ${goal}x)${ratio <= goal ? '' : '  MISSED'}`;
  console.log(`${name}: ${ours.toFixed(1)} ms vs plain ${plain.toFixed(1)} ms = ${ratio.toFixed(2)}x ${verdict}`);
}

const db = m.openTestDb();
db.exec(`
  INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES ('e1', 'Bench', 'x', 'admin', '${T}', '${T}');
  INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at)
    VALUES ('s1', 'till-1', 'e1', '${T}', 0, 'open', '${T}', '${T}');
`);
const product = db.prepare(
  `INSERT INTO products (id, sku, title, cost_price, selling_price, stock_qty_milli, stock_base_qty_milli, base_cost_price, unit, created_at, updated_at)
   VALUES (?, ?, ?, 100, 150, 10000, 10000, 100, 'piece', ?, ?)`,
);
const sale = db.prepare(
  `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, discount_total, tax_total, total, status, stock_posted, created_at, updated_at)
   VALUES (?, ?, 'till-1', 's1', 'e1', ?, 0, ?, ?, 'completed', 1, ?, ?)`,
);
const item = db.prepare(
  `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, unit_cost, line_discount, tax_rate_bp, tax_amount, line_total, created_at, updated_at)
   VALUES (?, ?, ?, 'x', 1000, ?, 100, 0, 1400, ?, ?, ?, ?)`,
);
const payment = db.prepare(
  `INSERT INTO sale_payments (id, sale_id, method, amount, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)`,
);
const methods = ['cash', 'card', 'wallet', 'credit'];
db.transaction(() => {
  for (let i = 0; i < 2_000; i++) product.run(`p${i}`, `SKU${i}`, `Product ${i}`, T, T);
  for (let i = 0; i < SALES; i++) {
    const at = new Date(Date.UTC(2025, 0, 1) + Math.floor((i * 365 * 86_400_000) / SALES)).toISOString();
    const a = 1_000 + (i % 97) * 10;
    const b = 500 + (i % 53) * 10;
    const taxA = Math.round((a * 14) / 100);
    const taxB = Math.round((b * 14) / 100);
    const id = `s${String(i).padStart(6, '0')}`;
    sale.run(id, i + 1, a + b, taxA + taxB, a + b + taxA + taxB, at, at);
    item.run(`${id}a`, id, `p${i % 2_000}`, a, taxA, a, at, at);
    item.run(`${id}b`, id, `p${(i * 7) % 2_000}`, b, taxB, b, at, at);
    payment.run(`${id}p`, id, methods[i % 4], a + b + taxA + taxB, at, at);
  }
})();
m.installRuntime(m.sqliteRuntime(db));
const session = m.testSession();
session.signIn({ id: 'e1' }, ['view_reports']);
m.installSession(session);

const year = ['2025-01-01', '2025-12-31'];
const controller = new m.ReportsController({
  ...m.sales,
  listLowStockProducts: m.listLowStockProducts,
  exportPurchasesDetailed: m.exportPurchasesDetailed,
  chooseSavePath: async () => null,
  writeTextFile: async () => undefined,
  exportSalesXlsx: async () => 0,
  exportPurchasesXlsx: async () => 0,
  printSummary: async () => false,
  session,
  views: {
    loadViewState: () => ({ preset: 'custom', customFrom: year[0], customTo: year[1] }),
    saveViewState: () => undefined,
  },
  now: () => new Date(2026, 0, 1),
});
const [from, to] = controller.range();
const previousFrom = new Date(new Date(from).getTime() - 365 * 86_400_000).toISOString();
const splits = m.analysisSplits(from, to);

const live =
  "s.deleted_at IS NULL AND s.status IN ('completed', 'refunded') AND s.created_at >= ? AND s.created_at < ?";
const plainSummary = [
  db.prepare(
    `SELECT SUM(total), SUM(subtotal), SUM(discount_total), SUM(tax_total), COUNT(*) FROM sales s WHERE ${live}`,
  ),
  db.prepare(
    `SELECT SUM(i.qty_milli * i.unit_cost / 1000) FROM sale_items i JOIN sales s ON s.id = i.sale_id WHERE ${live}`,
  ),
  db.prepare(
    `SELECT strftime('%Y-%m-%d', s.created_at, 'localtime') AS d, SUM(total), COUNT(*) FROM sales s WHERE ${live} GROUP BY d`,
  ),
  db.prepare(
    `SELECT strftime('%H', s.created_at, 'localtime') AS h, SUM(total), COUNT(*) FROM sales s WHERE ${live} GROUP BY h`,
  ),
  db.prepare(
    `SELECT p.method, SUM(p.amount) FROM sale_payments p JOIN sales s ON s.id = p.sale_id WHERE ${live} GROUP BY p.method`,
  ),
  db.prepare(
    `SELECT i.sale_id, SUM(i.line_total), SUM(i.tax_amount), SUM(i.line_discount) FROM sale_items i JOIN sales s ON s.id = i.sale_id WHERE ${live} GROUP BY i.sale_id`,
  ),
  db.prepare(
    `SELECT p.sale_id, SUM(p.amount) FROM sale_payments p JOIN sales s ON s.id = p.sale_id WHERE ${live} GROUP BY p.sale_id`,
  ),
];
const plainAnalysis = db.prepare(
  `SELECT i.product_id, SUM(i.line_total), SUM(i.tax_amount), SUM(i.qty_milli * i.unit_cost / 1000), SUM(i.qty_milli)
   FROM sale_items i JOIN sales s ON s.id = i.sale_id WHERE ${live} GROUP BY i.product_id`,
);

// For context: the same plain sums in the groups the analysis returns (trend bucket, product, sale or refund),
// the check that each sale reconciles left out.
const bucketOf = (column) =>
  splits.reduceRight(
    (inner, split, i) => `CASE WHEN ${column} < '${split}' THEN ${i} ELSE ${inner} END`,
    String(splits.length),
  );
const plainGroups = db.prepare(
  `SELECT ${bucketOf('s.created_at')} AS bucket, i.product_id, i.qty_milli < 0 AS refund,
          SUM(i.line_total), SUM(i.tax_amount), SUM(i.qty_milli * i.unit_cost / 1000), SUM(i.qty_milli)
   FROM sale_items i JOIN sales s ON s.id = i.sale_id WHERE ${live} AND i.deleted_at IS NULL GROUP BY 1, 2, 3`,
);

// For context: the lines the analysis turns into events, read plainly without aggregating.
const plainLines = db.prepare(
  `SELECT i.id, i.sale_id, i.product_id, i.title_snapshot, i.qty_milli, i.line_total, i.line_discount, i.tax_amount, i.unit_cost, i.created_at
   FROM sale_items i JOIN sales s ON s.id = i.sale_id WHERE ${live}`,
);

const ours = [];
const scanTimes = [];
const plain = [];
const oursAnalysis = [];
const oursEvents = [];
const plainAnalysisTimes = [];
const plainGroupTimes = [];
for (let r = 0; r < ROUNDS; r++) {
  ours.push(
    await time(async () => {
      await controller.load();
      if (controller.state.kind !== 'loaded') throw new Error(`summary did not load: ${controller.state.kind}`);
    }),
  );
  plain.push(
    await time(() => {
      for (const q of plainSummary) q.all(from, to);
      plainSummary[0].all(previousFrom, from);
    }),
  );
  oursAnalysis.push(await time(() => m.loadAnalysis(previousFrom, to, { splits })));
  plainAnalysisTimes.push(await time(() => plainAnalysis.all(previousFrom, to)));
  plainGroupTimes.push(await time(() => plainGroups.all(previousFrom, to)));
  oursEvents.push(await time(() => m.loadAnalysis(previousFrom, to, { splits, events: true })));
  scanTimes.push(await time(() => plainLines.all(previousFrom, to)));
}
report(`sales summary load, ${SALES.toLocaleString('en')} sales over a year`, median(ours), median(plain));
report(
  `loadAnalysis, ${SALES.toLocaleString('en')} sales over a year`,
  median(oursAnalysis),
  median(plainAnalysisTimes),
  ANALYSIS_GOAL,
);
report(
  'loadAnalysis against plain sums in its own groups (bucket, product, kind), unchecked',
  median(oursAnalysis),
  median(plainGroupTimes),
  null,
);
report(
  'plain sums in those groups against plain per-product sums',
  median(plainGroupTimes),
  median(plainAnalysisTimes),
  null,
);
report(
  'loadAnalysis with the per-line events against a plain read of its lines',
  median(oursEvents),
  median(scanTimes),
  null,
);
db.close();
