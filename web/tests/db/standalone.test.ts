import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Database from 'better-sqlite3';
import { join } from 'node:path';
import { fakeNative, type FakeNative } from '../support/native';
import { tempDir } from '../support/tempdir';
import { testSession, type TestSession } from '../support/session';
import { setInvoke } from '../../src/lib/native/invoke';
import { installSession } from '../../src/lib/runtime';
import { resetStoreMode, refreshStoreMode } from '../../src/lib/store/callPath';
import { resetDiagnosticsLimits } from '../../src/lib/diagnostics/diagnostics';
import {
  flushDatabaseBeforeBackup,
  getDb,
  getStartupWarning,
  inNativeTransaction,
  reencryptDatabaseNow,
  resetDatabaseAccess,
  runExclusiveDatabaseRestore,
  scheduleDatabaseReencryption,
  waitForDatabaseIdle,
} from '../../src/lib/db/standalone';

let dir: ReturnType<typeof tempDir>;
let dbPath: string;
let native: FakeNative;
let session: TestSession;

function rowsOnDisk(): { body: string }[] {
  const db = new Database(dbPath, { readonly: true });
  try {
    return db.prepare('SELECT body FROM notes ORDER BY id').all() as { body: string }[];
  } finally {
    db.close();
  }
}

/** A promise that can be settled from outside, to hold a native command open. */
function gate<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  dir = tempDir();
  dbPath = join(dir.path, 'pos.db');
  const db = new Database(dbPath);
  db.exec('CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)');
  db.close();
  native = fakeNative(dbPath);
  setInvoke(native.invoke);
  session = testSession();
  installSession(session);
  resetDatabaseAccess();
  resetStoreMode();
  resetDiagnosticsLimits();
});

afterEach(() => {
  vi.useRealTimers();
  native.close();
  setInvoke(null);
  installSession(null);
  dir.remove();
});

describe('getDb', () => {
  it('opens the database path through the SQL facility once and runs statements on it', async () => {
    const db = await getDb();
    expect(native.callsOf('shell:sql.load')).toEqual([{ command: 'shell:sql.load', args: { db: `sqlite:${dbPath}` } }]);
    expect(await db.execute('INSERT INTO notes (body) VALUES ($1)', ['one'])).toEqual({
      rowsAffected: 1,
      lastInsertId: 1,
    });
    expect(await db.select('SELECT body, id FROM notes WHERE body = $1', ['one'])).toEqual([{ body: 'one', id: 1 }]);
    await getDb();
    expect(native.callsOf('shell:sql.load')).toHaveLength(1);
    expect(rowsOnDisk()).toEqual([{ body: 'one' }]);
  });

  it('passes on a refusal of the path and tries again on the next call', async () => {
    native.on('get_db_path', () => {
      throw 'Database recovery required';
    });
    await expect(getDb()).rejects.toThrow('Database recovery required');
    native.on('get_db_path', () => dbPath);
    native.on('shell:sql.load', () => {
      throw 'unable to open database file';
    });
    await expect(getDb()).rejects.toThrow('unable to open database file');
    native.on('shell:sql.load', ({ db }) => db);
    await expect(getDb()).resolves.toBeTruthy();
    expect(native.callsOf('shell:sql.load')).toHaveLength(2);
  });

  it('is refused in register mode', async () => {
    native.on('store_register_status', () => ({ mode: 'register', storeId: 's', registerId: 'r', main: false }));
    native.on('store_register_boot', () => ({ permissions: [], onboarding: { required: false } }));
    await refreshStoreMode();
    await expect(getDb()).rejects.toThrow('The store service owns the business database');
    expect(native.callsOf('get_db_path')).toHaveLength(0);
  });

  it('reads the start-up warning', async () => {
    expect(await getStartupWarning()).toBeNull();
    native.startupWarning = 'Database recovery required';
    expect(await getStartupWarning()).toBe('Database recovery required');
  });
});

