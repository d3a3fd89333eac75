import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  addCustomer,
  addEmployee,
  addPackagedFamily,
  addProduct,
  all,
  line,
  one,
  openShop,
  run,
  totalsOf,
  type Shop,
} from './shop';
import { commitSale } from '../../src/lib/db/repositories/sales.repo';
import {
  addCashMovement,
  buildXReport,
  closeShift,
  computeExpectedCash,
  getOpenShift,
  getShiftCashBreakdown,
  listShifts,
  openShift,
  shiftVarianceReason,
} from '../../src/lib/db/repositories/shifts.repo';
import {
  getPendingCashMovement,
  pendingCashMovementKey,
  resolveCashMovement,
  retainCashMovement,
} from '../../src/lib/db/repositories/shiftCashAttempts.repo';
import { installRuntime } from '../../src/lib/runtime';
import { sqliteRuntime } from '../support/db';

let shop: Shop;

function stockOf(id: string): number {
  return one<{ s: number }>(shop.db, 'SELECT stock_qty_milli AS s FROM products WHERE id = ?', id).s;
}

async function openFor(employeeId: string, float = 50000): Promise<string> {
  shop.signIn(employeeId);
  const id = await openShift(employeeId, float);
  shop.session.setShift(id);
  return id;
}

async function cashSale(shiftId: string, lines: ReturnType<typeof line>[], tendered: number) {
  const totals = totalsOf(lines);
  return commitSale({
    shiftId,
    employeeId: 'e1',
    lines,
    totals,
    payments: [{ method: 'cash', amount: totals.total, tendered }],
  });
}

// The shop's runtime, with step(n) run before the n-th select (from 1) of
// the native transactions from now on: a session that changes midway.
function beforeEachSelect(step: (n: number) => void): void {
  const base = sqliteRuntime(shop.db, {});
  let statements = 0;
  installRuntime({
    ...base,
    inNativeTransaction: (fn) =>
      base.inNativeTransaction((tx) =>
        fn({
          select: async (q, v) => {
            step(++statements);
            return tx.select(q, v);
          },
          execute: (q, v) => tx.execute(q, v),
        }),
      ),
  });
}

function insertReturn(shiftId: string, productId: string, qtyMilli: number, price: number) {
  const total = Math.round((qtyMilli * price) / 1000);
  run(
    shop.db,
    `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, created_at, updated_at)
     VALUES ('ret1', 900, 'till-1', ?, 'e1', ?, ?, 'refunded', '2026-01-05T09:00:00.000Z', '2026-01-05T09:00:00.000Z')`,
    shiftId,
    total,
    total,
  );
  run(
    shop.db,
    `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
     VALUES ('ret1-i', 'ret1', ?, 'x', ?, ?, ?, '2026-01-05T09:00:00.000Z', '2026-01-05T09:00:00.000Z')`,
    productId,
    qtyMilli,
    price,
    total,
  );
}

