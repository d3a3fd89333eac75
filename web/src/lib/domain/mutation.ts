// The context guard: a mutation captures who is signed in (and the shift) and
// re-checks it around every statement, so a lock, a sign-out or a fresh
// sign-in in the middle of an operation fails it and rolls it back.
import { session, type Executor } from '../runtime';
import { inTransaction } from './util';

export type MutationCheck = () => void;

export function captureMutationContext(permission: string, message: string): MutationCheck {
  const user = session.user;
  const shiftId = session.shiftId;
  const check: MutationCheck = () => {
    if (user === null || session.user !== user || session.shiftId !== shiftId || !session.can(permission)) {
      throw new Error(message);
    }
  };
  check();
  return check;
}

export function guardExecutor(tx: Executor, check: MutationCheck): Executor {
  return {
    async select(query, values = []) {
      check();
      const rows = await tx.select(query, values);
      check();
      return rows as never;
    },
    async execute(query, values = []) {
      check();
      const result = await tx.execute(query, values);
      check();
      return result;
    },
  };
}

export function inMutation<T>(check: MutationCheck, fn: (tx: Executor) => Promise<T>): Promise<T> {
  return inTransaction(async (tx) => {
    check();
    const result = await fn(guardExecutor(tx, check));
    // The last check before the commit.
    check();
    return result;
  });
}
