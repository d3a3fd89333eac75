// The receive-stock screen's flows. A delivery is posted exactly once through
// a retained attempt: the request (with its attempt ID) is kept as the
// employee's pending delivery before it is posted, and the screen finds it
// again on its next opening, asks the database whether it was recorded, and
// then finishes it, or offers to retry it with the same attempt ID or cancel
// it. The recovery check waits for every write of the employee still running,
// so a slow post cannot answer after the check looked.
//
// The form lives in the session's form-draft store while the page is away;
// a selling price corrected on a line is saved on its own, at once,
// independent of the receipt. Every step stops when the signed-in user
// object or the shift is no longer the one the page opened with.
import type { Product } from '../../lib/db/repositories/stock';
import type { PendingReceiving } from '../../lib/db/repositories/receivingAttempts.repo';
import type { PurchaseReceipt, SupplierBalanceRow } from '../../lib/db/repositories/purchases.repo';
import type { SupplierRow } from '../../lib/db/repositories/suppliers.repo';
import type { InvoiceDocument } from '../../lib/invoices/types';
import { parseMoneyText, quantityInputText, moneyInputText } from '../../lib/checkout/text';
import { trackWrite, writesSettled } from '../../shell/inFlight';
import { OpenedScreenController, type DraftSession } from '../../shell/openedContext';
import { takeReorderHandoff, type HandoffContext, type HandoffOrder } from './reorderHandoff';
import {
  checkReceipt,
  emptyForm,
  formFromPending,
  isFormEmpty,
  mergeStagedLines,
  newLine,
  supplierIdForName,
  switchCostMode,
  type CostMode,
  type FormLine,
  type ReceiveForm,
  type StagedLine,
} from './receiveForm';

export const FORM_DRAFT_KEY = 'receive-stock';
export const SEARCH_DELAY_MS = 150;
export const SEARCH_LIMIT = 24;

export type ReceiveState =
  'loading' | 'ready' | 'posting' | 'pending' | 'recoveryFailed' | 'refreshing' | 'importing' | 'reviewing';

export interface Notice {
  key: string;
  values?: Record<string, string | number>;
  kind: 'error' | 'info' | 'success';
}

interface FormDraft extends Omit<ReceiveForm, 'lines'> {
  shiftId: string;
  lines: FormLine[];
}

export type ReceiveSession = DraftSession;

export interface ReceiveStockDeps {
  getPendingReceiving(employeeId: string): Promise<PendingReceiving | null>;
  retainReceiving(request: PendingReceiving): Promise<void>;
  receiveRetainedPurchase(request: PendingReceiving): Promise<PurchaseReceipt>;
  resolveReceiving(request: PendingReceiving): Promise<void>;
  cancelReceiving(request: PendingReceiving): Promise<PurchaseReceipt | null>;
  getRecordedPurchase(request: PendingReceiving): Promise<PurchaseReceipt | null>;
  getLatestPurchaseCost(productId: string): Promise<number | null>;
  getLatestPurchaseCosts(productIds: readonly string[]): Promise<Map<string, number>>;
  listSupplierBalances(): Promise<SupplierBalanceRow[]>;
  listSuppliers(): Promise<SupplierRow[]>;
  searchProducts(term: string, limit: number, includeInactive: boolean): Promise<Product[]>;
  getProductsByIds(ids: readonly string[]): Promise<Product[]>;
  updateProduct(id: string, patch: { sellingPrice: number }): Promise<void>;
  /** Refreshes the checkout's product cache after a price change. */
  refreshCatalogue(): Promise<unknown>;
  uid(): string;
  session: ReceiveSession;
  canVisitReceiveStock(): boolean;
  /** The shell's open dialog for a supplier invoice; null when cancelled. */
  chooseInvoiceFile(): Promise<string | null>;
  /** The chosen file's cells or text (tables and PDFs natively, images by OCR). */
  readInvoiceFile(path: string): Promise<InvoiceDocument>;
  log(message: string, error?: unknown): void;
}

const live = (product: Product) => product.deleted_at === null || product.deleted_at === undefined;

