// The inventory workspace screen's logic: setup rows that become new
// products, count entries with the expectation captured when each was first
// typed, the count list's filters, the review that builds the exactly-once
// request, and the draft that is saved after every change so neither a lost
// reply nor a restart loses typed work.
import { normalizeEntry } from '../checkout/text';
import { searchFold } from '../domain/util';
import type {
  CountEntry,
  CountLine,
  CountSnapshot,
  InventoryWorkspaceDraft,
  InventoryWorkspaceRequest,
  InventoryWorkspaceResult,
  ProductInput,
  SetupRowDraft,
  StockCountItem,
} from '../db/repositories/products.repo';
import type { ProductUnit } from '../db/repositories/stock';
import { newProductForm, productInputOf, readQuantity, validateProductForm, type ProductForm } from './productForm';

export const MAX_SETUP_ROWS = 500;
export const COUNT_PAGE_SIZE = 40;
export type WorkspaceMode = 'setup' | 'count';
export type CountStatusFilter = 'all' | 'uncounted' | 'counted' | 'differences';
export type SetupField = 'title' | 'barcode' | 'price' | 'stock' | 'cost';

export function newSetupRow(id: string): SetupRowDraft {
  return { id, title: '', barcode: '', price: '', cost: '0', stock: '0', unit: 'piece', categoryId: '' };
}

export function isBlankRow(row: SetupRowDraft): boolean {
  return row.title.trim() === '' && row.barcode.trim() === '' && row.price.trim() === '';
}

export function rowBarcode(row: SetupRowDraft): string {
  return normalizeEntry(row.barcode).trim();
}

/** Every SKU, barcode and additional barcode the catalogue knows. */
export function knownCodes(
  items: readonly { product: { sku: string; barcode: string | null; barcodes?: string[] } }[],
): Set<string> {
  const codes = new Set<string>();
  for (const { product } of items) {
    codes.add(product.sku);
    if (product.barcode) codes.add(product.barcode);
    for (const code of product.barcodes ?? []) codes.add(code);
  }
  return codes;
}

export type SetupRowErrors = Partial<Record<SetupField, 'invalid' | 'already'>>;

/**
 * A non-blank row as the product it creates, or the fields that are wrong.
 * Only a name and a selling price are required; the SKU is the barcode, or
 * "AUTO-" and the row's id without one.
 */
export function setupRowInput(
  row: SetupRowDraft,
  rows: readonly SetupRowDraft[],
  known: ReadonlySet<string>,
): { input: ProductInput & { stockQtyMilli: number } } | { errors: SetupRowErrors } {
  const barcode = rowBarcode(row);
  const form: ProductForm = {
    ...newProductForm(),
    sku: barcode === '' ? `AUTO-${row.id}` : barcode,
    title: row.title,
    barcode,
    costPrice: row.cost.trim() === '' ? '0' : row.cost,
    sellingPrice: row.price,
    stockQty: row.stock,
    unit: row.unit,
    categoryId: row.categoryId === '' ? null : row.categoryId,
  };
  const formErrors = validateProductForm(form);
  const errors: SetupRowErrors = {};
  if (formErrors.title) errors.title = 'invalid';
  if (formErrors.sellingPrice) errors.price = 'invalid';
  if (formErrors.costPrice) errors.cost = 'invalid';
  // A stock text without a digit is no count (a blank one neither).
  if (!/\d/.test(normalizeEntry(row.stock)) || readQuantity(row.stock, row.unit) === null) errors.stock = 'invalid';
  if (
    barcode !== '' &&
    (known.has(barcode) || rows.some((other) => other.id !== row.id && rowBarcode(other) === barcode))
  ) {
    errors.barcode = 'already';
  }
  if (Object.keys(errors).length > 0) return { errors };
  return { input: productInputOf(form) };
}

/** A count entry's quantity: a digit, at most three decimals, not negative, whole for pieces; else null. */
export function readCount(value: string, unit: ProductUnit): number | null {
  if (!/\d/.test(normalizeEntry(value))) return null;
  return readQuantity(value, unit);
}

