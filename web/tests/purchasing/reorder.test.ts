// Reorder planning on a real database: the suggested quantities from a week
// of sales and the thresholds, the drafts and their exactly-once create, and
// the planner's save, retry, summary and hand-over.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  listReorderDrafts,
  listReorderSuggestions,
  saveReorderDraft,
  suggestedReorderQty,
  type ReorderDraftLine,
} from '../../src/lib/db/repositories/reorder.repo';
import { listProducts, searchProducts } from '../../src/lib/db/repositories/products.repo';
import { listSuppliers } from '../../src/lib/db/repositories/suppliers.repo';
import { newUuidV7 } from '../../src/lib/domain/uuid';
import { ReorderController, orderSummary, type ReorderDeps } from '../../src/pages/reorder/reorderLogic';
import { addSupplier, all, failureOf, MANAGER, openPurchasing, run, SHIFT, T0, type PurchasingShop } from './fixture';
import { lostReply } from '../support/lostReply';

let shop: PurchasingShop;
const NOW = new Date('2026-01-12T08:00:00.000Z');
const DAY = 86_400_000;
const daysAgo = (days: number) => new Date(NOW.getTime() - days * DAY).toISOString();

let saleNo = 0;
function sale(productId: string, qtyMilli: number, at: string, status = 'completed', deleted: string | null = null) {
  saleNo += 1;
  const id = `sale-${saleNo}`;
  run(
    shop.db,
    `INSERT INTO sales (id, receipt_no, terminal_id, shift_id, employee_id, subtotal, total, status, deleted_at, created_at, updated_at)
     VALUES (?, ?, 'till-1', ?, ?, 0, 0, ?, ?, ?, ?)`,
    id,
    saleNo,
    SHIFT,
    MANAGER,
    status,
    deleted,
    at,
    at,
  );
  run(
    shop.db,
    `INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, created_at, updated_at)
     VALUES (?, ?, ?, 'x', ?, 0, 0, ?, ?)`,
    `${id}-1`,
    id,
    productId,
    qtyMilli,
    at,
    at,
  );
}

beforeEach(() => {
  shop = openPurchasing([
    { id: 'soap', title: 'Soap', unit: 'piece', stock: 3_000, cost: 250 },
    { id: 'rice', title: 'Rice', unit: 'kg', stock: 1_250, cost: 1_000, threshold: 5 },
    { id: 'tea', title: 'Tea', unit: 'piece', stock: 500, cost: 100 },
    { id: 'salt', title: 'Salt', unit: 'piece', stock: 0, cost: 50 },
    { id: 'old', title: 'Old', unit: 'piece', stock: 0, cost: 10, threshold: 10 },
  ]);
  run(shop.db, "UPDATE products SET active = 0 WHERE id = 'old'");
  addSupplier(shop.db, 'nile', 'Nile Foods');
});
afterEach(() => shop.close());