export class ReceiveStockController extends OpenedScreenController {
  state: ReceiveState = 'loading';
  form: ReceiveForm = emptyForm();
  /** The request being posted or awaiting recovery. */
  pending: PendingReceiving | null = null;
  /** The pending request is one whose outcome was unknown (the recovery bar shows, also while it is retried). */
  recovering = false;
  notice: Notice | null = null;
  suppliers: SupplierRow[] = [];
  balances: SupplierBalanceRow[] = [];
  results: Product[] = [];
  resultsTerm = '';
  highlight = 0;
  /** Set once a receipt is recorded: the page reports it and opens the inventory page. */
  finished: PurchaseReceipt | null = null;
  /** The draft's purchase was finished elsewhere: the page returns to the inventory page. */
  leave = false;
  /** Line to focus next, by product id and field. */
  focus: { productId: string; field: 'qty' } | null = null;
  /** The imported invoice under review (state 'reviewing'). */
  invoice: InvoiceDocument | null = null;

  private searchSeq = 0;

  constructor(private readonly deps: ReceiveStockDeps) {
    super(deps.session);
  }

  editable(): boolean {
    return this.state === 'ready' && this.current() && this.deps.session.can('manage_inventory');
  }

  savingPrice(): boolean {
    return this.form.lines.some((line) => line.sellingPriceStatus === 'saving');
  }

  private handoffContext(): HandoffContext {
    const s = this.deps.session;
    return {
      user: s.user,
      shiftId: s.shiftId,
      can: (p) => s.can(p),
      canVisitReceiveStock: () => this.deps.canVisitReceiveStock(),
    };
  }

  // -------------------------------------------------------------- opening

  async open(): Promise<void> {
    const handoff = takeReorderHandoff(this.handoffContext());
    await this.load(handoff);
  }

  /** The recovery check, then the form; also the retry after a failed check. */
  async load(handoff: HandoffOrder | null = null): Promise<void> {
    if (!this.opened.user) return;
    this.state = 'loading';
    this.notice = null;
    this.pending = null;
    let pending: PendingReceiving | null;
    try {
      await writesSettled(this.opened.user.id);
      if (!this.current()) return;
      pending = await this.deps.getPendingReceiving(this.opened.user.id);
      if (!this.current()) return;
      if (pending) {
        const recorded = await this.deps.getRecordedPurchase(pending);
        if (!this.current()) return;
        if (recorded) {
          await this.finish(pending, recorded);
          return;
        }
        // Known from here on, so that even a delivery whose products cannot be
        // shown any more can still be cancelled.
        this.pending = pending;
        const products = await this.deps.getProductsByIds(pending.lines.map((l) => l.productId));
        if (!this.current()) return;
        this.form = formFromPending(pending, products);
      }
    } catch (error) {
      this.deps.log('[receive-stock] pending delivery check failed', error);
      if (!this.current()) return;
      this.state = 'recoveryFailed';
      this.notice = { key: 'receive.recoveryFailed', kind: 'error' };
      return;
    }
    if (pending) {
      this.state = 'pending';
      this.recovering = true;
      if (handoff) this.notice = { key: 'receive.handoffRefused', kind: 'error' };
      this.fetchLastCosts(this.form.lines.map((l) => l.product.id));
      await this.loadSuppliers();
      return;
    }
    if (!(await this.restoreDraft())) return;
    if (handoff) await this.applyHandoff(handoff);
    if (!this.current() || this.leave) return;
    await this.loadSuppliers();
    if (!this.current()) return;
    this.state = 'ready';
  }

