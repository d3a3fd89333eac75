// closeShift over 2,000 sales, and getAvailableStockMilli on a catalogue of
// 50,000 products (a tenth of them boxes over a piece), each on a new
// database and after 100,000 earlier sales, on a migrated database file. Prints the timings against their goals; a missed goal makes
// the exit status 1.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openTestDb, sqliteRuntime, type SqliteDb } from '../tests/support/db';
import { testSession } from '../tests/support/session';
import { installRuntime, installSession } from '../src/lib/runtime';
import { newUuidV7 } from '../src/lib/domain/uuid';
import { closeShift, openShift } from '../src/lib/db/repositories/shifts.repo';
import { getAvailableStockMilli } from '../src/lib/db/repositories/products.repo';

// A close happens once a shift: a few seconds for a very busy day is fine.
// The availability read runs on every scan at the till and must stay quick.
const CLOSE_GOAL_MS = 5000;
const AVAILABLE_GOAL_MS = 5;
const T = '2026-01-05T08:00:00.000Z';

function seedEmployee(db: SqliteDb) {
  db.prepare(
    "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES ('e1', 'Bench', 'x', 'cashier', ?, ?)",
  ).run(T, T);
  db.prepare(
    "INSERT INTO settings (key, value) VALUES ('terminal_id', 'till-1') ON CONFLICT(key) DO UPDATE SET value = excluded.value",
  ).run();
}

function seedCatalogue(db: SqliteDb, count: number) {
  const insert = db.prepare(
    `INSERT INTO products (id, sku, title, cost_price, selling_price, stock_qty_milli, stock_base_qty_milli, base_cost_price,
       package_child_product_id, package_child_qty_milli, created_at, updated_at)
     VALUES (?, ?, ?, 100, 150, ?, ?, 100, ?, ?, ?, ?)`,
  );
  db.transaction(() => {
    for (let i = 0; i < count; i++) {
      const boxOf = i % 10 === 9 ? `p${i - 1}` : null;
      // 1,000 pieces each; every tenth product is a box of 12 over the one before it.
      const base = 1_000_000;
      insert.run(`p${i}`, `S${i}`, `Product ${i}`, boxOf ? 83_000 : base, base, boxOf, boxOf ? 12_000 : null, T, T);
    }
  })();
}

function seedSales(db: SqliteDb, shiftId: string, sales: number, products: number) {
  const sale = db.prepare(
    `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, created_at, updated_at)
     VALUES (?, ?, 'till-1', ?, 'e1', 450, 450, 'completed', ?, ?)`,
  );
  const item = db.prepare(
    `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
     VALUES (?, ?, ?, 'x', 1000, 150, 150, ?, ?)`,
  );
  const cash = db.prepare(
    `INSERT INTO cash_movements (id, shift_id, amount, kind, reference_id, employee_id, created_at)
     VALUES (?, ?, 450, 'sale_cash', ?, 'e1', ?)`,
  );
  db.transaction(() => {
    for (let s = 0; s < sales; s++) {
      const id = newUuidV7();
      sale.run(id, s + 1, shiftId, T, T);
      for (let k = 0; k < 3; k++) item.run(newUuidV7(), id, `p${(s * 3 + k) % products}`, T, T);
      cash.run(newUuidV7(), shiftId, id, T);
    }
  })();
}

// Earlier sales of a closed shift, their stock posted: one line and the cash
// taken and the change given for each, as a till's history holds them.
function seedHistory(db: SqliteDb, sales: number, productOf: (sale: number) => string = () => 'p0') {
  db.prepare(
    `INSERT INTO shifts (id, employee_id, opened_at, closed_at, opening_float, status, created_at, updated_at)
     VALUES ('history', 'e1', ?, ?, 0, 'closed', ?, ?)`,
  ).run(T, T, T, T);
  const sale = db.prepare(
    `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, stock_posted,
       created_at, updated_at)
     VALUES (?, ?, 'till-1', 'history', 'e1', 150, 150, 'completed', 1, ?, ?)`,
  );
  const item = db.prepare(
    `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
     VALUES (?, ?, ?, 'x', 1000, 150, 150, ?, ?)`,
  );
  const cash = db.prepare(
    `INSERT INTO cash_movements (id, shift_id, amount, kind, reference_id, employee_id, created_at)
     VALUES (?, 'history', ?, ?, ?, 'e1', ?)`,
  );
  db.transaction(() => {
    for (let s = 0; s < sales; s++) {
      const id = newUuidV7();
      sale.run(id, 1_000_000 + s, T, T);
      item.run(newUuidV7(), id, productOf(s), T, T);
      cash.run(newUuidV7(), 200, 'sale_cash', id, T);
      cash.run(newUuidV7(), 50, 'change_due', id, T);
    }
  })();
}

