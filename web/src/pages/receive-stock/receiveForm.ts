// The receive-stock form's arithmetic and checks, free of any page state:
// what each line's quantity and amount mean in its cost mode, the delivery's
// totals, the order of the confirmation checks and the request they build,
// and how lines from elsewhere (an invoice, a reorder) join the form. One
// line per product throughout.
import { roundMulDiv } from '../../lib/domain/money';
import { searchFold } from '../../lib/domain/util';
import { moneyInputText, parseMoneyText, parseScaledDecimal, quantityInputText } from '../../lib/checkout/text';
import type { Product } from '../../lib/db/repositories/stock';
import type { PendingReceiving } from '../../lib/db/repositories/receivingAttempts.repo';
import type { SupplierPaymentMethod } from '../../lib/db/repositories/purchases.repo';
import type { SupplierRow } from '../../lib/db/repositories/suppliers.repo';
import type { SupplierBalanceRow } from '../../lib/db/repositories/purchases.repo';

export type CostMode = 'unit' | 'total';
export type SellingPriceStatus = 'idle' | 'saving' | 'saved' | 'error';

export interface FormLine {
  product: Product;
  qty: string;
  costMode: CostMode;
  costAmount: string;
  sellingPrice: string;
  sellingPriceStatus: SellingPriceStatus;
  /** Dictionary key of the selling price's failure, or null. */
  sellingPriceError: string | null;
  previousUnitCost: number | null;
  previousLoading: boolean;
}

export interface ReceiveForm {
  term: string;
  lines: FormLine[];
  /** Empty for a typed supplier name. */
  supplierId: string;
  supplierName: string;
  reference: string;
  note: string;
  paymentText: string;
  discountText: string;
  method: SupplierPaymentMethod;
  paymentReference: string;
  /** Made at the first confirm and kept for every retry of it. */
  attemptId: string | null;
}

export function emptyForm(): ReceiveForm {
  return {
    term: '',
    lines: [],
    supplierId: '',
    supplierName: '',
    reference: '',
    note: '',
    paymentText: '',
    discountText: '',
    method: 'cash',
    paymentReference: '',
    attemptId: null,
  };
}

/** Nothing typed or chosen at all (the method still cash). */
export function isFormEmpty(form: ReceiveForm): boolean {
  return (
    form.lines.length === 0 &&
    form.term.trim() === '' &&
    form.supplierId === '' &&
    form.supplierName.trim() === '' &&
    form.reference.trim() === '' &&
    form.note.trim() === '' &&
    form.paymentText.trim() === '' &&
    form.discountText.trim() === '' &&
    form.paymentReference.trim() === '' &&
    form.method === 'cash'
  );
}

export function newLine(product: Product, fields: Partial<FormLine> = {}): FormLine {
  return {
    product,
    qty: '1',
    costMode: 'unit',
    costAmount: moneyInputText(product.cost_price),
    sellingPrice: moneyInputText(product.selling_price),
    sellingPriceStatus: 'idle',
    sellingPriceError: null,
    previousUnitCost: null,
    previousLoading: true,
    ...fields,
  };
}

// ---------------------------------------------------------------- derived values

export interface DerivedLine {
  qtyMilli: number | null;
  amount: number | null;
  unitCost: number | null;
  lineTotal: number | null;
  invalid: boolean;
  /** Unit cost minus the last purchase cost, when both are known. */
  costChange: number | null;
}

function mulDiv(left: number, right: number, denominator: number): number | null {
  try {
    return roundMulDiv(left, right, denominator);
  } catch {
    return null;
  }
}

export function deriveLine(line: FormLine): DerivedLine {
  const qtyMilli = parseScaledDecimal(line.qty, 3);
  const amount = parseMoneyText(line.costAmount);
  const positive = qtyMilli !== null && qtyMilli > 0;
  let unitCost: number | null;
  let lineTotal: number | null;
  if (line.costMode === 'unit') {
    unitCost = amount;
    lineTotal = positive && amount !== null ? mulDiv(qtyMilli, amount, 1000) : null;
  } else {
    unitCost = positive && amount !== null ? mulDiv(amount, 1000, qtyMilli) : null;
    lineTotal = amount;
  }
  const wholeUnits = line.product.unit !== 'piece' || (qtyMilli !== null && qtyMilli % 1000 === 0);
  const invalid =
    !positive || !wholeUnits || amount === null || amount < 0 || unitCost === null || (positive && lineTotal === null);
  const costChange = unitCost !== null && line.previousUnitCost !== null ? unitCost - line.previousUnitCost : null;
  return { qtyMilli, amount, unitCost, lineTotal, invalid, costChange };
}

