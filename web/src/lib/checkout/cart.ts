// The checkout's single in-memory cart: its lines, discount and customer, the
// edits the screen makes, the draft kept for recovery after every edit, the
// undo history, stock-checked additions, hold and recall, and the turning of
// the cart into a sale or a no-receipt return. The class keeps the state and
// the rules of when an edit may run; the stages it runs are beside it: the
// line edits (cartLines.ts), the stock limits (cartStock.ts), the draft
// writes (cartDrafts.ts), the transfer chain (cartTransitions.ts) and the sale
// writer's lines (saleLines.ts).
import { addProductLine, mergeQuantityEntry, withLineDiscount, withQuantity, type AddOptions } from './cartLines';
import type { CartContext, CartServices, StockCheckedResult } from './cartServices';
import { DraftWriter } from './cartDrafts';
import { limitToStock, readStock } from './cartStock';
import { TransitionChain } from './cartTransitions';
import { saleLinesOf } from './saleLines';
import { copyLine, copySnapshot, validateDraftSnapshot, validateHeldSnapshot } from './snapshot';
import { computeCartTotals, type CartTotals } from './totals';
import type {
  CartLine,
  CartProduct,
  CartSnapshot,
  CommitSaleResult,
  PaymentInput,
  ReturnResult,
  SaleLineInput,
} from './types';

export { isWeightProduct, type AddOptions } from './cartLines';
export type { CartContext, CartServices, StockCheckedResult } from './cartServices';

export const LOCKED_EMPLOYEE = '__locked__';
export const NO_SHIFT = '__no_shift__';
export const UNDO_LIMIT = 30;

const EMPTY_CART: CartSnapshot = { lines: [], cartDiscount: 0, customerId: null };

export class CheckoutCart {
  lines: CartLine[] = [];
  cartDiscount = 0;
  customerId: string | null = null;
  employeeId = LOCKED_EMPLOYEE;
  shiftId = NO_SHIFT;
  generation = 0;
  revision = 0;
  persistence = false;
  recoveryPending = false;
  draftError: unknown = null;

  private history: CartSnapshot[] = [];
  private lastSnapshot: CartSnapshot = { lines: [], cartDiscount: 0, customerId: null };
  private readonly drafts: DraftWriter;
  private readonly transitions = new TransitionChain(() => this.notify());
  private committing = false;
  private commitDone: Promise<void> = Promise.resolve();
  private editLocks = 0;
  private listeners = new Set<() => void>();

  constructor(private readonly services: CartServices) {
    this.drafts = new DraftWriter(services, (error) => {
      this.draftError = error;
      this.notify();
    });
  }

  // ------------------------------------------------------------ observation

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  get hasContext(): boolean {
    return this.employeeId !== LOCKED_EMPLOYEE && this.shiftId !== NO_SHIFT;
  }
  get editsLocked(): boolean {
    return this.transitions.count > 0 || this.committing || this.editLocks > 0 || this.recoveryPending;
  }
  get transitionBusy(): boolean {
    return this.transitions.count > 0 || this.committing;
  }
  get isEmpty(): boolean {
    return this.lines.length === 0;
  }
  get hasReturnLines(): boolean {
    return this.lines.some((l) => l.isReturn === true);
  }
  get hasSaleLines(): boolean {
    return this.lines.some((l) => l.isReturn !== true);
  }
  get isReturnOnly(): boolean {
    return this.lines.length > 0 && this.lines.every((l) => l.isReturn === true);
  }
  get canUndo(): boolean {
    return this.persistence && this.history.length > 0;
  }
  get undoDepth(): number {
    return this.history.length;
  }
  get totals(): CartTotals {
    return computeCartTotals(this.lines, this.cartDiscount);
  }

  snapshot(): CartSnapshot {
    return copySnapshot({ lines: this.lines, cartDiscount: this.cartDiscount, customerId: this.customerId });
  }

  /** Takes an edit lock (the payment dialog holds one while open); returns its release. */
  lockEdits(): () => void {
    this.editLocks += 1;
    let released = false;
    this.notify();
    return () => {
      if (released) return;
      released = true;
      this.editLocks -= 1;
      this.notify();
    };
  }

  // ------------------------------------------------------------ context