async function benchClose(dir: string, history: number): Promise<boolean> {
  const db = openTestDb(join(dir, `close-${history}.db`));
  db.pragma('journal_mode = WAL');
  installRuntime(sqliteRuntime(db));
  const session = testSession();
  installSession(session);
  seedEmployee(db);
  seedCatalogue(db, 500);
  if (history > 0) seedHistory(db, history);
  session.signIn({ id: 'e1' }, ['close_shift', 'open_drawer', 'page_checkout']);
  const shiftId = await openShift('e1', 0);
  session.setShift(shiftId);
  seedSales(db, shiftId, 2000, 500);
  const started = performance.now();
  const closed = await closeShift(shiftId, 2000 * 450);
  const ms = performance.now() - started;
  const moves = (db.prepare('SELECT COUNT(*) AS n FROM stock_movements').get() as { n: number }).n;
  const ok = ms <= CLOSE_GOAL_MS && closed.status === 'closed';
  const after = history > 0 ? ` after ${history} earlier sales` : '';
  console.log(
    `closeShift, 2000 sales / 6000 lines${after}: ${ms.toFixed(0)} ms (goal ${CLOSE_GOAL_MS} ms), ${moves} stock movements ${ok ? 'OK' : 'MISSED'}`,
  );
  db.close();
  return ok;
}

async function benchAvailable(dir: string, history: number): Promise<boolean> {
  const db = openTestDb(join(dir, `stock-${history}.db`));
  db.pragma('journal_mode = WAL');
  installRuntime(sqliteRuntime(db));
  const session = testSession();
  installSession(session);
  seedEmployee(db);
  seedCatalogue(db, 50_000);
  const readId = (i: number) => `p${(i * 7919) % 50_000}`;
  // The history falls on 100 of the products read, the shop's best sellers,
  // 1,000 past lines each when the history is 100,000 sales.
  if (history > 0) seedHistory(db, history, (s) => readId(s % 100));
  session.signIn({ id: 'e1' }, ['page_checkout']);
  const shiftId = await openShift('e1', 0);
  seedSales(db, shiftId, 2000, 50_000);
  const cart = [{ productId: 'p8', qtyMilli: 2000 }];
  const samples: number[] = [];
  for (let i = 0; i < 2000; i++) {
    const started = performance.now();
    await getAvailableStockMilli(readId(i), shiftId, cart);
    samples.push(performance.now() - started);
  }
  samples.sort((a, b) => a - b);
  const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
  const p99 = percentile(samples, 0.99);
  const ok = p99 <= AVAILABLE_GOAL_MS;
  const after = history > 0 ? ` after ${history} earlier sales` : '';
  console.log(
    `getAvailableStockMilli, 50000 products${after}: mean ${mean.toFixed(3)} ms, p99 ${p99.toFixed(3)} ms (goal p99 ${AVAILABLE_GOAL_MS} ms) ${ok ? 'OK' : 'MISSED'}`,
  );
  db.close();
  return ok;
}

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

export async function main(): Promise<number> {
  const dir = mkdtempSync(join(tmpdir(), 'vpos-bench-'));
  let failed = false;
  try {
    // --- closeShift with 2,000 sales (6,000 lines over 500 products), on a new
    // database and after a long history
    for (const history of [0, 100_000]) failed = !(await benchClose(dir, history)) || failed;

    // --- getAvailableStockMilli on 50,000 products, 2,000 unposted sales in the
    // shift, on a new database and after a long posted history of the products read
    for (const history of [0, 100_000]) failed = !(await benchAvailable(dir, history)) || failed;
  } finally {
    installSession(null);
    rmSync(dir, { recursive: true, force: true });
  }
  return failed ? 1 : 0;
}
