// The reorder planner's flows: the suggestions and the catalogue as two
// sources of lines, the order being edited with its checks and estimated
// total, saving it as a draft exactly once (a failed save keeps its request
// and a retry sends that very request), opening and duplicating saved
// drafts, the plain-text summary for the supplier, and handing the order to
// the receive-stock screen. The order in progress stays in the session's
// form-draft store while the page is away.
import type { Product } from '../../lib/db/repositories/stock';
import type { SupplierRow } from '../../lib/db/repositories/suppliers.repo';
import {
  MAX_REORDER_LINES,
  reorderDraftTotal,
  type ReorderDraft,
  type ReorderDraftLine,
  type ReorderDraftSave,
  type ReorderSuggestion,
} from '../../lib/db/repositories/reorder.repo';
import {
  moneyInputText,
  normalizeEntry,
  parseMoneyText,
  parseScaledDecimal,
  quantityInputText,
} from '../../lib/checkout/text';
import { writesSettled, trackWrite } from '../../shell/inFlight';
import { OpenedScreenController, type DraftSession } from '../../shell/openedContext';
import type { HandoffOrder } from '../receive-stock/reorderHandoff';

export const FORM_DRAFT_KEY = 'reorder-planner';
export const PAGE_STEP = 30;
export const PRESELECTED = 20;
export const CATALOGUE_SEARCH_LIMIT = 200;
export const SEARCH_DELAY_MS = 150;

export interface PlannerLine {
  product: Product;
  qty: string;
  cost: string;
  sold7Milli: number;
  onHandMilli: number;
}

export interface PlannerOrder {
  draftId: string | null;
  supplierId: string;
  note: string;
  lines: PlannerLine[];
}

export interface ReadLine {
  qtyMilli: number | null;
  costMinor: number | null;
  /** Dictionary key of the first fault, or null. */
  error: string | null;
}

/** A line's quantity (positive thousandths, whole units for pieces) and cost (money ≥ 0). */
export function readPlannerLine(line: Pick<PlannerLine, 'product' | 'qty' | 'cost'>): ReadLine {
  const qty = parseScaledDecimal(line.qty, 3);
  const cost = parseMoneyText(line.cost);
  let error: string | null = null;
  if (qty === null || qty <= 0) error = 'reorder.invalidQuantity';
  else if (line.product.unit === 'piece' && qty % 1000 !== 0) error = 'reorder.wholePieces';
  else if (cost === null || cost < 0) error = 'reorder.invalidCost';
  return { qtyMilli: error ? null : qty, costMinor: error ? null : cost, error };
}

/** The draft lines, or null while any line is invalid. */
export function draftLines(lines: readonly PlannerLine[]): ReorderDraftLine[] | null {
  const out: ReorderDraftLine[] = [];
  for (const line of lines) {
    const read = readPlannerLine(line);
    if (read.error) return null;
    out.push({
      productId: line.product.id,
      qtyMilli: read.qtyMilli as number,
      unitCostMinor: read.costMinor as number,
      sold7Milli: line.sold7Milli,
      onHandMilli: line.onHandMilli,
    });
  }
  return out;
}

/** The estimated total, shown only when every line is valid (and the sum stays safe). */
export function estimatedTotal(lines: readonly PlannerLine[]): number | null {
  const read = draftLines(lines);
  if (read === null) return null;
  try {
    return reorderDraftTotal(read);
  } catch {
    return null;
  }
}

export interface SummaryText {
  t(key: string, values?: Record<string, string | number>): string;
  money(minor: number): string;
  quantity(milli: number): string;
}

/**
 * The order as plain text for the supplier, one item per line: the heading
 * with the supplier, the note when there is one, each product with its
 * quantity, unit cost and line total, and the estimated total. Null while a
 * line is invalid.
 */
export function orderSummary(order: PlannerOrder, supplierName: string | null, text: SummaryText): string | null {
  const lines = draftLines(order.lines);
  const total = estimatedTotal(order.lines);
  if (lines === null || total === null) return null;
  const parts: string[] = [text.t('reorder.orderSummary', { supplier: supplierName ?? text.t('reorder.noSupplier') })];
  if (order.note.trim() !== '') parts.push(order.note.trim());
  order.lines.forEach((line, i) => {
    const { qtyMilli, unitCostMinor } = lines[i];
    const lineTotal = reorderDraftTotal([{ qtyMilli, unitCostMinor }]);
    parts.push(
      `${i + 1}. ${line.product.title} — ${text.quantity(qtyMilli)} ${text.t(`unit.${line.product.unit}`)} × ${text.money(unitCostMinor)} = ${text.money(lineTotal)}`,
    );
  });
  parts.push(text.t('reorder.estimatedTotal', { amount: text.money(total) }));
  return parts.filter((part) => part !== '').join('\n');
}