  /** The signed-in employee and shift; either missing gives the locked context. */
  setContext(employeeId: string | null, shiftId: string | null): void {
    const nextEmployee = employeeId || LOCKED_EMPLOYEE;
    const nextShift = employeeId && shiftId ? shiftId : NO_SHIFT;
    if (nextEmployee === this.employeeId && nextShift === this.shiftId) return;
    this.employeeId = nextEmployee;
    this.shiftId = nextShift;
    this.clear(true);
    this.recoveryPending = this.hasContext;
    this.notify();
  }

  private sameContext(ctx: CartContext): boolean {
    return ctx.employeeId === this.employeeId && ctx.shiftId === this.shiftId;
  }

  private captureContext(): CartContext {
    return { employeeId: this.employeeId, shiftId: this.shiftId };
  }

  // ------------------------------------------------------------ change tracking

  private applyContent(snap: CartSnapshot): void {
    this.lines = snap.lines.map(copyLine);
    this.cartDiscount = snap.cartDiscount;
    this.customerId = snap.customerId;
  }

  private touch(isUndo = false): void {
    this.revision += 1;
    if (this.persistence && !isUndo) {
      this.history.push(this.lastSnapshot);
      if (this.history.length > UNDO_LIMIT) this.history.splice(0, this.history.length - UNDO_LIMIT);
    }
    this.lastSnapshot = this.snapshot();
    this.writeDraft();
    this.notify();
  }

  private writeDraft(): Promise<void> {
    if (!this.persistence || !this.hasContext) return this.drafts.flushed();
    return this.drafts.write(this.captureContext(), this.snapshot());
  }

  /** Resolves once every draft write started so far has reached the database. */
  flushDrafts(): Promise<void> {
    return this.drafts.flushed();
  }

  // ------------------------------------------------------------ editing

  addProduct(product: CartProduct, options: AddOptions = {}): string | null {
    if (this.editsLocked || !this.hasContext) return null;
    const edit = addProductLine(this.lines, this.cartDiscount, product, options, () => this.services.uid());
    return edit && this.applyLines(edit.lines, edit.lineId);
  }

  setLineQuantity(index: number, qtyMilli: number): boolean {
    if (this.editsLocked) return false;
    const next = withQuantity(this.lines, this.cartDiscount, index, qtyMilli);
    return next !== null && this.applyLines(next, true);
  }

  /** Folds a line whose quantity was just entered into an equal line of the same product. */
  mergeQuantityEntry(lineId: string): string | null {
    if (this.editsLocked) return null;
    const edit = mergeQuantityEntry(this.lines, this.cartDiscount, lineId);
    return edit && this.applyLines(edit.lines, edit.lineId);
  }

  /** Takes the lines of an accepted edit, as one step of the undo history; gives back `answer`. */
  private applyLines<T>(lines: CartLine[], answer: T): T {
    this.lines = lines;
    this.touch();
    return answer;
  }

  removeLine(index: number): boolean {
    if (this.editsLocked || !this.lines[index]) return false;
    this.lines = this.lines.filter((_, i) => i !== index);
    this.touch();
    return true;
  }

  setLineDiscount(index: number, amount: number): boolean {
    if (this.editsLocked) return false;
    const next = withLineDiscount(this.lines, this.cartDiscount, index, amount);
    return next !== null && this.applyLines(next, true);
  }

  setCartDiscount(amount: number): boolean {
    if (this.editsLocked) return false;
    if (!Number.isSafeInteger(amount) || amount < 0) return false;
    this.cartDiscount = amount;
    this.touch();
    return true;
  }

  setCustomer(customerId: string | null): boolean {
    if (this.editsLocked) return false;
    this.customerId = customerId;
    this.touch();
    return true;
  }

  /**
   * Empties the cart. A forced clear (sign-in, sign-out, shift change) leaves
   * the stored draft alone so the cart survives a lock of the screen.
   */
  clear(forced = false): void {
    if (!forced && this.editsLocked) return;
    this.lines = [];
    this.cartDiscount = 0;
    this.customerId = null;
    this.generation += 1;
    if (forced) {
      this.persistence = false;
      this.history = [];
      this.revision += 1;
      this.lastSnapshot = this.snapshot();
      this.notify();
    } else {
      this.touch();
    }
  }

  undoDraft(): boolean {
    if (!this.persistence || this.editsLocked) return false;
    const previous = this.history.pop();
    if (!previous) return false;
    this.applyContent(previous);
    this.touch(true);
    return true;
  }

  // ------------------------------------------------------------ transfers

  private refusedBeforeQueue(): boolean {
    return this.committing || this.editLocks > 0 || this.recoveryPending || !this.hasContext;
  }