describe('suggested quantities', () => {
  it.each([
    [
      'a piece product: two weeks at last week’s rate',
      { unit: 'piece', stock_qty_milli: 3_000, low_stock_threshold: 0 },
      5_000,
      7_000,
    ],
    ['a kg product under its threshold', { unit: 'kg', stock_qty_milli: 1_250, low_stock_threshold: 5 }, 0, 3_750],
    ['a piece gap rounds up to whole units', { unit: 'piece', stock_qty_milli: 500, low_stock_threshold: 3 }, 0, 3_000],
    ['net returns count as nothing sold', { unit: 'piece', stock_qty_milli: 0, low_stock_threshold: 0 }, -2_000, null],
    ['enough on hand', { unit: 'kg', stock_qty_milli: 20_000, low_stock_threshold: 5 }, 4_000, null],
    [
      'an absurd threshold is ignored',
      { unit: 'kg', stock_qty_milli: 0, low_stock_threshold: 9_007_199_254_741 },
      1_000,
      2_000,
    ],
    [
      'sales beyond half the safe range',
      { unit: 'kg', stock_qty_milli: 0, low_stock_threshold: 0 },
      4_503_599_627_370_496,
      null,
    ],
  ] as const)('%s', (_name, fields, sold, expected) => {
    expect(suggestedReorderQty({ active: 1, ...fields }, sold)?.suggestedQtyMilli ?? null).toBe(expected);
  });

  it('is never made for an inactive product', () => {
    expect(
      suggestedReorderQty({ active: 0, unit: 'piece', stock_qty_milli: 0, low_stock_threshold: 10 }, 5_000),
    ).toBeNull();
  });

  it('counts the live completed and refunded sales of the seven days before the date, most needed first', async () => {
    sale('soap', 3_000, daysAgo(1));
    sale('soap', 2_000, daysAgo(6.9), 'refunded');
    sale('soap', -1_000, daysAgo(2)); // a linked return
    sale('soap', 1_000, daysAgo(2), 'voided');
    sale('soap', 9_000, daysAgo(7.1)); // before the window
    sale('soap', 9_000, NOW.toISOString()); // at the date: after the window
    sale('tea', 1_000, daysAgo(3), 'completed', daysAgo(1)); // deleted
    sale('salt', 1_000, daysAgo(3));
    sale('old', 5_000, daysAgo(3));
    const suggestions = await listReorderSuggestions(NOW);
    expect(
      suggestions.map((s) => [s.product.id, s.sold7Milli, s.onHandMilli, s.targetMilli, s.suggestedQtyMilli]),
    ).toEqual([
      ['soap', 4_000, 3_000, 8_000, 5_000],
      ['rice', 0, 1_250, 5_000, 3_750],
      ['salt', 1_000, 0, 2_000, 2_000],
    ]);
  });

  it('needs the inventory permission', async () => {
    shop.signInManager(['page_reorder']);
    expect(await failureOf(listReorderSuggestions(NOW))).toBe('Inventory permission required');
  });
});

describe('reorder drafts', () => {
  const lines: ReorderDraftLine[] = [
    { productId: 'rice', qtyMilli: 3_750, unitCostMinor: 1_000, sold7Milli: 0, onHandMilli: 1_250 },
  ];

  it('creates once per identity, refuses the identity for other content, and updates by id', async () => {
    const id = await saveReorderDraft({ createId: 'draft-1', supplierId: 'nile', note: ' weekly ', lines });
    expect(await saveReorderDraft({ createId: 'draft-1', supplierId: 'nile', note: 'weekly', lines })).toBe(id);
    expect(await failureOf(saveReorderDraft({ createId: 'draft-1', supplierId: 'nile', note: 'other', lines }))).toBe(
      'Draft identity belongs to a different request',
    );
    await saveReorderDraft({ id, supplierId: null, note: 'changed', lines: [{ ...lines[0], qtyMilli: 4_000 }] });
    expect(await listReorderDrafts()).toMatchObject([
      {
        id: 'draft-1',
        supplierId: null,
        note: 'changed',
        createdBy: MANAGER,
        lines: [{ productId: 'rice', qtyMilli: 4_000 }],
      },
    ]);
  });

  it.each([
    [
      '201 lines',
      { lines: Array.from({ length: 201 }, (_, i) => ({ ...lines[0], productId: `p${i}` })) },
      'A draft needs 1 to 200 lines',
    ],
    ['no lines', { lines: [] }, 'A draft needs 1 to 200 lines'],
    ['a note of 1,001 characters', { note: 'x'.repeat(1_001) }, 'Draft note is too long'],
    ['a repeated product', { lines: [lines[0], lines[0]] }, 'Duplicate or missing product'],
    ['a zero quantity', { lines: [{ ...lines[0], qtyMilli: 0 }] }, 'Invalid reorder quantity'],
    [
      'a fractional cost',
      { lines: [{ ...lines[0], unitCostMinor: 1.5 }] },
      'Reorder unit cost is not a safe integer amount',
    ],
    ['a negative cost', { lines: [{ ...lines[0], unitCostMinor: -1 }] }, 'Invalid reorder unit cost'],
    [
      'a total beyond the safe range',
      { lines: [{ ...lines[0], qtyMilli: 9_000_000_000_000_000, unitCostMinor: 9_000_000 }] },
      'Reorder draft total is too large',
    ],
    ['both identities', { id: 'a', createId: 'b' }, 'Invalid draft identity'],
    ['a blank id', { id: ' ' }, 'Invalid draft identity'],
    ['an unknown id', { id: 'nope' }, 'Draft not found'],
  ])('refuses %s', async (_name, patch, message) => {
    expect(await failureOf(saveReorderDraft({ supplierId: null, note: '', lines, ...patch }))).toBe(message);
    expect(all(shop.db, 'SELECT id FROM reorder_drafts')).toEqual([]);
  });

  it('fails the listing on a corrupt draft', async () => {
    run(
      shop.db,
      `INSERT INTO reorder_drafts (id, supplier_id, note, lines_json, created_by, created_at, updated_at) VALUES ('bad', NULL, '', '[]', ?, ?, ?)`,
      MANAGER,
      T0,
      T0,
    );
    expect(await failureOf(listReorderDrafts())).toBe('A draft needs 1 to 200 lines');
  });
});

