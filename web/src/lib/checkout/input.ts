// How a scanned, typed or picked code becomes a cart line: the entry modes,
// the pending multiplier, the strictly serial scan queue that drops a scan
// when the cashier, shift, page, cart or mode moved under it, and the search
// field's submit (scale code, multiplier, barcode, then SKU, and only then a
// calculation: a code such as "10-20" is a product before it is arithmetic).
import { evaluateCalculation } from './calculator';
import type { CheckoutCart, StockCheckedResult } from './cart';
import { isWeightProduct } from './cart';
import { afterLineAdded, effectiveMode, modesKey, SALE_MODE, type EntryModes } from './modes';
import { parseScaleBarcode } from './scale';
import { parseMultiplier } from './text';
import type { CartProduct } from './types';

export type Feedback =
  | {
      kind: 'toast';
      level: 'success' | 'info' | 'warning' | 'error';
      key: string;
      values?: Record<string, string | number>;
    }
  | { kind: 'sound'; tone: 'success' | 'error' };

export interface InputDeps {
  cart: CheckoutCart;
  lookupBarcode(code: string): CartProduct | null;
  lookupScale(key: string): CartProduct | null;
  /** A fresh read of the product; null when it is gone. */
  getProduct(id: string): Promise<CartProduct | null>;
  findByBarcode(code: string): Promise<CartProduct | null>;
  findBySku(sku: string): Promise<CartProduct | null>;
  recordUnmatchedBarcode(code: string): Promise<void>;
  /**
   * The scan catalogue build still running, if any. A scan waits for it, so
   * that a code scanned while the maps are being (re)built is not filed as
   * unmatched for a product that exists.
   */
  catalogPending?(): Promise<unknown> | null;
  can(permission: string): boolean;
  /** Signed in with page_checkout and an open shift, on the checkout page, and no dialog open. */
  checkoutReady(): boolean;
  /** Text naming the signed-in user, shift, page and open dialogs; a change drops queued scans. */
  contextStamp(): string;
  feedback(item: Feedback): void;
  /** A line was added: highlight it, and open its quantity field in quantity mode. */
  lineAdded(lineId: string, openQuantity: boolean): void;
}

export type AddOutcome = 'added' | 'miss' | 'out-of-stock' | 'invalid' | 'stock-error' | 'ignored';

const usable = (p: CartProduct | null): p is CartProduct => !!p && !p.deleted_at && Number(p.active ?? 1) === 1;

const UNIT_KEYS: Record<string, string> = {
  piece: 'unit.piece',
  kg: 'unit.kg',
  meter: 'unit.meter',
  liter: 'unit.liter',
};

export class CheckoutInput {
  modes: EntryModes = SALE_MODE;
  multiplier = 1;
  private queue: Promise<unknown> = Promise.resolve();
  private ownTransfers = 0;
  private listeners = new Set<() => void>();

  constructor(private readonly deps: InputDeps) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private notify(): void {
    for (const l of [...this.listeners]) l();
  }

  setModes(modes: EntryModes): void {
    this.modes = modes;
    this.notify();
  }

  setMultiplier(count: number): void {
    this.multiplier = count;
    this.notify();
  }

  get returnMode(): boolean {
    return this.modes.return !== 'off';
  }
  get quantityMode(): boolean {
    return this.modes.quantity !== 'off';
  }

  private stamp(): string {
    return `${this.deps.contextStamp()}|${this.deps.cart.generation}|${modesKey(this.modes)}`;
  }

  /** Whether a scan may start now. */
  private scanAllowed(): boolean {
    const cart = this.deps.cart;
    if (!this.deps.checkoutReady()) return false;
    if (cart.editsLocked && this.ownTransfers === 0) return false;
    if (cart.transitionBusy && this.ownTransfers === 0) return false;
    if (this.returnMode && !this.deps.can('refund_sale')) return false;
    return true;
  }

  /** A code from the scanner (or a scale code typed into the search field). */
  handleScan(rawCode: string): Promise<AddOutcome> {
    if (!this.scanAllowed()) return Promise.resolve('ignored');
    const building = this.deps.catalogPending?.();
    if (building) {
      const waited = this.stamp();
      const again = () => (this.stamp() === waited ? this.handleScan(rawCode) : Promise.resolve<AddOutcome>('ignored'));
      return building.then(again, again);
    }
    const code = rawCode.trim();
    const scale = parseScaleBarcode(code);
    const scaleProduct = scale ? this.deps.lookupScale(scale.key) : null;
    const barcodeProduct = scale ? null : this.deps.lookupBarcode(code);
    let units = 1;
    if (scaleProduct || barcodeProduct) {
      units = this.multiplier;
      if (this.multiplier !== 1) this.setMultiplier(1);
    }
    const stamp = this.stamp();
    this.ownTransfers += 1;
    const run = async (): Promise<AddOutcome> => {
      try {
        if (this.stamp() !== stamp) return 'ignored';
        if (scale) {
          if (!scaleProduct) return this.miss();
          const fresh = await this.deps.getProduct(scaleProduct.id);
          if (this.stamp() !== stamp) return 'ignored';
          if (!usable(fresh)) return this.miss();
          return this.add(fresh, { qtyMilli: scale.weightMilli, isWeightLine: true }, stamp);
        }
        if (!barcodeProduct) {
          await this.deps.recordUnmatchedBarcode(code).catch(() => undefined);
          this.deps.feedback({ kind: 'toast', level: 'info', key: 'checkoutui.barcodeQueued' });
          return this.miss();
        }
        const fresh = await this.deps.getProduct(barcodeProduct.id);
        if (this.stamp() !== stamp) return 'ignored';
        if (!usable(fresh)) return this.miss();
        return this.add(fresh, { qtyMilli: units * 1000, isWeightLine: isWeightProduct(fresh) }, stamp);
      } finally {
        this.ownTransfers -= 1;
      }
    };
    const result = this.queue.then(run, run);
    this.queue = result.catch(() => undefined);
    return result;
  }

