// Purchasing and expense reads and writes against plain SQL over the same
// rows, timed in the same run (median of several rounds, interleaved):
//   - receivePurchase of a 200-line delivery  vs  inserting the same rows;
//   - getExpenseHistory over 100,000 expenses  vs  a plain scan of the rows it matches;
//   - the supplier directory over 20,000 purchases  vs  a plain scan of the
//     purchase lines it totals;
//   - the first history page of the busiest supplier  vs  a plain scan of
//     that supplier's purchases.
// A plain scan reads the rows straight from SQLite into JavaScript, nothing more.
// Goal: each within 3x of its plain counterpart. Reports only.
//
//   cd web && node bench/purchasing.mjs [rounds]
import { importBundled } from './bundle.mjs';

const ROUNDS = Number(process.argv[2] ?? 7);
const GOAL = 3;

const m = await importBundled(
  `
    export { openTestDb, sqliteRuntime, sqliteExecutor } from './tests/support/db';
    export { testSession } from './tests/support/session';
    export { installRuntime, installSession } from './src/lib/runtime';
    export { receivePurchase } from './src/lib/db/repositories/purchases.repo';
    export { getExpenseHistory } from './src/lib/db/repositories/expenses.repo';
    export { listSupplierDirectory, getSupplierHistory } from './src/lib/db/repositories/supplierHistory.repo';
  `,
  'purchasing-bench-',
);