const searchable = (text: string | null | undefined) => normalizeEntry(String(text ?? '')).toLowerCase();

/** Suggestions whose title, SKU, barcode or additional barcodes hold the term. */
export function filterSuggestions(list: readonly ReorderSuggestion[], term: string): ReorderSuggestion[] {
  const wanted = searchable(term).trim();
  if (wanted === '') return [...list];
  return list.filter(({ product }) =>
    [product.title, product.sku, product.barcode, ...(product.barcodes ?? [])].some((value) =>
      searchable(value).includes(wanted),
    ),
  );
}

/** Saved drafts whose note, supplier name or product titles hold the term. */
export function filterDrafts(
  drafts: readonly ReorderDraft[],
  term: string,
  supplierName: (id: string | null) => string,
  productTitle: (id: string) => string,
): ReorderDraft[] {
  const wanted = searchable(term).trim();
  if (wanted === '') return [...drafts];
  return drafts.filter((draft) =>
    [draft.note, supplierName(draft.supplierId), ...draft.lines.map((l) => productTitle(l.productId))].some((value) =>
      searchable(value).includes(wanted),
    ),
  );
}

// ---------------------------------------------------------------- controller

export interface Notice {
  key: string;
  values?: Record<string, string | number>;
  kind: 'error' | 'info' | 'success';
}

interface StoredPlanner {
  shiftId: string | null;
  order: PlannerOrder;
  savedText: string | null;
  pendingSave: ReorderDraftSave | null;
}

export type PlannerSession = DraftSession;

export interface ReorderDeps {
  listReorderSuggestions(date: Date): Promise<ReorderSuggestion[]>;
  listReorderDrafts(): Promise<ReorderDraft[]>;
  saveReorderDraft(request: ReorderDraftSave): Promise<string>;
  listSuppliers(): Promise<SupplierRow[]>;
  listProducts(): Promise<Product[]>;
  searchProducts(term: string, limit: number): Promise<Product[]>;
  uid(): string;
  now(): Date;
  session: PlannerSession;
  log(message: string, error?: unknown): void;
}

const emptyOrder = (): PlannerOrder => ({ draftId: null, supplierId: '', note: '', lines: [] });

/** The content a save compares with: supplier, note and lines as typed. */
const contentText = (order: PlannerOrder) =>
  JSON.stringify([order.supplierId, order.note, order.lines.map((l) => [l.product.id, l.qty, l.cost])]);

export class ReorderController extends OpenedScreenController {
  loaded = false;
  loadFailed = false;
  suggestions: ReorderSuggestion[] = [];
  drafts: ReorderDraft[] = [];
  suppliers: SupplierRow[] = [];
  products: Product[] = [];
  /** Suggestion quantities edited next to the suggestion, by product id. */
  suggestionQty = new Map<string, string>();
  selected = new Set<string>();
  order: PlannerOrder = emptyOrder();
  /** The content of the order as last saved or opened; null for an order never saved. */
  savedText: string | null = null;
  /** The save request whose answer has not arrived, or that failed. */
  pendingSave: ReorderDraftSave | null = null;
  saving = false;
  notice: Notice | null = null;
  catalogueResults: Product[] | null = null;
  private searchSeq = 0;

  constructor(private readonly deps: ReorderDeps) {
    super(deps.session);
  }

  dirty(): boolean {
    return this.order.lines.length > 0 && (this.savedText === null || this.savedText !== contentText(this.order));
  }

  async load(): Promise<void> {
    if (!this.opened.user) return;
    this.loadFailed = false;
    try {
      await writesSettled(this.opened.user.id);
      if (!this.current()) return;
      const [suggestions, drafts, suppliers, products] = await Promise.all([
        this.deps.listReorderSuggestions(this.deps.now()),
        this.deps.listReorderDrafts(),
        this.deps.listSuppliers(),
        this.deps.listProducts(),
      ]);
      if (!this.current()) return;
      this.suggestions = suggestions;
      this.drafts = drafts;
      this.suppliers = suppliers;
      this.products = products;
    } catch (error) {
      this.deps.log('[reorder] planner could not be loaded', error);
      if (!this.current()) return;
      this.loadFailed = true;
      this.notice = { key: 'reorder.loadError', kind: 'error' };
      return;
    }
    if (!this.loaded) {
      for (const s of this.suggestions.slice(0, PRESELECTED)) this.selected.add(s.product.id);
      this.restore();
    }
    this.loaded = true;
  }

  private restore(): void {
    const stored = this.draftOfOpenedShift<StoredPlanner>(FORM_DRAFT_KEY);
    if (!stored) return;
    this.order = stored.order;
    this.savedText = stored.savedText;
    this.pendingSave = stored.pendingSave;
  }

