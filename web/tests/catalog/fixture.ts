// A migrated in-memory database with the business-operation runtime bound to
// it and a signed-in manager, plus small readers for the assertions.
import { openTestDb, sqliteRuntime, type SqliteDb } from '../support/db';
import { testSession, type TestSession } from '../support/session';
import { installRuntime, installSession, type DomainRuntime, type Executor } from '../../src/lib/runtime';
import { clearProductSearchCache } from '../../src/lib/db/repositories/productSearch';
import type { ProductInput } from '../../src/lib/db/repositories/productOps';

export const MANAGER = 'emp-manager';
export const ALL_PERMISSIONS = ['manage_inventory', 'manage_product_lifecycle'];

export interface Catalog {
  db: SqliteDb;
  session: TestSession;
  /** SQL text of every statement the operations ran, in order. */
  queries: string[];
  runtime: DomainRuntime;
}

/** Runs `onStatement` before each statement the operations send; for context-change tests. */
export let onStatement: ((query: string) => void) | null = null;
export function setOnStatement(fn: ((query: string) => void) | null): void {
  onStatement = fn;
}

export function openCatalog(): Catalog {
  const db = openTestDb();
  db.prepare(
    `INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at)
     VALUES (?, 'Manager', 'x', 'manager', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
  ).run(MANAGER);
  const base = sqliteRuntime(db);
  const queries: string[] = [];
  const spy = (tx: Executor): Executor => ({
    select(query, values) {
      queries.push(query);
      onStatement?.(query);
      return tx.select(query, values);
    },
    execute(query, values) {
      queries.push(query);
      onStatement?.(query);
      return tx.execute(query, values);
    },
  });
  const runtime: DomainRuntime = {
    ...base,
    getDb: async () => spy(await base.getDb()),
    inNativeTransaction: (fn) => base.inNativeTransaction((tx) => fn(spy(tx))),
  };
  installRuntime(runtime);
  const session = testSession();
  session.signIn({ id: MANAGER, role: 'manager' }, ALL_PERMISSIONS);
  installSession(session);
  clearProductSearchCache();
  setOnStatement(null);
  return { db, session, queries, runtime };
}

export function closeCatalog(catalog: Catalog): void {
  installSession(null);
  setOnStatement(null);
  clearProductSearchCache();
  catalog.db.close();
}

export function input(overrides: Partial<ProductInput> = {}): ProductInput {
  return { sku: 'SKU-1', title: 'Tea', costPrice: 100, sellingPrice: 150, taxRateBp: 0, ...overrides };
}

export type Rec = Record<string, unknown>;

export function productRow(db: SqliteDb, id: string): Rec {
  return db.prepare('SELECT * FROM products WHERE id = ?').get(id) as Rec;
}

export function aliases(db: SqliteDb, productId: string): string[] {
  return (
    db.prepare('SELECT barcode FROM product_barcodes WHERE product_id = ? ORDER BY created_at, id').all(productId) as {
      barcode: string;
    }[]
  ).map((r) => r.barcode);
}

export function outboxIds(db: SqliteDb, entity: string): string[] {
  return (
    db.prepare('SELECT record_id FROM sync_outbox WHERE entity = ? ORDER BY record_id').all(entity) as {
      record_id: string;
    }[]
  ).map((r) => r.record_id);
}

export function movements(db: SqliteDb, productId: string): Rec[] {
  return db
    .prepare(
      'SELECT delta_milli, reason, employee_id FROM stock_movements WHERE product_id = ? ORDER BY created_at, id',
    )
    .all(productId) as Rec[];
}

export function audits(db: SqliteDb, action: string): Rec[] {
  return (
    db
      .prepare('SELECT employee_id, details, created_at FROM audit_log WHERE action = ? ORDER BY id')
      .all(action) as Rec[]
  ).map((r) => ({ ...r, details: JSON.parse(String(r.details)) }));
}

/** Inserts a product row directly, as an import or an older version would have left it. */
export function insertProduct(db: SqliteDb, fields: Rec): string {
  const row: Rec = {
    id: `p-${Math.random().toString(36).slice(2)}`,
    sku: `S-${Math.random().toString(36).slice(2)}`,
    title: 'Item',
    created_at: '2026-01-01T00:00:00.000Z',
    updated_at: '2026-01-01T00:00:00.000Z',
    ...fields,
  };
  const keys = Object.keys(row);
  db.prepare(`INSERT INTO products (${keys.join(', ')}) VALUES (${keys.map((k) => '@' + k).join(', ')})`).run(row);
  return String(row.id);
}

export function openShift(db: SqliteDb, id = 'shift-1'): string {
  db.prepare(
    `INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at)
     VALUES (?, ?, '2026-01-01T08:00:00.000Z', 0, 'open', '2026-01-01T08:00:00.000Z', '2026-01-01T08:00:00.000Z')`,
  ).run(id, MANAGER);
  return id;
}
