// The two return dialogs apart from their views: returning lines of one
// received purchase, and returning stock to a supplier without a receipt.
//
// Both keep the request as the employee's pending return before posting it
// and post that same request again on a retry (./pendingReturn holds those
// steps), so a return whose reply was lost is confirmed or cancelled before
// anything new is typed, and is never recorded twice. On opening, a pending
// return that was in fact recorded is finished at once. Answers arriving
// after the employee or the shift changed (or manage_inventory went) are
// dropped.
import type { ToastMessage } from '../../lib/i18n/toast';
import type { Product } from '../../lib/db/repositories/products.repo';
import type {
  PurchaseForReturn,
  PurchaseLineView,
  PurchaseReturnRequest,
  PurchaseReturnResult,
} from '../../lib/db/repositories/purchases.repo';
import type { PendingPurchaseReturn } from '../../lib/db/repositories/purchaseReturnAttempts.repo';
import type { PendingSupplierStockReturn } from '../../lib/db/repositories/supplierStockReturnAttempts.repo';
import type {
  SupplierStockReturnRequest,
  SupplierStockReturnResult,
} from '../../lib/db/repositories/supplierReturns.repo';
import type { SupplierRow } from '../../lib/db/repositories/suppliers.repo';
import { moneyInputText, quantityInputText } from '../../lib/checkout/text';
import {
  checkPurchaseReturnLine,
  checkStockReturnLine,
  parseCredit,
  returnTotal,
  stockReturnFailureKey,
  type LineCheck,
} from './supplierLogic';
import { openedContext, type ContextDeps } from '../../shell/openedContext';
import { cancelPending, confirmReturn, openReturn, type PendingReturnSteps } from './pendingReturn';

export const PRODUCT_SEARCH_LIMIT = 20;

interface DialogDeps extends ContextDeps {
  uid(): string;
  notify(kind: 'success' | 'error', message: ToastMessage): void;
}

// ---------------------------------------------------------------- purchase return

export interface PurchaseReturnDeps extends DialogDeps {
  getPendingPurchaseReturn(purchaseId: string, employeeId: string): Promise<PendingPurchaseReturn | null>;
  retainPurchaseReturn(request: PendingPurchaseReturn): Promise<void>;
  resolvePurchaseReturn(request: PendingPurchaseReturn): Promise<void>;
  cancelPurchaseReturn(request: PendingPurchaseReturn): Promise<PurchaseReturnResult | null>;
  getRecordedPurchaseReturn(request: PurchaseReturnRequest): Promise<PurchaseReturnResult | null>;
  getPurchaseForReturn(purchaseId: string): Promise<PurchaseForReturn | null>;
  returnPurchase(request: PurchaseReturnRequest): Promise<PurchaseReturnResult>;
  /** The dialog closes; with the result when a return was recorded. */
  onClose(result: PurchaseReturnResult | null): void;
}

const PURCHASE_RETURN_UNCONFIRMED = 'supplierReturns.purchaseReturnUnconfirmed';

export class PurchaseReturnController {
  purchase: PurchaseForReturn | null = null;
  loadFailed = false;
  quantities: Record<string, string> = {};
  reason = '';
  pending: PendingPurchaseReturn | null = null;
  problem: string | null = null;
  busy = false;
  closed = false;
  private readonly opened;
  private readonly steps: PendingReturnSteps<PendingPurchaseReturn, PurchaseReturnResult>;

  constructor(
    private readonly deps: PurchaseReturnDeps,
    readonly purchaseId: string,
  ) {
    this.opened = openedContext(deps, ['manage_inventory']);
    this.steps = {
      label: 'purchase return',
      retain: (request) => deps.retainPurchaseReturn(request),
      record: (request) => deps.returnPurchase(request),
      getRecorded: (request) => deps.getRecordedPurchaseReturn(request),
      cancel: (request) => deps.cancelPurchaseReturn(request),
      resolve: (request) => deps.resolvePurchaseReturn(request),
      confirmFailure: () => PURCHASE_RETURN_UNCONFIRMED,
      cancelFailure: PURCHASE_RETURN_UNCONFIRMED,
      notify: (kind, message) => deps.notify(kind, message),
      onClose: (result) => deps.onClose(result),
    };
  }

  alive(): boolean {
    return !this.closed && this.opened.alive();
  }

  async open(): Promise<void> {
    await openReturn(
      this,
      this.steps,
      () => this.deps.getPendingPurchaseReturn(this.purchaseId, this.opened.employeeId),
      async (pending) => {
        const purchase = await this.deps.getPurchaseForReturn(this.purchaseId);
        if (!this.alive()) return;
        if (!purchase) throw new Error('Purchase not found');
        this.purchase = purchase;
        if (pending) {
          this.reason = pending.reason;
          this.quantities = Object.fromEntries(
            pending.lines.map((l) => [l.purchaseItemId, quantityInputText(l.qtyMilli)]),
          );
        }
      },
    );
  }