  addProductWhenAvailable(
    product: CartProduct,
    options: AddOptions = {},
    isStillValid: () => boolean = () => true,
  ): Promise<StockCheckedResult> {
    return this.whenAvailable(isStillValid, async (ctx, changed) => {
      let qty = options.qtyMilli ?? 1000;
      let stockLimited = false;
      if (!options.isReturn) {
        const stock = await this.stockFor(product.id, ctx, changed);
        if (stock === null) return { status: 'context-changed' };
        if (!stock.allowNegative) {
          const limited = limitToStock(qty, 0, stock.available, options.isWeightLine === true);
          if (limited === null) return { status: 'out-of-stock' };
          ({ qtyMilli: qty, stockLimited } = limited);
        }
      }
      const lineId = this.transitions.outside(() => this.addProduct(product, { ...options, qtyMilli: qty }));
      if (lineId === null) return { status: 'invalid' };
      const line = this.lines.find((l) => l.id === lineId);
      return { status: 'added', lineId, qtyMilli: line ? line.qtyMilli : qty, stockLimited };
    });
  }

  setLineQuantityWhenAvailable(
    lineId: string,
    qtyMilli: number,
    isStillValid: () => boolean = () => true,
  ): Promise<StockCheckedResult> {
    const index = this.lines.findIndex((l) => l.id === lineId);
    const line = this.lines[index];
    if (!line) return Promise.resolve({ status: 'invalid' });
    if (line.isReturn || line.productId === null || qtyMilli <= line.qtyMilli) {
      if (this.editsLocked) return Promise.resolve({ status: 'context-changed' });
      return Promise.resolve(
        this.setLineQuantity(index, qtyMilli)
          ? { status: 'updated', lineId, qtyMilli, stockLimited: false }
          : { status: 'invalid' },
      );
    }
    const productId = line.productId;
    return this.whenAvailable(isStillValid, async (ctx, changed) => {
      const stock = await this.stockFor(productId, ctx, changed);
      if (stock === null) return { status: 'context-changed' };
      const at = this.lines.findIndex((l) => l.id === lineId);
      const current = this.lines[at];
      if (!current) return { status: 'context-changed' };
      let qty = qtyMilli;
      let stockLimited = false;
      if (!stock.allowNegative) {
        const limited = limitToStock(qtyMilli, current.qtyMilli, stock.available, current.isWeightLine);
        if (limited === null) return { status: 'out-of-stock' };
        ({ qtyMilli: qty, stockLimited } = limited);
      }
      if (!this.transitions.outside(() => this.setLineQuantity(at, qty))) return { status: 'invalid' };
      return { status: 'updated', lineId, qtyMilli: qty, stockLimited };
    });
  }

  /**
   * Runs a stock-checked edit on the transfer chain, bound to the cashier
   * context and the cart generation of the call: `changed` tells whether
   * either moved, the cart refuses edits now, or the caller's own check fails.
   */
  private whenAvailable(
    isStillValid: () => boolean,
    edit: (ctx: CartContext, changed: () => boolean) => Promise<StockCheckedResult>,
  ): Promise<StockCheckedResult> {
    if (this.refusedBeforeQueue()) return Promise.resolve({ status: 'context-changed' });
    const ctx = this.captureContext();
    const generation = this.generation;
    const changed = () =>
      !this.sameContext(ctx) || this.generation !== generation || this.refusedBeforeQueue() || !isStillValid();
    return this.transitions.run(async (): Promise<StockCheckedResult> =>
      changed() ? { status: 'context-changed' } : edit(ctx, changed),
    );
  }

  /** The product's stock as read with no edit of the cart in between; null when the cart or its context changed meanwhile. */
  private async stockFor(productId: string, ctx: CartContext, changed: () => boolean) {
    const revision = this.revision;
    const stock = await readStock(this.services, productId, ctx.shiftId, this.lines);
    return changed() || this.revision !== revision ? null : stock;
  }

  hold(label?: string): Promise<string> {
    const refused = this.refuseTransfer() ?? (this.isEmpty ? 'Cannot hold an empty cart' : null);
    if (refused) return Promise.reject(new Error(refused));
    return this.transfer('Cashier context changed before holding cart', async (ctx, moved) => {
      const snap = this.snapshot();
      const revision = this.revision;
      const id = await this.services.holdCart({
        lines: snap.lines,
        cartDiscount: snap.cartDiscount,
        customerId: snap.customerId,
        ...(label ? { label } : {}),
        employeeId: ctx.employeeId,
        shiftId: ctx.shiftId,
      });
      if (!moved() && this.revision === revision) this.replaceContent(EMPTY_CART);
      return id;
    });
  }

