import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { activityLimit, listStoreActivity } from '../../src/lib/db/repositories/activity.repo';
import { attentionWindowDays, getAdminAttentionSnapshot } from '../../src/lib/db/repositories/attention.repo';
import { insertSale } from '../returns/fixtures';
import { useTimeZone } from '../support/timeZone';
import {
  failureOf,
  MANAGER,
  MANAGER_PERMISSIONS,
  openPurchasing,
  run,
  SHIFT,
  type PurchasingShop,
} from '../purchasing/fixture';

// 2026-01-10 12:00 in Cairo (UTC+2).
const NOW = new Date('2026-01-10T10:00:00.000Z');
useTimeZone('Africa/Cairo');

let shop: PurchasingShop;
beforeEach(() => {
  shop = openPurchasing([{ id: 'tea', title: 'Tea', unit: 'piece', stock: 10_000 }]);
  shop.signInManager([...MANAGER_PERMISSIONS, 'view_admin_attention']);
});
afterEach(() => shop.close());

function returnOn(createdAt: string, amount: number) {
  return insertSale(shop.db, {
    shiftId: SHIFT,
    employeeId: MANAGER,
    status: 'refunded',
    createdAt,
    items: [{ productId: 'tea', qtyMilli: -1_000, unitPrice: amount }],
    payments: [{ method: 'cash', amount: -amount }],
  });
}

describe('the return anomaly tracker', () => {
  it('flags any return today when the window had none', async () => {
    returnOn('2026-01-10T08:00:00.000Z', 500);
    const snapshot = await getAdminAttentionSnapshot(30, NOW);
    expect(snapshot).toMatchObject({
      today: '2026-01-10',
      todayAmount: 500,
      todayCount: 1,
      historicalTotal: 0,
      averageDailyAmount: 0,
      thresholdExceeded: true,
    });
    expect(snapshot.items).toEqual([
      expect.objectContaining({ amount: 500, employeeName: 'Mona Manager', originalSaleId: null }),
    ]);
  });

  it('needs more than the daily average, counts every day of the window, and takes a return of 23:30 yesterday as history', async () => {
    // 30 prior days with 3,000 in all: an average of 100 a day.
    returnOn('2025-12-15T10:00:00.000Z', 2_900);
    // 23:30 local yesterday is 21:30 UTC yesterday... and 00:30 local today is 22:30 UTC yesterday.
    returnOn('2026-01-09T21:30:00.000Z', 100);
    returnOn('2026-01-09T22:30:00.000Z', 100);
    const snapshot = await getAdminAttentionSnapshot(30, NOW);
    expect(snapshot).toMatchObject({
      todayAmount: 100,
      todayCount: 1,
      historicalTotal: 3_000,
      averageDailyAmount: 100,
      thresholdExceeded: false,
      items: [],
    });
    const short = await getAdminAttentionSnapshot(7, NOW);
    expect([short.historicalTotal, short.averageDailyAmount]).toEqual([100, 14]);
  });

  it('lists today’s archives of earlier sales with the archive time, and products below zero for twelve hours', async () => {
    const sale = insertSale(shop.db, {
      shiftId: SHIFT,
      employeeId: MANAGER,
      createdAt: '2026-01-09T10:00:00.000Z',
      items: [{ productId: 'tea', qtyMilli: 1_000, unitPrice: 700 }],
    });
    run(
      shop.db,
      "UPDATE sales SET status = 'voided', note = '__checkout_archive__', updated_at = '2026-01-10T07:00:00.000Z' WHERE id = ?",
      sale.id,
    );
    run(
      shop.db,
      `INSERT INTO products (id, sku, title, cost_price, selling_price, stock_qty_milli, stock_base_qty_milli, created_at, updated_at)
                  VALUES ('old', 'S-old', 'Old neg', 0, 0, -2000, -2000, ?, ?), ('new', 'S-new', 'New neg', 0, 0, -1000, -1000, ?, ?),
                         ('back', 'S-back', 'Back', 0, 0, 0, 0, ?, ?)`,
      ...Array(6).fill('2026-01-01T00:00:00.000Z'),
    );
    run(
      shop.db,
      `INSERT INTO negative_stock_episodes (product_id, negative_since) VALUES
                  ('old', '2026-01-09T09:00:00.000Z'), ('new', '2026-01-09T23:00:00.000Z'), ('back', '2026-01-01T00:00:00.000Z')`,
    );
    const snapshot = await getAdminAttentionSnapshot(undefined, NOW);
    expect(snapshot.archiveItems).toEqual([
      {
        saleId: sale.id,
        receiptNo: sale.receiptNo,
        amount: 700,
        createdAt: '2026-01-10T07:00:00.000Z',
        employeeName: 'Mona Manager',
      },
    ]);
    expect(snapshot.negativeStockItems.map((i) => [i.productId, i.qtyMilli])).toEqual([['old', -2_000]]);
  });

  it('bounds its window and needs the attention permission', async () => {
    expect([
      attentionWindowDays(0),
      attentionWindowDays(500),
      attentionWindowDays('x'),
      attentionWindowDays(7.9),
    ]).toEqual([1, 90, 30, 7]);
    shop.signInManager(MANAGER_PERMISSIONS);
    expect(await failureOf(getAdminAttentionSnapshot())).toBe('Admin attention permission required');
    expect(await failureOf(listStoreActivity())).toBe('Activity access denied');
  });
});