describe('inNativeTransaction', () => {
  it('commits a multi-statement write as one', async () => {
    const out = await inNativeTransaction(async (tx) => {
      await tx.execute('INSERT INTO notes (body) VALUES ($1)', ['a']);
      await tx.execute('INSERT INTO notes (body) VALUES ($1)', ['b']);
      return (await tx.select<{ n: number }>('SELECT COUNT(*) AS n FROM notes'))[0].n;
    });
    expect(out).toBe(2);
    expect(rowsOnDisk()).toEqual([{ body: 'a' }, { body: 'b' }]);
    expect(native.active()).toBeNull();
    const begin = native.callsOf('begin_transaction')[0];
    expect(begin.args).toEqual({ sessionToken: null });
    const token = native.calls.find((c) => c.command === 'transaction_execute')?.args.request as { token: string };
    expect(native.callsOf('commit_transaction')[0].args).toEqual({ token: token.token });
  });

  it('rolls back with the same token when the function fails, and the caller gets its own error', async () => {
    const failure = new Error('Line 2 is not sellable');
    await expect(
      inNativeTransaction(async (tx) => {
        await tx.execute('INSERT INTO notes (body) VALUES ($1)', ['a']);
        throw failure;
      }),
    ).rejects.toBe(failure);
    const request = native.callsOf('transaction_execute')[0].args.request as { token: string };
    expect(native.callsOf('rollback_transaction')[0].args).toEqual({ token: request.token });
    expect(native.callsOf('commit_transaction')).toHaveLength(0);
    expect(rowsOnDisk()).toEqual([]);
    expect(native.callsOf('report_crash_cmd')[0].args).toMatchObject({ errorType: 'transaction_failed' });
  });

  it('leaves nothing when a statement in the middle fails', async () => {
    await expect(
      inNativeTransaction(async (tx) => {
        await tx.execute('INSERT INTO notes (body) VALUES ($1)', ['a']);
        await tx.execute('INSERT INTO notes (body) VALUES ($1)', [null]);
        await tx.execute('INSERT INTO notes (body) VALUES ($1)', ['c']);
      }),
    ).rejects.toThrow(/^Execute transaction query: NOT NULL constraint failed/);
    expect(rowsOnDisk()).toEqual([]);
    expect(native.active()).toBeNull();
  });

  it('binds the signed-in session, so a revoked session fails the statement and rolls back', async () => {
    session.signIn({ id: 'e1', session_token: 'tok-1' });
    native.grantToken = 'tok-1';
    await expect(
      inNativeTransaction(async (tx) => {
        await tx.execute('INSERT INTO notes (body) VALUES ($1)', ['a']);
        native.grantToken = null; // signed out elsewhere
        await tx.execute('INSERT INTO notes (body) VALUES ($1)', ['b']);
      }),
    ).rejects.toThrow('Authenticated session required');
    expect(native.callsOf('begin_transaction')[0].args).toEqual({ sessionToken: 'tok-1' });
    expect(native.callsOf('rollback_transaction')).toHaveLength(1);
    expect(rowsOnDisk()).toEqual([]);
  });

  it('reports a refused begin and never calls the function', async () => {
    native.on('begin_transaction', () => {
      throw 'Another database transaction is already in progress';
    });
    const fn = vi.fn();
    await expect(inNativeTransaction(fn)).rejects.toThrow('Another database transaction is already in progress');
    expect(fn).not.toHaveBeenCalled();
    expect(native.callsOf('rollback_transaction')).toHaveLength(0);
    expect(native.callsOf('report_crash_cmd')).toHaveLength(1);
  });

  it('rolls back a failed commit and passes on the commit error', async () => {
    native.on('commit_transaction', () => {
      throw 'Commit transaction: disk I/O error';
    });
    await expect(
      inNativeTransaction(async (tx) => tx.execute("INSERT INTO notes (body) VALUES ('x')")),
    ).rejects.toThrow('Commit transaction: disk I/O error');
    expect(native.callsOf('rollback_transaction')).toHaveLength(1);
    expect(native.active()).toBeNull();
    expect(rowsOnDisk()).toEqual([]);
  });
});

