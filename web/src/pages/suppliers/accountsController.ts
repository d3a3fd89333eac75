// The supplier accounts dialog apart from its view: the payables of every
// supplier, one supplier's payments, recording a payment and voiding one.
//
// A payment is kept as the employee's pending request before it is sent, and
// sent again unchanged on a retry, so a lost reply never pays twice: while it
// is pending nothing new can be typed, and it is retired only once the
// recorded payment is confirmed (or cancelled as never recorded). Every
// answer that arrives after the employee, the shift or the permission changed
// is dropped, and so is an answer to an older load.
import type { ToastMessage } from '../../lib/i18n/toast';
import type {
  SupplierBalanceRow,
  SupplierPaymentRequest,
  SupplierPaymentResult,
  SupplierPaymentRow,
} from '../../lib/db/repositories/purchases.repo';
import type { PendingSupplierPayment } from '../../lib/db/repositories/supplierPaymentAttempts.repo';
import { moneyInputText } from '../../lib/checkout/text';
import { checkPayment, EMPTY_PAYMENT_FORM, type PaymentForm } from './supplierLogic';
import { openedContext, type ContextDeps } from '../../shell/openedContext';

export const PAYMENT_HISTORY_LIMIT = 100;
const UNCONFIRMED = 'suppliers.paymentUnconfirmed';

export interface AccountsDeps extends ContextDeps {
  listSupplierBalances(): Promise<SupplierBalanceRow[]>;
  listSupplierPayments(supplierId: string, limit?: number): Promise<SupplierPaymentRow[]>;
  recordSupplierPayment(request: SupplierPaymentRequest): Promise<SupplierPaymentResult>;
  voidSupplierPayment(paymentId: string, employeeId: string, reason: string, shiftId: string): Promise<void>;
  getRecordedSupplierPayment(request: SupplierPaymentRequest): Promise<SupplierPaymentResult | null>;
  getPendingSupplierPayment(supplierId: string, employeeId: string): Promise<PendingSupplierPayment | null>;
  retainSupplierPayment(request: PendingSupplierPayment): Promise<void>;
  resolveSupplierPayment(request: PendingSupplierPayment): Promise<void>;
  cancelSupplierPayment(request: PendingSupplierPayment): Promise<SupplierPaymentResult | null>;
  uid(): string;
  notify(kind: 'success' | 'error', message: ToastMessage): void;
  /** After a recorded or voided payment, so the host can refresh. */
  onChange(): void;
}

/** What a payment request is sent as (the pending row's version is its own). */
function paymentOf(request: PendingSupplierPayment): SupplierPaymentRequest {
  const { version: _version, ...payment } = request;
  return payment;
}

export class SupplierAccountsController {
  balances: SupplierBalanceRow[] | null = null;
  loadFailed = false;
  selectedId: string | null = null;
  payments: SupplierPaymentRow[] | null = null;
  form: PaymentForm = { ...EMPTY_PAYMENT_FORM };
  pending: PendingSupplierPayment | null = null;
  /** A dictionary key, or a failure's own text for a refused void. */
  problem: string | null = null;
  voiding: { payment: SupplierPaymentRow; reason: string; problem: string | null } | null = null;
  busy = false;
  private readonly opened;
  private loads = 0;
  private selection = 0;

  constructor(private readonly deps: AccountsDeps) {
    this.opened = openedContext(deps, ['manage_supplier_payments']);
  }

  alive(): boolean {
    return this.opened.alive();
  }

  selected(): SupplierBalanceRow | null {
    return this.balances?.find((row) => row.id === this.selectedId) ?? null;
  }

  async loadBalances(): Promise<void> {
    const load = ++this.loads;
    try {
      const balances = await this.deps.listSupplierBalances();
      if (load !== this.loads || !this.alive()) return;
      this.balances = balances;
      this.loadFailed = false;
    } catch (error) {
      console.warn('[suppliers] balances failed to load', error);
      if (load === this.loads && this.alive()) this.loadFailed = true;
    }
  }

  /** Selecting a supplier settles its pending payment when that was recorded, then reads its payments. */
  async select(supplierId: string): Promise<void> {
    if (this.busy || !this.alive()) return;
    const selection = ++this.selection;
    const mine = () => selection === this.selection && this.alive();
    this.selectedId = supplierId;
    this.payments = null;
    this.pending = null;
    this.voiding = null;
    this.problem = null;
    this.form = { ...EMPTY_PAYMENT_FORM };
    try {
      const pending = await this.deps.getPendingSupplierPayment(supplierId, this.opened.employeeId);
      if (!mine()) return;
      if (pending) {
        this.pending = pending;
        this.form = {
          amountText: moneyInputText(pending.amount),
          method: pending.method,
          reference: pending.reference ?? '',
          note: pending.note ?? '',
        };
        const recorded = await this.deps.getRecordedSupplierPayment(paymentOf(pending));
        if (!mine()) return;
        if (recorded) await this.finish(pending);
        if (!mine()) return;
      }
      const payments = await this.deps.listSupplierPayments(supplierId, PAYMENT_HISTORY_LIMIT);
      if (mine()) this.payments = payments;
    } catch (error) {
      console.warn('[suppliers] supplier account failed to load', error);
      if (mine()) this.problem = this.pending ? UNCONFIRMED : 'suppliers.accountLoadFailed';
    }
  }