  /** False when the page must not go on (it left, or the context changed). */
  private async restoreDraft(): Promise<boolean> {
    const draft = this.draftOfOpenedShift<FormDraft>(FORM_DRAFT_KEY);
    if (!draft) return true;
    this.state = 'refreshing';
    let products: Product[];
    try {
      products = draft.lines.length > 0 ? await this.deps.getProductsByIds(draft.lines.map((l) => l.product.id)) : [];
    } catch (error) {
      this.deps.log('[receive-stock] draft products could not be refreshed', error);
      if (!this.current()) return false;
      this.state = 'recoveryFailed';
      this.notice = { key: 'receive.recoveryFailed', kind: 'error' };
      return false;
    }
    if (!this.current()) return false;
    if (draft.attemptId && this.deps.session.loadFormDraft(FORM_DRAFT_KEY) === undefined) {
      this.leave = true;
      return false;
    }
    const fresh = new Map(products.filter(live).map((p) => [p.id, p]));
    const lines = draft.lines
      .filter((line) => fresh.has(line.product.id))
      .map((line) => ({
        ...line,
        product: fresh.get(line.product.id)!,
        sellingPriceStatus: line.sellingPriceStatus === 'saving' ? ('idle' as const) : line.sellingPriceStatus,
      }));
    if (lines.length < draft.lines.length) this.notice = { key: 'receive.draftItemsRemoved', kind: 'info' };
    const { shiftId: _shift, ...form } = draft;
    this.form = { ...form, lines };
    this.saveDraft();
    this.fetchLastCosts(lines.filter((l) => l.previousLoading).map((l) => l.product.id));
    return true;
  }

  private async applyHandoff(order: HandoffOrder): Promise<void> {
    if (!isFormEmpty(this.form)) {
      this.notice = { key: 'receive.handoffRefused', kind: 'error' };
      return;
    }
    let products: Product[];
    try {
      products = await this.deps.getProductsByIds(order.lines.map((l) => l.productId));
    } catch (error) {
      this.deps.log('[receive-stock] planned order products could not be read', error);
      if (this.current()) this.notice = { key: 'receive.handoffUnavailable', kind: 'error' };
      return;
    }
    if (!this.current()) return;
    const byId = new Map(products.filter((p) => live(p) && Number(p.active) === 1).map((p) => [p.id, p]));
    if (order.lines.some((line) => !byId.has(line.productId))) {
      this.notice = { key: 'receive.handoffUnavailable', kind: 'error' };
      return;
    }
    this.form = {
      ...this.form,
      supplierId: order.supplierId ?? '',
      supplierName: order.supplierName ?? '',
      note: order.note ?? '',
      lines: order.lines.map((line) =>
        newLine(byId.get(line.productId)!, {
          qty: quantityInputText(line.qtyMilli),
          costAmount: moneyInputText(line.unitCostMinor),
        }),
      ),
    };
    this.saveDraft();
    this.fetchLastCosts(this.form.lines.map((l) => l.product.id));
  }

  private async loadSuppliers(): Promise<void> {
    try {
      const [suppliers, balances] = await Promise.all([this.deps.listSuppliers(), this.deps.listSupplierBalances()]);
      if (!this.current()) return;
      this.suppliers = suppliers;
      this.balances = balances;
      if (this.form.supplierId && this.form.supplierName.trim() === '') {
        this.form = { ...this.form, supplierName: suppliers.find((s) => s.id === this.form.supplierId)?.name ?? '' };
      }
    } catch (error) {
      this.deps.log('[receive-stock] suppliers could not be loaded', error);
      if (this.current() && !this.notice) this.notice = { key: 'inventory.supplierListLoadFailed', kind: 'error' };
    }
  }

  // -------------------------------------------------------------- the form draft

  private saveDraft(): void {
    if (!this.current() || this.finished) return;
    if (isFormEmpty(this.form) && !this.form.attemptId) {
      this.deps.session.clearFormDraft(FORM_DRAFT_KEY);
      return;
    }
    const draft: FormDraft = { ...this.form, shiftId: this.opened.shiftId as string };
    this.deps.session.saveFormDraft(FORM_DRAFT_KEY, draft);
  }

  /** Applies a change of the form's own fields (not while locked). */
  edit(patch: Partial<Omit<ReceiveForm, 'lines' | 'attemptId'>>): void {
    if (!this.editable()) return;
    this.form = { ...this.form, ...patch };
    this.saveDraft();
  }

  /** The supplier field: a typed name selects the supplier of that name, or none. */
  typeSupplier(text: string): void {
    this.edit({ supplierName: text, supplierId: supplierIdForName(this.suppliers, text) });
  }

  chooseSupplier(supplier: SupplierRow): void {
    this.edit({ supplierName: supplier.name, supplierId: supplier.id });
  }

