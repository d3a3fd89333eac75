import {
  allocateReturnAmounts,
  type LinkedReturnRequest,
  type ReturnResult,
  type SaleForReturn,
  type ReturnableItem,
} from '../db/repositories/returns.repo';
import { LinkedReturnDialog } from './linkedReturn';

function item(id: string, over: Partial<ReturnableItem> = {}): ReturnableItem {
  return {
    id,
    product_id: `p-${id}`,
    title_snapshot: `Item ${id}`,
    qty_milli: 2000,
    unit_price: 1000,
    line_discount: 0,
    tax_rate_bp: 0,
    tax_amount: 0,
    line_total: 2000,
    is_weight_line: 0,
    unit_cost: 0,
    returned_qty_milli: 0,
    returned_subtotal: 0,
    returned_discount: 0,
    returned_tax: 0,
    available_qty_milli: 2000,
    allocated_cart_discount: 0,
    ...over,
  };
}

function sale(over: Partial<SaleForReturn> = {}): SaleForReturn {
  return {
    id: 'sale-1',
    receipt_no: 1042,
    created_at: '2026-01-01T10:00:00.000Z',
    total: 3000,
    customer_id: null,
    credit_refunded: 0,
    items: [item('a'), item('b', { qty_milli: 1000, available_qty_milli: 1000, line_total: 1000 })],
    payments: [{ method: 'cash', amount: 3000 }],
    ...over,
  };
}

/** A store of intents and posted returns standing in for the database. */
function world(theSale: SaleForReturn = sale()) {
  const intents = new Map<string, LinkedReturnRequest>();
  const posted = new Map<string, ReturnResult>();
  const calls: string[] = [];
  const notes: string[] = [];
  let failPost = false;
  let loseReply = false;
  let allowed = true;
  let ids = 0;
  const deps = {
    context: () => ({ employeeId: 'emp', shiftId: 'shift' }),
    stillAllowed: () => allowed,
    uid: () => `ret-${++ids}`,
    getPendingLinkedReturn: async () => intents.get(theSale.id) ?? null,
    getRecordedLinkedReturn: async (r: LinkedReturnRequest) => posted.get(r.returnId!) ?? null,
    getSaleForReturn: async () => theSale,
    allocateReturnAmounts,
    retainLinkedReturn: async (r: LinkedReturnRequest) => {
      calls.push(`retain:${r.returnId}`);
      intents.set(r.saleId, r);
    },
    createReturnSale: async (r: LinkedReturnRequest) => {
      calls.push(`post:${r.returnId}:${JSON.stringify(r.lines)}`);
      if (failPost) throw new Error('store down');
      const result = { saleId: `refund-${r.returnId}`, receiptNo: 2001, amount: -r.payment.amount };
      posted.set(r.returnId!, result);
      if (loseReply) throw new Error('reply lost');
      return result;
    },
    resolveLinkedReturn: async (r: LinkedReturnRequest) => {
      calls.push(`resolve:${r.returnId}`);
      intents.delete(r.saleId);
    },
    cancelLinkedReturn: async (r: LinkedReturnRequest) => {
      calls.push(`cancel:${r.returnId}`);
      intents.delete(r.saleId);
      return posted.get(r.returnId!) ?? null;
    },
    runPrintJob: async (saleId: string) => {
      calls.push(`print:${saleId}`);
      return 'sent' as const;
    },
    notify: (_l: string, key: string) => notes.push(key),
    log: () => undefined,
  };
  return {
    deps,
    intents,
    posted,
    calls,
    notes,
    set failPost(v: boolean) {
      failPost = v;
    },
    set loseReply(v: boolean) {
      loseReply = v;
    },
    set allowed(v: boolean) {
      allowed = v;
    },
  };
}