export function snapshotOf(item: StockCountItem): CountSnapshot {
  return {
    productId: item.product.id,
    expectedUpdatedAt: item.product.updated_at,
    expectedStockQtyMilli: item.product.stock_base_qty_milli,
    expectedQtyMilli: item.expectedQtyMilli,
    pendingQtyMilli: item.pendingQtyMilli,
  };
}

/** The product moved since the count was first typed: a sale posted, a delivery, another count. */
export function isStale(entry: CountEntry, item: StockCountItem | undefined): boolean {
  if (!item) return true;
  const s = entry.snapshot;
  return (
    item.product.updated_at !== s.expectedUpdatedAt ||
    item.product.stock_base_qty_milli !== s.expectedStockQtyMilli ||
    item.pendingQtyMilli !== s.pendingQtyMilli
  );
}

/** Typing into a count: the first keystroke captures the expectation, later ones change only the value. */
export function withCount(
  counts: Record<string, CountEntry>,
  item: StockCountItem,
  value: string,
): Record<string, CountEntry> {
  const existing = counts[item.product.id];
  const next = { ...counts };
  if (value.trim() === '' && existing) delete next[item.product.id];
  else next[item.product.id] = { value, snapshot: existing ? existing.snapshot : snapshotOf(item) };
  return next;
}

export function matchesSearch(item: StockCountItem, term: string): boolean {
  const needle = searchFold(normalizeEntry(term).trim());
  if (needle === '') return true;
  const p = item.product;
  return [p.title, p.sku, p.barcode ?? '', ...(p.barcodes ?? [])].some((text) =>
    searchFold(normalizeEntry(text)).includes(needle),
  );
}

export function countStatus(entry: CountEntry | undefined, unit: ProductUnit): 'uncounted' | 'counted' | 'difference' {
  if (!entry || entry.value.trim() === '') return 'uncounted';
  const qty = readCount(entry.value, unit);
  return qty !== null && qty !== entry.snapshot.expectedQtyMilli ? 'difference' : 'counted';
}

export function filterCountList(
  items: readonly StockCountItem[],
  counts: Record<string, CountEntry>,
  view: { term: string; categoryId: string | null; status: CountStatusFilter },
): StockCountItem[] {
  return items.filter((item) => {
    if (view.categoryId !== null && item.product.category_id !== view.categoryId) return false;
    if (!matchesSearch(item, view.term)) return false;
    const status = countStatus(counts[item.product.id], item.product.unit);
    if (view.status === 'uncounted') return status === 'uncounted';
    if (view.status === 'counted') return status !== 'uncounted';
    if (view.status === 'differences') return status === 'difference';
    return true;
  });
}

/** The countable product a scanned code names: by SKU, barcode or additional barcode. */
export function itemForCode(items: readonly StockCountItem[], code: string): StockCountItem | null {
  const wanted = normalizeEntry(code).trim();
  return (
    items.find(({ product: p }) => p.sku === wanted || p.barcode === wanted || (p.barcodes ?? []).includes(wanted)) ??
    null
  );
}

export type ReviewOutcome =
  | { kind: 'request'; request: InventoryWorkspaceRequest }
  | { kind: 'empty' }
  | { kind: 'invalidRows'; rowErrors: Map<string, SetupRowErrors> }
  | { kind: 'invalidCount'; productId: string }
  | { kind: 'staleCount'; productId: string };

export function reviewSetup(id: string, rows: readonly SetupRowDraft[], known: ReadonlySet<string>): ReviewOutcome {
  const rowErrors = new Map<string, SetupRowErrors>();
  const products: (ProductInput & { stockQtyMilli: number })[] = [];
  for (const row of rows) {
    if (isBlankRow(row)) continue;
    const outcome = setupRowInput(row, rows, known);
    if ('errors' in outcome) rowErrors.set(row.id, outcome.errors);
    else products.push(outcome.input);
  }
  if (rowErrors.size > 0) return { kind: 'invalidRows', rowErrors };
  if (products.length === 0) return { kind: 'empty' };
  return { kind: 'request', request: { id, mode: 'setup', products } };
}

