// The store's binding of the business operations' seam, on the host
// functions of its engine: every statement goes to the one transaction the
// executor opened for this command, a repository's own transaction becomes a
// savepoint inside it, and the session is the command's cashier.
import type { DomainRuntime, DomainSession, ExecuteResult, Executor, Row, SessionUser } from '../../lib/runtime';

export const storeExecutor: Executor = {
  async execute(query: string, values: readonly unknown[] = []): Promise<ExecuteResult> {
    return JSON.parse(await __storeSql(query, JSON.stringify(values), false)) as ExecuteResult;
  },
  async select<T = Row>(query: string, values: readonly unknown[] = []): Promise<T[]> {
    return JSON.parse(await __storeSql(query, JSON.stringify(values), true)) as T[];
  },
};

export const storeSession: DomainSession = {
  get user(): SessionUser | null {
    return __storeContext.employee as SessionUser | null;
  },
  get shiftId(): string | null {
    return __storeContext.shiftId;
  },
  can(permission: string): boolean {
    return __storeContext.employee !== null && __storeContext.permissions.includes(permission);
  },
};

export const storeRuntime: DomainRuntime = {
  getDb: async () => storeExecutor,
  async inNativeTransaction<T>(fn: (tx: Executor) => Promise<T>): Promise<T> {
    await __storeTransaction('begin');
    try {
      const result = await fn(storeExecutor);
      await __storeTransaction('commit');
      return result;
    } catch (error) {
      // The operation's failure is the one to report; the executor rolls
      // the whole command back in any case.
      await __storeTransaction('rollback').catch(() => undefined);
      throw error;
    }
  },
  isStoreRegister: () => false,
  isStoreDatabase: () => true,
  storeCommand: () => {
    throw new Error('Register transport is unavailable inside the store domain');
  },
  storePublic: () => {
    throw new Error('Public register transport is unavailable inside the store domain');
  },
  commitSaleCommand: async (input: unknown) => JSON.parse(await __storeSale(JSON.stringify(input))),
  pinInUse: (pin: string, exceptEmployeeId: string) => __storePinInUse(pin, exceptEmployeeId),
  uid: () => __storeUid(),
};
