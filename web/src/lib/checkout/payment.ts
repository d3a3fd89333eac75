// Tendering: split payments until the amount due is covered, change, the
// customer's credit limit, and the commit through the cart. One checkout
// attempt id is kept for every retry of the same cart, and after a failure the
// dialog asks the database whether that attempt was recorded before it lets
// anything change, so a lost reply can never record the sale twice.
import type { CheckoutCart } from './cart';
import { moneyInputText, parseMoneyText } from './text';
import type { CommitSaleResult, PaymentInput, PaymentMethod, ReturnResult } from './types';

export interface Tender {
  method: PaymentMethod;
  amount: number;
  tendered?: number;
  reference?: string;
}

export interface CreditCustomer {
  id: string;
  name: string;
  phone: string | null;
  credit_limit: number;
  /** Customer-facing balance: prepaid credit positive, debt negative. */
  balance: number;
}

/** The attempt outlives the dialog: reopening for the same cart resumes it. */
export interface PaymentAttempt {
  id: string;
  generation: number;
  revision: number;
  pending: boolean;
  print: boolean;
  tenders: Tender[];
  /** Whether a commit was tried with this id. */
  tried: boolean;
}

/** How the receipt of a committed sale went; `no_printer`: printing was asked for and this register has none. */
export type PrintOutcome = 'sent' | 'skipped' | 'needs_review' | 'failed' | 'no_printer';

export interface PaymentDeps {
  cart: CheckoutCart;
  uid(): string;
  can(permission: string): boolean;
  hasOpenShift(): boolean;
  isRegisterMode(): boolean;
  listCustomers(): Promise<CreditCustomer[]>;
  isCheckoutAttemptRecorded(attemptId: string, employeeId: string, shiftId: string): Promise<boolean>;
  runPrintJob(saleId: string, printRequested: boolean): Promise<PrintOutcome>;
  /** A message for the cashier (dictionary key and values). */
  notify(level: 'success' | 'error', key: string, values?: Record<string, string | number>): void;
  chime(): void;
}

export const STORE_TEXTS: Record<string, string> = {
  'Cannot reach the store server. Reconnect to continue. Pending requests are retained.':
    'checkoutui.pay.storeUnreachable',
  'Stock, price or tax changed. Refresh the cart before checkout.': 'checkoutui.pay.refreshCart',
};

/** The dictionary key for a failed sale commit. */
export function saleFailureKey(error: unknown, registerMode: boolean): string {
  const text = error instanceof Error ? error.message : String(error ?? '');
  if (registerMode && STORE_TEXTS[text]) return STORE_TEXTS[text];
  if (/credit limit/i.test(text)) return 'checkoutui.pay.creditExceeded';
  if (text.includes('There is not enough stock')) return 'checkoutui.pay.stockChanged';
  return 'checkoutui.pay.saleFailed';
}

function ceilTo(amount: number, step: number): number {
  return Math.ceil(amount / step) * step;
}

/** Up to four banknote amounts above A, in minor units. */
export function banknoteSuggestions(amount: number): number[] {
  const candidates: number[] = [];
  if (amount < 2000) candidates.push(ceilTo(amount, 1000));
  if (amount < 5000) candidates.push(ceilTo(amount, 2000));
  candidates.push(ceilTo(amount, 5000), ceilTo(amount, 10000), ceilTo(amount, 20000));
  if (amount >= 20000) candidates.push(ceilTo(amount, 50000), ceilTo(amount, 100000));
  const values = [...new Set(candidates.filter((v) => v > amount))].sort((a, b) => a - b);
  while (values.length < 4) {
    const largest = values.length ? values[values.length - 1] : amount;
    const step = largest < 10000 ? 5000 : largest < 50000 ? 10000 : 20000;
    values.push(largest + step);
  }
  return values.slice(0, 4);
}

/** One keypad press on an amount text; a key that would make it unreadable is ignored. */
export function keypadInput(text: string, key: string): string {
  if (key === 'backspace') return text.slice(0, -1);
  if (!/^[0-9.]$/.test(key)) return text;
  const next = text + key;
  return /^\d*(\.\d{0,2})?$/.test(next) ? next : text;
}

/** Whether a keypad key edits the amount (any other key leaves it as it is). */
function isAmountKey(key: string): boolean {
  return key === 'backspace' || /^[0-9.]$/.test(key);
}

/**
 * One keypad press on the tendered amount. On an amount the dialog filled in
 * itself the first key starts over: a digit replaces it and backspace clears
 * it, as typing over a selected field does.
 */
export function amountKeyInput(text: string, key: string, prefilled: boolean): { text: string; prefilled: boolean } {
  if (!isAmountKey(key)) return { text, prefilled };
  return { text: keypadInput(prefilled ? '' : text, key), prefilled: false };
}