export function reviewCount(
  id: string,
  counts: Record<string, CountEntry>,
  items: ReadonlyMap<string, StockCountItem>,
): ReviewOutcome {
  const lines: CountLine[] = [];
  for (const [productId, entry] of Object.entries(counts)) {
    if (entry.value.trim() === '') continue;
    const item = items.get(productId);
    const unit = item?.product.unit ?? 'piece';
    const counted = readCount(entry.value, unit);
    if (counted === null) return { kind: 'invalidCount', productId };
    if (isStale(entry, item)) return { kind: 'staleCount', productId };
    lines.push({ ...entry.snapshot, countedQtyMilli: counted });
  }
  if (lines.length === 0) return { kind: 'empty' };
  return { kind: 'request', request: { id, mode: 'count', lines } };
}

// ---------------------------------------------------------------------------
// The draft and its saving

export interface WorkspaceOps {
  uid(): string;
  loadItems(): Promise<StockCountItem[]>;
  loadDraft(): Promise<InventoryWorkspaceDraft | null>;
  saveDraft(draft: InventoryWorkspaceDraft | null): Promise<void>;
  commit(request: InventoryWorkspaceRequest): Promise<InventoryWorkspaceResult>;
  outcome(request: InventoryWorkspaceRequest): Promise<InventoryWorkspaceResult | null>;
  /** Still the page, the employee object and the shift the work began with. */
  stillCurrent(): boolean;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

/** How the screen reads a commit that failed: a stale count, a taken SKU or barcode, or a failure it cannot name. */
export function commitFailure(error: unknown): CommitOutcome {
  const e = error as { name?: string; kind?: string } | null;
  if (e?.name === 'StockCountChangedError') return { kind: 'stale' };
  if (e?.name === 'ProductIdentifierConflictError')
    return { kind: 'conflict', identifier: e.kind === 'barcode' ? 'barcode' : 'sku' };
  return { kind: 'failed' };
}

export type SaveStatus = 'idle' | 'saving' | 'saved' | 'failed';
export type CommitOutcome =
  | { kind: 'saved'; result: InventoryWorkspaceResult }
  | { kind: 'stale' }
  | { kind: 'conflict'; identifier: 'sku' | 'barcode' }
  | { kind: 'failed' }
  | { kind: 'released' }
  | { kind: 'dropped' };

export const DRAFT_SAVE_DELAY_MS = 350;

// One employee's saves run strictly one after another, across page visits.
const saveChains = new Map<string, Promise<unknown>>();

/**
 * The screen's state (the draft) and its life: restored on opening, saved
 * 350 ms after the last change, stored with the request as `pending` before a
 * commit is sent, cleared of the committed part once the commit's outcome is
 * known.
 */
export class WorkspaceState {
  draft: InventoryWorkspaceDraft = { mode: 'count', rows: [], counts: {}, pending: null };
  items: StockCountItem[] = [];
  itemsById = new Map<string, StockCountItem>();
  loaded = false;
  saveStatus: SaveStatus = 'idle';
  private timer: unknown = null;
  private dirty = false;
  private listeners = new Set<() => void>();

