// Test databases built from the same numbered migration files the native
// runner applies (src/migrations/NNNN_name.sql, in file-name order), plus a
// better-sqlite3 binding of the business operations' runtime.
import Database from 'better-sqlite3';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { DomainRuntime, Executor, ExecuteResult, Row } from '../../src/lib/runtime/types';
import { newUuidV7 } from '../../src/lib/domain/uuid';

export type SqliteDb = Database.Database;

export const MIGRATIONS_DIR =
  process.env.VORTHANE_MIGRATIONS_DIR ?? fileURLToPath(new URL('../../../src/migrations/', import.meta.url));

/**
 * The migration files in order. Missing files fail loudly: every schema test
 * would otherwise pass by running nothing.
 */
export function migrationFiles(dir: string = MIGRATIONS_DIR): string[] {
  const names = existsSync(dir) ? readdirSync(dir).filter((name) => /^\d+_.*\.sql$/.test(name)) : [];
  if (names.length === 0) {
    throw new Error(`No migration files in ${dir}: the schema tests cannot run (set VORTHANE_MIGRATIONS_DIR)`);
  }
  return names.sort();
}

/** Applies every migration file in order, each in its own transaction, recording it in _migrations. */
export function applyMigrations(db: SqliteDb, dir: string = MIGRATIONS_DIR): void {
  db.exec(
    "CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY,description TEXT,applied_at TEXT DEFAULT (datetime('now')))",
  );
  const applied = new Set(
    (db.prepare('SELECT version FROM _migrations').all() as { version: number }[]).map((r) => r.version),
  );
  for (const name of migrationFiles(dir)) {
    const version = Number.parseInt(name, 10);
    if (applied.has(version)) continue;
    const sql = readFileSync(join(dir, name), 'utf8');
    const description = name
      .replace(/^\d+_/, '')
      .replace(/\.sql$/, '')
      .replace(/_/g, ' ');
    db.transaction(() => {
      try {
        db.exec(sql);
      } catch (error) {
        throw new Error(`Migration v${version}: ${(error as Error).message}`);
      }
      db.prepare('INSERT INTO _migrations (version, description) VALUES (?, ?)').run(version, description);
    })();
  }
}

/** Opens a database (in memory unless a path is given) with the schema applied. */
export function openTestDb(path = ':memory:'): SqliteDb {
  const db = new Database(path);
  db.pragma('foreign_keys = ON');
  db.pragma('busy_timeout = 5000');
  applyMigrations(db);
  return db;
}

/** The values as better-sqlite3 named parameters: "$1" takes the first element. */
export function bindParameters(values: readonly unknown[]): Record<string, unknown> {
  const bound: Record<string, unknown> = {};
  values.forEach((value, index) => {
    bound[String(index + 1)] = bindValue(value);
  });
  return bound;
}

/** Binds a JSON value the way the native side does. */
export function bindValue(value: unknown): unknown {
  if (value === undefined || value === null) return null;
  if (typeof value === 'boolean') return value ? 1 : 0;
  if (typeof value === 'number') {
    return Number.isInteger(value) && Number.isSafeInteger(value) ? BigInt(value) : value;
  }
  if (typeof value === 'string') return value;
  if (typeof value === 'bigint') return value;
  return JSON.stringify(value);
}

/** Converts a row the way the native side does: BLOBs become arrays of byte values. */
export function convertRow(row: Row): Row {
  const out: Row = {};
  for (const key of Object.keys(row).sort()) {
    const value = row[key];
    if (Buffer.isBuffer(value)) out[key] = [...value];
    else if (typeof value === 'bigint') out[key] = Number(value);
    else out[key] = value;
  }
  return out;
}

export function selectRows(db: SqliteDb, query: string, values: readonly unknown[] = []): Row[] {
  const stmt = db.prepare(query);
  return (stmt.all(bindParameters(values)) as Row[]).map(convertRow);
}

export function executeStatement(db: SqliteDb, query: string, values: readonly unknown[] = []): ExecuteResult {
  const stmt = db.prepare(query);
  if (stmt.reader) {
    stmt.all(bindParameters(values));
    return { rowsAffected: 0, lastInsertId: null };
  }
  const info = stmt.run(bindParameters(values));
  return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
}

/** The desktop's SQL facility refuses a query given another number of values than it names. */
function checkValueCount(query: string, values: readonly unknown[]): void {
  const named = new Set(query.match(/\$\d+/g) ?? []).size + (query.match(/\?/g) ?? []).length;
  if (named !== values.length) throw new Error(`The query takes ${named} values but ${values.length} were given`);
}

export function sqliteExecutor(db: SqliteDb): Executor {
  return {
    async select<T = Row>(query: string, values: readonly unknown[] = []) {
      checkValueCount(query, values);
      return selectRows(db, query, values) as T[];
    },
    async execute(query: string, values: readonly unknown[] = []) {
      checkValueCount(query, values);
      return executeStatement(db, query, values);
    },
  };
}

export interface TestRuntimeOptions {
  register?: boolean;
  storeCommand?: DomainRuntime['storeCommand'];
  storePublic?: DomainRuntime['storePublic'];
  commitSaleCommand?: DomainRuntime['commitSaleCommand'];
  pinInUse?: DomainRuntime['pinInUse'];
}

/**
 * The business operations' runtime over one better-sqlite3 database, with
 * transactions as savepoints so that nested and failing work behaves as it
 * does in the store (released on success, rolled back on failure).
 */
export function sqliteRuntime(db: SqliteDb, options: TestRuntimeOptions = {}): DomainRuntime {
  const executor = sqliteExecutor(db);
  return {
    getDb: async () => {
      if (options.register) throw new Error('The store service owns the business database');
      return executor;
    },
    async inNativeTransaction<T>(fn: (tx: Executor) => Promise<T>): Promise<T> {
      db.exec('SAVEPOINT test_tx');
      try {
        const result = await fn(executor);
        db.exec('RELEASE SAVEPOINT test_tx');
        return result;
      } catch (error) {
        db.exec('ROLLBACK TO SAVEPOINT test_tx');
        db.exec('RELEASE SAVEPOINT test_tx');
        throw error;
      }
    },
    isStoreRegister: () => options.register === true,
    isStoreDatabase: () => false,
    storeCommand:
      options.storeCommand ??
      (async () => {
        throw new Error('Register transport is unavailable in this test');
      }),
    storePublic:
      options.storePublic ??
      (async () => {
        throw new Error('Public register transport is unavailable in this test');
      }),
    commitSaleCommand:
      options.commitSaleCommand ??
      (async () => {
        throw new Error('Sale writer is unavailable in this test');
      }),
    pinInUse:
      options.pinInUse ??
      (async () => {
        throw new Error('PIN hashes are unavailable in this test');
      }),
    uid: () => newUuidV7(),
  };
}
