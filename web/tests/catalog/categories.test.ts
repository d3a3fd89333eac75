import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  createCategory,
  deleteCategory,
  getCategory,
  listCategories,
  updateCategory,
} from '../../src/lib/db/repositories/categories.repo';
import { createProduct } from '../../src/lib/db/repositories/productOps';
import { searchProducts } from '../../src/lib/db/repositories/productSearch';
import { closeCatalog, input, openCatalog, outboxIds, productRow, type Catalog } from './fixture';

let c: Catalog;

describe('categories', () => {
  beforeEach(() => {
    c = openCatalog();
  });
  afterEach(() => closeCatalog(c));

  it('lists live categories by sort order, then name', async () => {
    await createCategory({ name: 'Bread', sortOrder: 2 });
    await createCategory({ name: 'Snacks', sortOrder: 1 });
    const drinks = await createCategory({ name: '  Drinks ', sortOrder: 1 });
    const gone = await createCategory({ name: 'Gone' });
    await deleteCategory(gone);
    expect((await listCategories()).map((k) => [k.name, k.sort_order])).toEqual([
      ['Drinks', 1],
      ['Snacks', 1],
      ['Bread', 2],
    ]);
    expect(await getCategory(drinks)).toMatchObject({ name: 'Drinks', deleted_at: null, is_synced: 0 });
    expect(await getCategory(gone)).toBeNull();
    expect(outboxIds(c.db, 'category')).toHaveLength(4);
  });

  it('validates names and sort orders', async () => {
    const cases: [Parameters<typeof createCategory>[0], string][] = [
      [{ name: '   ' }, 'Category name is required'],
      [{} as never, 'Category name is required'],
      [{ name: 'A', sortOrder: 1.5 }, 'Category sort order must be an integer'],
    ];
    for (const [value, message] of cases) await expect(createCategory(value)).rejects.toThrow(message);
    const id = await createCategory({ name: 'Dairy' });
    await expect(updateCategory(id, { name: '' })).rejects.toThrow('Category name is required');
    await deleteCategory(id);
    // Names stay taken by deleted categories: the schema refuses them.
    await expect(createCategory({ name: 'Dairy' })).rejects.toThrow(/UNIQUE/);
    c.session.grant([]);
    await expect(createCategory({ name: 'Other' })).rejects.toThrow('Inventory permission required');
  });

  it('updates only the keys given', async () => {
    const id = await createCategory({ name: 'Dairy', sortOrder: 3 });
    const before = await getCategory(id);
    c.db.prepare('DELETE FROM sync_outbox').run();
    await updateCategory(id, { name: undefined });
    expect(await getCategory(id)).toEqual(before);
    expect(outboxIds(c.db, 'category')).toEqual([]);
    await updateCategory(id, { sortOrder: 0 });
    expect(await getCategory(id)).toMatchObject({ name: 'Dairy', sort_order: 0 });
    expect(outboxIds(c.db, 'category')).toEqual([id]);
  });

  it('takes a deleted category off every product, archived and deleted ones too', async () => {
    const id = await createCategory({ name: 'Dairy' });
    const live = await createProduct(input({ sku: 'A', title: 'Milk', categoryId: id }));
    const archived = await createProduct(input({ sku: 'B', categoryId: id }), false);
    const deleted = await createProduct(input({ sku: 'C', categoryId: id }));
    const other = await createProduct(input({ sku: 'D' }));
    c.db.prepare("UPDATE products SET deleted_at = 'x' WHERE id = ?").run(deleted);
    expect((await searchProducts('Milk'))[0].category_id).toBe(id);
    c.db.prepare('DELETE FROM sync_outbox').run();

    await deleteCategory(id);
    for (const pid of [live, archived, deleted]) expect(productRow(c.db, pid).category_id).toBeNull();
    expect(outboxIds(c.db, 'product').sort()).toEqual([live, archived, deleted].sort());
    expect(outboxIds(c.db, 'product')).not.toContain(other);
    expect(c.db.prepare('SELECT deleted_at FROM categories WHERE id = ?').get(id)).not.toEqual({ deleted_at: null });
    // The search index was dropped with the change.
    expect((await searchProducts('Milk'))[0].category_id).toBeNull();
  });
});