describe('linked return dialog', () => {
  it('finishes a return posted before a crash at the next opening, without the form', async () => {
    const w = world();
    const first = new LinkedReturnDialog(w.deps, 'sale-1', 1042);
    await first.open();
    first.setQuantity('a', '1');
    w.loseReply = true;
    expect(await first.confirm()).toBe(false);
    expect(first.error).toBe('checkoutui.ret.saveFailed');

    const again = new LinkedReturnDialog(w.deps, 'sale-1', 1042);
    await again.open();
    expect(again.phase).toBe('closed');
    expect(again.finished?.receiptNo).toBe(2001);
    expect(w.calls.slice(-2)).toEqual(['resolve:ret-1', 'print:refund-ret-1']);
    expect(w.notes).toContain('checkoutui.ret.recorded');
    expect(w.intents.size).toBe(0);
  });

  it('retries with exactly the same intent after a failed post', async () => {
    const w = world();
    const dialog = new LinkedReturnDialog(w.deps, 'sale-1', 1042);
    await dialog.open();
    dialog.setQuantity('a', '2');
    w.failPost = true;
    await dialog.confirm();
    dialog.setQuantity('a', '1');
    expect(dialog.rows[0].qtyMilli).toBe(2000);
    w.failPost = false;
    expect(await dialog.confirm()).toBe(true);
    const posts = w.calls.filter((c) => c.startsWith('post:'));
    expect(posts).toHaveLength(2);
    expect(posts[0]).toBe(posts[1]);
    expect(w.posted.size).toBe(1);
  });

  it('pre-fills a pending intent read-only, and cancelling an unposted one frees the form', async () => {
    const w = world();
    w.intents.set('sale-1', {
      returnId: 'ret-old',
      saleId: 'sale-1',
      shiftId: 'shift',
      employeeId: 'emp',
      lines: [{ saleItemId: 'a', qtyMilli: 1000 }],
      payment: { method: 'card', amount: 1000, reference: 'Visa' },
    });
    const dialog = new LinkedReturnDialog(w.deps, 'sale-1', 1042);
    await dialog.open();
    expect([dialog.readOnly, dialog.method, dialog.reference, dialog.quantities.get('a')]).toEqual([
      true,
      'card',
      'Visa',
      '1',
    ]);
    dialog.setQuantity('a', '2');
    expect(dialog.quantities.get('a')).toBe('1');
    await dialog.cancel();
    expect(dialog.phase).toBe('closed');
    const fresh = new LinkedReturnDialog(w.deps, 'sale-1', 1042);
    await fresh.open();
    expect(fresh.readOnly).toBe(false);
  });

  it('marks a quantity beyond what is available invalid and offers credit only with on-account payment', async () => {
    const w = world();
    const dialog = new LinkedReturnDialog(w.deps, 'sale-1', 1042);
    await dialog.open();
    dialog.setQuantity('b', '2');
    expect(dialog.rows[1].invalid).toBe(true);
    expect(dialog.canConfirm).toBe(false);
    dialog.setQuantity('b', '0.5');
    expect(dialog.rows[1].invalid).toBe(true);
    expect(dialog.creditOffered).toBe(false);

    const onAccount = world(
      sale({ customer_id: 'c1', payments: [{ method: 'credit', amount: 3000 }], credit_refunded: 2500 }),
    );
    const credit = new LinkedReturnDialog(onAccount.deps, 'sale-1', 1042);
    await credit.open();
    expect(credit.creditOffered).toBe(true);
    expect(credit.method).toBe('credit');
    credit.setQuantity('a', '1');
    expect(await credit.confirm()).toBe(false);
    expect(credit.error).toBe('checkoutui.ret.creditExceeds');
  });

  it('drops everything when the signed-in user changes mid-way', async () => {
    const w = world();
    const dialog = new LinkedReturnDialog(w.deps, 'sale-1', 1042);
    w.allowed = false;
    await dialog.open();
    expect(dialog.phase).toBe('closed');
    expect(dialog.sale).toBeNull();
  });
});
