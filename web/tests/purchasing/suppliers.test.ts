import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  createSupplier,
  getSupplier,
  listSuppliers,
  setSupplierActive,
  updateSupplier,
} from '../../src/lib/db/repositories/suppliers.repo';
import {
  getSupplierActivityItems,
  getSupplierHistory,
  listSupplierDirectory,
  listSupplierProducts,
  type HistoryCursor,
} from '../../src/lib/db/repositories/supplierHistory.repo';
import {
  archivePurchase,
  receivePurchase,
  recordSupplierPayment,
  returnPurchase,
} from '../../src/lib/db/repositories/purchases.repo';
import { recordSupplierStockReturn } from '../../src/lib/db/repositories/supplierReturns.repo';
import {
  addSupplier,
  all,
  failureOf,
  MANAGER,
  one,
  openPurchasing,
  run,
  SHIFT,
  tableCounts,
  type PurchasingShop,
} from './fixture';

let shop: PurchasingShop;

beforeEach(() => {
  shop = openPurchasing([
    { id: 'soap', title: 'Soap bar', unit: 'piece', stock: 10_000, cost: 100 },
    { id: 'rice', title: 'Rice', unit: 'kg', stock: 10_000, cost: 100 },
  ]);
});
afterEach(() => shop.close());

describe('suppliers', () => {
  it('creates, edits and deactivates a supplier, each queued as one snapshot', async () => {
    const id = await createSupplier({ name: ' Delta Dairy ', phone: ' 0100 ', paymentTermsDays: null });
    expect(await getSupplier(id)).toMatchObject({
      name: 'Delta Dairy',
      phone: '0100',
      address: null,
      payment_terms_days: 0,
      active: 1,
    });
    await updateSupplier(id, { paymentTermsDays: 14, notes: '  ' });
    await setSupplierActive(id, false);
    expect(await listSuppliers()).toEqual([]);
    expect(await listSuppliers(true)).toEqual([
      expect.objectContaining({ id, active: 0, payment_terms_days: 14, notes: null }),
    ]);
    const payload = JSON.parse(
      one<{ payload: string }>(shop.db, "SELECT payload FROM sync_outbox WHERE entity = 'supplier'").payload,
    );
    expect(payload).toMatchObject({ id, active: 0, payment_terms_days: 14, returns: [] });
  });

  it.each<[string, () => Promise<unknown>, RegExp | string]>([
    [
      'a name already used',
      async () => {
        await createSupplier({ name: 'Delta' });
        return createSupplier({ name: 'Delta' });
      },
      /UNIQUE/,
    ],
    [
      'a blank rename',
      async () => updateSupplier(await createSupplier({ name: 'Delta' }), { name: '  ' }),
      'Supplier name is required',
    ],
    [
      'terms of 2.5 days',
      () => createSupplier({ name: 'Delta', paymentTermsDays: 2.5 }),
      'Payment terms must be a non-negative whole number of days',
    ],
    [
      'terms of -1 days',
      () => createSupplier({ name: 'Delta', paymentTermsDays: -1 }),
      'Payment terms must be a non-negative whole number of days',
    ],
    ['an unknown supplier', () => setSupplierActive('ghost', true), 'Supplier not found'],
  ])('refuses %s', async (_name, act, message) => {
    const text = await failureOf(act());
    if (typeof message === 'string') expect(text).toBe(message);
    else expect(text).toMatch(message);
  });

  it('writes and queues nothing for an empty patch, and refuses without the permission', async () => {
    const id = await createSupplier({ name: 'Delta' });
    const before = tableCounts(shop.db);
    await updateSupplier(id, {});
    expect(tableCounts(shop.db)).toEqual(before);
    shop.signInManager(['manage_inventory']);
    expect(await failureOf(createSupplier({ name: 'Other' }))).toBe(
      'Supplier management context changed or permission denied',
    );
  });
});

async function receive(
  supplierId: string | null,
  lines: { productId: string; qtyMilli: number; unitCost: number }[],
  extra = {},
) {
  return receivePurchase({ employeeId: MANAGER, shiftId: SHIFT, supplierId, lines, ...extra });
}