describe('re-encryption', () => {
  it('runs once, 8 seconds after the last of a burst of writes', async () => {
    vi.useFakeTimers();
    scheduleDatabaseReencryption();
    await vi.advanceTimersByTimeAsync(2000);
    scheduleDatabaseReencryption();
    await vi.advanceTimersByTimeAsync(2000);
    scheduleDatabaseReencryption();
    await vi.advanceTimersByTimeAsync(7999);
    expect(native.callsOf('reencrypt_db')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.callsOf('reencrypt_db')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20000);
    expect(native.callsOf('reencrypt_db')).toHaveLength(1);
  });

  it('closes the SQL connection first; a getDb meanwhile waits and reopens it', async () => {
    await (await getDb()).execute("INSERT INTO notes (body) VALUES ('a')");
    const hold = gate();
    native.on('reencrypt_db', () => hold.promise);
    const running = reencryptDatabaseNow();
    const second = reencryptDatabaseNow();
    expect(second).toBe(running);
    let reopened = false;
    const next = getDb().then((db) => {
      reopened = true;
      return db;
    });
    await settle();
    expect(native.openSqlConnections()).toBe(0);
    expect(reopened).toBe(false);
    const order = native.calls.map((c) => c.command);
    expect(order.indexOf('shell:sql.close')).toBeLessThan(order.indexOf('reencrypt_db'));
    hold.resolve(null);
    await running;
    const db = await next;
    expect(native.callsOf('shell:sql.load')).toHaveLength(2);
    expect(await db.select('SELECT body FROM notes')).toEqual([{ body: 'a' }]);
    expect(native.callsOf('reencrypt_db')).toHaveLength(1);
  });

  it('keeps the connection when closing it fails', async () => {
    await getDb();
    native.on('shell:sql.close', () => {
      throw 'database is locked';
    });
    await expect(reencryptDatabaseNow()).rejects.toThrow('database is locked');
    expect(native.callsOf('reencrypt_db')).toHaveLength(0);
    await getDb();
    expect(native.callsOf('shell:sql.load')).toHaveLength(1);
  });

  it('a backup cancels the idle timer and re-encrypts at once; its failure stops the backup', async () => {
    vi.useFakeTimers();
    scheduleDatabaseReencryption();
    await flushDatabaseBeforeBackup();
    expect(native.callsOf('reencrypt_db')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(native.callsOf('reencrypt_db')).toHaveLength(1);
    native.on('reencrypt_db', () => {
      throw 'Encrypt database: disk full';
    });
    await expect(flushDatabaseBeforeBackup()).rejects.toThrow('Encrypt database: disk full');
  });
});

describe('exclusive restore', () => {
  it('re-encrypts first, refuses a second restore and a backup, and holds database access until it fails', async () => {
    await getDb();
    const hold = gate();
    const restore = runExclusiveDatabaseRestore(() => hold.promise);
    await expect(runExclusiveDatabaseRestore(async () => 1)).rejects.toThrow(
      'A database restore is already in progress',
    );
    await expect(flushDatabaseBeforeBackup()).rejects.toThrow('A database restore is already in progress');
    let opened = false;
    const waiting = getDb().then(() => {
      opened = true;
    });
    await settle();
    expect(native.callsOf('reencrypt_db')).toHaveLength(1);
    expect(native.openSqlConnections()).toBe(0);
    scheduleDatabaseReencryption(); // ignored while a restore owns the database
    expect(opened).toBe(false);
    hold.reject(new Error('Backup is damaged'));
    await expect(restore).rejects.toThrow('Backup is damaged');
    await waiting;
    expect(opened).toBe(true);
    await expect(runExclusiveDatabaseRestore(async () => 'ok')).resolves.toBe('ok');
  });

  it('after a successful restore every database access keeps waiting for the reload', async () => {
    await runExclusiveDatabaseRestore(async () => null);
    let settled = false;
    void waitForDatabaseIdle().then(() => {
      settled = true;
    });
    void getDb().then(() => {
      settled = true;
    });
    await settle();
    await settle();
    expect(settled).toBe(false);
  });
});