  constructor(
    private readonly ops: WorkspaceOps,
    private readonly employeeId: string,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  /** Items and draft together; false when the answer belongs to a page no longer shown. */
  async open(): Promise<boolean> {
    const [items, draft] = await Promise.all([this.ops.loadItems(), this.ops.loadDraft()]);
    if (!this.ops.stillCurrent()) return false;
    this.setItems(items);
    if (draft) {
      this.draft = {
        mode: draft.mode === 'setup' ? 'setup' : 'count',
        rows: Array.isArray(draft.rows) && draft.rows.length > 0 ? draft.rows : [newSetupRow(this.ops.uid())],
        counts: draft.counts && typeof draft.counts === 'object' ? draft.counts : {},
        pending: draft.pending ?? null,
      };
    } else {
      this.draft = {
        mode: items.length > 0 ? 'count' : 'setup',
        rows: [newSetupRow(this.ops.uid())],
        counts: {},
        pending: null,
      };
    }
    this.loaded = true;
    this.notify();
    return true;
  }

  setItems(items: StockCountItem[]): void {
    this.items = items;
    this.itemsById = new Map(items.map((item) => [item.product.id, item]));
  }

  /** Any change of the draft: shown at once, saved after the quiet delay. */
  update(change: Partial<InventoryWorkspaceDraft>): void {
    this.draft = { ...this.draft, ...change };
    if (!this.loaded) {
      this.notify();
      return;
    }
    // "Saved" no longer holds until this change is saved too.
    if (this.saveStatus === 'saved') this.saveStatus = 'idle';
    this.notify();
    this.dirty = true;
    if (this.timer !== null) this.ops.clearTimer(this.timer);
    this.timer = this.ops.setTimer(() => {
      this.timer = null;
      void this.saveNow();
    }, DRAFT_SAVE_DELAY_MS);
  }

  /** Saves the whole draft now, after any save still running for this employee. */
  saveNow(): Promise<boolean> {
    if (this.timer !== null) {
      this.ops.clearTimer(this.timer);
      this.timer = null;
    }
    this.dirty = false;
    const value = this.draft;
    this.saveStatus = 'saving';
    this.notify();
    const previous = saveChains.get(this.employeeId) ?? Promise.resolve();
    const run = previous
      .catch(() => undefined)
      .then(() => this.ops.saveDraft(value))
      .then(
        () => true,
        () => false,
      );
    saveChains.set(this.employeeId, run);
    return run.then((ok) => {
      if (this.draft === value || !ok) this.saveStatus = ok ? 'saved' : 'failed';
      if (!ok) this.dirty = true;
      this.notify();
      return ok;
    });
  }

  /** Saves once more when the page is left with unsaved changes. */
  async leave(): Promise<void> {
    if (this.loaded && (this.dirty || this.timer !== null)) await this.saveNow();
  }

  get hasPending(): boolean {
    return this.draft.pending !== null;
  }

  /** Stores the request as pending, waits for that save, then commits it. */
  async apply(request: InventoryWorkspaceRequest): Promise<CommitOutcome> {
    this.update({ pending: request });
    if (!(await this.saveNow())) return { kind: 'failed' };
    return this.send(request);
  }

  /** Sends the pending request again, exactly as first sent. */
  retry(): Promise<CommitOutcome> {
    const pending = this.draft.pending;
    if (!pending) return Promise.resolve({ kind: 'failed' });
    return this.send(pending);
  }

  private async send(request: InventoryWorkspaceRequest): Promise<CommitOutcome> {
    let result: InventoryWorkspaceResult;
    try {
      result = await this.ops.commit(request);
    } catch (error) {
      if (!this.ops.stillCurrent()) return { kind: 'dropped' };
      return commitFailure(error);
    }
    if (!this.ops.stillCurrent()) return { kind: 'dropped' };
    this.finish(request);
    return { kind: 'saved', result };
  }

  /** Clears the committed part of the draft (the commit itself finished the stored one). */
  private finish(request: InventoryWorkspaceRequest): void {
    if (request.mode === 'setup') this.update({ rows: [newSetupRow(this.ops.uid())], pending: null });
    else this.update({ counts: {}, pending: null });
  }

  /**
   * Before editing a draft whose commit is in doubt: a recorded result counts
   * as a success; none releases the request so editing can go on.
   */
  async checkOutcome(): Promise<CommitOutcome> {
    const pending = this.draft.pending;
    if (!pending) return { kind: 'failed' };
    let recorded: InventoryWorkspaceResult | null;
    try {
      recorded = await this.ops.outcome(pending);
    } catch {
      return this.ops.stillCurrent() ? { kind: 'failed' } : { kind: 'dropped' };
    }
    if (!this.ops.stillCurrent()) return { kind: 'dropped' };
    if (recorded) {
      this.finish(pending);
      return { kind: 'saved', result: recorded };
    }
    this.update({ pending: null });
    await this.saveNow();
    return { kind: 'released' };
  }
}