describe('supplier history', () => {
  it('groups walk-in purchases by their trimmed typed name and totals every identity', async () => {
    addSupplier(shop.db, 'nile', 'Nile Foods');
    const invoice = await receive('nile', [
      { productId: 'soap', qtyMilli: 2_000, unitCost: 500 },
      { productId: 'rice', qtyMilli: 1_000, unitCost: 700 },
    ]);
    await recordSupplierPayment({
      supplierId: 'nile',
      employeeId: MANAGER,
      amount: 600,
      method: 'other',
      reference: 'x',
    });
    const item = one<{ id: string }>(shop.db, "SELECT id FROM purchase_items WHERE product_id = 'soap'").id;
    await returnPurchase({
      purchaseId: invoice.purchaseId,
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: 'broken',
      lines: [{ purchaseItemId: item, qtyMilli: 1_000 }],
    });
    await recordSupplierStockReturn({
      supplierId: 'nile',
      employeeId: MANAGER,
      shiftId: SHIFT,
      reason: 'old',
      lines: [{ productId: 'rice', qtyMilli: 1_000 }],
    });
    const walkIn = (name: string) =>
      receive(null, [{ productId: 'soap', qtyMilli: 1_000, unitCost: 250 }], {
        supplierName: name,
        initialPayment: { amount: 250, method: 'cash' },
      });
    await walkIn('Corner shop');
    await walkIn('  Corner shop ');
    const archived = await receive('nile', [{ productId: 'soap', qtyMilli: 1_000, unitCost: 9_999 }]);
    await archivePurchase(archived.purchaseId, MANAGER);

    const directory = await listSupplierDirectory();
    expect(
      directory.map((d) => [
        d.key,
        d.legacy,
        d.invoiceCount,
        d.lineCount,
        d.productCount,
        d.purchaseTotal,
        d.returnedTotal,
        d.paidTotal,
        d.balance,
      ]),
    ).toEqual([
      // Active suppliers first: the walk-in identity is not a live supplier.
      // The rice went back at its averaged cost: (10 kg × 1.00 + 1 kg × 7.00) / 11 kg = 1.55.
      ['supplier:nile', false, 1, 2, 2, 1_700, 500 + 155, 600, 445],
      ['legacy:Corner shop', true, 2, 2, 1, 500, 0, 500, 0],
    ]);
    const history = await getSupplierHistory('supplier:nile');
    expect(history.entries.map((e) => [e.kind, e.status, e.amount])).toEqual(
      expect.arrayContaining([
        ['invoice', 'archived', 9_999],
        ['invoice', 'received', 1_700],
        ['payment', 'completed', 600],
        ['purchase_return', 'completed', 500],
        ['stock_return', 'completed', 155],
      ]),
    );
    const legacy = await getSupplierHistory('legacy:Corner shop', { kind: 'payment' });
    expect(legacy.entries).toEqual([
      expect.objectContaining({
        kind: 'payment',
        method: 'cash',
        amount: 250,
        purchaseNo: expect.any(Number),
        id: expect.stringMatching(/^cash:/),
      }),
      expect.objectContaining({ kind: 'payment', method: 'cash', amount: 250 }),
    ]);
    expect(await getSupplierActivityItems('supplier:nile', 'invoice', invoice.purchaseId)).toEqual(
      expect.arrayContaining([{ title: 'Soap bar', unit: 'piece', qtyMilli: 2_000, lineTotal: 1_000 }]),
    );
    expect(await getSupplierActivityItems('supplier:nile', 'payment', 'anything')).toEqual([]);
    expect(await getSupplierActivityItems('supplier:other', 'invoice', invoice.purchaseId)).toEqual([]);
    expect(await listSupplierProducts('supplier:nile')).toEqual([
      {
        id: 'soap',
        title: 'Soap bar',
        unit: 'piece',
        qtyMilli: 2_000,
        returnedQtyMilli: 1_000,
        invoiceCount: 1,
        total: 1_000,
      },
      { id: 'rice', title: 'Rice', unit: 'kg', qtyMilli: 1_000, returnedQtyMilli: 0, invoiceCount: 1, total: 700 },
    ]);
  });

  it('searches by lower-cased text, references and item titles alike, a typed % being text', async () => {
    addSupplier(shop.db, 'nile', 'Nile Foods');
    await receive('nile', [{ productId: 'soap', qtyMilli: 1_000, unitCost: 100 }], { supplierReference: 'INV-ABC' });
    await receive('nile', [{ productId: 'rice', qtyMilli: 1_000, unitCost: 100 }], { note: '50% off' });
    const search = async (term: string) => (await getSupplierHistory('supplier:nile', { term })).entries.length;
    expect([
      await search('inv-abc'),
      await search('SOAP'),
      await search('50%'),
      await search('%'),
      await search('0%o'),
    ]).toEqual([1, 1, 1, 1, 0]);
  });

  it('pages 120 entries as 50, 50 and 20 in one total order, equal times ordered by kind then id', async () => {
    addSupplier(shop.db, 'nile', 'Nile Foods');
    const at = '2026-01-04T10:00:00.000Z';
    const insert = (id: string, no: number, kind: 'invoice' | 'payment') => {
      if (kind === 'invoice') {
        run(
          shop.db,
          `INSERT INTO purchases (id, purchase_no, shift_id, employee_id, supplier_id, supplier_name, subtotal, total, status, created_at, updated_at)
           VALUES (?, ?, ?, ?, 'nile', 'Nile Foods', 100, 100, 'received', ?, ?)`,
          id,
          no,
          SHIFT,
          MANAGER,
          at,
          at,
        );
      } else {
        run(
          shop.db,
          `INSERT INTO supplier_payments (id, supplier_id, amount, method, employee_id, reference, status, created_at, updated_at)
           VALUES (?, 'nile', 100, 'other', ?, 'r', 'completed', ?, ?)`,
          id,
          MANAGER,
          at,
          at,
        );
      }
    };
    for (let i = 0; i < 60; i++) insert(`inv-${String(i).padStart(3, '0')}`, i + 1, 'invoice');
    for (let i = 0; i < 60; i++) insert(`pay-${String(i).padStart(3, '0')}`, 0, 'payment');
    const pages: string[][] = [];
    let cursor: HistoryCursor | null = null;
    do {
      const page = await getSupplierHistory('supplier:nile', { cursor });
      pages.push(page.entries.map((e) => e.id));
      cursor = page.nextCursor;
    } while (cursor);
    expect(pages.map((p) => p.length)).toEqual([50, 50, 20]);
    const walked = pages.flat();
    expect(new Set(walked).size).toBe(120);
    expect(walked.slice(0, 2)).toEqual(['inv-059', 'inv-058']);
    expect(walked.slice(59, 61)).toEqual(['inv-000', 'pay-059']);
  });

  it('refuses a bad key, filter, cursor or entry, and a reader without every permission', async () => {
    expect(await failureOf(getSupplierHistory('vendor:1'))).toBe('Invalid supplier identity');
    expect(await failureOf(getSupplierHistory('supplier:1', { kind: 'refund' as never }))).toBe(
      'Invalid history filter',
    );
    expect(
      await failureOf(getSupplierHistory('supplier:1', { cursor: { id: '', kind: 'invoice', createdAt: 'x' } })),
    ).toBe('Invalid history cursor');
    expect(await failureOf(getSupplierActivityItems('supplier:1', 'invoice', ''))).toBe('Invalid history entry');
    expect((await getSupplierHistory('legacy:two\nlines')).entries).toEqual([]);
    shop.signInManager(['manage_inventory', 'manage_supplier_payments']);
    expect(await failureOf(listSupplierDirectory())).toBe('Supplier history permission or session changed');
  });

  it('lists a deleted supplier with history as inactive and a bare deleted one not at all', async () => {
    addSupplier(shop.db, 'gone', 'Gone Ltd');
    addSupplier(shop.db, 'empty', 'Empty Ltd');
    await receive('gone', [{ productId: 'soap', qtyMilli: 1_000, unitCost: 100 }]);
    run(shop.db, "UPDATE suppliers SET deleted_at = ? WHERE id IN ('gone', 'empty')", '2026-01-05T00:00:00.000Z');
    expect((await listSupplierDirectory()).map((d) => [d.key, d.active])).toEqual([['supplier:gone', false]]);
    expect(all(shop.db, 'SELECT COUNT(*) AS n FROM purchases')).toEqual([{ n: 1 }]);
  });
});
