// An independent model of the native sale writer's check of a committed cart
// (BigInt arithmetic, half-to-even division, the same order of checks and the
// same sentences). Tests hand it what the cart sends; a cart the cashier saw
// must pass it unchanged.
import type { CommitSaleInput } from '../types';

const I64_MAX = (1n << 63n) - 1n;
const I64_MIN = -(1n << 63n);

function divHalfEven(n: bigint, d: bigint): bigint {
  let q = n / d;
  let r = n - q * d;
  if (r < 0n) {
    q -= 1n;
    r += d;
  }
  if (d - r < r || (d - r === r && (q & 1n) !== 0n)) q += 1n;
  if (q > I64_MAX || q < I64_MIN) throw new Error('Amount is too large');
  return q;
}

export interface Settlement {
  cashTendered: number;
  changeGiven: number;
  creditCharged: number;
  cashRefunded: number;
}

export function writerCheck(input: CommitSaleInput): Settlement {
  if (![input.saleId, input.shiftId, input.employeeId].every((v) => typeof v === 'string' && v.trim() !== '')) {
    throw new Error('Missing checkout context');
  }
  if (input.lines.length === 0) throw new Error('Cannot commit an empty cart');
  if (input.totals.discountTotal < 0) throw new Error('Sale discount cannot be negative');
  let sNet = 0n;
  let sDisc = 0n;
  let sTax = 0n;
  for (const line of input.lines) {
    if (
      line.titleSnapshot.trim() === '' ||
      line.qtyMilli === 0 ||
      line.unitPrice < 0 ||
      line.unitCost < 0 ||
      line.taxRateBp < 0 ||
      line.taxRateBp > 10000
    ) {
      throw new Error('Sale contains an invalid line');
    }
    const sign = line.qtyMilli < 0 ? -1n : 1n;
    const qty = BigInt(Math.abs(line.qtyMilli));
    if (qty % 1000n !== 0n && !line.isWeightLine) throw new Error('Piece quantities must be whole units');
    const gross = divHalfEven(qty * BigInt(line.unitPrice), 1000n);
    const disc = BigInt(Math.abs(line.lineDiscount));
    if (line.lineDiscount !== 0 && Math.sign(line.lineDiscount) !== Number(sign)) {
      throw new Error('Sale line discount has the wrong sign');
    }
    if (disc > gross) throw new Error('Sale line discount is out of date');
    const net = gross - disc;
    const tax = divHalfEven(net * BigInt(line.taxRateBp), 10000n);
    if (BigInt(line.taxAmount) !== sign * tax || BigInt(line.lineTotal) !== sign * net) {
      throw new Error('Sale line totals are out of date');
    }
    sNet += sign * net;
    sDisc += sign * disc;
    sTax += sign * tax;
  }
  const cart = BigInt(input.totals.discountTotal) - sDisc;
  const total = sNet - cart + sTax;
  const maxCart = sNet > 0n ? sNet : 0n;
  if (
    BigInt(input.totals.subtotal) !== sNet ||
    cart < 0n ||
    BigInt(input.totals.taxTotal) !== sTax ||
    cart > maxCart ||
    BigInt(input.totals.total) !== total
  ) {
    throw new Error('Sale totals are out of date');
  }
  if (total === 0n && input.payments.length > 0) throw new Error('Zero-total checkouts cannot have payments');
  let all = 0n;
  let cash = 0n;
  let tendered = 0n;
  let credit = 0n;
  let refund = 0n;
  for (const p of input.payments) {
    const amount = BigInt(p.amount);
    if (amount === 0n) throw new Error('Payment amount cannot be zero');
    if (total >= 0n && amount < 0n) throw new Error('Sale payments cannot be negative');
    if (total < 0n && amount > 0n) throw new Error('Refund payments must be negative');
    if (p.method === 'cash' && amount > 0n) {
      const given = p.tendered === undefined || p.tendered === null ? amount : BigInt(p.tendered);
      if (given < amount) throw new Error('Cash tendered is less than the amount due');
      cash += amount;
      tendered += given;
    } else if (p.method === 'cash') {
      if (p.tendered !== undefined && p.tendered !== null)
        throw new Error('Refund cash payments cannot include tendered cash');
      refund += -amount;
    } else if (p.method === 'credit') {
      if (amount < 0n) throw new Error('Credit refunds are not supported in mixed checkouts');
      credit += amount;
    } else if (p.method === 'card' || p.method === 'wallet') {
      if (amount < 0n) throw new Error('Card and wallet refunds are not supported in mixed checkouts');
    } else {
      throw new Error('Unsupported payment method');
    }
    all += amount;
  }
  if (all !== total) throw new Error(`Payments (${all}) do not match total (${input.totals.total})`);
  if (credit > 0n && !input.customerId) throw new Error('Credit payment requires a customer');
  return {
    cashTendered: Number(tendered),
    changeGiven: Number(tendered - cash > 0n ? tendered - cash : 0n),
    creditCharged: Number(credit),
    cashRefunded: Number(refund),
  };
}
