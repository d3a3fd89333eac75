import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { CheckoutCart } from './cart';
import { computeCartTotals, lineAmounts } from './totals';
import { validateDraftSnapshot, validateHeldSnapshot } from './snapshot';
import { FakeServices, manualGate } from './testing/fakeServices';
import { testProduct } from './testing/products';
import { writerCheck } from './testing/writerCheck';
import type { CartLine } from './types';

const product = testProduct;

function line(overrides: Partial<CartLine>): CartLine {
  return {
    id: 'l1',
    productId: 'p1',
    title: 'Item',
    sku: 'S1',
    barcode: null,
    stockQtyMilli: 0,
    stockUnit: 'piece',
    qtyMilli: 1000,
    unitPrice: 100,
    unitCost: 0,
    lineDiscount: 0,
    taxRateBp: 0,
    isWeightLine: false,
    ...overrides,
  };
}

async function openCart(services = new FakeServices()) {
  const cart = new CheckoutCart(services);
  cart.setContext('emp-1', 'shift-1');
  await cart.loadRecovery();
  return { cart, services };
}

/** The payments a cashier would enter for the cart's total. */
function payFor(total: number) {
  if (total === 0) return [];
  return [{ method: 'cash' as const, amount: total }];
}

interface MoneyCase {
  op: string;
  amount?: string;
  rateBp?: string;
  qtyMilli?: string;
  unitPrice?: string;
  expect?: string;
}
const tablePath = fileURLToPath(new URL('../../../../tests/data/money_cases.json', import.meta.url));
const moneyCases: MoneyCase[] = JSON.parse(readFileSync(tablePath, 'utf8'));

describe('cart totals against the shared money table', () => {
  it.each(moneyCases.filter((c) => c.op === 'lineAmount').map((c) => [JSON.stringify(c), c] as const))(
    'line amount %s',
    (_label, c) => {
      const qty = Number(c.qtyMilli);
      const l = line({
        qtyMilli: Math.abs(qty),
        unitPrice: Number(c.unitPrice),
        isWeightLine: true,
        isReturn: qty < 0,
      });
      const totals = computeCartTotals([l], 0);
      expect(totals.subtotal).toBe(Number(c.expect));
    },
  );

  it.each(moneyCases.filter((c) => c.op === 'tax').map((c) => [JSON.stringify(c), c] as const))(
    'tax %s',
    (_label, c) => {
      const amount = Number(c.amount);
      const l = line({ unitPrice: Math.abs(amount), taxRateBp: Number(c.rateBp), isReturn: amount < 0 });
      // At the edge of the safe range the tax is right but a cart total would not be.
      expect(lineAmounts(l).sign * lineAmounts(l).tax + 0).toBe(Number(c.expect));
    },
  );
});

