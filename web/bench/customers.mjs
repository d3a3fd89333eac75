// The customers page at a shop's scale: 20,000 customers with 200,000 ledger
// rows. Page load (customers.listCustomers, which reconciles every balance
// with its ledger, plus the page's search keys) against a plain SELECT of
// the same customer columns; a keystroke's filter (customerSearchFilter over
// the prepared keys, then the balance filter) against a lower-case includes
// over the same names and phones. Goals: both within 2x. Reports only.
//
//   cd web && node bench/customers.mjs [customers] [ledger rows] [rounds]
import { importBundled } from './bundle.mjs';

const CUSTOMERS = Number(process.argv[2] ?? 20_000);
const LEDGER = Number(process.argv[3] ?? 200_000);
const ROUNDS = Number(process.argv[4] ?? 7);

const m = await importBundled(
  `
      export { openTestDb, sqliteRuntime } from './tests/support/db';
      export { testSession } from './tests/support/session';
      export { installRuntime, installSession, getDb } from './src/lib/runtime';
      export { listCustomers } from './src/lib/db/repositories/customers.repo';
      export { indexCustomers, filterCustomers } from './src/pages/customers/customersLogic';
    `,
  'customers-bench-',
);

let seed = 20261216;
const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const pick = (list) => list[Math.floor(rand() * list.length)];
const first = [
  'Hoda',
  'Samir',
  'Mona',
  'Adel',
  'Nour',
  'Karim',
  'هدى',
  'سمير',
  'منى',
  'عادل',
  'نور',
  'كريم',
  'فاطمة',
  'محمود',
];
const last = ['Hassan', 'Ali', 'Fathy', 'Saleh', 'حسن', 'علي', 'فتحي', 'صالح', 'إبراهيم', 'عبد الله'];

const db = m.openTestDb();
const T = '2026-01-01T00:00:00.000Z';
const balances = new Array(CUSTOMERS).fill(0);
const addCustomer = db.prepare(
  `INSERT INTO customers (id, name, phone, loyalty_points, credit_limit, balance, notes, created_at, updated_at, is_synced)
   VALUES (?, ?, ?, 0, 50000, 0, NULL, ?, ?, 0)`,
);
const addEntry = db.prepare(
  `INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, note, created_at, is_synced)
   VALUES (?, ?, ?, ?, NULL, NULL, NULL, ?, 0)`,
);
const setBalance = db.prepare('UPDATE customers SET balance = ? WHERE id = ?');
db.transaction(() => {
  for (let i = 0; i < CUSTOMERS; i += 1) {
    const phone = rand() < 0.8 ? `010${String(10_000_000 + i * 37).slice(-8)}` : null;
    addCustomer.run(`c${i}`, `${pick(first)} ${pick(last)} ${i}`, phone, T, T);
  }
  for (let j = 0; j < LEDGER; j += 1) {
    const c = Math.floor(rand() * CUSTOMERS);
    const payment = rand() < 0.4;
    const delta = (payment ? -1 : 1) * (100 + Math.floor(rand() * 20_000));
    balances[c] += delta;
    addEntry.run(
      `l${j}`,
      `c${c}`,
      delta,
      payment ? 'payment' : 'sale_charge',
      `2026-01-${String(1 + (j % 28)).padStart(2, '0')}T10:00:00.000Z`,
    );
  }
  for (let i = 0; i < CUSTOMERS; i += 1) setBalance.run(balances[i], `c${i}`);
})();

m.installRuntime(m.sqliteRuntime(db));
const session = m.testSession();
session.signIn({ id: 'bench' }, ['manage_customers']);
m.installSession(session);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// Through the same database access the operations use, so both sides pay
// the same way for reading rows.
const executor = await m.getDb();
const PLAIN = `SELECT id, name, phone, loyalty_points, credit_limit, balance, notes, created_at, updated_at, deleted_at, is_synced
     FROM customers WHERE deleted_at IS NULL ORDER BY name`;

// Page load, interleaved with the plain SELECT.
const ours = [];
const plain = [];
let list;
for (let r = 0; r < ROUNDS; r += 1) {
  let t0 = performance.now();
  const rows = await executor.select(PLAIN);
  plain.push(performance.now() - t0);
  if (rows.length !== CUSTOMERS) throw new Error('plain select lost rows');
  t0 = performance.now();
  list = m.indexCustomers(await m.listCustomers());
  ours.push(performance.now() - t0);
}
const loadRatio = median(ours) / median(plain);
console.log(
  `page load, ${CUSTOMERS} customers / ${LEDGER} ledger rows: listCustomers + keys ${median(ours).toFixed(1)} ms, ` +
    `plain SELECT ${median(plain).toFixed(1)} ms, ratio ${loadRatio.toFixed(2)} (goal <= 2)`,
);

// A keystroke: every term a person types on the way to a name or a phone.
const words = [];
for (const target of ['Hoda Hassan', 'سمير علي', '0101234', 'Karim 15', 'نور']) {
  for (let n = 1; n <= target.length; n += 1) words.push(target.slice(0, n));
}
const names = list.map((c) => c.customer.name);
const phones = list.map((c) => c.customer.phone ?? '');
const filterOurs = [];
const filterPlain = [];
let matched = 0;
for (let r = 0; r < ROUNDS; r += 1) {
  let t0 = performance.now();
  for (const word of words) matched += m.filterCustomers(list, word, 'all').length;
  filterOurs.push((performance.now() - t0) / words.length);
  t0 = performance.now();
  for (const word of words) {
    const needle = word.toLowerCase();
    let n = 0;
    for (let i = 0; i < names.length; i += 1)
      if (names[i].toLowerCase().includes(needle) || phones[i].includes(needle)) n += 1;
    matched += n;
  }
  filterPlain.push((performance.now() - t0) / words.length);
}
const filterRatio = median(filterOurs) / median(filterPlain);
console.log(
  `keystroke filter over ${CUSTOMERS} customers: ${median(filterOurs).toFixed(2)} ms, lower-case includes ` +
    `${median(filterPlain).toFixed(2)} ms, ratio ${filterRatio.toFixed(2)} (goal <= 2) [${matched} matches]`,
);
