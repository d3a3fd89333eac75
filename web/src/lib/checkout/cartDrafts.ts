// The cart's draft in the database, kept for recovery after a crash: writes
// run one after another in the order the edits came, so the stored draft is
// always the newest the chain has reached. A failed write is logged and told
// to the cart (the next write may still succeed); it never stops the chain.
import type { CartContext, CartServices } from './cartServices';
import type { CartSnapshot } from './types';

export class DraftWriter {
  private chain: Promise<void> = Promise.resolve();

  /** `settled` hears after each write of `write`: its error, or null. */
  constructor(
    private readonly services: CartServices,
    private readonly settled: (error: unknown) => void,
  ) {}

  /** Queues the cart's draft, or its removal when the cart is empty; resolves once it has run. */
  write(ctx: CartContext, snap: CartSnapshot): Promise<void> {
    const run = async () => {
      let failure: unknown = null;
      try {
        if (snap.lines.length > 0) {
          await this.services.saveActiveCartDraft(ctx.shiftId, ctx.employeeId, snap, null);
        } else {
          await this.services.deleteActiveCartDraft(ctx.shiftId, ctx.employeeId);
        }
      } catch (error) {
        failure = error;
        this.services.logError?.('Active cart draft write failed', error);
      }
      this.settled(failure);
    };
    this.chain = this.chain.then(run, run);
    return this.chain;
  }

  /**
   * Queues the draft naming a sale or return attempt, so a recovered cart
   * whose sale was recorded is dropped, not sold twice; rejects when it
   * could not be written.
   */
  async writeAttempt(ctx: CartContext, snap: CartSnapshot, attemptId: string): Promise<void> {
    const run = () => this.services.saveActiveCartDraft(ctx.shiftId, ctx.employeeId, snap, attemptId);
    const write = this.chain.then(run, run);
    this.chain = write.then(
      () => undefined,
      () => undefined,
    );
    await write;
  }

  /** Resolves once every write queued so far has run. */
  flushed(): Promise<void> {
    return this.chain;
  }
}