  editLine(productId: string, patch: Partial<Pick<FormLine, 'qty' | 'costAmount' | 'sellingPrice'>>): void {
    if (!this.editable()) return;
    this.form = {
      ...this.form,
      lines: this.form.lines.map((line) => {
        if (line.product.id !== productId) return line;
        const next = { ...line, ...patch };
        if (patch.sellingPrice !== undefined && line.sellingPriceStatus !== 'saving') {
          next.sellingPriceStatus = 'idle';
          next.sellingPriceError = null;
        }
        return next;
      }),
    };
    this.saveDraft();
  }

  removeLine(productId: string): void {
    if (!this.editable()) return;
    this.form = { ...this.form, lines: this.form.lines.filter((line) => line.product.id !== productId) };
    this.saveDraft();
  }

  /** False (with the notice) when the amount cannot be converted. */
  setCostMode(productId: string, mode: CostMode): boolean {
    if (!this.editable()) return false;
    const line = this.form.lines.find((l) => l.product.id === productId);
    if (!line) return false;
    const switched = switchCostMode(line, mode);
    if (!switched) {
      this.notice = { key: 'receive.invalidLine', kind: 'error' };
      return false;
    }
    this.form = { ...this.form, lines: this.form.lines.map((l) => (l === line ? switched : l)) };
    this.saveDraft();
    return true;
  }

  // -------------------------------------------------------------- products

  async search(term: string = this.form.term): Promise<void> {
    const mine = ++this.searchSeq;
    if (term.trim() === '') {
      this.results = [];
      this.resultsTerm = term;
      this.highlight = 0;
      return;
    }
    try {
      const found = await this.deps.searchProducts(term, SEARCH_LIMIT, true);
      if (mine !== this.searchSeq || !this.current()) return;
      this.results = found;
      this.resultsTerm = term;
      this.highlight = 0;
    } catch (error) {
      this.deps.log('[receive-stock] product search failed', error);
      if (mine === this.searchSeq && this.current())
        this.notice = { key: 'inventory.receiveSearchFailed', kind: 'error' };
    }
  }

  moveHighlight(step: 1 | -1): void {
    const n = this.results.length;
    if (n === 0) return;
    this.highlight = (this.highlight + step + n) % n;
  }

  clearSearch(): void {
    this.searchSeq += 1;
    this.results = [];
    this.resultsTerm = '';
    this.highlight = 0;
    if (this.form.term !== '') this.edit({ term: '' });
  }

  /** Enter in the search: search now unless the results are for this term, then add the highlighted one. */
  async addHighlighted(): Promise<void> {
    if (!this.editable()) return;
    const term = this.form.term;
    if (this.resultsTerm !== term) await this.search(term);
    const product = this.results[this.highlight] ?? this.results[0];
    if (product && this.editable()) this.addProduct(product);
  }

  addProduct(product: Product): void {
    if (!this.editable()) return;
    if (this.form.lines.some((line) => line.product.id === product.id)) {
      this.notice = { key: 'receive.alreadyAdded', kind: 'error' };
      return;
    }
    this.notice = null;
    this.form = { ...this.form, lines: [...this.form.lines, newLine(product)] };
    this.focus = { productId: product.id, field: 'qty' };
    this.saveDraft();
    this.clearSearch();
    this.lastCosts = this.fetchLastCost(product);
  }

  private setPrevious(costs: Map<string, number | null>): void {
    if (!this.current()) return;
    this.form = {
      ...this.form,
      lines: this.form.lines.map((line) =>
        costs.has(line.product.id)
          ? { ...line, previousLoading: false, previousUnitCost: costs.get(line.product.id) ?? line.product.cost_price }
          : line,
      ),
    };
    this.saveDraft();
    this.onChange?.();
  }

  /** Called after a background change of the form (last costs arriving). */
  onChange: (() => void) | null = null;

  private async fetchLastCost(product: Product): Promise<void> {
    try {
      const cost = await this.deps.getLatestPurchaseCost(product.id);
      this.setPrevious(new Map([[product.id, cost]]));
    } catch (error) {
      this.deps.log('[receive-stock] last purchase cost failed', error);
      this.setPrevious(new Map([[product.id, null]]));
    }
  }