describe('a shift from open to close', () => {
  beforeEach(() => {
    shop = openShop();
    addEmployee(shop.db, 'e1', 'Mona Adel');
    addEmployee(shop.db, 'e2', 'Karim');
    addCustomer(shop.db, 'c1', 'Hany');
    addProduct(shop.db, { id: 'tea', stock: 10000, cost: 5000 });
    addPackagedFamily(shop.db, 1000);
    run(shop.db, "UPDATE products SET stock_qty_milli = 24000, stock_base_qty_milli = 24000 WHERE id = 'piece'");
    run(shop.db, "UPDATE products SET stock_qty_milli = 4000, stock_base_qty_milli = 24000 WHERE id = 'box'");
    run(shop.db, "UPDATE products SET stock_qty_milli = 1000, stock_base_qty_milli = 24000 WHERE id = 'carton'");
  });
  afterEach(() => shop.close());

  it('expects the exact drawer cash, posts stock once at close and freezes the figures', async () => {
    const shiftId = await openFor('e1');
    expect((await getOpenShift())?.id).toBe(shiftId);

    await cashSale(shiftId, [line('tea', 3000, 20000, { cost: 5000 })], 70000);
    await cashSale(shiftId, [line('box', 1000, 45000, { cost: 6000 })], 50000);
    await commitSale({
      shiftId,
      employeeId: 'e1',
      customerId: 'c1',
      lines: [line('tea', 1000, 30000)],
      totals: totalsOf([line('tea', 1000, 30000)]),
      payments: [{ method: 'credit', amount: 30000 }],
    });
    insertReturn(shiftId, 'tea', -1000, 20000);
    await addCashMovement({ shiftId, amount: 10000, kind: 'cash_in', reason: 'float top-up' });
    await addCashMovement({ shiftId, amount: 5000, kind: 'cash_out' });
    run(
      shop.db,
      "INSERT INTO cash_movements (id, shift_id, amount, kind, reason, employee_id, created_at) VALUES ('exp', ?, 2000, 'payout', 'expense', 'e1', '2026-01-05T10:00:00.000Z')",
      shiftId,
    );
    // A return paid back in cash, as the return operations record it.
    run(
      shop.db,
      "INSERT INTO cash_movements (id, shift_id, amount, kind, reason, employee_id, created_at) VALUES ('ref', ?, 3000, 'cash_out', 'refund', 'e1', '2026-01-05T10:00:00.000Z')",
      shiftId,
    );

    // 500.00 + 1,200.00 sale cash + 100.00 in − 50.00 out − 20.00 expense − 30.00 refund − 150.00 change = 1,550.00
    expect(await computeExpectedCash(shiftId)).toBe(155000);
    expect(await getShiftCashBreakdown(shiftId)).toEqual({
      openingFloat: 50000,
      saleCash: 120000,
      cashIn: 10000,
      cashOut: 10000,
      changeGiven: 15000,
      expectedCash: 155000,
    });
    // The X report keeps the refund apart from the cash taken out.
    const x = await buildXReport(shiftId);
    expect(x).toMatchObject({
      openedBy: 'Mona Adel',
      grossSales: 60000 + 45000 + 30000 - 20000,
      salesCount: 4,
      cashIn: 10000,
      cashOut: 7000,
      cashRefunds: 3000,
      changeGiven: 15000,
      expectedCash: 155000,
    });
    expect(x.byPaymentMethod).toEqual([
      { method: 'cash', total: 105000 },
      { method: 'credit', total: 30000 },
    ]);
    // Nothing moved stock yet.
    expect(stockOf('tea')).toBe(10000);

    const closed = await closeShift(shiftId, 155000);
    expect(closed).toMatchObject({
      status: 'closed',
      expected: 155000,
      expected_cash: 155000,
      counted_cash: 155000,
      variance: 0,
    });
    expect(JSON.parse(closed.z_report_json!)).toMatchObject({
      expected: 155000,
      countedCash: 155000,
      variance: 0,
      varianceReason: null,
    });

    // Four pieces sold and one returned: three down, one movement per sale line.
    expect(stockOf('tea')).toBe(7000);
    expect(
      all(shop.db, "SELECT delta_milli FROM stock_movements WHERE product_id = 'tea' ORDER BY delta_milli").map(
        (r) => r.delta_milli,
      ),
    ).toEqual([-3000, -1000, 1000]);
    // The box sale took 6 pieces from the shared base.
    expect([stockOf('piece'), stockOf('box'), stockOf('carton')]).toEqual([18000, 3000, 0]);
    expect(all(shop.db, 'SELECT stock_posted FROM sales').every((r) => r.stock_posted === 1)).toBe(true);
    const outbox = all<{ entity: string; record_id: string }>(shop.db, 'SELECT entity, record_id FROM sync_outbox');
    expect(
      outbox
        .filter((r) => r.entity === 'product')
        .map((r) => r.record_id)
        .sort(),
    ).toEqual(['box', 'carton', 'piece', 'tea']);
    expect(outbox.filter((r) => r.entity === 'shift').map((r) => r.record_id)).toEqual([shiftId]);

    // A repeated close returns the stored figures and posts nothing more.
    const movementCount = all(shop.db, 'SELECT id FROM stock_movements').length;
    expect(await closeShift(shiftId, 999)).toMatchObject({ status: 'closed', expected: 155000, counted_cash: 155000 });
    expect(all(shop.db, 'SELECT id FROM stock_movements')).toHaveLength(movementCount);
    expect(stockOf('tea')).toBe(7000);

    const shifts = await listShifts();
    expect(shifts[0]).toMatchObject({ id: shiftId, employee_name: 'Mona Adel', expected_cash: 155000 });
    expect(await buildXReport(shiftId)).toMatchObject({ expectedCash: 155000 });
  });

  it('turns a close whose reply was lost into success without a second posting', async () => {
    const shiftId = await openFor('e1');
    await cashSale(shiftId, [line('tea', 2000, 1000)], 2000);
    // The close commits, then its reply is lost on the way back.
    let lose = true;
    const base = sqliteRuntime(shop.db, {});
    installRuntime({
      ...base,
      async inNativeTransaction(fn) {
        const result = await base.inNativeTransaction(fn);
        if (lose) {
          lose = false;
          throw new Error('Commit transaction: reply lost');
        }
        return result;
      },
    });
    const closed = await closeShift(shiftId, 52000);
    expect(closed).toMatchObject({ status: 'closed', expected: 52000 });
    expect(stockOf('tea')).toBe(8000);
    expect(await closeShift(shiftId, 52000)).toMatchObject({ status: 'closed' });
    expect(stockOf('tea')).toBe(8000);
  });

  it('needs a reason for any variance and keeps it in the Z snapshot', async () => {
    const shiftId = await openFor('e1', 1000);
    await expect(closeShift(shiftId, 1001)).rejects.toThrow('Cash variance requires a reason');
    await expect(closeShift(shiftId, 1001, 'x'.repeat(241))).rejects.toThrow(
      'Cash variance note must be 240 characters or less',
    );
    const closed = await closeShift(shiftId, 999, '  coin dropped  ');
    expect(closed.variance).toBe(-1);
    expect(shiftVarianceReason(closed.z_report_json)).toBe('coin dropped');
  });

  it('refuses what a close must refuse', async () => {
    const shiftId = await openFor('e1');
    await expect(closeShift(shiftId, -1)).rejects.toThrow('Counted cash must be a non-negative integer amount');
    await expect(closeShift('other', 0)).rejects.toThrow('Only the active shift can be closed');
    shop.session.grant(['page_checkout']);
    await expect(closeShift(shiftId, 50000)).rejects.toThrow('Shift close permission required');
    shop.session.grant(['close_shift']);
    run(shop.db, "UPDATE shifts SET terminal_id = 'till-2' WHERE id = ?", shiftId);
    await expect(closeShift(shiftId, 50000)).rejects.toThrow('Cannot close another terminal’s shift');
    shop.session.setShift('ghost');
    await expect(closeShift('ghost', 0)).rejects.toThrow('Shift not found: ghost');
  });

  it('fails a close whose session changes midway and writes nothing', async () => {
    const shiftId = await openFor('e1');
    await cashSale(shiftId, [line('tea', 1000, 500)], 500);
    beforeEachSelect((n) => {
      if (n === 3) shop.signIn('e1');
    });
    await expect(closeShift(shiftId, 50500)).rejects.toThrow('Shift close session changed');
    expect(one(shop.db, 'SELECT status FROM shifts WHERE id = ?', shiftId)).toEqual({ status: 'open' });
    expect(stockOf('tea')).toBe(10000);
  });

  it('opens one shift per register, for the signed-in employee only', async () => {
    shop.signIn('e1');
    await expect(openShift('e2', 0)).rejects.toThrow('A shift must belong to the signed-in employee');
    await expect(openShift('e1', -1)).rejects.toThrow('Opening float must be a non-negative integer amount');
    await expect(openShift('e1', 1.5)).rejects.toThrow('Opening float must be a non-negative integer amount');
    const id = await openShift('e1', 0);
    shop.signIn('e2');
    await expect(openShift('e2', 100)).rejects.toThrow('A shift is already open');
    expect(one(shop.db, 'SELECT terminal_id, opening_float FROM shifts WHERE id = ?', id)).toEqual({
      terminal_id: 'till-1',
      opening_float: 0,
    });
    expect(all(shop.db, "SELECT record_id FROM sync_outbox WHERE entity = 'shift'")).toEqual([{ record_id: id }]);
  });

  it('records a cash movement once per id and refuses a changed retry', async () => {
    const shiftId = await openFor('e1');
    const request = { shiftId, amount: 2500, kind: 'cash_in' as const, movementId: 'mv-1' };
    expect(await addCashMovement(request)).toBe('mv-1');
    expect(await addCashMovement(request)).toBe('mv-1');
    expect(all(shop.db, "SELECT id FROM cash_movements WHERE id = 'mv-1'")).toHaveLength(1);
    await expect(addCashMovement({ ...request, amount: 2600 })).rejects.toThrow(
      'Cash movement retry does not match the original request',
    );
    await expect(addCashMovement({ ...request, reason: 'note' })).rejects.toThrow(
      'Cash movement retry does not match the original request',
    );
  });

  it.each([
    [
      'no drawer permission',
      (s: Shop) => s.session.grant(['page_checkout']),
      { amount: 100 },
      'Cash movement permission required',
    ],
    [
      'another shift',
      () => undefined,
      { shiftId: 'other', amount: 100 },
      'Cash movements must belong to the active shift',
    ],
    ['a zero amount', () => undefined, { amount: 0 }, 'Cash movement amount must be a positive integer amount'],
    ['a blank id', () => undefined, { amount: 100, movementId: '  ' }, 'Cash movement ID is required'],
    [
      'a system kind',
      () => undefined,
      { amount: 100, kind: 'sale_cash' },
      'Cash movement kind must be cash in or cash out',
    ],
    [
      'a closed shift',
      (s: Shop) => run(s.db, "UPDATE shifts SET status = 'closed'"),
      { amount: 100 },
      'Cannot record a cash movement on a closed or foreign shift',
    ],
  ])('refuses a cash movement with %s', async (_name, arrange, patch, message) => {
    const shiftId = await openFor('e1');
    arrange(shop);
    await expect(addCashMovement({ shiftId, kind: 'cash_out', ...patch } as never)).rejects.toThrow(message);
    expect(all(shop.db, 'SELECT id FROM cash_movements')).toEqual([]);
  });

  it('refuses a cash movement when the cashier signs in again midway', async () => {
    const shiftId = await openFor('e1');
    beforeEachSelect(() => shop.signIn('e1'));
    await expect(addCashMovement({ shiftId, amount: 100, kind: 'cash_in' })).rejects.toThrow(
      'Cash movement session changed',
    );
    expect(all(shop.db, 'SELECT id FROM cash_movements')).toEqual([]);
  });

  it('refuses figures of a closed shift whose movements changed afterwards', async () => {
    const shiftId = await openFor('e1', 1000);
    await closeShift(shiftId, 1000);
    run(
      shop.db,
      "INSERT INTO cash_movements (id, shift_id, amount, kind, created_at) VALUES ('late', ?, 5, 'cash_in', '2026-01-06T00:00:00.000Z')",
      shiftId,
    );
    await expect(listShifts()).rejects.toThrow('Closed shift cash does not reconcile with its movements');
    await expect(buildXReport(shiftId)).rejects.toThrow('Closed shift cash does not reconcile with its movements');
    await expect(computeExpectedCash('ghost')).rejects.toThrow('Shift not found: ghost');
    await expect(getShiftCashBreakdown('ghost')).rejects.toThrow('Shift not found');
  });
});