  recall(heldId: string): Promise<CartSnapshot> {
    const refused = this.refuseTransfer();
    if (refused) return Promise.reject(new Error(refused));
    if (!this.isEmpty) {
      const permission = this.isReturnOnly ? 'refund_sale' : 'void_item';
      if (!this.services.can(permission)) return Promise.reject(new Error('Permission required: void_item'));
    }
    const lost = 'Cashier context changed before recalling held cart';
    return this.transfer(lost, async (ctx, moved) => {
      const recalled = await this.services.recallCart(heldId, ctx.shiftId, ctx.employeeId, validateHeldSnapshot);
      if (moved()) throw new Error(lost);
      const snap = validateHeldSnapshot(recalled);
      this.replaceContent(snap);
      return snap;
    });
  }

  /** Why a hold or a recall cannot start now, or null. */
  private refuseTransfer(): string | null {
    return this.refuseCommit() ?? (this.recoveryPending ? 'Resolve cart recovery first' : null);
  }

  /**
   * Runs a hold or a recall as one transition bound to the cashier context
   * and the cart generation of the call: it fails with `lost` when either
   * moved before or after the pending draft writes were flushed, and `work`
   * gets the context and a check of whether they moved since.
   */
  private transfer<T>(lost: string, work: (ctx: CartContext, moved: () => boolean) => Promise<T>): Promise<T> {
    const ctx = this.captureContext();
    const generation = this.generation;
    const moved = () => !this.sameContext(ctx) || this.generation !== generation;
    return this.transitions.run(async () => {
      if (moved()) throw new Error(lost);
      await this.flushDrafts();
      if (moved()) throw new Error(lost);
      return work(ctx, moved);
    });
  }

  /** Puts other content in the cart (held, recalled, sold): a new generation without undo, its draft written. */
  private replaceContent(snap: CartSnapshot): void {
    this.applyContent(snap);
    this.generation += 1;
    this.revision += 1;
    this.history = [];
    this.lastSnapshot = this.snapshot();
    this.writeDraft();
    this.notify();
  }

  // ------------------------------------------------------------ recovery

  async loadRecovery(): Promise<CartSnapshot | null> {
    const ctx = this.captureContext();
    await this.flushDrafts();
    await this.commitDone;
    if (!this.sameContext(ctx) || !this.hasContext) return null;
    const draft = await this.services.loadActiveCartDraft(ctx.shiftId, ctx.employeeId);
    if (!this.sameContext(ctx)) return null;
    if (!draft) {
      this.recoveryPending = false;
      this.persistence = true;
      this.lastSnapshot = this.snapshot();
      this.notify();
      return null;
    }
    return validateDraftSnapshot(draft);
  }

  restoreRecovery(draft: unknown): void {
    const snap = validateDraftSnapshot(draft);
    this.applyContent(snap);
    this.generation += 1;
    this.revision += 1;
    this.recoveryPending = false;
    this.persistence = true;
    this.history = [];
    this.lastSnapshot = this.snapshot();
    this.notify();
  }

  discardRecovery(): Promise<void> {
    if (this.transitionBusy) return Promise.reject(new Error('Cart transfer is still in progress'));
    const ctx = this.captureContext();
    const changedText = 'Cashier context changed before discarding saved cart';
    if (!this.hasContext) return Promise.reject(new Error(changedText));
    return this.transitions.run(async () => {
      const recheck = () => {
        if (!this.sameContext(ctx)) throw new Error(changedText);
      };
      recheck();
      await this.services.discardActiveCartDraft(ctx.shiftId, ctx.employeeId, recheck);
      recheck();
      this.recoveryPending = false;
      this.persistence = true;
      this.lastSnapshot = this.snapshot();
      this.notify();
    });
  }

  // ------------------------------------------------------------ commit

  private beginCommit(): () => void {
    this.committing = true;
    let finish!: () => void;
    this.commitDone = new Promise<void>((resolve) => (finish = resolve));
    this.notify();
    return () => {
      this.committing = false;
      finish();
      this.notify();
    };
  }

  /** The sale writer's lines: quantities and amounts of return lines carry a minus sign. */
  saleLines(totals: CartTotals = this.totals): SaleLineInput[] {
    return saleLinesOf(this.lines, totals);
  }

