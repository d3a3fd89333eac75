// Records the checkout works with. They mirror the stored cart JSON and the
// sale writer's input field for field, so a cart can be saved, recalled and
// committed without any reshaping beyond the signs of return lines.

export type StockUnit = 'piece' | 'kg' | 'meter' | 'liter' | string;

export interface CartLine {
  id: string;
  productId: string | null;
  title: string;
  sku: string;
  barcode: string | null;
  stockQtyMilli: number;
  stockUnit: StockUnit;
  qtyMilli: number;
  unitPrice: number;
  priceOverride?: true;
  unitCost: number;
  lineDiscount: number;
  taxRateBp: number;
  isWeightLine: boolean;
  isReturn?: boolean;
}

export interface CartSnapshot {
  lines: CartLine[];
  cartDiscount: number;
  customerId: string | null;
}

export interface LoadedDraft extends CartSnapshot {
  lastAttemptId: string | null;
  updatedAt: string;
}

/** The catalogue fields the checkout reads from a product record. */
export interface CartProduct {
  id: string;
  sku: string;
  barcode: string | null;
  scale_prefix?: string | null;
  scale_code?: string | null;
  title: string;
  cost_price: number;
  selling_price: number;
  tax_rate_bp: number;
  stock_qty_milli: number;
  unit: StockUnit;
  is_scale_item?: number | boolean;
  active?: number | boolean;
  deleted_at?: string | null;
  barcodes?: string[];
}

export type PaymentMethod = 'cash' | 'card' | 'wallet' | 'credit';

export interface SaleLineInput {
  productId: string | null;
  titleSnapshot: string;
  qtyMilli: number;
  unitPrice: number;
  priceOverride?: boolean;
  unitCost: number;
  lineDiscount: number;
  taxRateBp: number;
  taxAmount: number;
  lineTotal: number;
  isWeightLine: boolean;
}

export interface PaymentInput {
  method: PaymentMethod;
  amount: number;
  tendered?: number | null;
  reference?: string | null;
}

export interface SaleTotals {
  subtotal: number;
  discountTotal: number;
  taxTotal: number;
  total: number;
}

export interface CommitSaleInput {
  saleId: string;
  shiftId: string;
  employeeId: string;
  customerId: string | null;
  lines: SaleLineInput[];
  totals: SaleTotals;
  payments: PaymentInput[];
  printReceipt: boolean;
}

export interface CommitSaleResult {
  saleId: string;
  receiptNo: number;
  changeGiven: number;
}

export interface NoReceiptReturnInput {
  returnId: string;
  printReceipt: boolean;
  shiftId: string;
  employeeId: string;
  customerId: string | null;
  paymentMethod: 'cash' | 'credit';
  lines: { productId: string; qtyMilli: number }[];
}

/** What a no-receipt return reports; only the ids and the receipt number are read here. */
export interface ReturnResult {
  returnId?: string;
  saleId?: string;
  receiptNo: number;
  amount?: number;
}