export interface FormTotals {
  /** Sum of the known line totals; null when it leaves the safe range. */
  productsTotal: number | null;
  /** Parsed texts, 0 when empty, null when unreadable. */
  discount: number | null;
  payment: number | null;
  purchaseTotal: number | null;
  remaining: number | null;
}

function amountOrZero(text: string): number | null {
  return text.trim() === '' ? 0 : parseMoneyText(text);
}

export function formTotals(form: Pick<ReceiveForm, 'lines' | 'discountText' | 'paymentText'>): FormTotals {
  let sum = 0n;
  for (const line of form.lines) {
    const total = deriveLine(line).lineTotal;
    if (total !== null) sum += BigInt(total);
  }
  const productsTotal =
    sum > BigInt(Number.MAX_SAFE_INTEGER) || sum < -BigInt(Number.MAX_SAFE_INTEGER) ? null : Number(sum);
  const discount = amountOrZero(form.discountText);
  const payment = amountOrZero(form.paymentText);
  const purchaseTotal = productsTotal === null ? null : Math.max(0, productsTotal - (discount ?? 0));
  const remaining = purchaseTotal === null ? null : Math.max(0, purchaseTotal - (payment ?? 0));
  return { productsTotal, discount, payment, purchaseTotal, remaining };
}

/** The line in the other cost mode, its amount converted with its quantity; null when that is impossible. */
export function switchCostMode(line: FormLine, mode: CostMode): FormLine | null {
  if (line.costMode === mode) return line;
  const qtyMilli = parseScaledDecimal(line.qty, 3);
  const amount = parseMoneyText(line.costAmount);
  if (qtyMilli === null || qtyMilli <= 0 || amount === null || amount < 0) return null;
  const converted = mode === 'total' ? mulDiv(qtyMilli, amount, 1000) : mulDiv(amount, 1000, qtyMilli);
  if (converted === null) return null;
  return { ...line, costMode: mode, costAmount: moneyInputText(converted) };
}

export interface Hint {
  key: string;
  amount?: number;
}

/** The hints under a line, in the order they are joined with " · ". */
export function lineHints(line: FormLine): Hint[] {
  const derived = deriveLine(line);
  const hints: Hint[] = [];
  if (line.costMode === 'total' && derived.unitCost !== null && !derived.invalid) {
    hints.push({ key: 'receive.approxUnitCost', amount: derived.unitCost });
  }
  if (line.previousLoading) {
    hints.push({ key: 'receive.checkingLastCost' });
  } else if (line.previousUnitCost !== null) {
    hints.push({ key: 'receive.lastCost', amount: line.previousUnitCost });
    const change = derived.invalid ? null : derived.costChange;
    if (change === 0) hints.push({ key: 'receive.sameAsLastCost' });
    else if (change !== null && change > 0) hints.push({ key: 'receive.higherThanLastCost', amount: change });
    else if (change !== null && change < 0) hints.push({ key: 'receive.lowerThanLastCost', amount: -change });
  }
  return hints;
}

// ---------------------------------------------------------------- confirming

export interface ConfirmContext {
  employeeId: string | null;
  shiftId: string | null;
  /** manage_supplier_payments */
  canPay: boolean;
  /** The form's attempt ID, or a fresh one when it has none yet. */
  attemptId: string;
}

export type ConfirmCheck = { ok: false; error: string } | { ok: true; request: PendingReceiving };

/** The confirmation checks in their order (the first failure's key), else the request to post. */
export function checkReceipt(form: ReceiveForm, context: ConfirmContext): ConfirmCheck {
  const fail = (error: string): ConfirmCheck => ({ ok: false, error });
  if (!context.employeeId || !context.shiftId) return fail('receive.openShift');
  if (form.lines.length === 0) return fail('receive.noLines');
  const derived = form.lines.map(deriveLine);
  const totals = formTotals(form);
  if (derived.some((line) => line.invalid) || totals.productsTotal === null) return fail('receive.invalidLine');
  const discount = totals.discount;
  if (discount === null || discount < 0) return fail('receive.invalidDiscount');
  if (discount > totals.productsTotal) return fail('receive.discountTooLarge');
  const payment = totals.payment;
  const purchaseTotal = totals.productsTotal - discount;
  const hasSupplier = form.supplierId !== '';
  const cash = form.method === 'cash';
  if (payment === null || payment < 0) return fail('receive.invalidPayment');
  if (payment > 0 && !context.canPay) return fail('receive.paymentPermission');
  if (payment > purchaseTotal) return fail('receive.paymentTooLarge');
  if (payment < purchaseTotal && !hasSupplier) return fail('receive.supplierForUnpaid');
  if (payment > 0 && !cash && form.paymentReference.trim() === '') return fail('receive.paymentReference');
  if (payment > 0 && !cash && !hasSupplier) return fail('receive.supplierForNonCash');
  const request: PendingReceiving = {
    version: 1,
    purchaseId: context.attemptId,
    employeeId: context.employeeId,
    shiftId: context.shiftId,
    supplierId: hasSupplier ? form.supplierId : null,
    supplierName: form.supplierName,
    supplierReference: form.reference,
    note: form.note,
    supplierDiscount: discount,
    ...(payment > 0
      ? { initialPayment: { amount: payment, method: form.method, reference: form.paymentReference, note: null } }
      : {}),
    lines: form.lines.map((line, i) => ({
      productId: line.product.id,
      qtyMilli: derived[i].qtyMilli as number,
      unitCost: derived[i].unitCost as number,
      ...(line.costMode === 'total' ? { lineTotal: derived[i].lineTotal as number } : {}),
    })),
  };
  return { ok: true, request };
}