  setForm(patch: Partial<PaymentForm>): void {
    if (this.pending) return;
    this.form = { ...this.form, ...patch };
    this.problem = null;
  }

  /** Records the typed payment, or sends the pending one again. */
  async record(): Promise<void> {
    const supplier = this.selected();
    if (this.busy || !supplier || !this.alive()) return;
    let request = this.pending;
    if (!request) {
      const shiftId = this.deps.context().shiftId;
      const checked = checkPayment(this.form, supplier.balance, shiftId);
      if ('problem' in checked) {
        this.problem = checked.problem;
        return;
      }
      const reference = this.form.reference.trim();
      const note = this.form.note.trim();
      request = {
        version: 1,
        paymentId: this.deps.uid(),
        supplierId: supplier.id,
        employeeId: this.opened.employeeId,
        shiftId: this.form.method === 'cash' ? shiftId : null,
        amount: checked.amount,
        method: this.form.method,
        reference: reference === '' ? null : reference,
        note: note === '' ? null : note,
      };
      this.pending = request;
    }
    this.busy = true;
    this.problem = null;
    try {
      await this.deps.retainSupplierPayment(request);
      if (!this.alive()) return;
      await this.deps.recordSupplierPayment(paymentOf(request));
      if (!this.alive()) return;
      await this.finish(request);
    } catch (error) {
      console.warn('[suppliers] supplier payment not confirmed', error);
      if (this.alive()) this.problem = UNCONFIRMED;
    } finally {
      this.busy = false;
    }
  }

  /** Drops the pending request unless it was recorded after all, which then finishes as a payment. */
  async cancelPending(): Promise<void> {
    const request = this.pending;
    if (this.busy || !request || !this.alive()) return;
    this.busy = true;
    this.problem = null;
    try {
      const recorded = await this.deps.cancelSupplierPayment(request);
      if (!this.alive()) return;
      if (recorded) {
        await this.finish(request);
      } else {
        this.pending = null;
        this.form = { ...EMPTY_PAYMENT_FORM };
      }
    } catch (error) {
      console.warn('[suppliers] pending supplier payment not cancelled', error);
      if (this.alive()) this.problem = UNCONFIRMED;
    } finally {
      this.busy = false;
    }
  }

  private async finish(request: PendingSupplierPayment): Promise<void> {
    try {
      await this.deps.resolveSupplierPayment(request);
    } catch (error) {
      console.warn('[suppliers] supplier payment not retired', error);
      if (this.alive()) this.problem = UNCONFIRMED;
      return;
    }
    if (!this.alive()) return;
    const name = this.balances?.find((row) => row.id === request.supplierId)?.name ?? '';
    this.pending = null;
    this.form = { ...EMPTY_PAYMENT_FORM };
    this.deps.notify('success', { key: 'suppliers.paymentRecorded', values: { supplier: name } });
    this.deps.onChange();
    await this.refresh();
  }

  private async refresh(): Promise<void> {
    await this.loadBalances();
    const id = this.selectedId;
    if (!id || !this.alive()) return;
    try {
      const payments = await this.deps.listSupplierPayments(id, PAYMENT_HISTORY_LIMIT);
      if (this.alive() && this.selectedId === id) this.payments = payments;
    } catch (error) {
      console.warn('[suppliers] supplier payments failed to load', error);
    }
  }

  /** Only a completed payment, and only while no payment request is pending. */
  canVoid(payment: SupplierPaymentRow): boolean {
    return payment.status === 'completed' && this.pending === null;
  }

  startVoid(payment: SupplierPaymentRow): void {
    if (this.canVoid(payment) && !this.busy) this.voiding = { payment, reason: '', problem: null };
  }

  async confirmVoid(): Promise<void> {
    const voiding = this.voiding;
    if (!voiding || this.busy || !this.alive()) return;
    const reason = voiding.reason.trim();
    if (reason === '') {
      this.voiding = { ...voiding, problem: 'suppliers.voidReasonRequired' };
      return;
    }
    this.busy = true;
    try {
      await this.deps.voidSupplierPayment(
        voiding.payment.id,
        this.opened.employeeId,
        reason,
        this.deps.context().shiftId ?? '',
      );
      if (!this.alive()) return;
      this.voiding = null;
      this.deps.notify('success', { key: 'suppliers.voided' });
      this.deps.onChange();
      await this.refresh();
    } catch (error) {
      if (this.alive() && this.voiding)
        this.voiding = { ...this.voiding, problem: error instanceof Error ? error.message : String(error) };
    } finally {
      this.busy = false;
    }
  }
}
