// The receive-stock form's arithmetic and checks, and the rules of the order
// handed over from the reorder planner.
import { describe, expect, it } from 'vitest';
import {
  checkReceipt,
  deriveLine,
  emptyForm,
  formTotals,
  lineHints,
  mergeStagedLines,
  newLine,
  supplierIdForName,
  switchCostMode,
  type ConfirmContext,
  type FormLine,
  type ReceiveForm,
} from '../../src/pages/receive-stock/receiveForm';
import {
  offerReorderHandoff,
  takeReorderHandoff,
  type HandoffContext,
} from '../../src/pages/receive-stock/reorderHandoff';
import type { Product } from '../../src/lib/db/repositories/stock';
import type { SupplierRow } from '../../src/lib/db/repositories/suppliers.repo';

function product(id: string, unit: Product['unit'] = 'piece', cost = 100, price = 150): Product {
  return {
    id,
    sku: `SKU-${id}`,
    barcode: null,
    scale_prefix: null,
    scale_code: null,
    title: id,
    category_id: null,
    cost_price: cost,
    selling_price: price,
    tax_rate_bp: 0,
    stock_qty_milli: 0,
    stock_base_qty_milli: 0,
    low_stock_threshold: 0,
    unit,
    is_scale_item: 0,
    active: 1,
    package_child_product_id: null,
    package_child_qty_milli: null,
    created_at: '',
    updated_at: '',
    deleted_at: null,
    is_synced: 0,
  };
}

const soap = product('soap');
const rice = product('rice', 'kg');
const line = (
  p: Product,
  qty: string,
  costAmount: string,
  costMode: FormLine['costMode'] = 'unit',
  previous: number | null = null,
) => newLine(p, { qty, costAmount, costMode, previousUnitCost: previous, previousLoading: false });

describe('a form line', () => {
  it.each([
    // unit mode: the amount is the unit cost, the total follows the quantity
    ['2 pieces at 3.00', soap, '2', '3.00', 'unit', { qtyMilli: 2000, unitCost: 300, lineTotal: 600, invalid: false }],
    [
      '1.25 kg at 9.99 rounds half to even',
      rice,
      '1.25',
      '9.99',
      'unit',
      { unitCost: 999, lineTotal: 1249, invalid: false },
    ],
    // total mode: 3 pieces for 10.00 post 3.33 a piece and keep the typed total
    ['3 pieces for 10.00 in total', soap, '3', '10.00', 'total', { unitCost: 333, lineTotal: 1000, invalid: false }],
    ['a zero cost is a gift, not a fault', soap, '1', '0', 'unit', { unitCost: 0, lineTotal: 0, invalid: false }],
    ['Arabic-Indic digits', rice, '٢٫٥', '٤', 'unit', { qtyMilli: 2500, lineTotal: 1000, invalid: false }],
    ['half a piece', soap, '0.5', '1', 'unit', { invalid: true }],
    ['no quantity: the unit total is unknown', soap, '', '1', 'unit', { lineTotal: null, invalid: true }],
    ['zero quantity: no unit cost from a total', soap, '0', '5', 'total', { unitCost: null, invalid: true }],
    ['negative cost', soap, '1', '-1', 'unit', { invalid: true }],
    ['three decimals of money', soap, '1', '1.005', 'unit', { amount: null, invalid: true }],
    [
      'a total beyond the safe range',
      soap,
      '9007199254740',
      '9007199254740',
      'unit',
      { lineTotal: null, invalid: true },
    ],
  ] as const)('%s', (_name, p, qty, amount, mode, expected) => {
    expect(deriveLine(line(p, qty, amount, mode))).toMatchObject(expected);
  });

  it('switches between unit and total cost with its quantity, and refuses without one', () => {
    const unit = line(soap, '3', '3.33');
    const total = switchCostMode(unit, 'total')!;
    expect([total.costMode, total.costAmount]).toEqual(['total', '9.99']);
    expect(switchCostMode({ ...total, costAmount: '10.00' }, 'unit')!.costAmount).toBe('3.33');
    expect(switchCostMode(line(soap, '', '3.00'), 'total')).toBeNull();
    expect(switchCostMode(line(soap, '2', 'x'), 'total')).toBeNull();
  });

  it('hints the approximate unit cost, the last cost and the change against it', () => {
    const keys = (l: FormLine) => lineHints(l).map((h) => [h.key, h.amount]);
    expect(keys(line(soap, '3', '10.00', 'total', 300))).toEqual([
      ['receive.approxUnitCost', 333],
      ['receive.lastCost', 300],
      ['receive.higherThanLastCost', 33],
    ]);
    expect(keys(line(soap, '1', '2.50', 'unit', 300))).toEqual([
      ['receive.lastCost', 300],
      ['receive.lowerThanLastCost', 50],
    ]);
    expect(keys(line(soap, '1', '3.00', 'unit', 300))).toEqual([
      ['receive.lastCost', 300],
      ['receive.sameAsLastCost', undefined],
    ]);
    expect(keys(newLine(soap))).toEqual([['receive.checkingLastCost', undefined]]);
  });
});

