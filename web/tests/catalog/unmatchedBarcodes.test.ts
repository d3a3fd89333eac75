import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  dismissUnmatchedBarcode,
  linkUnmatchedBarcode,
  listUnmatchedBarcodes,
  recordUnmatchedBarcode,
  resolveUnmatchedBarcode,
} from '../../src/lib/db/repositories/unmatchedBarcodes.repo';
import { createProduct } from '../../src/lib/db/repositories/productOps';
import { findByBarcode } from '../../src/lib/db/repositories/productSearch';
import { aliases, closeCatalog, input, openCatalog, outboxIds, type Catalog, type Rec } from './fixture';

let c: Catalog;
const entry = (code: string) =>
  c.db.prepare('SELECT * FROM unmatched_barcodes WHERE barcode = ?').get(code) as Rec | undefined;

describe('unmatched barcodes', () => {
  beforeEach(() => {
    c = openCatalog();
  });
  afterEach(() => closeCatalog(c));

  it('counts scans of a normalised code and brings handled codes back to the queue', async () => {
    await recordUnmatchedBarcode('  ١٢٣ ');
    expect(entry('123')).toMatchObject({ scan_count: 1, status: 'pending', resolved_at: null });
    const firstSeen = entry('123')!.first_seen_at;
    await recordUnmatchedBarcode('123');
    expect(entry('123')).toMatchObject({ scan_count: 2 });

    await dismissUnmatchedBarcode('123');
    expect(entry('123')).toMatchObject({ status: 'dismissed' });
    expect(entry('123')!.resolved_at).not.toBeNull();
    expect(await listUnmatchedBarcodes()).toEqual([]);
    await recordUnmatchedBarcode('123');
    expect(entry('123')).toMatchObject({
      scan_count: 3,
      status: 'pending',
      resolved_at: null,
      first_seen_at: firstSeen,
    });

    await resolveUnmatchedBarcode('١٢٣');
    expect(entry('123')).toMatchObject({ status: 'resolved' });
    await dismissUnmatchedBarcode('123');
    expect(entry('123')).toMatchObject({ status: 'resolved' });
    await dismissUnmatchedBarcode('unknown');
    expect(entry('unknown')).toBeUndefined();
    expect(outboxIds(c.db, 'unmatched_barcode')).toEqual([]);
  });

  it.each([[''], ['   '], ['x'.repeat(129)]])('refuses the code %j', async (raw) => {
    await expect(recordUnmatchedBarcode(raw)).rejects.toThrow('Invalid barcode');
  });

  it('lists at most 100 pending codes, most recently seen first, for inventory managers', async () => {
    const insert = c.db.prepare(
      "INSERT INTO unmatched_barcodes (barcode, first_seen_at, last_seen_at, status) VALUES (?, 'a', ?, ?)",
    );
    for (let i = 0; i < 150; i += 1)
      insert.run(
        `c${i}`,
        `2026-01-01T00:00:${String(i % 60).padStart(2, '0')}.${String(i).padStart(3, '0')}Z`,
        'pending',
      );
    insert.run('done', '2099-01-01T00:00:00.000Z', 'resolved');
    const list = await listUnmatchedBarcodes();
    expect(list).toHaveLength(100);
    expect(list.map((e) => e.barcode)).not.toContain('done');
    expect([...list].sort((a, b) => (a.last_seen_at < b.last_seen_at ? 1 : -1))).toEqual(list);
    c.session.grant([]);
    await expect(listUnmatchedBarcodes()).rejects.toThrow('Inventory permission required');
  });

  it('links a code to a product as an additional barcode and resolves it', async () => {
    const id = await createProduct(input({ barcode: '100' }));
    await recordUnmatchedBarcode('٧٧٧');
    c.db.prepare('DELETE FROM sync_outbox').run();
    expect(await findByBarcode('777')).toBeNull();

    await linkUnmatchedBarcode(' ٧٧٧ ', id);
    expect(aliases(c.db, id)).toEqual(['777']);
    expect(entry('777')).toMatchObject({ status: 'resolved' });
    expect(outboxIds(c.db, 'product')).toEqual([id]);
    expect((await findByBarcode('777'))?.id).toBe(id);

    // The primary barcode itself adds nothing but still resolves the entry.
    await recordUnmatchedBarcode('100');
    await linkUnmatchedBarcode('100', id);
    expect(aliases(c.db, id)).toEqual(['777']);
    expect(entry('100')).toMatchObject({ status: 'resolved' });
  });

  it('leaves the entry pending when the link fails', async () => {
    const inactive = await createProduct(input({ sku: 'OFF' }), false);
    await createProduct(input({ sku: 'ON', barcode: '555' }));
    const other = await createProduct(input({ sku: 'OTHER' }));
    await recordUnmatchedBarcode('555');
    await recordUnmatchedBarcode('556');
    await expect(linkUnmatchedBarcode('556', inactive)).rejects.toThrow('Product unavailable');
    await expect(linkUnmatchedBarcode('555', other)).rejects.toThrow('Product barcode is already in use: 555');
    expect(entry('555')).toMatchObject({ status: 'pending' });
    expect(entry('556')).toMatchObject({ status: 'pending' });
    expect(aliases(c.db, other)).toEqual([]);
  });
});
