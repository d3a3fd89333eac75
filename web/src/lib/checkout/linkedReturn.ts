// The return against a receipt, made durable before any money moves: the
// intent is retained, then posted under its own id, then resolved. A reply
// lost after posting is found again at the next opening, which finishes the
// recorded return instead of showing the form.
import type {
  LinkedReturnRequest,
  ReturnAllocation,
  ReturnResult,
  SaleForReturn,
  ReturnableItem,
} from '../db/repositories/returns.repo';
import type { PaymentMethod } from './types';
import { parseScaledDecimal, quantityInputText } from './text';

export interface LinkedReturnDeps {
  /** The signed-in employee and open shift now; null fields when missing. */
  context(): { employeeId: string | null; shiftId: string | null };
  /** Still the same signed-in user with view_reports and refund_sale. */
  stillAllowed(): boolean;
  uid(): string;
  getPendingLinkedReturn(saleId: string, employeeId: string, shiftId: string): Promise<LinkedReturnRequest | null>;
  getRecordedLinkedReturn(request: LinkedReturnRequest): Promise<ReturnResult | null>;
  getSaleForReturn(saleId: string): Promise<SaleForReturn | null>;
  allocateReturnAmounts(item: ReturnableItem, qtyMilli: number): ReturnAllocation;
  retainLinkedReturn(request: LinkedReturnRequest): Promise<void>;
  createReturnSale(request: LinkedReturnRequest): Promise<ReturnResult>;
  resolveLinkedReturn(request: LinkedReturnRequest): Promise<void>;
  cancelLinkedReturn(request: LinkedReturnRequest): Promise<ReturnResult | null>;
  runPrintJob(saleId: string): Promise<'sent' | 'skipped' | 'needs_review' | 'failed'>;
  notify(level: 'success' | 'error', key: string, values?: Record<string, string | number>): void;
  log(message: string, error?: unknown): void;
}

export type ReturnPhase = 'loading' | 'form' | 'load-failed' | 'unavailable' | 'closed';

export interface RowState {
  item: ReturnableItem;
  text: string;
  qtyMilli: number | null;
  invalid: boolean;
  total: number;
}

export class LinkedReturnDialog {
  phase: ReturnPhase = 'loading';
  sale: SaleForReturn | null = null;
  pending: LinkedReturnRequest | null = null;
  quantities = new Map<string, string>();
  method: PaymentMethod = 'cash';
  reference = '';
  error: string | null = null;
  busy = false;
  /** Set once a return was recorded and finished; the opener reloads. */
  finished: ReturnResult | null = null;
  private kept: LinkedReturnRequest | null = null;
  private listeners = new Set<() => void>();

