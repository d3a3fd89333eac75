// The seam the business operations are written against. The desktop UI, the
// store server's engine and the tests each bind it to their own database.

export type Row = Record<string, unknown>;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number | null;
}

/** One database connection or transaction; parameters are numbered $1, $2, … */
export interface Executor {
  select<T = Row>(query: string, values?: readonly unknown[]): Promise<T[]>;
  execute(query: string, values?: readonly unknown[]): Promise<ExecuteResult>;
}

/** The signed-in employee as the login returned it. */
export interface SessionUser {
  id: string;
  role?: string;
  full_name?: string;
  session_token?: string;
  [field: string]: unknown;
}

/**
 * The signed-in session. `user` is replaced (never mutated into another
 * person) by every sign-in and sign-out, so a captured `user` compared by
 * identity detects any change of session.
 */
export interface DomainSession {
  readonly user: SessionUser | null;
  readonly shiftId: string | null;
  can(permission: string): boolean;
}

export interface DomainRuntime {
  getDb(): Promise<Executor>;
  inNativeTransaction<T>(fn: (tx: Executor) => Promise<T>): Promise<T>;
  isStoreRegister(): boolean;
  /**
   * Whether the operations run on the store's database, the one database
   * every register of the shop works in (the store server's engine), rather
   * than on a PC's own database that LAN sync merges with others.
   */
  isStoreDatabase(): boolean;
  storeCommand(name: string, args: unknown[]): Promise<unknown>;
  storePublic(action: string, args?: Record<string, unknown>): Promise<unknown>;
  commitSaleCommand(input: unknown): Promise<unknown>;
  /**
   * Whether another active employee with system access signs in with this
   * PIN (the employee `exceptEmployeeId` left out, "" for a new one). PIN
   * hashes are salted, so only the side that holds them can tell.
   */
  pinInUse(pin: string, exceptEmployeeId: string): Promise<boolean>;
  uid(): string;
}