describe('cart totals and the sale writer', () => {
  it('computes the worked weighed line with line and cart discount', () => {
    const totals = computeCartTotals(
      [line({ qtyMilli: 2500, unitPrice: 4000, lineDiscount: 500, taxRateBp: 1400, isWeightLine: true })],
      1000,
    );
    expect(totals.lines[0]).toMatchObject({ gross: 10000, net: 9500, tax: 1330 });
    expect(totals).toMatchObject({ subtotal: 9500, discountTotal: 1500, total: 9830 });
  });

  const carts: { name: string; lines: Partial<CartLine>[]; cartDiscount: number; total: number }[] = [
    {
      name: 'half-even weighed grosses',
      lines: [
        { qtyMilli: 1500, unitPrice: 333, isWeightLine: true },
        { id: 'l2', qtyMilli: 1500, unitPrice: 335, isWeightLine: true },
      ],
      cartDiscount: 0,
      total: 1002,
    },
    { name: 'cart discount above the subtotal is capped', lines: [{ unitPrice: 300 }], cartDiscount: 1000, total: 0 },
    {
      name: 'cart discount ignored when returns outweigh sales',
      lines: [{ unitPrice: 300 }, { id: 'l2', productId: 'p2', unitPrice: 500, isReturn: true }],
      cartDiscount: 100,
      total: -200,
    },
    {
      name: 'return line keeps no discount',
      lines: [
        { unitPrice: 500, lineDiscount: 50, isReturn: true },
        { id: 'l2', productId: 'p2', unitPrice: 100 },
      ],
      cartDiscount: 0,
      total: -400,
    },
    {
      name: 'line discount larger than gross is capped',
      lines: [{ unitPrice: 500, lineDiscount: 600 }],
      cartDiscount: 0,
      total: 0,
    },
    {
      name: 'tax after line discount, not reduced by cart discount',
      lines: [{ qtyMilli: 3000, unitPrice: 335, lineDiscount: 0, taxRateBp: 1400 }],
      cartDiscount: 5,
      total: 1005 - 5 + 141,
    },
    { name: 'ten percent of 55.55', lines: [{ unitPrice: 5555 }], cartDiscount: 556, total: 4999 },
  ];

  it.each(carts.map((c) => [c.name, c] as const))('%s commits through the writer check', async (_name, c) => {
    const { cart, services } = await openCart();
    cart.lines = c.lines.map((l, i) => line({ id: `l${i}`, ...l }));
    cart.cartDiscount = c.cartDiscount;
    expect(cart.totals.total).toBe(c.total);
    await cart.commit({ payments: payFor(c.total), attemptId: 'sale-1' });
    expect(services.sales.get('sale-1')).toBeDefined();
    expect(cart.isEmpty).toBe(true);
  });

  it.each([
    [{ qtyMilli: -1 }, 'Quantity must be a non-negative safe integer'],
    [{ unitPrice: 1.5 }, 'Unit price must be a non-negative safe integer'],
    [{ unitCost: -1 }, 'Unit cost must be a non-negative safe integer'],
    [{ lineDiscount: Number.MAX_SAFE_INTEGER + 1 }, 'Line discount must be a non-negative safe integer'],
    [{ taxRateBp: 10001 }, 'Tax rate cannot exceed 100%'],
  ] as const)('refuses %o with its label', (overrides, message) => {
    expect(() => computeCartTotals([line(overrides)], 0)).toThrow(message);
  });

  it('refuses a negative cart discount and a subtotal beyond the safe range', () => {
    expect(() => computeCartTotals([line({})], -1)).toThrow('Cart discount must be a non-negative safe integer');
    const big = line({ unitPrice: Number.MAX_SAFE_INTEGER });
    expect(() => computeCartTotals([big, { ...big, id: 'l2' }], 0)).toThrow('Cart subtotal is too large');
  });

  it('sends return lines negated and price overrides flagged', async () => {
    const { cart, services } = await openCart();
    cart.addProduct(product('p1'), { unitPriceOverride: 450 });
    cart.addProduct(product('p2', { tax_rate_bp: 1400 }), { isReturn: true });
    await cart.commit({ payments: [{ method: 'cash', amount: 450 - 570 }], attemptId: 'mixed' });
    const sent = services.sales.get('mixed')!.input;
    expect(sent.lines.map((l) => [l.qtyMilli, l.lineTotal, l.taxAmount, l.priceOverride ?? false])).toEqual([
      [1000, 450, 0, true],
      [-1000, -500, -70, false],
    ]);
    expect(writerCheck(sent).cashRefunded).toBe(120);
  });
});