  private remember(): void {
    if (!this.current()) return;
    if (
      this.order.lines.length === 0 &&
      this.order.draftId === null &&
      this.pendingSave === null &&
      !this.order.note &&
      !this.order.supplierId
    ) {
      this.deps.session.clearFormDraft(FORM_DRAFT_KEY);
      return;
    }
    const stored: StoredPlanner = {
      shiftId: this.opened.shiftId,
      order: this.order,
      savedText: this.savedText,
      pendingSave: this.pendingSave,
    };
    this.deps.session.saveFormDraft(FORM_DRAFT_KEY, stored);
  }

  activeProducts(): Product[] {
    return this.products.filter((p) => Number(p.active) === 1 && (p.deleted_at === null || p.deleted_at === undefined));
  }

  private isActive(productId: string): boolean {
    return this.activeProducts().some((p) => p.id === productId);
  }

  inOrder(productId: string): boolean {
    return this.order.lines.some((line) => line.product.id === productId);
  }

  // -------------------------------------------------------------- editing

  setOrder(patch: Partial<Pick<PlannerOrder, 'supplierId' | 'note'>>): void {
    this.order = { ...this.order, ...patch };
    this.remember();
  }

  editLine(productId: string, patch: Partial<Pick<PlannerLine, 'qty' | 'cost'>>): void {
    this.order = {
      ...this.order,
      lines: this.order.lines.map((l) => (l.product.id === productId ? { ...l, ...patch } : l)),
    };
    this.remember();
  }

  removeLine(productId: string): void {
    this.order = { ...this.order, lines: this.order.lines.filter((l) => l.product.id !== productId) };
    this.remember();
  }

  private append(lines: PlannerLine[]): number {
    const room = MAX_REORDER_LINES - this.order.lines.length;
    const fresh = lines.filter((line) => !this.inOrder(line.product.id));
    if (fresh.length > room) this.notice = { key: 'reorder.lineLimit', kind: 'error' };
    const taken = fresh.slice(0, Math.max(0, room));
    if (taken.length > 0) {
      this.order = { ...this.order, lines: [...this.order.lines, ...taken] };
      this.remember();
    }
    return taken.length;
  }

  private suggestionLine(s: ReorderSuggestion): PlannerLine {
    return {
      product: s.product,
      qty: this.suggestionQty.get(s.product.id) ?? quantityInputText(s.suggestedQtyMilli),
      cost: moneyInputText(s.product.cost_price),
      sold7Milli: s.sold7Milli,
      onHandMilli: s.onHandMilli,
    };
  }

  addSuggestion(s: ReorderSuggestion): void {
    if (this.inOrder(s.product.id)) {
      this.notice = { key: 'reorder.productInOrder', values: { name: s.product.title }, kind: 'error' };
      return;
    }
    this.notice = null;
    this.append([this.suggestionLine(s)]);
  }

  addProduct(product: Product): void {
    if (this.inOrder(product.id)) {
      this.notice = { key: 'reorder.productInOrder', values: { name: product.title }, kind: 'error' };
      return;
    }
    this.notice = null;
    const suggestion = this.suggestions.find((s) => s.product.id === product.id);
    this.append([
      {
        product,
        qty: '1',
        cost: moneyInputText(product.cost_price),
        sold7Milli: suggestion?.sold7Milli ?? 0,
        onHandMilli: product.stock_qty_milli,
      },
    ]);
  }

  addSelected(): void {
    this.notice = null;
    const chosen = this.suggestions.filter((s) => this.selected.has(s.product.id) && !this.inOrder(s.product.id));
    this.append(chosen.map((s) => this.suggestionLine(s)));
  }

  toggleSelected(productId: string): void {
    if (this.selected.has(productId)) this.selected.delete(productId);
    else this.selected.add(productId);
  }

  /** Selects (or, when all are selected, clears) the visible suggestions not yet in the order, up to the room left. */
  toggleSelectAll(visible: readonly ReorderSuggestion[]): void {
    const open = visible.filter((s) => !this.inOrder(s.product.id));
    const room = Math.max(0, MAX_REORDER_LINES - this.order.lines.length);
    const targets = open.slice(0, room);
    const allOn = targets.length > 0 && targets.every((s) => this.selected.has(s.product.id));
    for (const s of open) this.selected.delete(s.product.id);
    if (!allOn) for (const s of targets) this.selected.add(s.product.id);
  }