  /** Last costs of many lines in one read; products never received keep their cost price. */
  private fetchLastCosts(ids: string[]): void {
    if (ids.length === 0) return;
    const run = async () => {
      let costs: Map<string, number>;
      try {
        costs = await this.deps.getLatestPurchaseCosts(ids);
      } catch (error) {
        this.deps.log('[receive-stock] last purchase costs failed', error);
        costs = new Map();
      }
      this.setPrevious(new Map(ids.map((id) => [id, costs.get(id) ?? null])));
    };
    this.lastCosts = run();
  }

  /** The latest last-cost read started (tests wait for it). */
  lastCosts: Promise<void> = Promise.resolve();

  // -------------------------------------------------------------- selling price

  async commitSellingPrice(productId: string): Promise<void> {
    if (!this.editable() || !this.opened.user) return;
    const line = this.form.lines.find((l) => l.product.id === productId);
    if (!line || line.sellingPriceStatus === 'saving') return;
    const price = parseMoneyText(line.sellingPrice);
    const patchLine = (patch: Partial<FormLine>) => {
      this.form = {
        ...this.form,
        lines: this.form.lines.map((l) => (l.product.id === productId ? { ...l, ...patch } : l)),
      };
      this.saveDraft();
    };
    if (price === null || price < 0) {
      patchLine({ sellingPriceStatus: 'error', sellingPriceError: 'receive.invalidSellingPrice' });
      return;
    }
    if (price === line.product.selling_price) {
      patchLine({ sellingPriceStatus: 'saved', sellingPriceError: null });
      return;
    }
    patchLine({ sellingPriceStatus: 'saving', sellingPriceError: null });
    try {
      await trackWrite(this.opened.user.id, this.deps.updateProduct(productId, { sellingPrice: price }));
    } catch (error) {
      this.deps.log('[receive-stock] selling price update failed', error);
      if (this.current()) patchLine({ sellingPriceStatus: 'error', sellingPriceError: 'receive.sellingPriceFailed' });
      return;
    }
    if (!this.current()) return;
    const current = this.form.lines.find((l) => l.product.id === productId);
    if (current) {
      patchLine({
        product: { ...current.product, selling_price: price },
        sellingPriceStatus: 'saved',
        sellingPriceError: null,
      });
    }
    try {
      await this.deps.refreshCatalogue();
    } catch (error) {
      this.deps.log('[receive-stock] checkout product cache refresh failed', error);
    }
  }

  // -------------------------------------------------------------- invoices

  /** An invoice can be imported only into a form open for edits, with no price being saved. */
  canImport(): boolean {
    return this.editable() && !this.savingPrice();
  }

  /**
   * Asks for a supplier invoice and reads it; the document then waits in
   * `invoice` for review. A read failure is logged and reported with one
   * message of ours (the reader's own texts mean nothing to the staff) and
   * leaves the form as it was.
   */
  async importInvoice(): Promise<void> {
    if (!this.canImport()) return;
    this.state = 'importing';
    this.notice = null;
    const read = await this.step(
      '[receive-stock] supplier invoice could not be read',
      async (): Promise<InvoiceDocument | null> => {
        const path = await this.deps.chooseInvoiceFile();
        return path !== null && this.current() ? this.deps.readInvoiceFile(path) : null;
      },
      () => this.failTo('ready', 'invoice.extractError'),
    );
    if (!read) return;
    this.invoice = read.value;
    this.state = read.value ? 'reviewing' : 'ready';
  }

  /** The review dialog closed (after staging or without it): the form is open again. */
  closeInvoiceReview(): void {
    if (this.state !== 'reviewing') return;
    this.invoice = null;
    this.state = 'ready';
  }

  /**
   * Adds reviewed invoice lines to the form, from the review dialog (or a
   * ready form). Refused while the form is not open for edits (recovery,
   * posting) or a price is being saved, and when a product is already on the
   * form or repeated (the dialog keeps its lines and shows its own message).
   */
  async stageInvoiceLines(staged: readonly StagedLine[]): Promise<void> {
    const open =
      (this.state === 'ready' || this.state === 'reviewing') &&
      this.current() &&
      this.deps.session.can('manage_inventory');
    if (!open || this.savingPrice()) throw new Error('Receiving is unavailable');
    const lines = mergeStagedLines(this.form.lines, staged);
    this.form = { ...this.form, lines };
    this.saveDraft();
    this.notice = { key: 'invoice.staged', values: { count: staged.length }, kind: 'success' };
    this.fetchLastCosts(staged.map((line) => line.product.id));
  }