describe('the store activity timeline', () => {
  it('lists sales, a void twice, cash, customers and purchasing events newest first', async () => {
    const sale = insertSale(shop.db, {
      shiftId: SHIFT,
      employeeId: MANAGER,
      createdAt: '2026-01-10T08:00:00.000Z',
      items: [{ productId: 'tea', qtyMilli: 1_000, unitPrice: 700 }],
    });
    run(
      shop.db,
      "UPDATE sales SET status = 'voided', voided_by = ?, updated_at = '2026-01-10T09:00:00.000Z' WHERE id = ?",
      MANAGER,
      sale.id,
    );
    run(
      shop.db,
      `INSERT INTO customers (id, name, balance, created_at, updated_at) VALUES ('c1', ' Nadia ', 0, '2026-01-10T09:30:00.000Z', '2026-01-10T09:30:00.000Z')`,
    );
    run(
      shop.db,
      `INSERT INTO audit_log (employee_id, action, details, created_at) VALUES (?, 'purchase_received', '{}', '2026-01-10T09:45:00.000Z'),
                  (?, 'expense_recorded', '{}', '2026-01-10T09:50:00.000Z')`,
      MANAGER,
      MANAGER,
    );
    run(
      shop.db,
      `INSERT INTO stock_movements (id, product_id, delta_milli, reason, employee_id, created_at) VALUES ('m1', 'tea', -500, 'manual_adjust', NULL, '2026-01-10T09:55:00.000Z')`,
    );
    run(
      shop.db,
      `INSERT INTO cash_movements (id, shift_id, employee_id, amount, kind, reason, created_at) VALUES
                  ('k1', ?, ?, 300, 'cash_out', ' Cleaner ', '2026-01-10T09:40:00.000Z'),
                  ('k2', ?, ?, 300, 'sale_cash', NULL, '2026-01-10T09:41:00.000Z')`,
      SHIFT,
      MANAGER,
      SHIFT,
      MANAGER,
    );
    const items = await listStoreActivity();
    // The sale's own drawer movement, the expense audit row and other shifts' noise are not events.
    expect(items.map((i) => [i.kind, i.action, i.subject, i.actor, i.amount])).toEqual([
      ['stock', 'manual_adjust', 'Tea', '', null],
      ['audit', 'purchase_received', '', 'Mona Manager', null],
      ['cash', 'cash_out', 'Cleaner', 'Mona Manager', 300],
      ['customer', 'created', 'Nadia', '', null],
      ['void', 'void', `#${sale.receiptNo}`, 'Mona Manager', null],
      ['sale', 'voided', `#${sale.receiptNo}`, 'Mona Manager', 700],
    ]);
    expect(items.find((i) => i.kind === 'stock')?.quantityMilli).toBe(-500);
    expect([activityLimit(0), activityLimit(500), activityLimit('x'), activityLimit(12.7)]).toEqual([1, 150, 60, 12]);
    expect(await listStoreActivity(1)).toHaveLength(1);
  });
});
