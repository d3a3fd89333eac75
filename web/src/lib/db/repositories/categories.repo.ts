// Product categories: the filters of the catalogue screens and the choices of
// the product editor.
import { getDb, isStoreRegister, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { captureMutationContext, inMutation } from '../../domain/mutation';
import { nowIso } from '../../domain/util';
import { enqueueSync } from './syncOutbox.repo';
import { enqueueProductSnapshot } from './stock';
import { clearProductSearchCache } from './productSearch';

export interface Category {
  id: string;
  name: string;
  sort_order: number;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  is_synced: number;
}

export interface CategoryInput {
  name: string;
  sortOrder?: number;
}

export type CategoryPatch = Partial<CategoryInput>;

const CATEGORY_COLS = 'id, name, sort_order, created_at, updated_at, deleted_at, is_synced';

function numberOr0(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function mapCategory(row: Row): Category {
  return {
    id: String(row.id),
    name: String(row.name ?? ''),
    sort_order: numberOr0(row.sort_order),
    created_at: String(row.created_at ?? ''),
    updated_at: String(row.updated_at ?? ''),
    deleted_at: row.deleted_at === null || row.deleted_at === undefined ? null : String(row.deleted_at),
    is_synced: numberOr0(row.is_synced),
  };
}

function inventoryContext() {
  return captureMutationContext('manage_inventory', 'Inventory permission required');
}

function validName(name: unknown): string {
  const text = typeof name === 'string' ? name.trim() : '';
  if (text === '') throw new Error('Category name is required');
  return text;
}

function validSortOrder(value: unknown): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value))
    throw new Error('Category sort order must be an integer');
  return value;
}

async function enqueueCategorySnapshot(db: Executor, id: string, ts: string): Promise<void> {
  const rows = await db.select(`SELECT ${CATEGORY_COLS} FROM categories WHERE id = $1`, [id]);
  if (rows.length === 0) return;
  await enqueueSync(db, 'category', id, rows[0], ts);
}

/** Live categories by sort order, then name. */
export async function listCategories(): Promise<Category[]> {
  if (isStoreRegister()) return (await storeCommand('categories.listCategories', [])) as Category[];
  const db = await getDb();
  const rows = await db.select(
    `SELECT ${CATEGORY_COLS} FROM categories WHERE deleted_at IS NULL ORDER BY sort_order ASC, name ASC`,
  );
  return rows.map(mapCategory);
}

export async function getCategory(id: string): Promise<Category | null> {
  if (isStoreRegister()) return (await storeCommand('categories.getCategory', [id])) as Category | null;
  const db = await getDb();
  const rows = await db.select(`SELECT ${CATEGORY_COLS} FROM categories WHERE id = $1 AND deleted_at IS NULL`, [id]);
  return rows.length === 0 ? null : mapCategory(rows[0]);
}

/** Creates a category; returns its id. A name once used, even by a deleted category, is refused by the schema. */
export async function createCategory(input: CategoryInput): Promise<string> {
  if (isStoreRegister()) return (await storeCommand('categories.createCategory', [input])) as string;
  const check = inventoryContext();
  const name = validName(input?.name);
  const sortOrder = input?.sortOrder === undefined ? 0 : validSortOrder(input.sortOrder);
  const id = uid();
  const ts = nowIso();
  await inMutation(check, async (tx) => {
    await tx.execute(
      `INSERT INTO categories (id, name, sort_order, created_at, updated_at, is_synced) VALUES ($1, $2, $3, $4, $4, 0)`,
      [id, name, sortOrder, ts],
    );
    await enqueueCategorySnapshot(tx, id, ts);
  });
  return id;
}

export async function updateCategory(id: string, patch: CategoryPatch): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('categories.updateCategory', [id, patch]);
    return;
  }
  const check = inventoryContext();
  const assignments: [string, unknown][] = [];
  if (patch?.name !== undefined) assignments.push(['name', validName(patch.name)]);
  if (patch?.sortOrder !== undefined) assignments.push(['sort_order', validSortOrder(patch.sortOrder)]);
  if (assignments.length === 0) return;
  const ts = nowIso();
  await inMutation(check, async (tx) => {
    const sets = assignments.map(([column], i) => `${column} = $${i + 1}`).join(', ');
    const n = assignments.length;
    await tx.execute(`UPDATE categories SET ${sets}, updated_at = $${n + 1}, is_synced = 0 WHERE id = $${n + 2}`, [
      ...assignments.map(([, value]) => value),
      ts,
      id,
    ]);
    await enqueueCategorySnapshot(tx, id, ts);
  });
}

/** Soft-deletes a category and takes it off every product that had it, archived and deleted ones too. */
export async function deleteCategory(id: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('categories.deleteCategory', [id]);
    return;
  }
  const check = inventoryContext();
  const ts = nowIso();
  await inMutation(check, async (tx) => {
    const products = await tx.select<{ id: string }>('SELECT id FROM products WHERE category_id = $1', [id]);
    if (products.length > 0) {
      await tx.execute(
        'UPDATE products SET category_id = NULL, updated_at = $1, is_synced = 0 WHERE category_id = $2',
        [ts, id],
      );
      for (const product of products) await enqueueProductSnapshot(tx, String(product.id), ts);
    }
    await tx.execute('UPDATE categories SET deleted_at = $1, updated_at = $1, is_synced = 0 WHERE id = $2', [ts, id]);
    await enqueueCategorySnapshot(tx, id, ts);
  });
  clearProductSearchCache();
}