describe('adding products', () => {
  it('merges equal piece lines but keeps returns, weight lines and scale products apart', async () => {
    const { cart } = await openCart();
    cart.addProduct(product('p1'));
    cart.addProduct(product('p1'));
    cart.addProduct(product('p1'), { isReturn: true });
    cart.addProduct(product('p1'), { isWeightLine: true, qtyMilli: 1250 });
    const scale = product('s1', { scale_prefix: '20', scale_code: '00001', unit: 'kg' });
    cart.addProduct(scale, { qtyMilli: 2000 });
    cart.addProduct(scale, { qtyMilli: 2000 });
    expect(cart.lines.map((l) => [l.productId, l.qtyMilli, l.isReturn === true, l.isWeightLine])).toEqual([
      ['p1', 2000, false, false],
      ['p1', 1000, true, false],
      ['p1', 1250, false, true],
      ['s1', 2000, false, false],
      ['s1', 2000, false, false],
    ]);
  });

  it('does not merge into a line whose cost or price changed', async () => {
    const { cart } = await openCart();
    cart.addProduct(product('p1'));
    cart.addProduct(product('p1', { cost_price: 120 }));
    cart.addProduct(product('p1'), { forceNewLine: true });
    expect(cart.lines).toHaveLength(3);
  });

  it.each([
    ['a fractional piece quantity', product('p1'), { qtyMilli: 1500 }],
    ['a zero quantity', product('p1'), { qtyMilli: 0 }],
    ['a negative selling price', product('p1', { selling_price: -1 }), {}],
    ['a tax rate above 100%', product('p1', { tax_rate_bp: 10001 }), {}],
  ] as const)('refuses %s', async (_name, p, options) => {
    const { cart } = await openCart();
    expect(cart.addProduct(p, options)).toBeNull();
    expect(cart.isEmpty).toBe(true);
  });

  it('adds nothing without a cashier context or while an edit lock is held', async () => {
    const locked = new CheckoutCart(new FakeServices());
    expect(locked.addProduct(product('p1'))).toBeNull();
    const { cart } = await openCart();
    const release = cart.lockEdits();
    expect(cart.addProduct(product('p1'))).toBeNull();
    release();
    expect(cart.addProduct(product('p1'))).not.toBeNull();
  });

  it('merges a quantity entry into the equal line, which keeps its place', async () => {
    const { cart } = await openCart();
    cart.addProduct(product('p1'));
    cart.addProduct(product('p2'));
    const entry = cart.addProduct(product('p1'), { forceNewLine: true })!;
    cart.setLineQuantity(2, 4000);
    const survivor = cart.mergeQuantityEntry(entry);
    expect(survivor).toBe(cart.lines[0].id);
    expect(cart.lines.map((l) => [l.productId, l.qtyMilli])).toEqual([
      ['p1', 5000],
      ['p2', 1000],
    ]);
  });
});

describe('stock-checked additions', () => {
  it.each([
    ['1.5 units, 3 pieces asked', '0', 1500, 3000, { status: 'added', qtyMilli: 1000, stockLimited: true }],
    ['0.4 units', '0', 400, 1000, { status: 'out-of-stock' }],
    ['negative stock allowed', '1', 0, 3000, { status: 'added', qtyMilli: 3000, stockLimited: false }],
    ['setting missing', null, 0, 2000, { status: 'added', qtyMilli: 2000, stockLimited: false }],
  ] as const)('%s', async (_name, setting, stock, qty, expected) => {
    const services = new FakeServices();
    if (setting !== null) services.settings.set('allow_negative_stock', setting);
    services.stock.set('p1', stock);
    const { cart } = await openCart(services);
    const result = await cart.addProductWhenAvailable(product('p1'), { qtyMilli: qty });
    expect(result).toMatchObject(expected);
  });

  it('keeps a weighed amount unrounded and counts the cart already taken', async () => {
    const services = new FakeServices();
    services.settings.set('allow_negative_stock', '0');
    services.stock.set('p1', 2750);
    const { cart } = await openCart(services);
    await cart.addProductWhenAvailable(product('p1', { unit: 'kg' }), { qtyMilli: 2000, isWeightLine: true });
    const second = await cart.addProductWhenAvailable(product('p1', { unit: 'kg' }), {
      qtyMilli: 2000,
      isWeightLine: true,
    });
    expect(second).toMatchObject({ status: 'added', qtyMilli: 750, stockLimited: true });
  });

  it('gives up when the cart is replaced while the stock is read', async () => {
    const services = new FakeServices();
    services.stock.set('p1', 5000);
    const { cart } = await openCart(services);
    const gate = manualGate();
    services.gate = gate.promise;
    const pending = cart.addProductWhenAvailable(product('p1'));
    await Promise.resolve();
    cart.setContext('emp-2', 'shift-1');
    services.gate = null;
    gate.open();
    expect(await pending).toEqual({ status: 'context-changed' });
    expect(cart.isEmpty).toBe(true);
  });

  it('caps a raised line quantity at what stock allows', async () => {
    const services = new FakeServices();
    services.settings.set('allow_negative_stock', '0');
    services.stock.set('p1', 3000);
    const { cart } = await openCart(services);
    const added = await cart.addProductWhenAvailable(product('p1'));
    const lineId = (added as { lineId: string }).lineId;
    expect(await cart.setLineQuantityWhenAvailable(lineId, 5000)).toMatchObject({
      status: 'updated',
      qtyMilli: 3000,
      stockLimited: true,
    });
    expect(await cart.setLineQuantityWhenAvailable(lineId, 4000)).toEqual({ status: 'out-of-stock' });
    expect(await cart.setLineQuantityWhenAvailable(lineId, 1000)).toMatchObject({ status: 'updated', qtyMilli: 1000 });
  });
});

