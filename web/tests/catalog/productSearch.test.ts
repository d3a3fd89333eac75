import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createProduct } from '../../src/lib/db/repositories/productOps';
import Fuse, { type IFuseOptions } from 'fuse.js';
import { foldArabicLetters, searchTermOf } from '../../src/lib/domain/util';
import {
  buildProductSearchIndex,
  clearProductSearchCache,
  findByBarcode,
  findBySku,
  getSearchIndex,
  PRODUCT_SEARCH_OPTIONS,
  searchProducts,
} from '../../src/lib/db/repositories/productSearch';
import type { Product } from '../../src/lib/db/repositories/stock';
import { indexRecordOf } from '../../src/lib/search/fuseRules';
import { closeCatalog, input, insertProduct, openCatalog, type Catalog } from './fixture';

let c: Catalog;
const titles = (list: { title: string }[]) => list.map((p) => p.title);
const indexReads = () =>
  c.queries.filter((q) => /FROM products WHERE deleted_at IS NULL.*ORDER BY title/s.test(q)).length;

describe('product search', () => {
  beforeEach(async () => {
    c = openCatalog();
    await createProduct(input({ sku: 'MLK-1', title: 'Milk 1L', barcode: '6221000000017' }));
    await createProduct(
      input({ sku: 'MLK-2', title: 'MLK-1 crate', barcode: '6221000000024', additionalBarcodes: ['400'] }),
    );
    await createProduct(input({ sku: 'CHOC', title: 'Chocolate bar' }));
    await createProduct(input({ sku: 'TEA-L', title: 'شاي ليبتون' }));
    await createProduct(input({ sku: 'PEPSI', title: 'بيبسي كانز' }));
    await createProduct(input({ sku: 'RICE', title: 'أرز مصري' }));
  });
  afterEach(() => closeCatalog(c));

  it('answers an exact SKU or barcode with that one product before any fuzzy match', async () => {
    expect(titles(await searchProducts('MLK-1'))).toEqual(['Milk 1L']);
    expect(titles(await searchProducts(' 6221000000024 '))).toEqual(['MLK-1 crate']);
    expect(titles(await searchProducts('400'))).toEqual(['MLK-1 crate']);
    // Arabic-Indic digits are read as the ASCII code they stand for.
    expect(titles(await searchProducts('٦٢٢١٠٠٠٠٠٠٠١٧'))).toEqual(['Milk 1L']);
    expect(await searchProducts('   ')).toEqual([]);
  });

  it('finds Arabic and English titles despite typos and letter variants', async () => {
    const cases: [string, string][] = [
      ['choclate', 'Chocolate bar'],
      ['milk', 'Milk 1L'],
      ['شاى', 'شاي ليبتون'],
      ['بيبسى', 'بيبسي كانز'],
      ['ارز', 'أرز مصري'],
    ];
    for (const [term, title] of cases) expect(titles(await searchProducts(term))[0]).toBe(title);
  });

  it('folds the Arabic letter variants people write one for another, so either spelling finds the same', async () => {
    for (const [i, title] of ['إعادة طلب', 'إعادة تعبئة', 'علبة حلاوة', 'مياه معدنية', 'مستشفى'].entries()) {
      await createProduct(input({ sku: `FOLD-${i}`, title }));
    }
    const pairs: [string, string][] = [
      ['إعادة طلب', 'اعاده طلب'],
      ['ة', 'ه'],
      ['آ', 'ا'],
      ['مستشفى', 'مستشفي'],
    ];
    for (const [written, variant] of pairs) {
      expect(titles(await searchProducts(variant)), variant).toEqual(titles(await searchProducts(written)));
    }
    // What is shown keeps its own spelling.
    expect(titles(await searchProducts('اعاده طلب'))).toEqual(['إعادة طلب', 'إعادة تعبئة']);
  });

  it('never looks up a term with a blank exactly, and keeps to the limit', async () => {
    c.queries.length = 0;
    expect(titles(await searchProducts('MLK 1')).sort()).toEqual(['MLK-1 crate', 'Milk 1L']);
    expect(c.queries.some((q) => q.includes('AS rank'))).toBe(false);
    expect(await searchProducts('MLK 1', 1)).toHaveLength(1);
  });

  it('leaves inactive products out unless asked', async () => {
    const id = await createProduct(input({ sku: 'OLD-1', title: 'Old biscuits', barcode: '999' }));
    c.db.prepare('UPDATE products SET active = 0 WHERE id = ?').run(id);
    clearProductSearchCache();
    expect(await searchProducts('999')).toEqual([]);
    expect(await searchProducts('Old biscuits')).toEqual([]);
    expect(titles(await searchProducts('999', 20, true))).toEqual(['Old biscuits']);
    expect(titles(await searchProducts('old biscuit', 20, true))).toEqual(['Old biscuits']);
    expect(await findByBarcode('999')).toBeNull();
    expect(await findBySku('OLD-1')).toBeNull();
  });

  it('finds by barcode and SKU, also products stored with Arabic-Indic digits', async () => {
    expect((await findByBarcode('٤٠٠'))?.title).toBe('MLK-1 crate');
    expect((await findBySku(' MLK-2 '))?.title).toBe('MLK-1 crate');
    expect(await findByBarcode('MLK-2')).toBeNull();
    expect(await findBySku('6221000000017')).toBeNull();
    expect(await findByBarcode('')).toBeNull();

    insertProduct(c.db, { sku: 'SK-٧٧', barcode: '٥٥٥١', title: 'Dates' });
    clearProductSearchCache();
    const byBarcode = await findByBarcode('5551');
    expect(byBarcode).toMatchObject({ title: 'Dates', barcode: '5551', sku: 'SK-77' });
    expect((await findBySku('SK-77'))?.title).toBe('Dates');
  });

  it('caches the index until a catalogue change clears it', async () => {
    await searchProducts('milk');
    await searchProducts('tea');
    expect(indexReads()).toBe(1);
    insertProduct(c.db, { sku: 'X', title: 'Mango juice' });
    expect(await searchProducts('mango')).toEqual([]);
    await createProduct(input({ sku: 'Y', title: 'Mango nectar' }));
    expect(titles(await searchProducts('mango')).sort()).toEqual(['Mango juice', 'Mango nectar']);
  });

  it('shares one build between callers and discards a build overtaken by a clear', async () => {
    clearProductSearchCache();
    const before = indexReads();
    const [a, b] = await Promise.all([getSearchIndex('active'), getSearchIndex('active')]);
    expect(a).toBe(b);
    expect(indexReads()).toBe(before + 1);

    clearProductSearchCache();
    const overtaken = getSearchIndex('active');
    clearProductSearchCache();
    await overtaken;
    const next = await getSearchIndex('active');
    expect(next).not.toBe(await overtaken);
    expect(indexReads()).toBe(before + 3);
  });

  it('builds in turns at start-up, leaving the page its turns, and finishes at once when a search waits', async () => {
    for (let i = 0; i < 3000; i += 1) insertProduct(c.db, { sku: `TURN-${i}`, title: `Turned item ${i}` });
    const list = (await getSearchIndex('all')).products.filter((p) => p.active);
    const whole = buildProductSearchIndex(list);
    clearProductSearchCache();
    // A page-side task that wants to run while the build goes on: it gets turns in between. Idle
    // periods with no time left each do one step of the build, however fast the machine builds.
    // Both take the event loop's next turn (setImmediate, in the order asked), never a wait for time.
    const idle = globalThis as { requestIdleCallback?: unknown };
    idle.requestIdleCallback = (callback: (deadline: { timeRemaining(): number }) => void) =>
      setImmediate(() => callback({ timeRemaining: () => 0 }));
    let turns = 0;
    let building = true;
    const probe = () => {
      if (!building) return;
      turns += 1;
      setImmediate(probe);
    };
    let index;
    try {
      const warm = getSearchIndex('active', { inTurns: true });
      setImmediate(probe);
      index = await warm;
    } finally {
      delete idle.requestIdleCallback;
    }
    building = false;
    expect(turns).toBeGreaterThan(2);
    for (const term of ['turned 12', 'item 2999', 'milk', 'TURN-7']) {
      expect(
        index.search(term, 20).map((p) => p.id),
        term,
      ).toEqual(whole.search(term, 20).map((p) => p.id));
    }
    // A search that arrives during a build in turns gets the same answer without waiting for idle time.
    clearProductSearchCache();
    const slow = getSearchIndex('active', { inTurns: true });
    expect(titles(await searchProducts('turned item 17', 1))).toEqual(titles(whole.search('turned item 17', 1)));
    expect(await slow).toBe(await getSearchIndex('active'));
  });

  it('reads a large catalogue with its extra barcodes in one statement for all of them, oldest first', async () => {
    const alias = c.db.prepare(
      `INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?)`,
    );
    const ids: string[] = [];
    for (let i = 0; i < 1200; i += 1)
      ids.push(
        insertProduct(c.db, { id: `big-${String(i).padStart(4, '0')}`, sku: `BIG-${i}`, title: `Bulk item ${i}` }),
      );
    // Extra barcodes across the whole list, written newest first, one removed, and one of a deleted product.
    alias.run('a3', ids[1100], '٧٧٠٣', '2026-01-03T00:00:00.000Z', '2026-01-03T00:00:00.000Z', null);
    alias.run('a2', ids[1100], '7702', '2026-01-02T00:00:00.000Z', '2026-01-02T00:00:00.000Z', null);
    alias.run('a1', ids[5], '7701', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', null);
    alias.run('a0', ids[5], '7700', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z');
    const gone = insertProduct(c.db, { sku: 'GONE', title: 'Bulk item gone', deleted_at: '2026-01-02T00:00:00.000Z' });
    alias.run('a4', gone, '7704', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', null);
    clearProductSearchCache();
    c.queries.length = 0;
    const index = await getSearchIndex('active');
    expect(c.queries.filter((q) => q.includes('FROM product_barcodes'))).toHaveLength(1);
    const byId = new Map(index.products.map((p) => [p.id, p]));
    expect(byId.get(ids[1100])?.barcodes).toEqual(['7702', '7703']);
    expect(byId.get(ids[5])?.barcodes).toEqual(['7701']);
    expect(byId.get(ids[700])?.barcodes).toEqual([]);
    expect(byId.has(gone)).toBe(false);
    expect(titles(await searchProducts('7703'))[0]).toBe('Bulk item 1100');
  });

  it('gives exactly what a plain Fuse.js search of the same records gives', async () => {
    let seed = 7;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = <T>(list: readonly T[]) => list[Math.floor(rand() * list.length)];
    const words = [
      'Milk',
      'TEA',
      'Coffee',
      'Rice',
      'sugar',
      'Oil',
      'Biscuit',
      'İstanbul',
      'Crème',
      'Golden',
      '1L',
      '500g',
      'حليب',
      'شاي',
      'قهوة',
      'أرز',
      'سكر',
      'بسكويت',
      'جبنة',
      'مكرونة',
      'إسطنبول',
      'آيس',
      'مياه',
      'زبادى',
      'شوكولاتة',
    ];
    const list: Product[] = [];
    for (let i = 0; i < 1500; i += 1) {
      const title = `${pick(words)} ${pick(words)} ${Math.floor(rand() * 1000)}`;
      list.push({
        id: `p${i}`,
        sku: rand() < 0.5 ? `SKU-${String(i).padStart(5, '0')}` : `sku${i}`,
        barcode: rand() < 0.8 ? String(6220000000000 + i * 37) : null,
        barcodes: rand() < 0.2 ? [String(9990000 + i), `X${i}`] : [],
        title,
      } as unknown as Product);
    }
    // Twins score alike on every field: only their positions tell them apart.
    for (let i = 0; i < 40; i += 1) {
      const twin = list[i * 7];
      list.push({ ...twin, id: `t${i}` } as Product);
    }
    list.sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : 0));
    const ours = buildProductSearchIndex(list);
    const plain = new Fuse(list, PRODUCT_SEARCH_OPTIONS);
    const terms = [
      // Typos and case.
      'm',
      'mi',
      'milk',
      'MILK',
      'mlik',
      'milj',
      'cofee',
      'coffe',
      'biscit',
      'suger',
      'golden rice',
      'rice 12',
      'istanbul',
      'creme',
      // SKUs and barcodes, whole, cut short, with a slip.
      'sku-14',
      'SKU-00042',
      'sku 42',
      'sku42',
      'SKU-0O042',
      '622000',
      '6220000000370',
      '622000000037',
      '6220000010',
      '99900',
      '9990012',
      'x1',
      // Arabic spelling variants: taa marbuta and haa, yaa and alif maqsura, hamza forms.
      'شاى',
      'بسكوت',
      'قهوه',
      'ارز',
      'إرز',
      'جبنه',
      'مكرونه',
      'زبادي',
      'اسطنبول',
      'ايس',
      'مياة',
      'شوكولاته',
      'حليب 1L',
      'zzzz',
      'q',
      'ـ',
    ];
    for (let i = 0; i < 60; i += 1) {
      const source = pick(list);
      const field = pick([source.title, source.title, source.sku ?? '', source.barcode ?? '']);
      const start = Math.floor(rand() * field.length);
      let term = field.slice(start, start + 2 + Math.floor(rand() * 12));
      if (term.length > 3) term = term.slice(0, 1) + term.slice(2) + pick(['a', 'ي', '7', '', 'ة']);
      terms.push(term);
    }
    // Slips of the hand on titles, SKUs and barcodes: a letter dropped, doubled, swapped with the next or replaced.
    const slip = (text: string): string => {
      const at = Math.floor(rand() * Math.max(1, text.length - 1));
      switch (Math.floor(rand() * 4)) {
        case 0:
          return text.slice(0, at) + text.slice(at + 1);
        case 1:
          return text.slice(0, at + 1) + text.slice(at);
        case 2:
          return text.slice(0, at) + text.charAt(at + 1) + text.charAt(at) + text.slice(at + 2);
        default:
          return text.slice(0, at) + pick(['e', 'o', '0', '1', 'ى', 'ه', 'ا']) + text.slice(at + 1);
      }
    };
    // The spellings a cashier types for the same Arabic word.
    const respell = (text: string): string =>
      text
        .replace(/[أإآ]/g, 'ا')
        .replace(/ة/g, 'ه')
        .replace(/ي(?=\s|$)/g, 'ى');
    for (let i = 0; i < 120; i += 1) {
      const source = pick(list);
      const field = pick([
        source.title,
        source.title,
        source.sku ?? '',
        source.barcode ?? '',
        source.barcodes?.[0] ?? source.title,
      ]);
      const start = Math.floor(rand() * Math.max(1, field.length - 4));
      const piece = field.slice(start, start + 3 + Math.floor(rand() * 14));
      terms.push(i % 3 === 0 ? respell(piece) : slip(i % 2 === 0 ? piece : piece.toUpperCase()));
    }
    // The longest pattern bounded as one piece, and the first one past it.
    terms.push(
      'golden milk 500g golden milk 50',
      'golden milk 500g golden milk 500',
      'golden milk 500g golden milk 500g',
    );
    terms.push('a long product name typed in full by someone, over thirty-two characters');
    let pruned = 0;
    let stopped = 0;
    const stop = new AbortController();
    for (const term of terms) {
      const matches = plain.search(term).map((r) => r.item.id);
      const expected = matches.slice(0, 50);
      expect(
        ours.search(term, 50).map((p) => p.id),
        term,
      ).toEqual(expected);
      // Scored in turns, slice by slice, the answer is the same.
      expect(
        (await ours.searchInTurns(term, 50, stop.signal)).map((p) => p.id),
        term,
      ).toEqual(expected);
      // The first five in order are the first five of the fifty.
      expect(
        ours.search(term, 5).map((p) => p.id),
        term,
      ).toEqual(expected.slice(0, 5));
      const work = ours.work(term, 5);
      expect(work.matchable).toBeGreaterThanOrEqual(matches.length);
      if (work.matchable < list.length) pruned += 1;
      if (work.scored < matches.length) stopped += 1;
    }
    // The filter must actually leave products out for most terms, and the
    // bound stop scoring early for many, or they only cost time.
    expect(pruned).toBeGreaterThan(terms.length / 2);
    expect(stopped).toBeGreaterThan(terms.length / 4);
  }, 300_000); // a few hundred searches of 1,500 products: minutes when every core is busy

  it('through searchProducts, gives what plain Fuse.js gives on the folded records and term: words, digits, SKUs, barcodes', async () => {
    let seed = 11;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = <T>(list: readonly T[]) => list[Math.floor(rand() * list.length)];
    const words = [
      'Milk',
      'TEA',
      'Coffee',
      'Rice',
      'Golden',
      '1L',
      '500g',
      'حليب',
      'شاي',
      'قهوة',
      'أرز',
      'مكرونة',
      'إسطنبول',
      'آيس',
      'زبادى',
      'مستشفى',
    ];
    const alias = c.db.prepare(
      `INSERT INTO product_barcodes (id, product_id, barcode, created_at, updated_at) VALUES (?, ?, ?, ?, ?)`,
    );
    for (let i = 0; i < 1500; i += 1) {
      const id = insertProduct(c.db, {
        id: `q${String(i).padStart(4, '0')}`,
        sku: rand() < 0.5 ? `SKU-${String(i).padStart(5, '0')}` : `sku${i}`,
        barcode: rand() < 0.8 ? String(6220000000000 + i * 37) : null,
        title: `${pick(words)} ${pick(words)} ${Math.floor(rand() * 1000)}`,
      });
      if (rand() < 0.2)
        alias.run(`a${i}`, id, String(9990000 + i), '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');
    }
    clearProductSearchCache();
    const records = (await getSearchIndex('active')).products;
    // Plain Fuse.js, knowing nothing of the folding: the records' fields folded beforehand, its own getFn.
    const { getFn: _folding, ...plainOptions } = PRODUCT_SEARCH_OPTIONS;
    const fold = (text: string | null | undefined) => (typeof text === 'string' ? foldArabicLetters(text) : text);
    const plain = new Fuse(
      records.map((p) => ({
        id: p.id,
        title: fold(p.title),
        sku: fold(p.sku),
        barcode: fold(p.barcode),
        barcodes: (p.barcodes ?? []).map((b) => fold(b)),
      })),
      plainOptions as IFuseOptions<{ id: string }>,
    );
    const codes = (p: Product) => [p.sku, p.barcode, ...(p.barcodes ?? [])];
    const terms = [
      // Digits: barcode prefixes and pieces, with slips, in Arabic-Indic digits too.
      '6',
      '62',
      '622000',
      '6220000',
      '62200000',
      '6220000000370',
      '622000000037',
      '62200001',
      '6220000010',
      '٦٢٢٠٠٠',
      '٦٢٢٠٠٠٠٠٠٣٧٠',
      '999',
      '99900',
      '9990012',
      '0000',
      '1234',
      '37',
      '00042',
      // SKUs, whole, cut short and slipped.
      'SKU',
      'SKU-0004',
      'SKU-00042',
      'sku 42',
      'sku42',
      'sku4',
      'SKU-0O042',
      'sku-1',
      'SKU 123',
      // Words and Arabic spellings.
      'milk',
      'golden rice',
      'شاى',
      'قهوه',
      'ارز',
      'اسطنبول',
      'ايس',
      'مستشفي',
      'حليب 1L',
      'zzzz',
    ];
    for (let i = 0; i < 40; i += 1) {
      const source = pick(records);
      const field = pick([
        source.sku ?? '',
        source.barcode ?? '',
        source.barcodes?.[0] ?? source.sku ?? '',
        source.title,
      ]);
      const start = Math.floor(rand() * Math.max(1, field.length - 3));
      terms.push(field.slice(start, start + 2 + Math.floor(rand() * 10)));
    }
    let exact = 0;
    for (const term of terms) {
      const text = searchTermOf(term);
      const ours = (await searchProducts(term, 50)).map((p) => p.id);
      if (text === '') {
        expect(ours, term).toEqual([]);
        continue;
      }
      const hit = !/\s/.test(text) && records.some((p) => codes(p).includes(text));
      if (hit) {
        // An exact code is answered by that one product, before any fuzzy match.
        exact += 1;
        expect(ours, term).toHaveLength(1);
        expect(codes(records.find((p) => p.id === ours[0])!), term).toContain(text);
        continue;
      }
      expect(ours, term).toEqual(plain.search(foldArabicLetters(text), { limit: 50 }).map((r) => r.item.id));
    }
    expect(exact).toBeGreaterThan(0);
  }, 300_000);

  it('gives what plain Fuse.js gives where digits, SKUs and ties decide: shared barcode prefixes, long runs of one digit, exact titles, duplicates', async () => {
    let seed = 3;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = <T>(list: readonly T[]) => list[Math.floor(rand() * list.length)];
    const words = ['Milk', 'Tea', 'Rice', 'Golden', '1L', '500g', 'شاي', 'أرز'];
    const list: Product[] = [];
    // More products than one stretch of a search in turns bounds, most with barcodes sharing a long prefix of zeros.
    for (let i = 0; i < 9000; i += 1) {
      const title = rand() < 0.02 ? pick(words) : `${pick(words)} ${pick(words)} ${i % 500}`;
      list.push({
        id: `p${i}`,
        sku: `SKU-${String(i).padStart(5, '0')}`,
        barcode: String(6220000000000 + i * 7),
        barcodes: i % 9 === 0 ? [String(9990000000000 + i), '00000000'] : [],
        title,
      } as unknown as Product);
    }
    // Duplicates: the same fields under another id, so only their positions rank them.
    for (let i = 0; i < 30; i += 1) list.push({ ...list[i * 251], id: `d${i}` } as Product);
    list.sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : 0));
    const ours = buildProductSearchIndex(list);
    const plain = new Fuse(list, PRODUCT_SEARCH_OPTIONS);
    const terms = [
      '62200000',
      '6220000',
      '622000001',
      '0000000',
      '000000000',
      '00000000',
      '99900000',
      '6220000000007',
      '٦٢٢٠٠٠٠',
      'SKU-0421',
      'sku-04210',
      'SKU 123',
      'sku',
      '1234',
      '499',
      'milk',
      'tea',
      'شاي',
      'golden milk 1l',
    ];
    const ids = (products: readonly Product[]) => products.map((p) => p.id);
    for (const term of terms) {
      const folded = foldArabicLetters(searchTermOf(term));
      for (const limit of [1, 20, 400]) {
        const expected = plain.search(folded, { limit }).map((r) => r.item.id);
        expect(ids(ours.search(folded, limit)), `${term} ${limit}`).toEqual(expected);
      }
      // Two searches in turns at once, as two screens may run them, each get their own answer.
      const [a, b] = await Promise.all([
        ours.searchInTurns(folded, 20, new AbortController().signal),
        ours.searchInTurns('tea 1l', 20, new AbortController().signal),
      ]);
      expect(ids(a), term).toEqual(plain.search(folded, { limit: 20 }).map((r) => r.item.id));
      expect(ids(b), term).toEqual(plain.search('tea 1l', { limit: 20 }).map((r) => r.item.id));
    }
    // Two products Fuse.js scores alike, the later one's cheap bound far below its score: the earlier one still ranks first.
    const tie = [
      { id: 'first', sku: 'A1', barcode: null, barcodes: [], title: 'abxd qq' },
      { id: 'second', sku: 'B1', barcode: null, barcodes: [], title: 'ab dcd' },
    ] as unknown as Product[];
    const plainTie = new Fuse(tie, PRODUCT_SEARCH_OPTIONS);
    for (const limit of [1, 2]) {
      expect(ids(buildProductSearchIndex(tie).search('abcd', limit))).toEqual(
        plainTie.search('abcd', { limit }).map((r) => r.item.id),
      );
    }
    // The cheap bound leaves the Fuse.js scoring of such terms to a few products.
    expect(ours.work('62200000', 20).scored).toBeLessThan(200);
    expect(ours.work('SKU-0421', 20).bounded).toBeLessThan(list.length / 2);
  }, 300_000);

  it('gives what plain Fuse.js gives for codes holding the term whole at any offset, up to and past the longest placed by position', () => {
    let seed = 5;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = <T>(list: readonly T[]) => list[Math.floor(rand() * list.length)];
    const list: Product[] = [];
    for (let i = 0; i < 3000; i += 1) {
      const zeros = '0'.repeat(i % 6);
      list.push({
        id: `p${i}`,
        // Codes of 13 to 18 units, upper case, and one whose lower case is a unit longer (İ).
        sku: pick([
          `SKU-${i}`,
          `A${i}-${i % 7}`,
          `ab-İ${String(i).padStart(12, '0')}`,
          `${zeros}${6220000000000 + i}`,
          `X-${zeros}${i}-${zeros}`,
        ]),
        barcode: pick([String(6220000000000 + i * 13), `00${6220000000000 + i * 13}`, `${zeros}${9990000 + i}`, null]),
        // A code's pieces spread over two barcodes of a list hold it nowhere whole.
        barcodes: i % 5 === 0 ? [`${i}`, `0000${i}`] : i % 7 === 0 ? ['6220', `000${i % 10}`] : [],
        title: `Item ${i % 50}`,
      } as unknown as Product);
    }
    const ours = buildProductSearchIndex(list);
    const plain = new Fuse(list, PRODUCT_SEARCH_OPTIONS);
    const terms = [
      '6220000000000',
      '622000000001',
      '0062200000000',
      '0006220000000001',
      '00062200000000012',
      '000622000000000123',
      '6220000',
      '62200003',
      '0000',
      '00000',
      '000000',
      '62200000',
      'sku-1',
      'a12-',
      'ab-i̇0000',
      'ab-İ0000',
      'i̇00000000001',
      '000000000012',
      'x-000',
      '-0000',
      '',
      '0',
      '6',
      'a',
      '-',
      'ا',
      'سكو-12',
      'skuu-12',
      'sk-12',
      '6220000000000000000000000000000000',
    ];
    for (let i = 0; i < 80; i += 1) {
      const source = pick(list);
      const code = pick([
        source.sku ?? '',
        source.barcode ?? source.sku ?? '',
        source.barcodes?.[1] ?? source.sku ?? '',
      ]).toLowerCase();
      const start = Math.floor(rand() * Math.max(1, code.length - 2));
      terms.push(code.slice(start, start + 2 + Math.floor(rand() * 16)));
    }
    for (const term of terms) {
      for (const limit of [1, 20]) {
        expect(
          ours.search(term, limit).map((p) => p.id),
          `${term} ${limit}`,
        ).toEqual(plain.search(term, { limit }).map((r) => r.item.id));
      }
    }
    // Codes holding the term only with errors are left to the bound of their errors.
    expect(ours.work('62200000', 20).bounded).toBeLessThan(list.length / 4);
  }, 300_000);

  it('gives what plain Fuse.js gives for titles holding the characters and digits of a code out of place, and leaves out those whose pairs only share a bucket with the pieces of the term', () => {
    let seed = 11;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = <T>(list: readonly T[]) => list[Math.floor(rand() * list.length)];
    const words = [
      'Sun',
      'Milk',
      'Oil',
      'Tomato',
      'Juice',
      'Biscuit',
      'Husk',
      'Tusk',
      'sss',
      'kkk',
      'uuu',
      'حليب',
      'سكر',
      'شاي',
    ];
    // The term's digits in order, out of order, repeated, cut, in Arabic-Indic digits.
    const numbers = ['10421', '4210', '0421', '04210421', '1240', '0412', '00421', '42100', '1', '250g', '٠٤٢١'];
    const list: Product[] = [];
    for (let i = 0; i < 2000; i += 1) {
      // Codes holding the term at offsets either side of 16 and of 32.
      const offset = 12 + (i % 24);
      list.push({
        id: `p${i}`,
        sku: pick([
          `SKU-${String(i).padStart(5, '0')}`,
          `${'x'.repeat(offset)}sku-0421`,
          `${'0'.repeat(offset)}0421`,
          `SKU-${i}`,
        ]),
        barcode: pick([String(6220000000000 + i * 7), `${'9'.repeat(offset)}62200000`, null]),
        barcodes: i % 9 === 0 ? [`${'-'.repeat(i % 20)}0421`] : [],
        title: `${pick(words)} ${pick(words)} ${pick(['', '-', ' - '])}${pick(numbers)} ${pick(numbers)}`,
      } as unknown as Product);
    }
    // Every character of "sku-0421" but the dash, none of its pieces in place but "u-", whose pair
    // shares its bucket with "il": four errors at least, though the pairs alone allow three.
    const decoys = 300;
    for (let i = 0; i < decoys; i += 1) {
      list.push({
        id: `d${i}`,
        sku: `ITEM${i % 10}`,
        barcode: null,
        barcodes: [],
        title: `Kus Milk ${pick(['4012', '4102', '2410'])}`,
      } as unknown as Product);
    }
    const ours = buildProductSearchIndex(list);
    const plain = new Fuse(list, PRODUCT_SEARCH_OPTIONS);
    const terms = [
      'sku-0421',
      'SKU-0421',
      'sku 0421',
      'skuu-0421',
      'ksu-0421',
      'sku-4021',
      '0421',
      '10421',
      'u-04',
      'sss',
      'kkk-0',
      'uuuu',
      'حليب 0421',
      'سكر-0421',
      'شاى',
      '62200000',
      '99962200000',
      'kus milk',
      'milk 4012',
    ];
    for (const term of terms) {
      for (const limit of [1, 20]) {
        expect(
          ours.search(term, limit).map((p) => p.id),
          `${term} ${limit}`,
        ).toEqual(plain.search(term, { limit }).map((r) => r.item.id));
      }
    }
    expect(plain.search('sku-0421').some((r) => r.item.id.startsWith('d'))).toBe(false);
    expect(ours.work('sku-0421', 20).matchable).toBeLessThanOrEqual(list.length - decoys);
  }, 300_000);

  it('indexes every product as Fuse.js does, whatever its fields hold, and searches them alike', () => {
    const odd = [
      { id: 'plain', title: 'Milk 1L', sku: 'SKU-1', barcode: '622', barcodes: [] },
      // Blank texts are left out, a list keeps its positions; list items are not folded, texts are.
      { id: 'blanks', title: '  ', sku: '', barcode: null, barcodes: ['', ' \t', '٦٢٢', null, 'آيس', '\u00a0'] },
      { id: 'spaces', title: 'شاي\u00a0أخضر\tكبير', sku: 'إسطنبول', barcode: undefined },
      { id: 'wide', title: '\u3000', sku: 'x y  z', barcode: '\u2028', barcodes: ['\ufeff', ' 9 '] },
      { id: 'folds', title: 'مستشفى مكرونة آيس', sku: 'ٱلشاي', barcode: 'ة', barcodes: ['أرز'] },
      // Values of other kinds, as Fuse.js itself reads them.
      { id: 'number', title: 'Oil', sku: 1234, barcode: false },
      { id: 'numbers', title: 'Crème İstanbul', sku: 42, barcode: true, barcodes: [7, 'x'] },
      { id: 'shapes', title: { en: 'Tea' }, sku: 'TEA', barcode: '1', barcodes: 'solo' },
      { id: 'nested', title: 'Rice', sku: 'sku', barcode: '9', barcodes: [['a', 'b'], 'c'] },
    ] as unknown as Product[];
    const fuseRecords = Fuse.createIndex(PRODUCT_SEARCH_OPTIONS.keys ?? [], odd, {
      getFn: PRODUCT_SEARCH_OPTIONS.getFn,
    }).toJSON().records;
    expect(odd.map((p, r) => indexRecordOf(p, r))).toEqual(fuseRecords);
    const ours = buildProductSearchIndex(odd);
    const plain = new Fuse(odd, PRODUCT_SEARCH_OPTIONS);
    const terms = [
      'milk',
      '622',
      '٦٢٢',
      'ايس',
      'اخضر كبير',
      'شاي',
      'اسطنبول',
      'istanbul',
      'x y z',
      '9',
      'مستشفي',
      'الشاي',
      'ه',
      'ارز',
      '42',
      '1234',
      'false',
      'true',
      '7',
      'x',
      'tea',
      'solo',
      'a,b',
      'c',
      'a term typed in full that is longer than thirty-two characters',
    ];
    for (const term of terms)
      expect(
        ours.search(term, 10).map((p) => p.id),
        term,
      ).toEqual(plain.search(term, { limit: 10 }).map((r) => r.item.id));
  });

  it('stops a search in turns once its signal is aborted', async () => {
    const list: Product[] = [];
    for (let i = 0; i < 20000; i += 1)
      list.push({
        id: `p${i}`,
        sku: `S${i}`,
        barcode: String(6220000000000 + i),
        barcodes: [],
        title: `Milk ${i}`,
      } as unknown as Product);
    const index = buildProductSearchIndex(list);
    const stop = new AbortController();
    stop.abort();
    await expect(index.searchInTurns('milk', 20, stop.signal)).rejects.toMatchObject({ name: 'AbortError' });
    // Aborted after its first block, while the page has its turn: it does not go on.
    expect(index.work('6220000').matchable).toBeGreaterThan(2048);
    const later = new AbortController();
    const running = index.searchInTurns('6220000', 20, later.signal);
    later.abort();
    await expect(running).rejects.toMatchObject({ name: 'AbortError' });
    // Through the operation, with a signal, the answer is the one without.
    expect(titles(await searchProducts('milk', 3, false, new AbortController().signal))).toEqual(
      titles(await searchProducts('milk', 3)),
    );
  });
});
