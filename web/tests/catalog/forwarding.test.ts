import { afterEach, describe, expect, it } from 'vitest';
import { openTestDb, sqliteRuntime } from '../support/db';
import { installRuntime, installSession } from '../../src/lib/runtime';
import * as products from '../../src/lib/db/repositories/products.repo';
import * as categories from '../../src/lib/db/repositories/categories.repo';
import * as unmatched from '../../src/lib/db/repositories/unmatchedBarcodes.repo';

describe('on a register', () => {
  afterEach(() => installSession(null));

  it('forwards each operation unchanged to the store and returns its answer', async () => {
    const db = openTestDb();
    const sent: [string, unknown[]][] = [];
    installRuntime(
      sqliteRuntime(db, {
        register: true,
        storeCommand: async (name, args) => {
          sent.push([name, args]);
          return name === 'products.searchProducts' ? [{ id: 'p1' }] : null;
        },
      }),
    );
    const item = { sku: 'A', title: 'T', costPrice: 1, sellingPrice: 2, taxRateBp: 0 };
    const archive = {
      productId: 'p1',
      employeeId: 'e',
      expectedUpdatedAt: 't',
      disposition: 'keep' as const,
      reason: 'r',
    };
    expect(await products.searchProducts('milk', 5, true)).toEqual([{ id: 'p1' }]);
    await products.findByBarcode('١٢');
    await products.findBySku('A');
    await products.createProduct(item);
    await products.updateProduct('p1', { title: 'U' });
    await products.adjustStock({ productId: 'p1', deltaMilli: 1000, reason: 'manual_adjust' });
    await products.archiveProduct(archive);
    await products.replaceProduct({ ...archive, replacement: item });
    await products.reactivateProduct('p1', 't', 'e');
    await categories.listCategories();
    await categories.deleteCategory('k');
    await unmatched.recordUnmatchedBarcode(' 1 ');
    await unmatched.linkUnmatchedBarcode('1', 'p1');
    const request = { id: 'r', mode: 'count' as const, lines: [] };
    await products.listStockCountProducts();
    await products.loadInventoryWorkspaceDraft();
    await products.saveInventoryWorkspaceDraft(null);
    await products.commitInventoryWorkspace(request);
    await products.inventoryWorkspaceOutcome(request);
    expect(sent).toEqual([
      ['products.searchProducts', ['milk', 5, true]],
      ['products.findByBarcode', ['١٢']],
      ['products.findBySku', ['A']],
      ['products.createProduct', [item, true]],
      ['products.updateProduct', ['p1', { title: 'U' }, null]],
      ['products.adjustStock', [{ productId: 'p1', deltaMilli: 1000, reason: 'manual_adjust' }]],
      ['products.archiveProduct', [archive]],
      ['products.replaceProduct', [{ ...archive, replacement: item }]],
      ['products.reactivateProduct', ['p1', 't', 'e']],
      ['categories.listCategories', []],
      ['categories.deleteCategory', ['k']],
      ['unmatchedBarcodes.recordUnmatchedBarcode', [' 1 ']],
      ['unmatchedBarcodes.linkUnmatchedBarcode', ['1', 'p1']],
      ['products.listStockCountProducts', []],
      ['products.loadInventoryWorkspaceDraft', []],
      ['products.saveInventoryWorkspaceDraft', [null]],
      ['products.commitInventoryWorkspace', [request]],
      ['products.inventoryWorkspaceOutcome', [request]],
    ]);
    db.close();
  });
});
