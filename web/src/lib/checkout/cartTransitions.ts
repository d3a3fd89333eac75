// The cart's transfers (holds, recalls, stock-checked edits, discarding a
// saved cart) run on one chain, strictly one after another in the order they
// were asked for; while any is queued or running the cart takes no plain
// edits.
export class TransitionChain {
  /** Transfers queued or running. */
  count = 0;
  private chain: Promise<void> = Promise.resolve();

  /** `changed` hears whenever `count` changes. */
  constructor(private readonly changed: () => void) {}

  run<T>(work: () => Promise<T>): Promise<T> {
    this.count += 1;
    this.changed();
    const result = this.chain.then(work);
    this.chain = result.then(
      () => undefined,
      () => undefined,
    );
    const done = () => {
      this.count -= 1;
      this.changed();
    };
    result.then(done, done);
    return result;
  }

  /** Runs a plain edit from inside a transfer, whose own count must not block it. */
  outside<T>(edit: () => T): T {
    this.count -= 1;
    try {
      return edit();
    } finally {
      this.count += 1;
    }
  }
}