  async searchCatalogue(term: string): Promise<void> {
    const mine = ++this.searchSeq;
    if (term.trim() === '') {
      this.catalogueResults = null;
      return;
    }
    try {
      const found = await this.deps.searchProducts(term, CATALOGUE_SEARCH_LIMIT);
      if (mine !== this.searchSeq || !this.current()) return;
      this.catalogueResults = found.filter((p) => Number(p.active) === 1);
    } catch (error) {
      this.deps.log('[reorder] product search failed', error);
      if (mine === this.searchSeq && this.current()) this.notice = { key: 'reorder.searchError', kind: 'error' };
    }
  }

  // -------------------------------------------------------------- saving

  /** The save request for the order as it stands, or null (with the notice) when it cannot be saved. */
  private request(): ReorderDraftSave | null {
    const lines = draftLines(this.order.lines);
    if (lines === null || lines.length === 0) {
      this.notice = { key: 'reorder.invalidLines', kind: 'error' };
      return null;
    }
    if (this.order.lines.some((line) => !this.isActive(line.product.id))) {
      this.notice = { key: 'reorder.missingProduct', kind: 'error' };
      return null;
    }
    return {
      ...(this.order.draftId ? { id: this.order.draftId } : { createId: this.deps.uid() }),
      supplierId: this.order.supplierId === '' ? null : this.order.supplierId,
      note: this.order.note,
      lines,
    };
  }

  /** Saves the order (or resends the pending request); true once it is saved. */
  async save(): Promise<boolean> {
    if (this.saving || !this.opened.user || !this.current()) return false;
    const request = this.pendingSave ?? this.request();
    if (!request) return false;
    this.pendingSave = request;
    this.saving = true;
    this.notice = null;
    this.remember();
    let id: string;
    try {
      id = await trackWrite(this.opened.user.id, this.deps.saveReorderDraft(request));
    } catch (error) {
      this.deps.log('[reorder] draft save failed', error);
      if (!this.current()) return false;
      this.saving = false;
      this.notice = { key: 'reorder.saveError', kind: 'error' };
      this.remember();
      return false;
    }
    if (!this.current()) return false;
    this.saving = false;
    this.pendingSave = null;
    this.order = { ...this.order, draftId: id };
    // A retried request saved its own content; later edits stay unsaved.
    this.savedText = this.savedTextFor(request);
    this.notice = { key: 'reorder.saved', kind: 'success' };
    this.remember();
    try {
      const drafts = await this.deps.listReorderDrafts();
      if (this.current()) this.drafts = drafts;
    } catch (error) {
      this.deps.log('[reorder] drafts could not be reloaded', error);
    }
    return true;
  }

  private savedTextFor(request: ReorderDraftSave): string | null {
    const now = draftLines(this.order.lines);
    const same =
      now !== null &&
      JSON.stringify(now) === JSON.stringify(request.lines) &&
      (request.supplierId ?? '') === this.order.supplierId &&
      request.note === this.order.note;
    return same ? contentText(this.order) : null;
  }

  /** Replaces the order with a saved draft; the page asks before discarding unsaved edits. */
  openDraft(draft: ReorderDraft, duplicate = false): void {
    const active = new Map(this.activeProducts().map((p) => [p.id, p]));
    const lines: PlannerLine[] = [];
    let dropped = 0;
    for (const line of draft.lines) {
      const product = active.get(line.productId);
      if (!product) {
        dropped += 1;
        continue;
      }
      lines.push({
        product,
        qty: quantityInputText(line.qtyMilli),
        cost: moneyInputText(line.unitCostMinor),
        sold7Milli: line.sold7Milli,
        onHandMilli: line.onHandMilli,
      });
    }
    this.order = { draftId: duplicate ? null : draft.id, supplierId: draft.supplierId ?? '', note: draft.note, lines };
    this.pendingSave = null;
    this.savedText = duplicate || dropped > 0 ? null : contentText(this.order);
    this.notice = dropped > 0 ? { key: 'reorder.missingProduct', kind: 'error' } : null;
    this.remember();
  }

  newOrder(): void {
    this.order = emptyOrder();
    this.pendingSave = null;
    this.savedText = null;
    this.notice = null;
    this.remember();
  }

  supplierName(id: string | null): string | null {
    if (!id) return null;
    return this.suppliers.find((s) => s.id === id)?.name ?? null;
  }

  /** The order to hand to receive-stock, after saving it when it has unsaved changes or no draft id. */
  async prepareReceiving(): Promise<HandoffOrder | null> {
    if (this.dirty() || this.order.draftId === null || this.pendingSave !== null) {
      if (!(await this.save())) return null;
    }
    if (!this.current()) return null;
    const lines = draftLines(this.order.lines);
    if (!lines) return null;
    return {
      supplierId: this.order.supplierId === '' ? null : this.order.supplierId,
      supplierName: this.supplierName(this.order.supplierId) ?? '',
      note: this.order.note,
      lines,
    };
  }
}
