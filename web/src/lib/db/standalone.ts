// The desktop UI's own database access in standalone mode: reads and single
// statements through the shell's SQL facility, multi-statement writes through
// the native frontend transaction, re-encryption once the UI has been quiet,
// and exclusive use of the database for restores and backups.
import { invoke } from '../native/invoke';
import { recordDiagnosticsEvent } from '../diagnostics/diagnostics';
import { session, type Executor, type ExecuteResult, type Row } from '../runtime';
import { isStoreRegister } from '../store/callPath';

export const REENCRYPT_IDLE_MS = 8000;

/** The shell's SQL facility commands. */
export const SQL_FACILITY = {
  load: 'shell:sql.load',
  execute: 'shell:sql.execute',
  select: 'shell:sql.select',
  close: 'shell:sql.close',
} as const;

export interface SqlHandle extends Executor {
  /** The facility's key of this database ("sqlite:" + path). */
  readonly key: string;
  close(): Promise<void>;
}

let cachedDb: Promise<SqlHandle> | null = null;
let runningReencryption: Promise<void> | null = null;
let pendingRestore: Promise<void> | null = null;
let releaseRestoreWaiters: (() => void) | null = null;
let idleTimer: ReturnType<typeof setTimeout> | null = null;

function executeResult(raw: unknown): ExecuteResult {
  if (Array.isArray(raw)) {
    return {
      rowsAffected: Number(raw[0] ?? 0),
      lastInsertId: raw[1] === undefined || raw[1] === null ? null : Number(raw[1]),
    };
  }
  const r = (raw ?? {}) as { rowsAffected?: unknown; lastInsertId?: unknown };
  return {
    rowsAffected: Number(r.rowsAffected ?? 0),
    lastInsertId: r.lastInsertId === undefined || r.lastInsertId === null ? null : Number(r.lastInsertId),
  };
}

async function loadDatabase(path: string): Promise<SqlHandle> {
  const key = await invoke<string>(SQL_FACILITY.load, { db: `sqlite:${path}` });
  return {
    key,
    async select<T = Row>(query: string, values: readonly unknown[] = []) {
      return invoke<T[]>(SQL_FACILITY.select, { db: key, query, values: [...values] });
    },
    async execute(query: string, values: readonly unknown[] = []) {
      return executeResult(await invoke(SQL_FACILITY.execute, { db: key, query, values: [...values] }));
    },
    async close() {
      // Without a db the facility closes every database it holds.
      await invoke(SQL_FACILITY.close, {});
    },
  };
}

export async function waitForDatabaseIdle(): Promise<void> {
  while (pendingRestore || runningReencryption) {
    if (pendingRestore) await pendingRestore;
    if (runningReencryption) await runningReencryption.catch(() => undefined);
  }
}

export async function getDb(): Promise<SqlHandle> {
  if (isStoreRegister()) throw new Error('The store service owns the business database');
  await waitForDatabaseIdle();
  if (!cachedDb) {
    const path = await invoke<string>('get_db_path');
    await waitForDatabaseIdle();
    if (!cachedDb) {
      const attempt = loadDatabase(path);
      cachedDb = attempt;
      attempt.catch(() => {
        if (cachedDb === attempt) cachedDb = null;
      });
    }
  }
  return cachedDb;
}

function transactionExecutor(token: string): Executor {
  return {
    async execute(query: string, values: readonly unknown[] = []) {
      const r = await invoke<{ rowsAffected?: number }>('transaction_execute', {
        request: { token, query, values: [...values] },
      });
      return { rowsAffected: Number(r?.rowsAffected ?? 0), lastInsertId: null };
    },
    async select<T = Row>(query: string, values: readonly unknown[] = []) {
      return invoke<T[]>('transaction_select', { request: { token, query, values: [...values] } });
    },
  };
}

export async function inNativeTransaction<T>(fn: (tx: Executor) => Promise<T>): Promise<T> {
  const sessionToken = session.user?.session_token ?? null;
  let token: string;
  try {
    token = await invoke<string>('begin_transaction', { sessionToken });
  } catch (error) {
    recordDiagnosticsEvent('transaction_failed', error);
    throw error;
  }
  try {
    const result = await fn(transactionExecutor(token));
    await invoke('commit_transaction', { token });
    return result;
  } catch (error) {
    recordDiagnosticsEvent('transaction_failed', error);
    await invoke('rollback_transaction', { token }).catch(() => undefined);
    throw error;
  }
}

export const inTransaction = inNativeTransaction;

function cancelIdleTimer(): void {
  if (idleTimer !== null) {
    clearTimeout(idleTimer);
    idleTimer = null;
  }
}

export function scheduleDatabaseReencryption(delay: number = REENCRYPT_IDLE_MS): void {
  if (isStoreRegister() || pendingRestore) return;
  cancelIdleTimer();
  idleTimer = setTimeout(() => {
    idleTimer = null;
    reencryptDatabaseNow().catch(() => undefined);
  }, delay);
}

export function reencryptDatabaseNow(): Promise<void> {
  if (runningReencryption) return runningReencryption;
  const cached = cachedDb;
  cachedDb = null;
  const run = (async () => {
    if (cached) {
      let handle: SqlHandle | null = null;
      try {
        handle = await cached;
      } catch {
        handle = null; // it never opened; nothing of ours to close
      }
      if (handle) {
        try {
          await handle.close();
        } catch (error) {
          if (!cachedDb) cachedDb = cached;
          throw error;
        }
      }
    }
    await invoke('reencrypt_db');
  })();
  runningReencryption = run;
  run
    .finally(() => {
      if (runningReencryption === run) runningReencryption = null;
    })
    .catch(() => undefined);
  return run;
}

export async function flushDatabaseBeforeBackup(): Promise<void> {
  if (isStoreRegister()) return;
  if (pendingRestore) throw new Error('A database restore is already in progress');
  cancelIdleTimer();
  await reencryptDatabaseNow();
}

export async function runExclusiveDatabaseRestore<T>(fn: () => Promise<T>): Promise<T> {
  if (pendingRestore) throw new Error('A database restore is already in progress');
  cancelIdleTimer();
  pendingRestore = new Promise<void>((resolve) => {
    releaseRestoreWaiters = resolve;
  });
  try {
    if (runningReencryption) await runningReencryption;
    else if (cachedDb) await reencryptDatabaseNow();
    // On success the restore keeps the database forever: the caller reloads.
    return await fn();
  } catch (error) {
    pendingRestore = null;
    releaseRestoreWaiters?.();
    releaseRestoreWaiters = null;
    throw error;
  }
}

export async function getStartupWarning(): Promise<string | null> {
  const warning = await invoke<string | null>('get_startup_warning');
  return typeof warning === 'string' ? warning : null;
}

/** Forgets all module state (a fresh page); for tests. */
export function resetDatabaseAccess(): void {
  cancelIdleTimer();
  cachedDb = null;
  runningReencryption = null;
  pendingRestore = null;
  releaseRestoreWaiters = null;
}