describe('retained cash-movement intents', () => {
  let shiftId: string;
  beforeEach(async () => {
    shop = openShop();
    addEmployee(shop.db, 'e1');
    addEmployee(shop.db, 'e2');
    shiftId = await openFor('e1');
  });
  afterEach(() => shop.close());

  it('retains, posts and resolves one intent; a different one waits until then', async () => {
    const intent = { movementId: 'mv-9', shiftId, amount: 700, kind: 'cash_out' as const, reason: 'bags' };
    await retainCashMovement('e1', intent);
    await retainCashMovement('e1', intent);
    const key = pendingCashMovementKey('e1', shiftId);
    expect(one<{ value: string }>(shop.db, 'SELECT value FROM settings WHERE key = ?', key).value).toBe(
      `{"version":1,"movementId":"mv-9","shiftId":"${shiftId}","amount":700,"kind":"cash_out","reason":"bags"}`,
    );
    await expect(retainCashMovement('e1', { ...intent, movementId: 'mv-10' })).rejects.toThrow(
      'Resolve the pending cash movement before starting another',
    );
    expect(await getPendingCashMovement('e1', shiftId)).toEqual({ version: 1, ...intent });

    // Not posted yet: resolving leaves it in place.
    await resolveCashMovement('e1', intent);
    expect(await getPendingCashMovement('e1', shiftId)).not.toBeNull();

    await addCashMovement({ shiftId, amount: 700, kind: 'cash_out', reason: 'bags', movementId: 'mv-9' });
    await resolveCashMovement('e1', intent);
    expect(await getPendingCashMovement('e1', shiftId)).toBeNull();
  });

  it('refuses another employee, shift or a malformed intent', async () => {
    const intent = { movementId: 'mv-1', shiftId, amount: 100, kind: 'cash_in' as const };
    await expect(getPendingCashMovement('e2', shiftId)).rejects.toThrow(
      'Cash recovery must belong to the signed-in employee and active shift',
    );
    await expect(retainCashMovement('e1', { ...intent, shiftId: 'other' })).rejects.toThrow(
      'Cash recovery must belong to the signed-in employee and active shift',
    );
    await expect(retainCashMovement('e1', { ...intent, amount: -5 })).rejects.toThrow('Invalid pending cash movement');
    await expect(retainCashMovement('e1', { ...intent, kind: 'payout' as never })).rejects.toThrow(
      'Invalid pending cash movement',
    );
    run(
      shop.db,
      'INSERT INTO settings (key, value) VALUES (?, ?)',
      pendingCashMovementKey('e1', shiftId),
      '{"version":2}',
    );
    await expect(getPendingCashMovement('e1', shiftId)).rejects.toThrow('Invalid pending cash movement');
    shop.session.grant([]);
    await expect(retainCashMovement('e1', intent)).rejects.toThrow('Cash movement permission required');
  });
});