  private miss(): AddOutcome {
    this.deps.feedback({ kind: 'sound', tone: 'error' });
    return 'miss';
  }

  /** A product picked from the results or found by the search field's lookup. */
  addPickedProduct(product: CartProduct): Promise<AddOutcome> {
    if (this.returnMode && !this.deps.can('refund_sale')) return Promise.resolve('ignored');
    const units = this.multiplier > 1 ? this.multiplier : 1;
    const stamp = this.stamp();
    this.ownTransfers += 1;
    const run = async () => {
      try {
        return await this.add(product, { qtyMilli: units * 1000, isWeightLine: isWeightProduct(product) }, stamp, true);
      } finally {
        this.ownTransfers -= 1;
      }
    };
    const result = this.queue.then(run, run);
    this.queue = result.catch(() => undefined);
    return result;
  }

  private async add(
    product: CartProduct,
    options: { qtyMilli: number; isWeightLine: boolean },
    stamp: string,
    picked = false,
  ): Promise<AddOutcome> {
    const quantityMode = this.quantityMode;
    let result: StockCheckedResult;
    try {
      result = await this.deps.cart.addProductWhenAvailable(
        product,
        { ...options, isReturn: this.returnMode, forceNewLine: quantityMode },
        () => this.stamp() === stamp,
      );
    } catch {
      this.deps.feedback({ kind: 'toast', level: 'error', key: 'checkoutui.stockCheckFailed' });
      this.deps.feedback({ kind: 'sound', tone: 'error' });
      return 'stock-error';
    }
    if (result.status === 'context-changed') return 'ignored';
    if (result.status === 'out-of-stock' || result.status === 'invalid') {
      this.deps.feedback({ kind: 'sound', tone: 'error' });
      this.deps.feedback({
        kind: 'toast',
        level: 'warning',
        key: result.status === 'out-of-stock' ? 'checkoutui.noStock' : 'checkoutui.cannotAdd',
      });
      return result.status;
    }
    if (result.status !== 'added') return 'invalid';
    if (result.stockLimited) {
      this.deps.feedback({
        kind: 'toast',
        level: 'warning',
        key: 'checkoutui.stockLimitedAdd',
        values: { count: result.qtyMilli / 1000, unit: UNIT_KEYS[product.unit] ?? product.unit },
      });
    }
    this.setModes(afterLineAdded(this.modes));
    if (picked && this.multiplier !== 1) this.setMultiplier(1);
    this.deps.feedback({ kind: 'sound', tone: 'success' });
    this.deps.lineAdded(result.lineId, quantityMode);
    return 'added';
  }

  /**
   * Enter in the search field with nothing highlighted. Returns what the
   * field should do: keep nothing, show "Product not found", or report a
   * failed lookup.
   */
  /**
   * Enter in the search field. 'calculation': nothing matched and the text is
   * a valid calculation, which the field then keeps as its base; nothing else
   * happened.
   */
  async submitSearch(
    text: string,
  ): Promise<'added' | 'multiplier' | 'calculation' | 'not-found' | 'lookup-failed' | 'ignored' | AddOutcome> {
    const term = text.trim();
    if (term === '') return 'ignored';
    if (parseScaleBarcode(term)) {
      const outcome = await this.handleScan(term);
      if (outcome === 'miss') {
        this.deps.feedback({ kind: 'toast', level: 'error', key: 'checkoutui.productNotFound' });
        return 'not-found';
      }
      return outcome;
    }
    if (/\*\s*$/.test(term)) {
      const count = parseMultiplier(term);
      if (count !== null) {
        this.setMultiplier(count);
        this.deps.feedback({ kind: 'toast', level: 'info', key: 'checkoutui.multiplierSet', values: { count } });
        return 'multiplier';
      }
    }
    let found: CartProduct | null;
    try {
      found = (await this.deps.findByBarcode(term)) ?? (await this.deps.findBySku(term));
    } catch {
      this.deps.feedback({ kind: 'toast', level: 'error', key: 'checkoutui.searchUnavailable' });
      return 'lookup-failed';
    }
    if (!usable(found)) {
      if (evaluateCalculation(term).kind === 'value') return 'calculation';
      this.deps.feedback({ kind: 'sound', tone: 'error' });
      this.deps.feedback({ kind: 'toast', level: 'error', key: 'checkoutui.productNotFound' });
      return 'not-found';
    }
    return this.addPickedProduct(found);
  }

  get effective() {
    return effectiveMode(this.modes);
  }
}
