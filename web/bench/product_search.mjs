// Product search over a catalogue of 50,000 and of 200,000 products:
// searchProducts (exact lookup, then the cached fuzzy index) against the
// anchor, an FTS5 prefix query of the same terms over the same fields (each
// word a prefix, first 20 rows), timed alternately in the same run, round by
// round; its results are checked against a plain Fuse.js search of the same
// records with the same options. The first index build from the records is
// timed alternately with plain Fuse.js building its own index (ours makes
// Fuse.js's records only for the products a search scores).
// Goals: searchProducts p95 at most 2x the FTS5 query's p95 at 50,000
// products and 2.5x at 200,000, with results identical to plain Fuse.js; the
// build at most 2x plain Fuse.js's. Each ratio is printed as min / median /
// max over the rounds. Reports only.
//
//   cd web && node bench/product_search.mjs [products,...] [rounds]
import { importBundled } from './bundle.mjs';

const SIZES = String(process.argv[2] ?? '50000,200000')
  .split(',')
  .map(Number);
const ROUNDS = Math.max(3, Number(process.argv[3] ?? 5));
const GOALS = { 50000: 2, 200000: 2.5 };
const BUILD_GOAL = 2;

// The operations are TypeScript: bundle them (Fuse.js included) the way the
// store's script is bundled, keeping the native SQLite binding external.
const m = await importBundled(
  `
      export { openTestDb, sqliteRuntime } from './tests/support/db';
      export { testSession } from './tests/support/session';
      export { installRuntime, installSession } from './src/lib/runtime';
      export { searchProducts, getSearchIndex, buildProductSearchIndex, clearProductSearchCache, PRODUCT_SEARCH_OPTIONS } from './src/lib/db/repositories/productSearch';
      export { listProducts } from './src/lib/db/repositories/products.repo';
      export { default as Fuse } from 'fuse.js';
    `,
  'product-search-bench-',
);

const en = [
  'Milk',
  'Tea',
  'Coffee',
  'Rice',
  'Sugar',
  'Oil',
  'Biscuit',
  'Chocolate',
  'Juice',
  'Water',
  'Soap',
  'Shampoo',
  'Cheese',
  'Yogurt',
  'Bread',
  'Pasta',
  'Tuna',
  'Beans',
  'Lentils',
  'Flour',
];
const enMark = ['Golden', 'Nile', 'Delta', 'Sun', 'Royal', 'Fresh', 'Farm', 'Star', 'Valley', 'Oasis'];
const ar = [
  'حليب',
  'شاي',
  'قهوة',
  'أرز',
  'سكر',
  'زيت',
  'بسكويت',
  'شوكولاتة',
  'عصير',
  'مياه',
  'صابون',
  'شامبو',
  'جبنة',
  'زبادي',
  'عيش',
  'مكرونة',
  'تونة',
  'فول',
  'عدس',
  'دقيق',
];
const arMark = ['ذهبي', 'النيل', 'الدلتا', 'الشمس', 'ملكي', 'طازج', 'المزرعة', 'النجمة', 'الوادي', 'الواحة'];
const sizes = ['250g', '500g', '1kg', '1L', '2L', '6x', '12x', 'large', 'small', 'family'];
const fuzzyTerms = [
  'milk',
  'choclate',
  'golden rice',
  'shampo',
  'nile tea 1L',
  'biscuit',
  'yoghurt',
  'star coffee',
  'lentil',
  'juce',
  'شاي',
  'بسكويت',
  'جبنه',
  'حليب النيل',
  'شوكولاته',
  'مكرونه طازج',
  'زيت',
  'ارز',
  'عصير الواحة',
  'قهوه',
  'SKU-0421',
  'SKU 123',
  '62200000',
];

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
function summary(samples) {
  const s = [...samples].sort((a, b) => a - b);
  return { n: s.length, p50: quantile(s, 0.5), p95: quantile(s, 0.95), max: s[s.length - 1] };
}
const spread = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
const fmtSpread = (x, digits = 2) =>
  `min ${x.min.toFixed(digits)} median ${x.median.toFixed(digits)} max ${x.max.toFixed(digits)}`;
const med = (list) => spread(list).median;

