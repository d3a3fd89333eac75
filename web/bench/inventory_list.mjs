// The inventory screens over a 50,000-product catalogue: the inventory
// list's work after the load (filter counts, the per-category numbers, the
// visible rows sorted in the screen's collation, the low-stock panel) and
// the stock-count items of the workspace (products, barcodes and unposted
// demand over packaging families), each timed against listProducts alone in
// the same run. Reports only.
//
//   cd web && node bench/inventory_list.mjs [products] [rounds]
import { importBundled } from './bundle.mjs';

const PRODUCTS = Number(process.argv[2] ?? 50_000);
const ROUNDS = Number(process.argv[3] ?? 5);

const m = await importBundled(
  `
      export { openTestDb, sqliteRuntime } from './tests/support/db';
      export { testSession } from './tests/support/session';
      export { installRuntime, installSession } from './src/lib/runtime';
      export { listProducts, listStockCountProducts } from './src/lib/db/repositories/products.repo';
      export { categoryCounts, filterCounts, lowStockPanel, visibleProducts } from './src/lib/inventory/inventoryList';
    `,
  'inventory-list-bench-',
);

let seed = 20261217;
const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const T0 = '2026-01-01T00:00:00.000Z';
const db = m.openTestDb();
const insert = db.prepare(
  `INSERT INTO products (id, sku, barcode, title, category_id, cost_price, selling_price, stock_qty_milli, stock_base_qty_milli,
     low_stock_threshold, package_child_product_id, package_child_qty_milli, active, created_at, updated_at)
   VALUES (?, ?, ?, ?, ?, 100, 150, ?, ?, ?, ?, ?, ?, ?, ?)`,
);
db.transaction(() => {
  for (let c = 0; c < 40; c += 1) {
    db.prepare('INSERT INTO categories (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)').run(
      `c${c}`,
      `Category ${c}`,
      T0,
      T0,
    );
  }
  for (let i = 0; i < PRODUCTS; i += 1) {
    // Every tenth product is a box of 6 over the one before it.
    const box = i % 10 === 9;
    const stock = box ? 0 : Math.floor(rand() * 40) * 1000;
    const base = box ? `p${i - 1}` : null;
    const title = i % 2 ? `منتج ${i}` : `Product ${i}`;
    insert.run(
      `p${i}`,
      `SKU-${i}`,
      String(6220000000000 + i * 7),
      title,
      `c${i % 40}`,
      stock,
      stock,
      i % 7,
      base,
      box ? 6000 : null,
      i % 50 === 0 ? 0 : 1,
      T0,
      T0,
    );
  }
  // A shift's worth of unposted sales, some of them boxes.
  db.prepare(
    `INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES ('bench', 'Bench', 'x', 'manager', ?, ?)`,
  ).run(T0, T0);
  db.prepare(
    `INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at) VALUES ('s1', 'bench', ?, 0, 'open', ?, ?)`,
  ).run(T0, T0, T0);
  const sale = db.prepare(
    `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, stock_posted, created_at, updated_at)
     VALUES (?, ?, 'till', 's1', 'bench', 150, 150, 'completed', 0, ?, ?)`,
  );
  const item = db.prepare(
    `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
     VALUES (?, ?, ?, 'x', 1000, 150, 150, ?, ?)`,
  );
  for (let s = 0; s < 2000; s += 1) {
    sale.run(`sale${s}`, s + 1, T0, T0);
    for (let l = 0; l < 3; l += 1) item.run(`i${s}-${l}`, `sale${s}`, `p${Math.floor(rand() * PRODUCTS)}`, T0, T0);
  }
})();

m.installRuntime(m.sqliteRuntime(db));
const session = m.testSession();
session.signIn({ id: 'bench' }, ['manage_inventory']);
m.installSession(session);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = async (fn) => {
  const t = performance.now();
  await fn();
  return performance.now() - t;
};
const listMs = [];
const screenMs = [];
const countMs = [];
let products = [];
for (let r = 0; r < ROUNDS; r += 1) {
  listMs.push(await time(async () => (products = await m.listProducts())));
  screenMs.push(
    await time(() => {
      for (const locale of ['ar', 'en']) {
        m.filterCounts(products, null);
        m.filterCounts(products, 'c3');
        m.categoryCounts(products, 'low');
        m.visibleProducts(products, { categoryId: null, filter: 'all', sort: 'name' }, locale);
        m.visibleProducts(products, { categoryId: 'c3', filter: 'low', sort: 'stock-asc' }, locale);
        m.lowStockPanel(products, locale);
      }
    }),
  );
  countMs.push(await time(() => m.listStockCountProducts()));
}
const list = median(listMs);
console.log(`inventory screens, ${PRODUCTS} products, median of ${ROUNDS} rounds`);
console.log(`  listProducts alone:                         ${list.toFixed(1)} ms`);
console.log(
  `  list work after the load (both languages):  ${median(screenMs).toFixed(1)} ms  ${(median(screenMs) / list).toFixed(2)}x listProducts`,
);
console.log(
  `  stock-count items of the workspace:         ${median(countMs).toFixed(1)} ms  ${(median(countMs) / list).toFixed(2)}x listProducts`,
);