/** A pending request back in form shape (its products already looked up, in line order). */
export function formFromPending(request: PendingReceiving, products: readonly Product[]): ReceiveForm {
  const byId = new Map(products.map((p) => [p.id, p]));
  const lines = request.lines.map((line) => {
    const product = byId.get(line.productId);
    if (!product) throw new Error('Pending delivery product is unavailable');
    const total = line.lineTotal !== undefined;
    return newLine(product, {
      qty: quantityInputText(line.qtyMilli),
      costMode: total ? 'total' : 'unit',
      costAmount: moneyInputText(total ? (line.lineTotal as number) : line.unitCost),
    });
  });
  const payment = request.initialPayment;
  return {
    ...emptyForm(),
    lines,
    supplierId: request.supplierId ?? '',
    supplierName: request.supplierName ?? '',
    reference: request.supplierReference ?? '',
    note: request.note ?? '',
    discountText: request.supplierDiscount > 0 ? moneyInputText(request.supplierDiscount) : '',
    paymentText: payment && payment.amount > 0 ? moneyInputText(payment.amount) : '',
    method: payment?.method ?? 'cash',
    paymentReference: payment?.reference ?? '',
    attemptId: request.purchaseId,
  };
}

// ---------------------------------------------------------------- lines from elsewhere

export interface StagedLine {
  product: Product;
  qtyMilli: number;
  unitCostMinor: number;
}

/**
 * Reviewed invoice lines appended to the form: unit-cost entry with the
 * parsed cost, the product's current selling price, last costs still to be
 * fetched. A product already on the form, or staged twice, refuses the lot.
 */
export function mergeStagedLines(lines: readonly FormLine[], staged: readonly StagedLine[]): FormLine[] {
  const present = new Set(lines.map((line) => line.product.id));
  const added: FormLine[] = [];
  for (const item of staged) {
    if (present.has(item.product.id)) throw new Error('Product already in receiving draft');
    present.add(item.product.id);
    added.push(
      newLine(item.product, {
        qty: quantityInputText(item.qtyMilli),
        costAmount: moneyInputText(item.unitCostMinor),
      }),
    );
  }
  return [...lines, ...added];
}

// ---------------------------------------------------------------- supplier

export const SUPPLIER_MATCHES = 8;

const folded = (text: string) => searchFold(text.trim());

/** The active suppliers whose name contains the text, ignoring case; at most eight. */
export function filterSuppliers(suppliers: readonly SupplierRow[], text: string): SupplierRow[] {
  const term = folded(text);
  return suppliers.filter((s) => Number(s.active) === 1 && folded(s.name).includes(term)).slice(0, SUPPLIER_MATCHES);
}

/** The id of the active supplier named exactly this (ignoring case), or empty for a supplier-less name. */
export function supplierIdForName(suppliers: readonly SupplierRow[], text: string): string {
  const name = folded(text);
  if (name === '') return '';
  return suppliers.find((s) => Number(s.active) === 1 && folded(s.name) === name)?.id ?? '';
}

export interface SupplierAccount {
  key: 'receive.youOweSupplier' | 'receive.supplierOwesYou' | 'receive.settled';
  amount: number;
  overdue: number;
}

export function supplierAccount(row: SupplierBalanceRow | undefined): SupplierAccount | null {
  if (!row) return null;
  const key =
    row.balance > 0 ? 'receive.youOweSupplier' : row.balance < 0 ? 'receive.supplierOwesYou' : 'receive.settled';
  return { key, amount: Math.abs(row.balance), overdue: Math.max(0, row.overdue_balance) };
}