  constructor(
    private readonly deps: LinkedReturnDeps,
    readonly saleId: string,
    readonly receiptNo: number,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private changed(): void {
    for (const l of [...this.listeners]) l();
  }

  /** After any await: a changed user or lost permission ends the dialog and drops the answer. */
  private dropped(): boolean {
    if (this.deps.stillAllowed()) return false;
    this.phase = 'closed';
    this.busy = false;
    this.changed();
    return true;
  }

  /** Whether the form may be edited (not while an intent is fixed). */
  get readOnly(): boolean {
    return this.pending !== null || this.kept !== null;
  }

  async open(): Promise<void> {
    this.phase = 'loading';
    this.changed();
    const { employeeId, shiftId } = this.deps.context();
    try {
      if (employeeId && shiftId) {
        const pending = await this.deps.getPendingLinkedReturn(this.saleId, employeeId, shiftId);
        if (this.dropped()) return;
        if (pending) {
          const request = { ...pending } as LinkedReturnRequest & { version?: number };
          delete request.version;
          this.pending = request;
          const recorded = await this.deps.getRecordedLinkedReturn(request);
          if (this.dropped()) return;
          if (recorded) {
            await this.finish(request, recorded);
            return;
          }
        }
      }
      const sale = await this.deps.getSaleForReturn(this.saleId);
      if (this.dropped()) return;
      if (!sale) {
        this.phase = 'unavailable';
        this.changed();
        return;
      }
      this.sale = sale;
    } catch (error) {
      if (this.dropped()) return;
      this.deps.log('Sale for return could not be loaded', error);
      this.phase = 'load-failed';
      this.changed();
      return;
    }
    const sale = this.sale!;
    if (this.pending) {
      for (const line of this.pending.lines) this.quantities.set(line.saleItemId, quantityInputText(line.qtyMilli));
      this.method = this.pending.payment.method;
      this.reference = this.pending.payment.reference ?? '';
    } else {
      this.method = (sale.payments[0]?.method as PaymentMethod | undefined) ?? 'cash';
    }
    this.phase = 'form';
    this.changed();
  }

  setQuantity(itemId: string, text: string): void {
    if (this.readOnly) return;
    this.quantities.set(itemId, text);
    this.changed();
  }
  setMethod(method: PaymentMethod): void {
    if (this.readOnly) return;
    this.method = method;
    this.changed();
  }
  setReference(text: string): void {
    if (this.readOnly) return;
    this.reference = text;
    this.changed();
  }

  get rows(): RowState[] {
    if (!this.sale) return [];
    return this.sale.items.map((item) => {
      const text = this.quantities.get(item.id) ?? '';
      if (text.trim() === '') return { item, text, qtyMilli: null, invalid: false, total: 0 };
      const qty = parseScaledDecimal(text, 3);
      const piece = item.is_weight_line !== 1;
      const invalid = qty === null || qty <= 0 || qty > item.available_qty_milli || (piece && qty % 1000 !== 0);
      if (invalid) return { item, text, qtyMilli: null, invalid: true, total: 0 };
      const amounts = this.deps.allocateReturnAmounts(item, qty!);
      return { item, text, qtyMilli: qty, invalid: false, total: amounts.subtotal + amounts.tax };
    });
  }

  get refundTotal(): number {
    return this.rows.reduce((sum, r) => sum + r.total, 0);
  }

  /** The sale's on-account payments not yet given back. */
  get remainingCredit(): number {
    if (!this.sale) return 0;
    const charged = this.sale.payments.filter((p) => p.method === 'credit').reduce((s, p) => s + p.amount, 0);
    return charged - (this.sale.credit_refunded ?? 0);
  }

  get creditOffered(): boolean {
    return !!this.sale?.customer_id && this.remainingCredit > 0;
  }

  get canConfirm(): boolean {
    const rows = this.rows;
    return !!this.sale && !this.busy && !rows.some((r) => r.invalid) && this.refundTotal > 0;
  }

  async confirm(): Promise<boolean> {
    const fail = (key: string) => {
      this.error = key;
      this.changed();
      return false;
    };
    const { employeeId, shiftId } = this.deps.context();
    if (!employeeId || !shiftId) return fail('checkoutui.pay.openShiftFirst');
    const sale = this.sale;
    const rows = this.rows;
    const total = this.refundTotal;
    if (!sale || rows.some((r) => r.invalid) || total <= 0) return fail('checkoutui.ret.selectValid');
    if (this.method === 'credit') {
      if (!sale.customer_id) return fail('checkoutui.ret.creditNeedsCustomer');
      if (this.remainingCredit <= 0 || total > this.remainingCredit) return fail('checkoutui.ret.creditExceeds');
    }
    const reference = this.reference.trim();
    const request: LinkedReturnRequest = this.pending ??
      this.kept ?? {
        returnId: this.deps.uid(),
        saleId: sale.id,
        shiftId,
        employeeId,
        lines: rows.filter((r) => r.qtyMilli !== null).map((r) => ({ saleItemId: r.item.id, qtyMilli: r.qtyMilli! })),
        payment: { method: this.method, amount: total, ...(reference ? { reference } : {}) },
      };
    this.kept = request;
    this.busy = true;
    this.error = null;
    this.changed();
    let result: ReturnResult;
    try {
      await this.deps.retainLinkedReturn(request);
      if (this.dropped()) return false;
      result = await this.deps.createReturnSale(request);
      if (this.dropped()) return false;
    } catch (error) {
      if (this.dropped()) return false;
      this.deps.log('Linked return failed', error);
      this.busy = false;
      return fail('checkoutui.ret.saveFailed');
    }
    await this.finish(request, result);
    return true;
  }

  async cancel(): Promise<void> {
    const request = this.pending;
    if (!request) {
      this.phase = 'closed';
      this.changed();
      return;
    }
    this.busy = true;
    this.changed();
    try {
      const recorded = await this.deps.cancelLinkedReturn(request);
      if (this.dropped()) return;
      if (recorded) {
        await this.finish(request, recorded);
        return;
      }
      this.phase = 'closed';
    } catch (error) {
      if (this.dropped()) return;
      this.deps.log('Linked return cancel failed', error);
      this.error = 'checkoutui.ret.saveFailed';
    }
    this.busy = false;
    this.changed();
  }

  private async finish(request: LinkedReturnRequest, result: ReturnResult): Promise<void> {
    try {
      await this.deps.resolveLinkedReturn(request);
    } catch (error) {
      // The next opening finds the recorded return and resolves it again.
      this.deps.log('Linked return intent was not resolved', error);
    }
    try {
      const outcome = await this.deps.runPrintJob(result.saleId);
      if (outcome === 'needs_review' || outcome === 'failed') this.deps.notify('error', 'checkoutui.printFailed');
    } catch {
      this.deps.notify('error', 'checkoutui.printFailed');
    }
    this.deps.notify('success', 'checkoutui.ret.recorded', { receipt: this.receiptNo });
    this.finished = result;
    this.busy = false;
    this.phase = 'closed';
    this.changed();
  }
}
