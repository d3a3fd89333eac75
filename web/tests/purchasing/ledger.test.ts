// Random sequences of purchasing work (receipts with and without a supplier,
// unpaid, part and fully paid; returns; payments and their voids; purchase
// voids; stock returns), checked after every step against a ledger the test
// keeps itself: the supplier balances, the directory totals and the drawer's
// expected cash must equal it, and so must the same sums taken from the raw
// rows.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  listSupplierBalances,
  receivePurchase,
  recordSupplierPayment,
  returnPurchase,
  voidPurchase,
  voidSupplierPayment,
} from '../../src/lib/db/repositories/purchases.repo';
import { recordSupplierStockReturn } from '../../src/lib/db/repositories/supplierReturns.repo';
import { listSupplierDirectory } from '../../src/lib/db/repositories/supplierHistory.repo';
import { computeExpectedCash } from '../../src/lib/db/repositories/shifts.repo';
import { addSupplier, all, MANAGER, one, openPurchasing, SHIFT, type PurchasingShop } from './fixture';
import { seeded } from '../support/random';

/** n × m / d, half to even, in BigInt: the test's own rounding. */
function halfEven(n: number, m: number, d: number): number {
  const num = BigInt(n) * BigInt(m);
  const den = BigInt(d);
  let q = num / den;
  const r2 = 2n * (num - q * den);
  if (r2 > den || (r2 === den && q % 2n === 1n)) q += 1n;
  return Number(q);
}

const SUPPLIERS = ['s1', 's2', 's3'];
const PRODUCTS = [
  { id: 'soap', unit: 'piece' },
  { id: 'rice', unit: 'kg' },
  { id: 'oil', unit: 'piece' },
  { id: 'flour', unit: 'kg' },
] as const;
const FLOAT = 1_000_000;

interface ModelLine {
  itemId: string;
  productId: string;
  qty: number;
  lineTotal: number;
  returnedQty: number;
  returnedTotal: number;
}

interface ModelPurchase {
  id: string;
  key: string;
  supplierId: string | null;
  subtotal: number;
  total: number;
  status: 'received' | 'voided';
  lines: ModelLine[];
  returns: number;
  allocated: number;
  directCash: number;
}

interface ModelPayment {
  id: string;
  supplierId: string;
  amount: number;
  cash: boolean;
  status: 'completed' | 'voided';
  allocations: { purchaseId: string; amount: number }[];
}

let shop: PurchasingShop;

beforeEach(() => {
  shop = openPurchasing(PRODUCTS.map((p) => ({ id: p.id, unit: p.unit, stock: 0, cost: 0 })));
  shop.db.prepare('UPDATE shifts SET opening_float = ? WHERE id = ?').run(FLOAT, SHIFT);
  for (const id of SUPPLIERS) addSupplier(shop.db, id, `Supplier ${id}`, 7);
});
afterEach(() => shop.close());