  // -------------------------------------------------------------- confirming

  /** Confirms the delivery; false when a check refused it (its message shown). */
  async confirm(): Promise<boolean> {
    if (!this.editable() || this.savingPrice()) return false;
    const session = this.deps.session;
    const check = checkReceipt(this.form, {
      employeeId: session.user?.id ?? null,
      shiftId: session.shiftId,
      canPay: session.can('manage_supplier_payments'),
      attemptId: this.form.attemptId ?? this.deps.uid(),
    });
    if (!check.ok) {
      this.notice = { key: check.error, kind: 'error' };
      return false;
    }
    this.notice = null;
    this.form = { ...this.form, attemptId: check.request.purchaseId };
    await this.post(check.request);
    return true;
  }

  private async post(request: PendingReceiving): Promise<void> {
    this.pending = request;
    this.saveDraft();
    this.state = 'posting';
    const work = (async () => {
      await this.deps.retainReceiving(request);
      if (!this.current()) throw new Error('Receiving cashier context changed');
      return this.deps.receiveRetainedPurchase(request);
    })();
    const posted = await this.step(
      '[receive-stock] receiving failed',
      () => trackWrite(request.employeeId, work),
      () => {
        this.failTo('pending', 'receive.failed');
        this.recovering = true;
      },
    );
    if (posted) await this.finish(request, posted.value);
  }

  /**
   * One step of the flow. Its value, or null when it failed or the page is no
   * longer the one it opened as; a failure is logged, and `failed` shows it
   * while the page is still current.
   */
  private async step<T>(log: string, work: () => Promise<T>, failed: () => void): Promise<{ value: T } | null> {
    try {
      const value = await work();
      return this.current() ? { value } : null;
    } catch (error) {
      this.deps.log(log, error);
      if (this.current()) failed();
      return null;
    }
  }

  /** Back to `state`, with the error `key` shown. */
  private failTo(state: ReceiveState, key: string): void {
    this.state = state;
    this.notice = { key, kind: 'error' };
  }

  private async finish(request: PendingReceiving, receipt: PurchaseReceipt): Promise<void> {
    try {
      await trackWrite(request.employeeId, this.deps.resolveReceiving(request));
    } catch (error) {
      // The pending row is cleaned up on a later visit.
      this.deps.log('[receive-stock] resolving the received delivery failed', error);
    }
    const draft = this.deps.session.loadFormDraft<FormDraft>(FORM_DRAFT_KEY);
    if (draft && draft.attemptId === request.purchaseId) this.deps.session.clearFormDraft(FORM_DRAFT_KEY);
    this.pending = null;
    this.recovering = false;
    this.finished = receipt;
  }

  async retry(): Promise<void> {
    const request = this.pending;
    if (!request || this.state !== 'pending' || !this.current()) return;
    this.state = 'posting';
    this.notice = null;
    const checked = await this.step(
      '[receive-stock] retry check failed',
      () => this.deps.getRecordedPurchase(request),
      () => this.failTo('pending', 'receive.failed'),
    );
    if (!checked) return;
    if (checked.value) return this.finish(request, checked.value);
    if (request.shiftId !== this.deps.session.shiftId) return this.failTo('pending', 'receive.earlierShift');
    await this.post(request);
  }

  async cancel(): Promise<void> {
    const request = this.pending;
    if (
      !request ||
      (this.state !== 'pending' && this.state !== 'recoveryFailed') ||
      !this.current() ||
      !this.opened.user
    )
      return;
    const before = this.state;
    const employeeId = this.opened.user.id;
    this.state = 'posting';
    this.notice = null;
    const cancelled = await this.step(
      '[receive-stock] cancelling the pending delivery failed',
      () => trackWrite(employeeId, this.deps.cancelReceiving(request)),
      () => this.failTo(before, 'receive.failed'),
    );
    if (!cancelled) return;
    if (cancelled.value) return this.finish(request, cancelled.value);
    this.pending = null;
    this.recovering = false;
    this.form = emptyForm();
    this.deps.session.clearFormDraft(FORM_DRAFT_KEY);
    this.state = 'ready';
  }
}
