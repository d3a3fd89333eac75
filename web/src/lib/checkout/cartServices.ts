// What the cart drives and what it answers: the business operations the
// screen binds (tests bind their own), the cashier context an operation is
// bound to, and the outcome of a stock-checked edit.
import type {
  CartLine,
  CartSnapshot,
  CommitSaleInput,
  CommitSaleResult,
  LoadedDraft,
  NoReceiptReturnInput,
  ReturnResult,
} from './types';

/** The business operations the cart drives; the screen binds the real ones, tests their own. */
export interface CartServices {
  uid(): string;
  can(permission: string): boolean;
  saveActiveCartDraft(
    shiftId: string,
    employeeId: string,
    cart: CartSnapshot,
    lastAttemptId?: string | null,
  ): Promise<void>;
  deleteActiveCartDraft(shiftId: string, employeeId: string): Promise<void>;
  loadActiveCartDraft(shiftId: string, employeeId: string): Promise<LoadedDraft | null>;
  discardActiveCartDraft(shiftId: string, employeeId: string, recheck: () => void): Promise<void>;
  holdCart(input: {
    lines: CartLine[];
    cartDiscount: number;
    customerId: string | null;
    label?: string;
    employeeId: string;
    shiftId: string;
  }): Promise<string>;
  recallCart(
    id: string,
    shiftId: string,
    employeeId: string,
    validator: (cart: unknown) => unknown,
  ): Promise<CartSnapshot>;
  getAvailableStockMilli(
    productId: string,
    shiftId: string,
    cartLines: { productId: string | null; qtyMilli: number; isReturn: boolean }[],
  ): Promise<number>;
  getSetting(key: string): Promise<string | null>;
  commitSale(input: CommitSaleInput): Promise<CommitSaleResult>;
  createNoReceiptReturn(input: NoReceiptReturnInput): Promise<ReturnResult>;
  scheduleIdleReencryption(): Promise<void>;
  logError?(message: string, error: unknown): void;
}

export type StockCheckedResult =
  | { status: 'added'; lineId: string; qtyMilli: number; stockLimited: boolean }
  | { status: 'updated'; lineId: string; qtyMilli: number; stockLimited: boolean }
  | { status: 'out-of-stock' }
  | { status: 'invalid' }
  | { status: 'context-changed' };

export interface CartContext {
  employeeId: string;
  shiftId: string;
}