describe('the planner', () => {
  let stored: Map<string, unknown>;
  beforeEach(() => {
    stored = new Map();
  });

  function planner(overrides: Partial<ReorderDeps> = {}) {
    const s = shop.session;
    return new ReorderController({
      listReorderSuggestions,
      listReorderDrafts,
      saveReorderDraft,
      listSuppliers: () => listSuppliers(false),
      listProducts,
      searchProducts: (term, limit) => searchProducts(term, limit, false),
      uid: () => newUuidV7(),
      now: () => NOW,
      session: {
        get user() {
          return s.user;
        },
        get shiftId() {
          return s.shiftId;
        },
        can: (p) => s.can(p),
        saveFormDraft: (name, value) => stored.set(name, JSON.parse(JSON.stringify(value))),
        loadFormDraft: <T>(name: string) =>
          stored.has(name) ? (JSON.parse(JSON.stringify(stored.get(name))) as T) : undefined,
        clearFormDraft: (name) => stored.delete(name),
      },
      log: () => undefined,
      ...overrides,
    });
  }

  it('adds the preselected suggestions, and a failed save retried with the same request writes one draft', async () => {
    sale('soap', 5_000, daysAgo(1));
    const p = planner({ saveReorderDraft: lostReply(saveReorderDraft) });
    await p.load();
    p.addSelected();
    expect(p.order.lines.map((l) => [l.product.id, l.qty, l.cost])).toEqual([
      ['soap', '7', '2.50'],
      ['rice', '3.75', '10.00'],
    ]);
    p.setOrder({ supplierId: 'nile', note: 'Monday' });
    expect(await p.save()).toBe(false);
    expect(p.pendingSave).not.toBeNull();

    // The page is left and opened again in the same shift: the order and its pending save come back.
    const back = planner();
    await back.load();
    expect(back.order.lines).toHaveLength(2);
    expect(await back.save()).toBe(true);
    expect(all(shop.db, 'SELECT note FROM reorder_drafts')).toEqual([{ note: 'Monday' }]);
    expect(back.dirty()).toBe(false);

    expect(
      orderSummary(back.order, back.supplierName(back.order.supplierId), {
        t: (key, values) => `${key}${values ? JSON.stringify(values) : ''}`,
        money: (minor) => (minor / 100).toFixed(2),
        quantity: (milli) => String(milli / 1000),
      }),
    ).toBe(
      [
        'reorder.orderSummary{"supplier":"Nile Foods"}',
        'Monday',
        '1. Soap — 7 unit.piece × 2.50 = 17.50',
        '2. Rice — 3.75 unit.kg × 10.00 = 37.50',
        'reorder.estimatedTotal{"amount":"55.00"}',
      ].join('\n'),
    );

    const handed = await back.prepareReceiving();
    expect(handed).toMatchObject({ supplierId: 'nile', supplierName: 'Nile Foods', note: 'Monday' });
    expect(all(shop.db, 'SELECT COUNT(*) AS n FROM reorder_drafts')).toEqual([{ n: 1 }]);
  });

  it('blocks saving invalid lines, and drops products no longer active when a draft opens', async () => {
    const p = planner();
    await p.load();
    p.addProduct(p.activeProducts().find((x) => x.id === 'tea')!);
    p.editLine('tea', { qty: '1.5' });
    expect(await p.save()).toBe(false);
    expect(p.notice?.key).toBe('reorder.invalidLines');
    p.editLine('tea', { qty: '2' });
    expect(await p.save()).toBe(true);

    run(shop.db, "UPDATE products SET active = 0 WHERE id = 'tea'");
    const later = planner();
    await later.load();
    later.openDraft(later.drafts[0]);
    expect([later.order.lines.length, later.notice?.key]).toEqual([0, 'reorder.missingProduct']);
  });
});
