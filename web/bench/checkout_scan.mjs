// Scan to cart line on a 50,000-product catalogue: a synthetic scanner burst
// (13 digits 8 ms apart and Enter) goes through the burst detector, the scan
// catalogue, the fresh product read, the stock check against a real SQLite
// database and the cart's totals. Times from the burst's Enter to the line
// and totals being computed. Goal: p95 under 50 ms. Reports only.
//
//   cd web && node bench/checkout_scan.mjs [products] [scans]
import { importBundled } from './bundle.mjs';

const PRODUCTS = Number(process.argv[2] ?? 50_000);
const SCANS = Number(process.argv[3] ?? 400);

const m = await importBundled(
  `
      export { openTestDb, sqliteRuntime } from './tests/support/db';
      export { testSession } from './tests/support/session';
      export { installRuntime, installSession, uid } from './src/lib/runtime';
      export { CheckoutCart } from './src/lib/checkout/cart';
      export { CheckoutInput } from './src/lib/checkout/input';
      export { ScanCatalog } from './src/lib/checkout/scanCatalog';
      export { ScanBurstDetector } from './src/lib/checkout/scanner';
      export { listScanCatalogue, getProduct, getAvailableStockMilli } from './src/lib/db/repositories/products.repo';
      export { saveActiveCartDraft, deleteActiveCartDraft, loadActiveCartDraft, discardActiveCartDraft } from './src/lib/db/repositories/activeCart.repo';
      export { getSetting } from './src/lib/db/repositories/settings.repo';
    `,
  'checkout-scan-bench-',
);

const db = m.openTestDb();
const now = '2026-01-01T00:00:00.000Z';
const insert = db.prepare(
  `INSERT INTO products (id, sku, barcode, title, cost_price, selling_price, tax_rate_bp, stock_qty_milli, stock_base_qty_milli, created_at, updated_at)
   VALUES (?, ?, ?, ?, 100, 150, 1400, 1000000, 1000000, ?, ?)`,
);
const barcodes = [];
db.transaction(() => {
  for (let i = 0; i < PRODUCTS; i += 1) {
    const barcode = String(6220000000000 + i * 7);
    insert.run(`p${i}`, `SKU-${String(i).padStart(5, '0')}`, barcode, `Product ${i}`, now, now);
    barcodes.push(barcode);
  }
})();
db.prepare(
  `INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES ('emp', 'Bench', 'x', 'cashier', ?, ?)`,
).run(now, now);
db.prepare(
  `INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at) VALUES ('shift', 'emp', ?, 0, 'open', ?, ?)`,
).run(now, now, now);
db.prepare(
  `INSERT INTO settings (key, value) VALUES ('allow_negative_stock', '0') ON CONFLICT(key) DO UPDATE SET value = excluded.value`,
).run();

m.installRuntime(m.sqliteRuntime(db));
const session = m.testSession();
session.signIn({ id: 'emp' }, ['page_checkout']);
session.setShift('shift');
m.installSession(session);

const cart = new m.CheckoutCart({
  uid: () => m.uid(),
  can: () => true,
  saveActiveCartDraft: (s, e, c, a) => m.saveActiveCartDraft(s, e, c, a ?? null),
  deleteActiveCartDraft: m.deleteActiveCartDraft,
  loadActiveCartDraft: m.loadActiveCartDraft,
  discardActiveCartDraft: m.discardActiveCartDraft,
  holdCart: async () => 'unused',
  recallCart: async () => ({ lines: [], cartDiscount: 0, customerId: null }),
  getAvailableStockMilli: (p, s, lines) => m.getAvailableStockMilli(p, s, lines),
  getSetting: m.getSetting,
  commitSale: async () => ({ saleId: '', receiptNo: 0, changeGiven: 0 }),
  createNoReceiptReturn: async () => ({ receiptNo: 0 }),
  scheduleIdleReencryption: async () => undefined,
});
cart.setContext('emp', 'shift');
await cart.loadRecovery();

let t0 = performance.now();
const catalog = new m.ScanCatalog({ listScanCatalogue: m.listScanCatalogue });
await catalog.rebuild();
const catalogMs = performance.now() - t0;

const input = new m.CheckoutInput({
  cart,
  lookupBarcode: (c) => catalog.lookupBarcode(c),
  lookupScale: (k) => catalog.lookupScale(k),
  getProduct: m.getProduct,
  findByBarcode: async () => null,
  findBySku: async () => null,
  recordUnmatchedBarcode: async () => undefined,
  can: () => true,
  checkoutReady: () => true,
  contextStamp: () => 'bench',
  feedback: () => undefined,
  lineAdded: () => undefined,
});

let seed = 20261216;
const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const detector = new m.ScanBurstDetector();
const focus = { editable: false, input: false };

async function scanOnce(code) {
  // The burst's characters arrive on a simulated clock; only what follows Enter is timed.
  let clock = 1_000_000 + rand() * 1000;
  for (const ch of code) {
    clock += 8;
    detector.handle({ key: ch }, clock, focus, false);
  }
  const start = performance.now();
  const decision = detector.handle({ key: 'Enter' }, clock + 8, focus, false);
  const outcome = await input.handleScan(decision.code);
  if (outcome !== 'added') throw new Error(`scan ended as ${outcome}`);
  const totals = cart.totals;
  const ms = performance.now() - start;
  if (totals.total <= 0) throw new Error('scan did not reach the cart');
  return ms;
}

for (let i = 0; i < 30; i += 1) await scanOnce(barcodes[Math.floor(rand() * barcodes.length)]);
const samples = [];
for (let i = 0; i < SCANS; i += 1) {
  // Keep the cart at a till's size: a fresh cart every 40 lines.
  if (cart.lines.length >= 40) {
    cart.clear();
    await cart.flushDrafts();
  }
  samples.push(await scanOnce(barcodes[Math.floor(rand() * barcodes.length)]));
}
await cart.flushDrafts();
samples.sort((a, b) => a - b);
const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
const p95 = q(0.95);
console.log(
  JSON.stringify(
    {
      products: PRODUCTS,
      scans: SCANS,
      scanCatalogueBuildMs: Number(catalogMs.toFixed(1)),
      scanToLineMs: {
        p50: Number(q(0.5).toFixed(2)),
        p95: Number(p95.toFixed(2)),
        max: Number(samples[samples.length - 1].toFixed(2)),
      },
      goalP95Ms: 50,
      met: p95 < 50,
    },
    null,
    2,
  ),
);