const T = '2026-01-05T08:00:00.000Z';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function time(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function shop() {
  const db = m.openTestDb();
  db.exec(`
    INSERT INTO settings (key, value) VALUES ('terminal_id', 'till-1') ON CONFLICT(key) DO UPDATE SET value = excluded.value;
    INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES ('e1', 'Bench', 'x', 'admin', '${T}', '${T}');
    INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at)
      VALUES ('s1', 'till-1', 'e1', '${T}', 0, 'open', '${T}', '${T}');
  `);
  const supplier = db.prepare('INSERT INTO suppliers (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)');
  for (let i = 0; i < 20; i++) supplier.run(`sup${i}`, `Supplier ${i}`, T, T);
  const product = db.prepare(
    `INSERT INTO products (id, sku, title, cost_price, selling_price, stock_qty_milli, stock_base_qty_milli, base_cost_price, unit, created_at, updated_at)
     VALUES (?, ?, ?, 100, 150, 10000, 10000, 100, 'piece', ?, ?)`,
  );
  db.transaction(() => {
    for (let i = 0; i < 2_000; i++) product.run(`p${i}`, `SKU${i}`, `Product ${i}`, T, T);
  })();
  m.installRuntime(m.sqliteRuntime(db));
  const session = m.testSession();
  session.signIn({ id: 'e1' }, [
    'manage_inventory',
    'manage_supplier_payments',
    'page_receive_stock',
    'page_expenses',
    'manage_expenses',
  ]);
  session.setShift('s1');
  m.installSession(session);
  return db;
}

function report(name, ours, plain) {
  const ratio = ours / plain;
  console.log(
    `${name}: ${ours.toFixed(1)} ms vs plain ${plain.toFixed(1)} ms = ${ratio.toFixed(2)}x (goal <= ${GOAL}x)${ratio <= GOAL ? '' : '  MISSED'}`,
  );
}

// ---------------------------------------------------------------- receiving 200 lines
{
  const db = shop();
  const exec = m.sqliteExecutor(db);
  const lines = Array.from({ length: 200 }, (_, i) => ({ productId: `p${i * 7}`, qtyMilli: 2_000, unitCost: 120 + i }));
  let n = 0;
  // The same rows written plainly: the purchase, its items, one movement and
  // one cost update per line, the audit row and the outbox rows, in one
  // transaction through the same executor.
  const plainInsert = async () => {
    n += 1;
    const id = `plain-${n}`;
    db.exec('SAVEPOINT plain');
    await exec.execute(
      `INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_id, supplier_name, subtotal, total, status, created_at, updated_at)
       VALUES ($1, $2, 's1', 'e1', 'sup1', 'Supplier 1', 0, 0, 'received', $3, $3)`,
      [id, 1_000_000 + n, T],
    );
    for (const [i, line] of lines.entries()) {
      await exec.execute(
        `INSERT INTO purchase_items (id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, created_at, updated_at)
         VALUES ($1, $2, $3, 'x', $4, $5, 0, $6, $6)`,
        [`${id}-${i}`, id, line.productId, line.qtyMilli, line.unitCost, T],
      );
      await exec.execute(
        `INSERT INTO stock_movements (id, product_id, delta_milli, reason, reference_id, employee_id, created_at) VALUES ($1, $2, $3, 'purchase', $4, 'e1', $5)`,
        [`${id}-m${i}`, line.productId, line.qtyMilli, id, T],
      );
      await exec.execute(
        'UPDATE products SET stock_qty_milli = stock_qty_milli + $1, cost_price = $2, updated_at = $3 WHERE id = $4',
        [line.qtyMilli, line.unitCost, T, line.productId],
      );
      await exec.execute(
        `INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) VALUES ('product', $1, 'upsert', '{}', $2)
         ON CONFLICT (entity, record_id, op) DO UPDATE SET payload = excluded.payload`,
        [line.productId, T],
      );
    }
    await exec.execute(
      "INSERT INTO audit_log (employee_id, action, details, created_at) VALUES ('e1', 'purchase_received', '{}', $1)",
      [T],
    );
    await exec.execute(
      "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) VALUES ('purchase', $1, 'upsert', '{}', $2)",
      [id, T],
    );
    db.exec('RELEASE plain');
  };
  const ours = [];
  const plain = [];
  for (let r = 0; r < ROUNDS; r++) {
    ours.push(
      await time(() =>
        m.receivePurchase({
          purchaseId: `bench-${r}`,
          employeeId: 'e1',
          shiftId: 's1',
          supplierId: 'sup1',
          initialPayment: { amount: 1_000, method: 'cash' },
          lines,
        }),
      ),
    );
    plain.push(await time(plainInsert));
  }
  report('receivePurchase, 200 lines', median(ours), median(plain));
  db.close();
}

// ---------------------------------------------------------------- expense history over 100,000 expenses
{
  const db = shop();
  const insert = db.prepare(
    `INSERT INTO expenses (id, category_id, amount, occurred_on, description, payee, reference, source, shift_id, employee_id,
       request_json, status, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, '', ?, NULL, 'e1', '{}', ?, ?, ?)`,
  );
  const categories = db
    .prepare('SELECT id FROM expense_categories')
    .all()
    .map((r) => r.id);
  const sources = ['cash', 'card', 'wallet', 'bank', 'loss'];
  db.transaction(() => {
    for (let i = 0; i < 100_000; i++) {
      const day = new Date(Date.UTC(2025, 0, 1) + (i % 365) * 86_400_000).toISOString().slice(0, 10);
      insert.run(
        `x${String(i).padStart(6, '0')}`,
        categories[i % categories.length],
        100 + (i % 5_000),
        day,
        `Expense ${i}`,
        i % 3 ? 'Payee' : '',
        sources[i % sources.length],
        i % 50 === 0 ? 'voided' : 'recorded',
        T,
        T,
      );
    }
  })();
  const scanExpenses = db.prepare(
    "SELECT category_id, source, status, amount FROM expenses WHERE occurred_on BETWEEN '2025-01-01' AND '2025-12-31' AND status = 'recorded'",
  );
  const scanSearch = db.prepare(
    "SELECT category_id, source, status, amount FROM expenses WHERE occurred_on BETWEEN '2025-01-01' AND '2025-12-31' AND description LIKE '%99%'",
  );
  const ours = [];
  const plain = [];
  const ourSearch = [];
  const plainSearch = [];
  for (let r = 0; r < ROUNDS; r++) {
    ours.push(
      await time(() => m.getExpenseHistory({ from: '2025-01-01', to: '2025-12-31', status: 'recorded', page: 3 })),
    );
    plain.push(await time(() => scanExpenses.all()));
    ourSearch.push(
      await time(() =>
        m.getExpenseHistory({ from: '2025-01-01', to: '2025-12-31', status: 'all', search: '99', page: 0 }),
      ),
    );
    plainSearch.push(await time(() => scanSearch.all()));
  }
  report('getExpenseHistory, 100,000 expenses, a year', median(ours), median(plain));
  report('getExpenseHistory with a search term', median(ourSearch), median(plainSearch));
  db.close();
}

// ---------------------------------------------------------------- supplier directory and history over 20,000 purchases
{
  const db = shop();
  const purchase = db.prepare(
    `INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_id, supplier_name, subtotal, total, status, created_at, updated_at)
     VALUES (?, ?, 's1', 'e1', ?, ?, 3000, 3000, 'received', ?, ?)`,
  );
  const item = db.prepare(
    `INSERT INTO purchase_items (id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, created_at, updated_at)
     VALUES (?, ?, ?, ?, 1000, 1000, 1000, ?, ?)`,
  );
  const payment = db.prepare(
    `INSERT INTO supplier_payments (id, supplier_id, amount, method, employee_id, reference, status, created_at, updated_at)
     VALUES (?, ?, 1000, 'other', 'e1', 'r', 'completed', ?, ?)`,
  );
  const allocation = db.prepare(
    'INSERT INTO supplier_payment_allocations (id, payment_id, purchase_id, amount, created_at, updated_at) VALUES (?, ?, ?, 1000, ?, ?)',
  );
  db.transaction(() => {
    for (let i = 0; i < 20_000; i++) {
      const at = new Date(Date.UTC(2025, 0, 1) + i * 1_500_000).toISOString();
      // Half of them from one busy supplier, a tenth received without a supplier record.
      const walkIn = i % 10 === 9;
      const supplierId = walkIn ? null : i % 2 === 0 ? 'sup0' : `sup${1 + (i % 19)}`;
      purchase.run(`pu${i}`, i + 1, supplierId, walkIn ? `Walk-in ${i % 7}` : `Supplier`, at, at);
      for (let k = 0; k < 3; k++)
        item.run(`pi${i}-${k}`, `pu${i}`, `p${(i * 3 + k) % 2_000}`, `Product ${(i * 3 + k) % 2_000}`, at, at);
      if (!walkIn && i % 4 === 0) {
        payment.run(`pay${i}`, supplierId, at, at);
        allocation.run(`al${i}`, `pay${i}`, `pu${i}`, at, at);
      }
    }
  })();
  const scanDirectory = db.prepare(
    `SELECT p.supplier_id, p.supplier_name, p.status, p.total, p.created_at, i.product_id, i.line_total
     FROM purchases p JOIN purchase_items i ON i.purchase_id = p.id`,
  );
  const scanSupplier = db.prepare(
    "SELECT id, purchase_no, supplier_reference, note, status, total, created_at FROM purchases WHERE supplier_id = 'sup0'",
  );
  const ours = [];
  const plain = [];
  const ourPage = [];
  const plainPage = [];
  for (let r = 0; r < ROUNDS; r++) {
    ours.push(await time(() => m.listSupplierDirectory()));
    plain.push(await time(() => scanDirectory.all()));
    ourPage.push(await time(() => m.getSupplierHistory('supplier:sup0')));
    plainPage.push(await time(() => scanSupplier.all()));
  }
  report('listSupplierDirectory, 20,000 purchases', median(ours), median(plain));
  report('getSupplierHistory first page, 10,000 purchases of one supplier', median(ourPage), median(plainPage));
  db.close();
}