async function runSequence(seed: number, steps: number) {
  const random = seeded(seed);
  const int = (min: number, max: number) => min + Math.floor(random() * (max - min + 1));
  const pickOf = <T>(list: readonly T[]): T => list[Math.floor(random() * list.length)];
  const purchases: ModelPurchase[] = [];
  const payments: ModelPayment[] = [];
  const credits = new Map<string, number>();
  const stock = new Map<string, number>(PRODUCTS.map((p) => [p.id, 0]));
  let drawer = FLOAT;

  const outstanding = (p: ModelPurchase) => p.total - p.returns - p.allocated;
  const supplierNet = (s: string) =>
    purchases.filter((p) => p.supplierId === s && p.status === 'received').reduce((sum, p) => sum + outstanding(p), 0) -
    (credits.get(s) ?? 0);

  const actions: Record<string, () => Promise<boolean>> = {
    async receive() {
      const supplierId = random() < 0.25 ? null : pickOf(SUPPLIERS);
      const products = [...PRODUCTS].sort(() => random() - 0.5).slice(0, int(1, 3));
      const lines = products.map((p) => ({
        productId: p.id,
        qtyMilli: p.unit === 'piece' ? int(1, 9) * 1_000 : int(100, 9_000),
        unitCost: int(0, 5_000),
        ...(random() < 0.2 ? { lineTotal: int(0, 20_000) } : {}),
      }));
      const subtotal = lines.reduce((s, l) => s + (l.lineTotal ?? halfEven(l.qtyMilli, l.unitCost, 1_000)), 0);
      const discount = random() < 0.3 ? int(0, subtotal) : 0;
      const total = subtotal - discount;
      let payment: { amount: number; method: 'cash' | 'bank_transfer'; reference?: string } | undefined;
      if (supplierId === null) payment = { amount: total, method: 'cash' };
      else if (random() < 0.5) {
        const method = random() < 0.5 ? 'cash' : 'bank_transfer';
        payment = { amount: int(0, total), method, ...(method === 'bank_transfer' ? { reference: 'TR' } : {}) };
      }
      const receipt = await receivePurchase({
        employeeId: MANAGER,
        shiftId: SHIFT,
        supplierId,
        supplierName: supplierId === null ? pickOf(['Walk-in A', ' Walk-in A ', 'Walk-in B']) : null,
        supplierDiscount: discount,
        initialPayment: payment,
        lines,
      });
      expect(receipt.total).toBe(total);
      const items = all<{ id: string; product_id: string; qty_milli: number; line_total: number }>(
        shop.db,
        'SELECT id, product_id, qty_milli, line_total FROM purchase_items WHERE purchase_id = ?',
        receipt.purchaseId,
      );
      const paid = payment?.amount ?? 0;
      const record: ModelPurchase = {
        id: receipt.purchaseId,
        key: supplierId
          ? `supplier:${supplierId}`
          : `legacy:${one<{ supplier_name: string }>(shop.db, 'SELECT supplier_name FROM purchases WHERE id = ?', receipt.purchaseId).supplier_name}`,
        supplierId,
        subtotal,
        total,
        status: 'received',
        lines: items.map((i) => ({
          itemId: i.id,
          productId: i.product_id,
          qty: i.qty_milli,
          lineTotal: i.line_total,
          returnedQty: 0,
          returnedTotal: 0,
        })),
        returns: 0,
        allocated: supplierId && paid > 0 ? paid : 0,
        directCash: supplierId ? 0 : paid,
      };
      purchases.push(record);
      if (supplierId && paid > 0) {
        payments.push({
          id: one<{ id: string }>(
            shop.db,
            'SELECT payment_id AS id FROM supplier_payment_allocations WHERE purchase_id = ?',
            receipt.purchaseId,
          ).id,
          supplierId,
          amount: paid,
          cash: payment!.method === 'cash',
          status: 'completed',
          allocations: [{ purchaseId: receipt.purchaseId, amount: paid }],
        });
      }
      if (payment?.method === 'cash') drawer -= paid;
      for (const l of lines) stock.set(l.productId, stock.get(l.productId)! + l.qtyMilli);
      return true;
    },
    async returnGoods() {
      const candidates = purchases.filter((p) => p.status === 'received' && p.lines.some((l) => l.qty > l.returnedQty));
      if (candidates.length === 0) return false;
      const purchase = pickOf(candidates);
      const line = pickOf(purchase.lines.filter((l) => l.qty > l.returnedQty && stock.get(l.productId)! > 0));
      if (!line) return false;
      const unit = PRODUCTS.find((p) => p.id === line.productId)!.unit;
      const room = Math.min(line.qty - line.returnedQty, stock.get(line.productId)!);
      const qty = unit === 'piece' ? Math.floor(room / 1_000) * 1_000 : int(1, room);
      if (qty <= 0) return false;
      const result = await returnPurchase({
        purchaseId: purchase.id,
        employeeId: MANAGER,
        shiftId: SHIFT,
        reason: 'random',
        lines: [{ purchaseItemId: line.itemId, qtyMilli: qty }],
      });
      const amount = result.total;
      line.returnedQty += qty;
      line.returnedTotal += amount;
      purchase.returns += amount;
      // The supplier is credited what the purchase booked, discount included:
      // never more than its total, each line within rounding of its share of
      // that total, and exactly the total once everything is back.
      expect(amount).toBeGreaterThanOrEqual(0);
      expect(purchase.returns).toBeLessThanOrEqual(purchase.total);
      const exact = BigInt(line.lineTotal) * BigInt(purchase.total) * BigInt(line.returnedQty);
      const scale = BigInt(purchase.subtotal) * BigInt(line.qty);
      const off = BigInt(line.returnedTotal) * scale - exact;
      expect((off < 0n ? -off : off) <= 2n * scale, `line ${line.itemId} returned ${line.returnedTotal}`).toBe(true);
      if (purchase.lines.every((l) => l.returnedQty === l.qty)) expect(purchase.returns).toBe(purchase.total);
      stock.set(line.productId, stock.get(line.productId)! - qty);
      return true;
    },
    async pay() {
      const supplierId = pickOf(SUPPLIERS);
      const net = supplierNet(supplierId);
      if (net <= 0) return false;
      const amount = int(1, net);
      const cash = random() < 0.5;
      const result = await recordSupplierPayment({
        supplierId,
        employeeId: MANAGER,
        amount,
        method: cash ? 'cash' : 'other',
        shiftId: cash ? SHIFT : null,
        reference: cash ? null : 'ref',
      });
      // Oldest first, as far as each purchase is open.
      let remaining = amount;
      const allocations: ModelPayment['allocations'] = [];
      for (const p of purchases.filter((x) => x.supplierId === supplierId && x.status === 'received')) {
        const share = Math.min(remaining, Math.max(0, outstanding(p)));
        if (share === 0) continue;
        p.allocated += share;
        allocations.push({ purchaseId: p.id, amount: share });
        remaining -= share;
        if (remaining === 0) break;
      }
      expect(remaining).toBe(0);
      payments.push({ id: result.paymentId, supplierId, amount, cash, status: 'completed', allocations });
      if (cash) drawer -= amount;
      return true;
    },
    async voidPayment() {
      const candidates = payments.filter((p) => p.status === 'completed');
      if (candidates.length === 0) return false;
      const payment = pickOf(candidates);
      await voidSupplierPayment(payment.id, MANAGER, 'random', SHIFT);
      payment.status = 'voided';
      for (const a of payment.allocations) purchases.find((p) => p.id === a.purchaseId)!.allocated -= a.amount;
      if (payment.cash) drawer += payment.amount;
      return true;
    },
    async voidPurchase() {
      const candidates = purchases.filter(
        (p) =>
          p.status === 'received' &&
          p.allocated === 0 &&
          p.returns === 0 &&
          !p.lines.some((l) => l.returnedQty > 0) &&
          p.lines.every((l) => stock.get(l.productId)! >= l.qty) &&
          !payments.some((pay) => pay.status === 'completed' && pay.allocations.some((a) => a.purchaseId === p.id)),
      );
      if (candidates.length === 0) return false;
      const purchase = pickOf(candidates);
      await voidPurchase(purchase.id, MANAGER, 'random');
      purchase.status = 'voided';
      for (const l of purchase.lines) stock.set(l.productId, stock.get(l.productId)! - l.qty);
      return true;
    },
    async stockReturn() {
      const product = pickOf(PRODUCTS.filter((p) => stock.get(p.id)! >= 1_000));
      if (!product) return false;
      const supplierId = pickOf(SUPPLIERS);
      const qty = product.unit === 'piece' ? 1_000 : int(1, Math.min(stock.get(product.id)!, 2_000));
      const value = halfEven(
        one<{ cost_price: number }>(shop.db, 'SELECT cost_price FROM products WHERE id = ?', product.id).cost_price,
        qty,
        1_000,
      );
      const agreed = random() < 0.3 ? int(0, 3_000) : undefined;
      const result = await recordSupplierStockReturn({
        supplierId,
        employeeId: MANAGER,
        shiftId: SHIFT,
        reason: 'random',
        supplierCredit: agreed,
        lines: [{ productId: product.id, qtyMilli: qty }],
      });
      expect(result.inventoryValue).toBe(value);
      credits.set(supplierId, (credits.get(supplierId) ?? 0) + (agreed ?? value));
      stock.set(product.id, stock.get(product.id)! - qty);
      return true;
    },
  };

  const weights: [string, number][] = [
    ['receive', 5],
    ['returnGoods', 2],
    ['pay', 3],
    ['voidPayment', 1],
    ['voidPurchase', 1],
    ['stockReturn', 1],
  ];
  const totalWeight = weights.reduce((s, [, w]) => s + w, 0);
  const performed = new Map<string, number>();
  for (let step = 0; step < steps; step++) {
    let roll = random() * totalWeight;
    const name = weights.find(([, w]) => (roll -= w) < 0)![0];
    if (!(await actions[name]())) continue;
    performed.set(name, (performed.get(name) ?? 0) + 1);

    // Supplier balances.
    const balances = new Map((await listSupplierBalances()).map((b) => [b.id, b]));
    for (const s of SUPPLIERS) {
      const live = purchases.filter((p) => p.supplierId === s && p.status === 'received');
      const purchaseTotal = live.reduce((sum, p) => sum + p.total, 0);
      const returned = live.reduce((sum, p) => sum + p.returns, 0) + (credits.get(s) ?? 0);
      const paid = live.reduce((sum, p) => sum + p.allocated, 0);
      expect(balances.get(s), `step ${step} (${name}) supplier ${s}`).toMatchObject({
        purchase_total: purchaseTotal,
        returned_total: returned,
        paid_total: paid,
        balance: purchaseTotal - returned - paid,
      });
    }
    // Directory totals per identity, walk-in names included.
    const directory = new Map((await listSupplierDirectory()).map((d) => [d.key, d]));
    const keys = new Set([...SUPPLIERS.map((s) => `supplier:${s}`), ...purchases.map((p) => p.key)]);
    for (const key of keys) {
      const ofKey = purchases.filter((p) => p.key === key);
      const live = ofKey.filter((p) => p.status === 'received');
      const credit = key.startsWith('supplier:') ? (credits.get(key.slice(9)) ?? 0) : 0;
      const purchaseTotal = live.reduce((s, p) => s + p.total, 0);
      const returnedTotal = live.reduce((s, p) => s + p.returns, 0) + credit;
      const paidTotal = live.reduce((s, p) => s + p.allocated, 0) + ofKey.reduce((s, p) => s + p.directCash, 0);
      expect(directory.get(key), `step ${step} (${name}) identity ${key}`).toMatchObject({
        invoiceCount: live.length,
        purchaseTotal,
        returnedTotal,
        paidTotal,
        balance: purchaseTotal - returnedTotal - paidTotal,
      });
    }
    // The drawer: the ledger, the shift's expected cash, and the raw movements agree.
    expect(await computeExpectedCash(SHIFT), `step ${step} (${name}) drawer`).toBe(drawer);
    const raw = one<{ net: number }>(
      shop.db,
      `SELECT COALESCE(SUM(CASE WHEN kind IN ('cash_in', 'sale_cash') THEN amount ELSE -amount END), 0) AS net
       FROM cash_movements WHERE shift_id = ?`,
      SHIFT,
    ).net;
    expect(FLOAT + raw).toBe(drawer);
    for (const [productId, qty] of stock) {
      expect(one<{ s: number }>(shop.db, 'SELECT stock_qty_milli AS s FROM products WHERE id = ?', productId).s).toBe(
        qty,
      );
    }
  }
  return { purchases: purchases.length, payments: payments.length, performed };
}

describe('purchasing ledger under random sequences', () => {
  it.each([1, 2, 3])(
    'seed %d',
    async (seed) => {
      const done = await runSequence(seed, 100);
      // The generator reached every kind of step, not only receipts.
      expect([...done.performed.keys()].sort()).toEqual([
        'pay',
        'receive',
        'returnGoods',
        'stockReturn',
        'voidPayment',
        'voidPurchase',
      ]);
    },
    120_000,
  );
});