describe('the delivery totals', () => {
  it.each([
    [
      'no discount, no payment',
      '',
      '',
      { productsTotal: 1600, discount: 0, payment: 0, purchaseTotal: 1600, remaining: 1600 },
    ],
    ['discount and part payment', '1.00', '5.00', { purchaseTotal: 1500, remaining: 1000 }],
    ['payment above the total leaves nothing on account', '', '20.00', { remaining: 0 }],
    ['unreadable amounts', 'abc', '1,5', { discount: null, payment: null, purchaseTotal: 1600, remaining: 1600 }],
  ])('%s', (_name, discountText, paymentText, expected) => {
    const form = { lines: [line(soap, '2', '3.00'), line(rice, '1', '10.00')], discountText, paymentText };
    expect(formTotals(form)).toMatchObject(expected);
  });

  it('is unknown once the sum of the lines leaves the safe range', () => {
    const big = line(soap, '1', '90071992547409.91');
    expect(
      formTotals({ lines: [big, line(rice, '1', '90071992547409.91')], discountText: '', paymentText: '' })
        .productsTotal,
    ).toBeNull();
  });
});

describe('confirming a delivery', () => {
  const supplier = 'nile';
  const base = (patch: Partial<ReceiveForm> = {}): ReceiveForm => ({
    ...emptyForm(),
    lines: [line(soap, '2', '3.00'), line(rice, '1', '10.00', 'total')],
    supplierId: supplier,
    supplierName: 'Nile Foods',
    ...patch,
  });
  const context: ConfirmContext = { employeeId: 'mgr', shiftId: 'shift-1', canPay: true, attemptId: 'attempt-1' };
  const errorOf = (form: ReceiveForm, ctx: Partial<ConfirmContext> = {}) => {
    const result = checkReceipt(form, { ...context, ...ctx });
    return result.ok ? 'ok' : result.error;
  };

  it.each([
    ['no shift', base(), { shiftId: null }, 'receive.openShift'],
    ['no lines', base({ lines: [] }), {}, 'receive.noLines'],
    ['an invalid line', base({ lines: [line(soap, '1.5', '1')] }), {}, 'receive.invalidLine'],
    ['a negative discount', base({ discountText: '-1' }), {}, 'receive.invalidDiscount'],
    ['a discount above the products', base({ discountText: '16.01' }), {}, 'receive.discountTooLarge'],
    ['an unreadable payment', base({ paymentText: 'x' }), {}, 'receive.invalidPayment'],
    ['a payment without the right', base({ paymentText: '1' }), { canPay: false }, 'receive.paymentPermission'],
    ['a payment above the total', base({ paymentText: '16.01' }), {}, 'receive.paymentTooLarge'],
    ['unpaid and supplier-less', base({ supplierId: '', supplierName: 'Walk-in' }), {}, 'receive.supplierForUnpaid'],
    [
      'non-cash without a reference',
      base({ paymentText: '5', method: 'bank_transfer' }),
      {},
      'receive.paymentReference',
    ],
    // fully paid by transfer, no supplier record: refused after the reference check
    [
      'non-cash without a supplier',
      base({ supplierId: '', paymentText: '16', method: 'bank_transfer', paymentReference: 'TX-1' }),
      {},
      'receive.supplierForNonCash',
    ],
    ['fully paid in cash without a supplier', base({ supplierId: '', paymentText: '16' }), {}, 'ok'],
    ['a discount equal to the products', base({ discountText: '16' }), {}, 'ok'],
  ] as [string, ReceiveForm, Partial<ConfirmContext>, string][])('%s', (_name, form, ctx, expected) => {
    expect(errorOf(form, ctx)).toBe(expected);
  });

  it('posts the attempt with lines in form order, a line total only for total entry, and a payment only when positive', () => {
    const result = checkReceipt(base({ discountText: '1', paymentText: '5', reference: ' INV-9 ' }), context);
    expect(result.ok && result.request).toEqual({
      version: 1,
      purchaseId: 'attempt-1',
      employeeId: 'mgr',
      shiftId: 'shift-1',
      supplierId: 'nile',
      supplierName: 'Nile Foods',
      supplierReference: ' INV-9 ',
      note: '',
      supplierDiscount: 100,
      initialPayment: { amount: 500, method: 'cash', reference: '', note: null },
      lines: [
        { productId: 'soap', qtyMilli: 2000, unitCost: 300 },
        { productId: 'rice', qtyMilli: 1000, unitCost: 1000, lineTotal: 1000 },
      ],
    });
    const unpaid = checkReceipt(base(), context);
    expect(unpaid.ok && 'initialPayment' in unpaid.request).toBe(false);
  });
});