async function measure(PRODUCTS) {
  // Deterministic catalogue: half English, half Arabic titles.
  let seed = 20261216;
  const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const db = m.openTestDb();
  const insert = db.prepare(
    `INSERT INTO products (id, sku, barcode, title, cost_price, selling_price, created_at, updated_at)
     VALUES (?, ?, ?, ?, 100, 150, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
  );
  const alias = db.prepare(
    `INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at) VALUES (?, ?, ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
  );
  const barcodes = [];
  db.transaction(() => {
    for (let i = 0; i < PRODUCTS; i += 1) {
      const arabic = i % 2 === 1;
      const title = arabic
        ? `${pick(ar)} ${pick(arMark)} ${pick(sizes)} ${i}`
        : `${pick(enMark)} ${pick(en)} ${pick(sizes)} ${i}`;
      const barcode = String(6220000000000 + i * 7);
      insert.run(`p${i}`, `SKU-${String(i).padStart(5, '0')}`, barcode, title);
      if (i % 10 === 0) alias.run(`b${i}`, `p${i}`, String(9990000000000 + i));
      barcodes.push(barcode);
    }
  })();

  m.installRuntime(m.sqliteRuntime(db));
  const session = m.testSession();
  session.signIn({ id: 'bench' }, []);
  m.installSession(session);
  m.clearProductSearchCache();

  let t0 = performance.now();
  const index = await m.getSearchIndex('active');
  const indexBuildMs = performance.now() - t0;
  const listed = await m.listProducts();

  // The first build from the records, alternately with plain Fuse.js building its index.
  const oursBuild = [];
  const plainBuild = [];
  const buildRatios = [];
  let plain = null;
  for (let round = 0; round < ROUNDS; round += 1) {
    let ours = 0;
    let theirs = 0;
    for (const which of round % 2 === 0 ? ['ours', 'plain'] : ['plain', 'ours']) {
      t0 = performance.now();
      if (which === 'ours') m.buildProductSearchIndex(listed);
      else plain = new m.Fuse(listed, m.PRODUCT_SEARCH_OPTIONS);
      const ms = performance.now() - t0;
      if (which === 'ours') ours = ms;
      else theirs = ms;
    }
    oursBuild.push(ours);
    plainBuild.push(theirs);
    buildRatios.push(ours / theirs);
  }

  // The anchor: an FTS5 table of the same records, asked for the first 20 rows holding every word as a prefix.
  db.exec(`CREATE VIRTUAL TABLE bench_product_fts USING fts5(title, sku, barcode, barcodes, tokenize = 'unicode61')`);
  const ftsInsert = db.prepare('INSERT INTO bench_product_fts (title, sku, barcode, barcodes) VALUES (?, ?, ?, ?)');
  db.transaction(() => {
    for (const p of listed) ftsInsert.run(p.title, p.sku, p.barcode ?? '', (p.barcodes ?? []).join(' '));
  })();
  const ftsQuery = db.prepare('SELECT rowid FROM bench_product_fts WHERE bench_product_fts MATCH ? LIMIT 20');
  const ftsSearch = (term) =>
    ftsQuery.all(
      term
        .trim()
        .split(/\s+/)
        .map((word) => `"${word.replace(/"/g, '""')}"*`)
        .join(' '),
    );

  const exactTerms = [];
  for (let i = 0; i < 10; i += 1) exactTerms.push(barcodes[Math.floor(rand() * barcodes.length)]);
  exactTerms.push('SKU-04210', 'SKU-31337', '9990000000100');
  const terms = [...fuzzyTerms.map((term) => ['fuzzy', term]), ...exactTerms.map((term) => ['exact', term])];

  // Warm both paths (JIT) before timing.
  for (const [, term] of terms) {
    await m.searchProducts(term, 20);
    ftsSearch(term);
  }

  const ours = { fuzzy: [], exact: [] };
  const anchor = { fuzzy: [], exact: [] };
  const perTerm = new Map();
  const p95Ratios = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const oursRound = [];
    const anchorRound = [];
    for (const [kind, term] of terms) {
      // Alternate which one runs first so neither gets a warmer cache.
      const first = (round + term.length) % 2 === 0;
      for (const which of first ? ['ours', 'fts'] : ['fts', 'ours']) {
        t0 = performance.now();
        if (which === 'ours') await m.searchProducts(term, 20);
        else ftsSearch(term);
        const ms = performance.now() - t0;
        (which === 'ours' ? ours : anchor)[kind].push(ms);
        (which === 'ours' ? oursRound : anchorRound).push(ms);
        if (which === 'ours') perTerm.set(term, [...(perTerm.get(term) ?? []), ms]);
      }
    }
    p95Ratios.push(summary(oursRound).p95 / summary(anchorRound).p95);
  }

  // Plain Fuse.js, once per term: the results must be its own.
  const plainMs = [];
  const same = fuzzyTerms.filter((term) => {
    t0 = performance.now();
    const expected = plain.search(term, { limit: 20 }).map((r) => r.item.id);
    plainMs.push(performance.now() - t0);
    return JSON.stringify(index.search(term, 20).map((p) => p.id)) === JSON.stringify(expected);
  }).length;
  const work = fuzzyTerms.map((term) => index.work(term, 20));

  const fmt = (x) => x.toFixed(2).padStart(7);
  console.log(`products: ${PRODUCTS}, rounds: ${ROUNDS}`);
  console.log(
    `fuzzy results identical to plain Fuse.js for ${same} of ${fuzzyTerms.length} terms (plain Fuse.js search median ${med(plainMs).toFixed(0)} ms)`,
  );
  console.log(
    `products per fuzzy term, median: ${med(work.map((w) => w.matchable))} pass the cheap bound, ` +
      `${med(work.map((w) => w.bounded))} get the exact bound, ${med(work.map((w) => w.scored))} scored by Fuse.js for the best 20 ` +
      `(most: ${Math.max(...work.map((w) => w.matchable))}, ${Math.max(...work.map((w) => w.bounded))}, ${Math.max(...work.map((w) => w.scored))})`,
  );
  console.log(`index: first build with the catalogue read ${indexBuildMs.toFixed(0)} ms`);
  console.log(
    `index build from the records: ours ${fmtSpread(spread(oursBuild), 0)} ms; plain Fuse.js ${fmtSpread(spread(plainBuild), 0)} ms`,
  );
  const b = spread(buildRatios);
  console.log(
    `index build ratio ${fmtSpread(b)} (goal <= ${BUILD_GOAL}: ${b.median <= BUILD_GOAL ? 'met' : 'missed'})`,
  );
  console.log('                          n     p50 ms   p95 ms   max ms');
  for (const kind of ['fuzzy', 'exact']) {
    const a = summary(ours[kind]);
    const f = summary(anchor[kind]);
    console.log(
      `${kind.padEnd(6)} searchProducts  ${String(a.n).padStart(4)}  ${fmt(a.p50)}  ${fmt(a.p95)}  ${fmt(a.max)}`,
    );
    console.log(
      `${kind.padEnd(6)} FTS5 prefix     ${String(f.n).padStart(4)}  ${fmt(f.p50)}  ${fmt(f.p95)}  ${fmt(f.max)}`,
    );
  }
  const slowest = [...perTerm]
    .map(([term, v]) => [term, summary(v).p50])
    .sort((a, b) => b[1] - a[1])
    .slice(0, 5);
  console.log(
    `slowest terms (searchProducts p50): ${slowest.map(([t, v]) => `${JSON.stringify(t)} ${v.toFixed(1)} ms`).join(', ')}`,
  );
  const all = summary([...ours.fuzzy, ...ours.exact]);
  const allFts = summary([...anchor.fuzzy, ...anchor.exact]);
  console.log(
    `all    searchProducts p50 ${all.p50.toFixed(2)} ms, p95 ${all.p95.toFixed(2)} ms; FTS5 prefix p50 ${allFts.p50.toFixed(2)} ms, p95 ${allFts.p95.toFixed(2)} ms`,
  );
  const goal = GOALS[PRODUCTS] ?? 2.5;
  const r = spread(p95Ratios);
  console.log(
    `all    p95 ratio to the FTS5 prefix query per round ${fmtSpread(r)} (goal <= ${goal}x: ${r.median <= goal ? 'met' : 'missed'}); results identical to plain Fuse.js for ${same} of ${fuzzyTerms.length} fuzzy terms`,
  );
  db.close();
}

for (const products of SIZES) await measure(products);