describe('drafts and undo', () => {
  it('keeps at most 30 earlier states', async () => {
    const { cart } = await openCart();
    cart.addProduct(product('p1'));
    for (let i = 2; i <= 31; i += 1) cart.setLineQuantity(0, i * 1000);
    let undone = 0;
    while (cart.undoDraft()) undone += 1;
    expect(undone).toBe(30);
    expect(cart.lines[0].qtyMilli).toBe(1000);
  });

  it('writes drafts in edit order, deletes the draft when the cart empties and reports a failed write', async () => {
    const { cart, services } = await openCart();
    cart.addProduct(product('p1'));
    cart.addProduct(product('p2'));
    cart.removeLine(0);
    cart.removeLine(0);
    await cart.flushDrafts();
    expect(services.calls).toEqual(['save:1:', 'save:2:', 'save:1:', 'delete']);
    services.failNextDraftWrite = true;
    cart.addProduct(product('p3'));
    await cart.flushDrafts();
    expect(cart.draftError).toBeInstanceOf(Error);
    cart.addProduct(product('p3'));
    await cart.flushDrafts();
    expect(cart.draftError).toBeNull();
  });

  it('offers the cart again after a lock by the same cashier, but not once its sale was recorded', async () => {
    const { cart, services } = await openCart();
    cart.addProduct(product('p1'));
    await cart.flushDrafts();
    cart.setContext(null, null);
    expect(cart.isEmpty).toBe(true);
    cart.setContext('emp-1', 'shift-1');
    expect(cart.addProduct(product('p2'))).toBeNull();
    const draft = await cart.loadRecovery();
    expect(draft?.lines.map((l) => l.productId)).toEqual(['p1']);
    cart.restoreRecovery(draft);
    expect(cart.recoveryPending).toBe(false);
    expect(cart.canUndo).toBe(false);

    // The sale is recorded but the reply is lost: the draft names the attempt.
    services.failCommitAfterRecording = true;
    await expect(cart.commit({ payments: [{ method: 'cash', amount: 500 }], attemptId: 'att-1' })).rejects.toThrow();
    expect(services.drafts.get('shift-1/emp-1')?.lastAttemptId).toBe('att-1');
    cart.setContext(null, null);
    cart.setContext('emp-1', 'shift-1');
    expect(await cart.loadRecovery()).toBeNull();
    expect(cart.recoveryPending).toBe(false);
  });

  it('discards a saved draft and refuses recovery data that does not add up', async () => {
    const services = new FakeServices();
    services.drafts.set('shift-1/emp-1', {
      cart: { lines: [line({})], cartDiscount: 0, customerId: null },
      lastAttemptId: null,
    });
    const cart = new CheckoutCart(services);
    cart.setContext('emp-1', 'shift-1');
    expect(await cart.loadRecovery()).not.toBeNull();
    await cart.discardRecovery();
    expect(services.drafts.size).toBe(0);
    expect(cart.recoveryPending).toBe(false);
    expect(() => validateDraftSnapshot({ lines: [], cartDiscount: 0, customerId: null })).toThrow(
      'Active cart draft contains invalid data',
    );
    expect(() => validateDraftSnapshot({ lines: [line({}), line({})], cartDiscount: 0, customerId: null })).toThrow(
      'Active cart draft contains invalid line data',
    );
    expect(() => validateHeldSnapshot({ lines: [line({ qtyMilli: 1500 })] })).toThrow(
      'Held sale contains invalid money or quantity data',
    );
    expect(validateHeldSnapshot({ lines: [line({})] })).toMatchObject({ cartDiscount: 0, customerId: null });
  });
});