export const WALLET_PRESETS = ['Vodafone Cash', 'InstaPay', 'Orange Cash', 'Etisalat Cash'];
export const CARD_PRESETS = ['Meeza', 'Visa', 'Mastercard'];

type Outcome = { ok: true } | { ok: false; key: string };

export class PaymentDialog {
  attempt: PaymentAttempt | null = null;
  method: PaymentMethod = 'cash';
  amountText = '';
  /**
   * The amount text is one the dialog filled in (the amount due), not one the
   * cashier typed: the field selects it all on focus so the first key replaces it.
   */
  amountPrefilled = false;
  reference = '';
  customerId: string | null = null;
  customers: CreditCustomer[] | null = null;
  customersFailed = false;
  error: string | null = null;
  submitting = false;
  open = false;
  private releaseLock: (() => void) | null = null;
  /** Whether the missing printer has been pointed out (once is enough: every sale would repeat it). */
  private noPrinterSaid = false;
  private listeners = new Set<() => void>();

  constructor(private readonly deps: PaymentDeps) {
    // A lock kept for a possibly recorded attempt ends once that cart is gone
    // (sign-out, shift change) or the attempt is confirmed as not recorded.
    deps.cart.subscribe(() => {
      const attempt = this.attempt;
      if (this.open || !this.releaseLock) return;
      if (!attempt || !attempt.pending || attempt.generation !== deps.cart.generation) this.unlock();
    });
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private changed(): void {
    for (const l of [...this.listeners]) l();
  }

  private get cart() {
    return this.deps.cart;
  }

  get tenders(): Tender[] {
    return this.attempt?.tenders ?? [];
  }
  get total(): number {
    return this.cart.totals.total;
  }
  get refundMode(): boolean {
    return this.cart.isReturnOnly || this.total < 0;
  }
  get accountReturn(): boolean {
    return this.cart.isReturnOnly && this.method === 'credit';
  }
  get refundDue(): number {
    return Math.max(0, -this.total);
  }
  get recorded(): number {
    return this.tenders.reduce((sum, t) => sum + t.amount, 0);
  }
  get remaining(): number {
    return this.refundMode ? 0 : Math.max(0, this.total - this.recorded);
  }
  get change(): number {
    let change = this.tenders
      .filter((t) => t.method === 'cash')
      .reduce((s, t) => s + Math.max(0, (t.tendered ?? t.amount) - t.amount), 0);
    if (this.remaining > 0 && this.method === 'cash') {
      const entry = parseMoneyText(this.amountText);
      if (entry !== null) change += Math.max(0, entry - this.remaining);
    }
    return change;
  }
  get selectedCustomer(): CreditCustomer | null {
    return this.customers?.find((c) => c.id === this.customerId) ?? null;
  }
  get creditOver(): boolean {
    const customer = this.selectedCustomer;
    if (this.refundMode || !customer) return false;
    if (customer.credit_limit <= 0) return true;
    const recordedCredit = this.tenders.filter((t) => t.method === 'credit').reduce((s, t) => s + t.amount, 0);
    const wanted = recordedCredit + (this.method === 'credit' ? this.remaining : 0);
    return wanted - customer.balance > customer.credit_limit;
  }
  get banknotes(): number[] {
    return banknoteSuggestions(this.remaining > 0 ? this.remaining : this.total);
  }
  /** Whether leaving the checkout must be blocked. */
  get blocksLeaving(): boolean {
    return !!this.attempt && this.attempt.pending && this.attempt.generation === this.cart.generation;
  }

  // ---------------------------------------------------------------- opening

  openFor(): void {
    const cart = this.cart;
    const last = this.attempt;
    const fresh = !last || last.generation !== cart.generation || (last.revision !== cart.revision && !last.pending);
    if (fresh) {
      this.attempt = {
        id: this.deps.uid(),
        generation: cart.generation,
        revision: cart.revision,
        pending: false,
        print: false,
        tenders: [],
        tried: false,
      };
      this.method = cart.customerId && (!this.refundMode || cart.isReturnOnly) ? 'credit' : 'cash';
      this.customerId = cart.customerId;
      this.reference = '';
    }
    this.prefillAmount(this.refundMode ? '' : moneyInputText(this.remaining));
    this.error = null;
    this.open = true;
    if (!this.releaseLock) this.releaseLock = cart.lockEdits();
    if (this.method === 'credit') void this.loadCustomers();
    this.changed();
  }

  /** Closing keeps the cart locked while the attempt may have been recorded. */
  close(): boolean {
    if (this.submitting) return false;
    this.open = false;
    if (!this.attempt?.pending) this.unlock();
    this.changed();
    return true;
  }

  private unlock(): void {
    this.releaseLock?.();
    this.releaseLock = null;
  }

  async loadCustomers(): Promise<void> {
    this.customersFailed = false;
    try {
      this.customers = await this.deps.listCustomers();
    } catch {
      this.customers = null;
      this.customersFailed = true;
      this.error = 'checkoutui.pay.customersFailed';
    }
    this.changed();
  }

  // ---------------------------------------------------------------- entering tenders

  selectMethod(method: PaymentMethod): void {
    if (method !== this.method) this.reference = '';
    this.method = method;
    this.prefillAmount(method === 'cash' ? moneyInputText(this.remaining) : '');
    this.error = null;
    if (method === 'credit' && !this.customers) void this.loadCustomers();
    this.changed();
  }

  private prefillAmount(text: string): void {
    this.amountText = text;
    this.amountPrefilled = text !== '';
  }

  setAmountText(text: string): void {
    this.amountText = text;
    this.amountPrefilled = false;
    this.changed();
  }

  pressKey(key: string): void {
    ({ text: this.amountText, prefilled: this.amountPrefilled } = amountKeyInput(
      this.amountText,
      key,
      this.amountPrefilled,
    ));
    this.changed();
  }

  setReference(text: string): void {
    this.reference = text;
    this.changed();
  }

  selectCustomer(id: string | null): void {
    if (id !== this.customerId && this.attempt) {
      this.attempt.tenders = this.attempt.tenders.filter((t) => t.method !== 'credit');
    }
    this.customerId = id;
    this.changed();
  }

  /** Records the current entry (Enter, or "Exact" with the remaining amount already in the field). */
  recordCurrent(): Outcome {
    const result = this.recordEntry();
    if (!result.ok) this.error = result.key;
    else this.error = null;
    this.changed();
    return result;
  }

  recordExact(): Outcome {
    this.prefillAmount(moneyInputText(this.remaining));
    return this.recordCurrent();
  }

  recordBanknote(amount: number): Outcome {
    this.method = 'cash';
    this.prefillAmount(moneyInputText(amount));
    return this.recordCurrent();
  }

  private recordEntry(): Outcome {
    const attempt = this.attempt;
    const remaining = this.remaining;
    if (!attempt || remaining <= 0) return { ok: true };
    if (this.method === 'cash') {
      const entered = parseMoneyText(this.amountText);
      if (entered === null || entered <= 0) return { ok: false, key: 'checkoutui.pay.cashInvalid' };
      attempt.tenders.push({ method: 'cash', amount: Math.min(remaining, entered), tendered: entered });
    } else if (this.method === 'credit') {
      if (!this.customers || !this.selectedCustomer) return { ok: false, key: 'checkoutui.pay.sellToCustomer' };
      if (this.creditOver) return { ok: false, key: 'checkoutui.pay.creditExceeded' };
      attempt.tenders.push({ method: 'credit', amount: remaining });
    } else {
      const reference = this.reference.trim();
      attempt.tenders.push({ method: this.method, amount: remaining, ...(reference ? { reference } : {}) });
      this.reference = '';
    }
    this.prefillAmount('');
    return { ok: true };
  }

  removeTender(index: number): void {
    if (!this.attempt || this.attempt.pending) return;
    const [removed] = this.attempt.tenders.splice(index, 1);
    if (removed?.method === 'cash') this.prefillAmount(moneyInputText(this.remaining));
    this.changed();
  }

  // ---------------------------------------------------------------- completing

  private refusal(): string | null {
    const cart = this.cart;
    if (this.submitting || cart.transitionBusy || cart.isEmpty || !cart.hasContext) return 'checkoutui.genericError';
    if (cart.hasReturnLines && !this.deps.can('refund_sale')) return 'checkoutui.genericError';
    return null;
  }

  /** The payments sent to the sale writer. */
  paymentsToSend(): PaymentInput[] {
    if (this.refundMode) return this.total === 0 ? [] : [{ method: 'cash', amount: this.total }];
    return this.tenders.map((t) => {
      const p: PaymentInput = { method: t.method, amount: t.amount };
      if (t.tendered !== undefined) p.tendered = t.tendered;
      if (t.reference !== undefined) p.reference = t.reference;
      return p;
    });
  }

  async complete(print: boolean): Promise<'done' | 'refused' | 'failed' | 'waiting'> {
    if (!this.refundMode && this.remaining > 0) {
      const recorded = this.recordCurrent();
      if (!recorded.ok) return 'refused';
    }
    const refusal = this.refusal();
    const attempt = this.attempt;
    if (refusal || !attempt) return 'refused';
    if (this.cart.isReturnOnly) return this.completeReturn(attempt, print);
    if (!this.refundMode && (this.remaining > 0 || (this.tenders.length === 0 && this.total !== 0))) return 'waiting';
    this.beginSubmit(attempt, print);
    const generation = this.cart.generation;
    let result: CommitSaleResult;
    try {
      result = await this.cart.commit({
        payments: this.paymentsToSend(),
        attemptId: attempt.id,
        customerId: this.refundMode ? null : this.customerId,
        printReceipt: print,
      });
    } catch (error) {
      this.submitting = false;
      await this.confirmAttempt(attempt);
      if (attempt.tenders.some((t) => t.method === 'credit')) void this.loadCustomers();
      this.error = saleFailureKey(error, this.deps.isRegisterMode());
      this.changed();
      return 'failed';
    }
    this.submitting = false;
    attempt.pending = false;
    void this.startPrint(result.saleId, print);
    if (this.cart.generation === generation + 1) {
      this.attempt = null;
      this.open = false;
      this.unlock();
      this.deps.chime();
    }
    this.lastSale = result;
    this.changed();
    return 'done';
  }

  lastSale: CommitSaleResult | null = null;
  lastReturn: ReturnResult | null = null;

  /** Marks the attempt as sent (and tried, at the cart's current revision) and the dialog as submitting. */
  private beginSubmit(attempt: PaymentAttempt, print: boolean): void {
    attempt.pending = true;
    attempt.tried = true;
    attempt.print = print;
    attempt.revision = this.cart.revision;
    this.submitting = true;
    this.error = null;
    this.changed();
  }

  private async completeReturn(attempt: PaymentAttempt, print: boolean): Promise<'done' | 'refused' | 'failed'> {
    const fail = (key: string) => {
      this.error = key;
      this.changed();
      return 'refused' as const;
    };
    if (!this.deps.can('refund_sale')) return fail('checkoutui.genericError');
    if (!this.deps.hasOpenShift()) return fail('checkoutui.pay.openShiftFirst');
    if (this.refundDue === 0) return fail('checkoutui.pay.refundZero');
    const account = this.accountReturn;
    if (account && !this.customers) return fail('checkoutui.pay.customersFailed');
    if (account && !this.selectedCustomer) return fail('checkoutui.pay.selectAccount');
    this.beginSubmit(attempt, print);
    try {
      const result = await this.cart.commitReturn({
        method: account ? 'credit' : 'cash',
        returnId: attempt.id,
        customerId: account ? this.customerId : this.cart.customerId,
        printReceipt: print,
      });
      this.submitting = false;
      const saleId = (result.saleId ?? result.returnId ?? attempt.id) as string;
      void this.startPrint(saleId, print);
      this.attempt = null;
      this.open = false;
      this.unlock();
      this.lastReturn = result;
      this.deps.notify('success', 'checkoutui.pay.returnRecorded', { receipt: result.receiptNo });
      this.changed();
      return 'done';
    } catch {
      this.submitting = false;
      await this.confirmAttempt(attempt);
      this.error = 'checkoutui.pay.returnFailed';
      this.changed();
      return 'failed';
    }
  }

  /** After a failure: may the attempt have been recorded? Unknown counts as yes. */
  private async confirmAttempt(attempt: PaymentAttempt): Promise<void> {
    if (this.cart.generation !== attempt.generation) return;
    try {
      attempt.pending = await this.deps.isCheckoutAttemptRecorded(attempt.id, this.cart.employeeId, this.cart.shiftId);
    } catch {
      attempt.pending = true;
    }
  }

  private async startPrint(saleId: string, print: boolean): Promise<void> {
    try {
      const outcome = await this.deps.runPrintJob(saleId, print);
      if (outcome === 'needs_review' || outcome === 'failed') this.deps.notify('error', 'checkoutui.printFailed');
      else if (outcome === 'no_printer' && !this.noPrinterSaid) {
        this.noPrinterSaid = true;
        this.deps.notify('error', 'checkoutui.noPrinterSet');
      }
    } catch {
      this.deps.notify('error', 'checkoutui.printFailed');
    }
  }
}

/**
 * "P" completes and prints only when no other key follows within 70 ms, so a
 * letter inside a scanner burst never completes a sale.
 */
export class PrintKeyGuard {
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(
    private readonly fire: () => void,
    private readonly delayMs = 70,
  ) {}

  key(key: string): void {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (key === 'p' || key === 'P') {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.fire();
      }, this.delayMs);
    }
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  /**
   * Cancels a pending print on every key the window receives, whatever has
   * the focus. The scanner stops a burst's later characters at the window,
   * so the dialog's own handler sees only the first one; a listener on the
   * window itself still hears them all. The key that arms the guard passes
   * the window before it reaches the dialog, so it cancels nothing of its own.
   */
  watch(win: EventTarget): () => void {
    const onKey = () => this.cancel();
    win.addEventListener('keydown', onKey, true);
    return () => win.removeEventListener('keydown', onKey, true);
  }
}