  editable(): boolean {
    return this.pending === null && !this.busy;
  }

  check(line: PurchaseLineView): LineCheck {
    return checkPurchaseReturnLine(this.quantities[line.id] ?? '', line);
  }

  /** The lines with a quantity and their total, or null when any is invalid or none is given. */
  selection() {
    const items = this.purchase?.items ?? [];
    return returnTotal(
      items.map((line) => ({ line, check: this.check(line) })),
      false,
    );
  }

  setQuantity(itemId: string, text: string): void {
    if (!this.editable()) return;
    this.quantities = { ...this.quantities, [itemId]: text };
    this.problem = null;
  }

  setReason(text: string): void {
    if (!this.editable()) return;
    this.reason = text;
    this.problem = null;
  }

  async confirm(): Promise<void> {
    if (this.busy || !this.alive() || !this.purchase) return;
    await confirmReturn(this, this.steps, () => {
      const shiftId = this.deps.context().shiftId;
      const reason = this.reason.trim();
      const selection = this.selection();
      if (!shiftId) return this.refuse('supplierReturns.needsShift');
      if (reason === '') return this.refuse('supplierReturns.reasonRequired');
      if (!selection) return this.refuse('supplierReturns.selectQuantity');
      return {
        version: 1,
        returnId: this.deps.uid(),
        purchaseId: this.purchaseId,
        shiftId,
        employeeId: this.opened.employeeId,
        reason,
        lines: selection.lines.map(({ line, qtyMilli }) => ({ purchaseItemId: line.id, qtyMilli })),
      };
    });
  }

  private refuse(problem: string): null {
    this.problem = problem;
    return null;
  }

  /** Closes when nothing is pending; otherwise cancels the pending return, which may turn out recorded. */
  async cancel(): Promise<void> {
    await cancelPending(this, this.steps);
  }
}

// ---------------------------------------------------------------- supplier stock return

export interface StockReturnDeps extends DialogDeps {
  getPendingSupplierStockReturn(employeeId: string): Promise<PendingSupplierStockReturn | null>;
  retainSupplierStockReturn(request: PendingSupplierStockReturn): Promise<void>;
  resolveSupplierStockReturn(request: PendingSupplierStockReturn): Promise<void>;
  cancelSupplierStockReturn(request: PendingSupplierStockReturn): Promise<SupplierStockReturnResult | null>;
  getRecordedSupplierStockReturn(request: SupplierStockReturnRequest): Promise<SupplierStockReturnResult | null>;
  recordSupplierStockReturn(request: SupplierStockReturnRequest): Promise<SupplierStockReturnResult>;
  listSuppliers(includeInactive?: boolean): Promise<SupplierRow[]>;
  getSupplier(id: string): Promise<SupplierRow | null>;
  searchProducts(term: string, limit?: number, includeInactive?: boolean): Promise<Product[]>;
  getProduct(id: string): Promise<Product | null>;
  onClose(result: SupplierStockReturnResult | null): void;
}

export interface StockReturnLine {
  product: Product;
  qtyText: string;
}

export class StockReturnController {
  suppliers: SupplierRow[] = [];
  loaded = false;
  loadFailed = false;
  supplierId = '';
  reference = '';
  reason = '';
  creditText = '';
  lines: StockReturnLine[] = [];
  search = '';
  results: Product[] = [];
  pending: PendingSupplierStockReturn | null = null;
  problem: string | null = null;
  busy = false;
  closed = false;
  private readonly opened;
  private readonly steps: PendingReturnSteps<PendingSupplierStockReturn, SupplierStockReturnResult>;
  private searches = 0;

  constructor(private readonly deps: StockReturnDeps) {
    this.opened = openedContext(deps, ['manage_inventory']);
    this.steps = {
      label: 'stock return',
      retain: (request) => deps.retainSupplierStockReturn(request),
      record: (request) => deps.recordSupplierStockReturn(request),
      getRecorded: (request) => deps.getRecordedSupplierStockReturn(request),
      cancel: (request) => deps.cancelSupplierStockReturn(request),
      resolve: (request) => deps.resolveSupplierStockReturn(request),
      confirmFailure: (error) => stockReturnFailureKey(error instanceof Error ? error.message : String(error)),
      cancelFailure: 'supplierReturns.stockReturnUnconfirmed',
      notify: (kind, message) => deps.notify(kind, message),
      onClose: (result) => deps.onClose(result),
    };
  }

  alive(): boolean {
    return !this.closed && this.opened.alive();
  }

