// In-memory stand-ins for the business operations the cart drives, with a
// gate that lets a test hold any call open to interleave other actions.
import type { CartServices } from '../cart';
import type { CartSnapshot, CommitSaleInput, LoadedDraft, NoReceiptReturnInput } from '../types';
import { writerCheck } from './writerCheck';

export interface StoredDraft {
  cart: CartSnapshot;
  lastAttemptId: string | null;
}

export class FakeServices implements CartServices {
  drafts = new Map<string, StoredDraft>();
  held = new Map<string, { cart: CartSnapshot; shiftId: string }>();
  sales = new Map<string, { input: CommitSaleInput; receiptNo: number }>();
  returns: NoReceiptReturnInput[] = [];
  stock = new Map<string, number>();
  settings = new Map<string, string>();
  permissions = new Set<string>(['void_item', 'refund_sale', 'line_discount', 'cart_discount']);
  calls: string[] = [];
  failNextDraftWrite = false;
  failCommitAfterRecording = false;
  private counter = 0;
  private nextReceipt = 1;
  gate: Promise<void> | null = null;

  uid(): string {
    this.counter += 1;
    return `id-${String(this.counter).padStart(4, '0')}`;
  }
  can(permission: string): boolean {
    return this.permissions.has(permission);
  }
  private async pass(): Promise<void> {
    if (this.gate) await this.gate;
  }
  private key(shiftId: string, employeeId: string) {
    return `${shiftId}/${employeeId}`;
  }
  async saveActiveCartDraft(
    shiftId: string,
    employeeId: string,
    cart: CartSnapshot,
    lastAttemptId: string | null = null,
  ) {
    this.calls.push(`save:${cart.lines.length}:${lastAttemptId ?? ''}`);
    await this.pass();
    if (this.failNextDraftWrite) {
      this.failNextDraftWrite = false;
      throw new Error('disk full');
    }
    this.drafts.set(this.key(shiftId, employeeId), { cart: JSON.parse(JSON.stringify(cart)), lastAttemptId });
  }
  async deleteActiveCartDraft(shiftId: string, employeeId: string) {
    this.calls.push('delete');
    await this.pass();
    this.drafts.delete(this.key(shiftId, employeeId));
  }
  async loadActiveCartDraft(shiftId: string, employeeId: string): Promise<LoadedDraft | null> {
    const draft = this.drafts.get(this.key(shiftId, employeeId));
    if (!draft) return null;
    if (draft.lastAttemptId && this.sales.has(draft.lastAttemptId)) {
      this.drafts.delete(this.key(shiftId, employeeId));
      return null;
    }
    return { ...JSON.parse(JSON.stringify(draft.cart)), lastAttemptId: draft.lastAttemptId, updatedAt: 'now' };
  }
  async discardActiveCartDraft(shiftId: string, employeeId: string, recheck: () => void) {
    recheck();
    this.drafts.delete(this.key(shiftId, employeeId));
    recheck();
  }
  async holdCart(input: {
    lines: CartSnapshot['lines'];
    cartDiscount: number;
    customerId: string | null;
    employeeId: string;
    shiftId: string;
  }) {
    await this.pass();
    const id = this.uid();
    this.held.set(id, {
      cart: JSON.parse(
        JSON.stringify({ lines: input.lines, cartDiscount: input.cartDiscount, customerId: input.customerId }),
      ),
      shiftId: input.shiftId,
    });
    this.drafts.delete(this.key(input.shiftId, input.employeeId));
    return id;
  }
  async recallCart(id: string, shiftId: string, employeeId: string, validator: (cart: unknown) => unknown) {
    const held = this.held.get(id);
    if (!held || held.shiftId !== shiftId) throw new Error(`Held sale not found: ${id}`);
    validator(held.cart);
    this.drafts.set(this.key(shiftId, employeeId), { cart: held.cart, lastAttemptId: null });
    this.held.delete(id);
    return JSON.parse(JSON.stringify(held.cart)) as CartSnapshot;
  }
  async getAvailableStockMilli(
    productId: string,
    _shiftId: string,
    cartLines: { productId: string | null; qtyMilli: number; isReturn: boolean }[],
  ) {
    await this.pass();
    const inCart = cartLines
      .filter((l) => l.productId === productId)
      .reduce((sum, l) => sum + (l.isReturn ? -l.qtyMilli : l.qtyMilli), 0);
    return Math.max(0, (this.stock.get(productId) ?? 0) - inCart);
  }
  async getSetting(key: string) {
    return this.settings.get(key) ?? null;
  }
  async commitSale(input: CommitSaleInput) {
    this.calls.push(`commit:${input.saleId}`);
    await this.pass();
    const recorded = this.sales.get(input.saleId);
    if (recorded)
      return {
        saleId: input.saleId,
        receiptNo: recorded.receiptNo,
        changeGiven: writerCheck(recorded.input).changeGiven,
      };
    const settlement = writerCheck(input);
    const receiptNo = this.nextReceipt++;
    this.sales.set(input.saleId, { input: JSON.parse(JSON.stringify(input)), receiptNo });
    if (this.failCommitAfterRecording) {
      this.failCommitAfterRecording = false;
      throw new Error('Cannot reach the store server. Reconnect to continue. Pending requests are retained.');
    }
    return { saleId: input.saleId, receiptNo, changeGiven: settlement.changeGiven };
  }
  async createNoReceiptReturn(input: NoReceiptReturnInput) {
    await this.pass();
    this.returns.push(input);
    return { returnId: input.returnId, receiptNo: 900 + this.returns.length };
  }
  async scheduleIdleReencryption() {}
  async isCheckoutAttemptRecorded(attemptId: string) {
    return this.sales.has(attemptId);
  }
}

/** A promise a test opens and closes by hand. */
export function manualGate(): { promise: Promise<void>; open: () => void } {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}