describe('hold, recall and commit', () => {
  it('holds and recalls a cart, needing void_item to replace a non-empty cart', async () => {
    const { cart, services } = await openCart();
    await expect(cart.hold()).rejects.toThrow('Cannot hold an empty cart');
    cart.addProduct(product('p1'));
    cart.setCartDiscount(100);
    const heldId = await cart.hold('table 4');
    expect(cart.isEmpty).toBe(true);
    expect(services.held.get(heldId)?.cart.cartDiscount).toBe(100);
    cart.addProduct(product('p2'));
    services.permissions.delete('void_item');
    await expect(cart.recall(heldId)).rejects.toThrow('Permission required: void_item');
    services.permissions.add('void_item');
    const generation = cart.generation;
    await cart.recall(heldId);
    expect(cart.generation).toBe(generation + 1);
    expect(cart.lines.map((l) => l.productId)).toEqual(['p1']);
    expect(cart.cartDiscount).toBe(100);
  });

  it('saves the attempt into the draft before committing, and allows a commit under an edit lock', async () => {
    const { cart, services } = await openCart();
    cart.addProduct(product('p1'));
    const release = cart.lockEdits();
    const result = await cart.commit({
      payments: [{ method: 'cash', amount: 500, tendered: 1000 }],
      attemptId: 'att-9',
    });
    release();
    expect(result).toMatchObject({ saleId: 'att-9', changeGiven: 500 });
    await cart.flushDrafts();
    expect(services.calls).toEqual(['save:1:', 'save:1:att-9', 'commit:att-9', 'delete']);
  });

  it.each([
    [
      'a return-only cart as a sale',
      (c: CheckoutCart) => c.addProduct(product('p1'), { isReturn: true }),
      'sale',
      'Return-only carts must be processed as cash returns',
    ],
    [
      'a mixed cart as a no-receipt return',
      (c: CheckoutCart) => c.addProduct(product('p1')),
      'return',
      'No-receipt returns require a return-only cart',
    ],
  ] as const)('refuses %s', async (_name, fill, kind, message) => {
    const { cart } = await openCart();
    fill(cart);
    const attempt = kind === 'sale' ? cart.commit({ payments: [] }) : cart.commitReturn();
    await expect(attempt).rejects.toThrow(message);
  });

  it('refuses to commit during recovery or while a transfer runs', async () => {
    const services = new FakeServices();
    services.drafts.set('shift-1/emp-1', {
      cart: { lines: [line({})], cartDiscount: 0, customerId: null },
      lastAttemptId: null,
    });
    const cart = new CheckoutCart(services);
    cart.setContext('emp-1', 'shift-1');
    await expect(cart.commit({ payments: [] })).rejects.toThrow('Resolve cart recovery first');
    cart.restoreRecovery(await cart.loadRecovery());
    const gate = manualGate();
    services.gate = gate.promise;
    const holding = cart.hold();
    await expect(cart.commit({ payments: [] })).rejects.toThrow('Cart action is still in progress');
    gate.open();
    await holding;
  });

  it('turns a return-only cart into a no-receipt return', async () => {
    const { cart, services } = await openCart();
    cart.addProduct(product('p1'), { isReturn: true, qtyMilli: 2000 });
    cart.setCustomer('cust-1');
    const result = await cart.commitReturn({ method: 'credit', returnId: 'ret-1' });
    expect(result.receiptNo).toBe(901);
    expect(services.returns[0]).toEqual({
      returnId: 'ret-1',
      printReceipt: false,
      shiftId: 'shift-1',
      employeeId: 'emp-1',
      customerId: 'cust-1',
      paymentMethod: 'credit',
      lines: [{ productId: 'p1', qtyMilli: 2000 }],
    });
    expect(cart.isEmpty).toBe(true);
  });
});