  async open(): Promise<void> {
    await openReturn(
      this,
      this.steps,
      () => this.deps.getPendingSupplierStockReturn(this.opened.employeeId),
      async (pending) => {
        const suppliers = await this.deps.listSuppliers(false);
        const lines: StockReturnLine[] = [];
        if (pending) {
          if (!suppliers.some((s) => s.id === pending.supplierId)) {
            const supplier = await this.deps.getSupplier(pending.supplierId);
            if (!supplier) throw new Error('Supplier is not available');
            suppliers.push(supplier);
          }
          for (const line of pending.lines) {
            const product = await this.deps.getProduct(line.productId);
            if (!product) throw new Error('Product is not available');
            lines.push({ product, qtyText: quantityInputText(line.qtyMilli) });
          }
        }
        if (!this.alive()) return;
        this.suppliers = suppliers;
        if (pending) {
          this.supplierId = pending.supplierId;
          this.reference = pending.supplierReference ?? '';
          this.reason = pending.reason;
          this.creditText = pending.supplierCredit === undefined ? '' : moneyInputText(pending.supplierCredit);
          this.lines = lines;
        }
        this.loaded = true;
      },
    );
  }

  editable(): boolean {
    return this.pending === null && !this.busy;
  }

  /** With no supplier record at all, nothing can be returned. */
  noSuppliers(): boolean {
    return this.loaded && this.suppliers.length === 0;
  }

  set(patch: Partial<Pick<StockReturnController, 'supplierId' | 'reference' | 'reason' | 'creditText'>>): void {
    if (!this.editable()) return;
    Object.assign(this, patch);
    this.problem = null;
  }

  check(line: StockReturnLine): LineCheck {
    return checkStockReturnLine(line.qtyText, line.product);
  }

  /** The stock value of the lines, or null when any line is empty or invalid. */
  selection() {
    return returnTotal(
      this.lines.map((line) => ({ line, check: this.check(line) })),
      true,
    );
  }

  /** Null for an unreadable credit; otherwise the credit sent, or the stock value when none is typed. */
  credit(): { given: boolean; amount: number } | null {
    const credit = parseCredit(this.creditText);
    if (!credit || credit.given) return credit;
    return { given: false, amount: this.selection()?.total ?? 0 };
  }

  /** Products with stock matching the text; a newer search wins over a slower older one. */
  async searchFor(text: string): Promise<void> {
    this.search = text;
    const search = ++this.searches;
    if (!this.editable() || text.trim() === '') {
      this.results = [];
      return;
    }
    try {
      const found = await this.deps.searchProducts(text.trim(), PRODUCT_SEARCH_LIMIT, true);
      if (search !== this.searches || !this.alive()) return;
      this.results = found.filter((p) => p.stock_qty_milli > 0);
    } catch (error) {
      console.warn('[returns] product search failed', error);
      if (search === this.searches && this.alive()) this.results = [];
    }
  }

  addProduct(product: Product): void {
    if (!this.editable()) return;
    if (!this.lines.some((line) => line.product.id === product.id))
      this.lines = [...this.lines, { product, qtyText: '' }];
    this.searches += 1;
    this.search = '';
    this.results = [];
    this.problem = null;
  }

  setQuantity(productId: string, text: string): void {
    if (!this.editable()) return;
    this.lines = this.lines.map((line) => (line.product.id === productId ? { ...line, qtyText: text } : line));
    this.problem = null;
  }

  removeLine(productId: string): void {
    if (!this.editable()) return;
    this.lines = this.lines.filter((line) => line.product.id !== productId);
  }

  async confirm(): Promise<void> {
    if (this.busy || !this.alive() || !this.loaded) return;
    await confirmReturn(this, this.steps, () => {
      const shiftId = this.deps.context().shiftId;
      const reason = this.reason.trim();
      const selection = this.selection();
      const credit = parseCredit(this.creditText);
      if (!shiftId) return this.refuse('supplierReturns.needsShift');
      if (!this.suppliers.some((s) => s.id === this.supplierId)) return this.refuse('supplierReturns.chooseSupplier');
      if (reason === '') return this.refuse('supplierReturns.reasonRequired');
      if (!selection) return this.refuse('supplierReturns.selectQuantity');
      if (!credit) return this.refuse('supplierReturns.creditInvalid');
      const reference = this.reference.trim();
      return {
        version: 1,
        returnId: this.deps.uid(),
        supplierId: this.supplierId,
        supplierReference: reference === '' ? null : reference,
        shiftId,
        employeeId: this.opened.employeeId,
        reason,
        ...(credit.given ? { supplierCredit: credit.amount } : {}),
        lines: selection.lines.map(({ line, qtyMilli }) => ({ productId: line.product.id, qtyMilli })),
      };
    });
  }

  private refuse(problem: string): null {
    this.problem = problem;
    return null;
  }

  /** Closes when nothing is pending; otherwise cancels the pending return, which may turn out recorded. */
  async cancel(): Promise<void> {
    await cancelPending(this, this.steps);
  }
}