describe('lines from elsewhere and the supplier field', () => {
  it('appends staged invoice lines in unit entry, refusing a product already on the form or staged twice', () => {
    const lines = [line(soap, '1', '1')];
    const merged = mergeStagedLines(lines, [{ product: rice, qtyMilli: 2500, unitCostMinor: 1234 }]);
    expect(
      merged.map((l) => [l.product.id, l.qty, l.costMode, l.costAmount, l.sellingPrice, l.previousLoading]),
    ).toEqual([
      ['soap', '1', 'unit', '1', '1.50', false],
      ['rice', '2.5', 'unit', '12.34', '1.50', true],
    ]);
    expect(() => mergeStagedLines(lines, [{ product: soap, qtyMilli: 1000, unitCostMinor: 1 }])).toThrow(
      'Product already in receiving draft',
    );
    expect(() =>
      mergeStagedLines(
        [],
        [
          { product: rice, qtyMilli: 1000, unitCostMinor: 1 },
          { product: rice, qtyMilli: 2000, unitCostMinor: 1 },
        ],
      ),
    ).toThrow('Product already in receiving draft');
  });

  it('selects the active supplier whose name matches in any letter case, else none', () => {
    const suppliers = [
      { id: 'nile', name: 'Nile Foods', active: 1 },
      { id: 'old', name: 'Old Mill', active: 0 },
    ] as SupplierRow[];
    expect(supplierIdForName(suppliers, 'nile FOODS')).toBe('nile');
    expect(supplierIdForName(suppliers, 'Nile')).toBe('');
    expect(supplierIdForName(suppliers, 'old mill')).toBe('');
  });
});

describe('the reorder hand-off', () => {
  const user = { id: 'mgr' };
  const order = { supplierId: 'nile', supplierName: 'Nile Foods', note: 'weekly', lines: [] };
  const ctx = (patch: Partial<HandoffContext> = {}): HandoffContext => ({
    user,
    shiftId: 'shift-1',
    can: (p) => p === 'manage_inventory',
    canVisitReceiveStock: () => true,
    ...patch,
  });

  it('is taken once, by the same user object and shift only', () => {
    expect(offerReorderHandoff(ctx(), order)).toBe(true);
    expect(takeReorderHandoff(ctx())).toEqual(order);
    expect(takeReorderHandoff(ctx())).toBeNull();
    for (const other of [
      { user: { id: 'mgr' } },
      { shiftId: 'shift-2' },
      { can: () => false },
      { canVisitReceiveStock: () => false },
    ]) {
      offerReorderHandoff(ctx(), order);
      expect(takeReorderHandoff(ctx(other))).toBeNull();
      expect(takeReorderHandoff(ctx())).toBeNull();
    }
  });

  it('is not offered without an open shift or the rights', () => {
    expect(offerReorderHandoff(ctx({ shiftId: null }), order)).toBe(false);
    expect(offerReorderHandoff(ctx({ can: () => false }), order)).toBe(false);
    expect(takeReorderHandoff(ctx())).toBeNull();
  });
});