  private refuseCommit(): string | null {
    if (this.transitionBusy) return 'Cart action is still in progress';
    if (!this.hasContext) return 'No active cashier context';
    return null;
  }

  async commit(options: {
    payments: PaymentInput[];
    attemptId?: string;
    customerId?: string | null;
    printReceipt?: boolean;
  }): Promise<CommitSaleResult> {
    const refusal = this.refuseCommit();
    if (refusal) throw new Error(refusal);
    if (this.isReturnOnly) throw new Error('Return-only carts must be processed as cash returns');
    if (this.recoveryPending) throw new Error('Resolve cart recovery first');
    return this.attempt('sale', options.attemptId, (saleId, ctx) => {
      const totals = this.totals;
      return this.services.commitSale({
        saleId,
        printReceipt: options.printReceipt ?? false,
        shiftId: ctx.shiftId,
        employeeId: ctx.employeeId,
        customerId: options.customerId === undefined ? this.customerId : options.customerId,
        totals: {
          subtotal: totals.subtotal,
          discountTotal: totals.discountTotal,
          taxTotal: totals.taxTotal,
          total: totals.total,
        },
        payments: options.payments,
        lines: this.saleLines(totals),
      });
    });
  }

  async commitReturn(
    options: {
      method?: 'cash' | 'credit';
      returnId?: string;
      customerId?: string | null;
      printReceipt?: boolean;
    } = {},
  ): Promise<ReturnResult> {
    const refusal = this.refuseCommit();
    if (refusal) throw new Error(refusal);
    if (!this.isReturnOnly) throw new Error('No-receipt returns require a return-only cart');
    if (this.recoveryPending) throw new Error('Resolve cart recovery first');
    if (this.lines.some((l) => !l.productId || !(l.qtyMilli > 0)))
      throw new Error('Return cart contains an invalid line');
    return this.attempt('return', options.returnId, (returnId, ctx) =>
      this.services.createNoReceiptReturn({
        returnId,
        printReceipt: options.printReceipt ?? false,
        shiftId: ctx.shiftId,
        employeeId: ctx.employeeId,
        customerId: options.customerId === undefined ? this.customerId : options.customerId,
        paymentMethod: options.method ?? 'cash',
        lines: this.lines.map((l) => ({ productId: l.productId as string, qtyMilli: l.qtyMilli })),
      }),
    );
  }

  /**
   * A sale or return attempt under the commit lock: its id (the caller's, or
   * a new one), the draft naming it written first when the cart is kept, then
   * `send` unless the cashier or the cart moved meanwhile; the cart empties
   * after it unless they moved while it ran.
   */
  private async attempt<T>(
    noun: 'sale' | 'return',
    attemptId: string | undefined,
    send: (id: string, ctx: CartContext) => Promise<T>,
  ): Promise<T> {
    const finish = this.beginCommit();
    try {
      const id = attemptId ?? this.services.uid();
      const { ctx, moved } = this.attemptContext();
      if (this.persistence) await this.saveAttempt(ctx, id, moved, noun);
      if (moved()) throw new Error(`Cashier context changed before ${noun}`);
      const result = await send(id, ctx);
      this.afterCommit(moved);
      return result;
    } finally {
      finish();
    }
  }

  /** The cashier context of a sale or return attempt, and whether the cashier or the cart moved since. */
  private attemptContext(): { ctx: CartContext; moved: () => boolean } {
    const ctx = this.captureContext();
    const revision = this.revision;
    const generation = this.generation;
    const moved = () => !this.sameContext(ctx) || this.revision !== revision || this.generation !== generation;
    return { ctx, moved };
  }

  /** Writes the pending drafts, then the draft naming the attempt; refuses when the cashier or the cart moved meanwhile. */
  private async saveAttempt(
    ctx: CartContext,
    attemptId: string,
    moved: () => boolean,
    noun: 'sale' | 'return',
  ): Promise<void> {
    await this.flushDrafts();
    if (moved()) throw new Error(`Cashier context changed before ${noun}`);
    await this.drafts.writeAttempt(ctx, this.snapshot(), attemptId);
  }

  private afterCommit(moved: () => boolean): void {
    this.services
      .scheduleIdleReencryption()
      .catch((error) => this.services.logError?.('Idle re-encryption was not scheduled', error));
    if (!moved()) this.replaceContent(EMPTY_CART);
  }
}
