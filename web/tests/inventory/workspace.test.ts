import { describe, expect, it } from 'vitest';
import {
  isStale,
  itemForCode,
  knownCodes,
  newSetupRow,
  readCount,
  reviewCount,
  reviewSetup,
  setupRowInput,
  withCount,
  WorkspaceState,
  type WorkspaceOps,
} from '../../src/lib/inventory/workspace';
import type {
  InventoryWorkspaceDraft,
  InventoryWorkspaceRequest,
  InventoryWorkspaceResult,
  Product,
  StockCountItem,
} from '../../src/lib/db/repositories/products.repo';

const item = (id: string, fields: Partial<Product> = {}, pending = 0): StockCountItem => {
  const product = {
    id,
    sku: `SKU-${id}`,
    barcode: null,
    barcodes: [],
    title: id,
    unit: 'piece',
    updated_at: 't1',
    stock_base_qty_milli: 5000,
    category_id: null,
    ...fields,
  } as unknown as Product;
  return { product, pendingQtyMilli: pending, expectedQtyMilli: product.stock_base_qty_milli - pending };
};

describe('setup rows', () => {
  const known = knownCodes([item('tea', { sku: 'TEA', barcode: '622', barcodes: ['623'] })]);

  it('become products whose SKU is the barcode, or AUTO- and the row id', () => {
    const withCode = { ...newSetupRow('r1'), title: 'Milk', barcode: ' ٦٢١ ', price: '12.5', stock: '3' };
    const withoutCode = { ...newSetupRow('r2'), title: 'Bread', price: '2', cost: '', stock: '0', unit: 'kg' as const };
    const rows = [withCode, withoutCode, newSetupRow('r3')];
    const review = reviewSetup('req', rows, known);
    expect(review).toEqual({
      kind: 'request',
      request: {
        id: 'req',
        mode: 'setup',
        products: [
          expect.objectContaining({
            sku: '621',
            barcode: '621',
            title: 'Milk',
            sellingPrice: 1250,
            costPrice: 0,
            stockQtyMilli: 3000,
          }),
          expect.objectContaining({
            sku: 'AUTO-r2',
            barcode: null,
            title: 'Bread',
            sellingPrice: 200,
            unit: 'kg',
            stockQtyMilli: 0,
          }),
        ],
      },
    });
    expect(reviewSetup('req', [newSetupRow('only-blank')], known)).toEqual({ kind: 'empty' });
  });

  it('point at the wrong fields and at a barcode the catalogue or another row has', () => {
    const cases: [Partial<ReturnType<typeof newSetupRow>>, object][] = [
      [{ title: '', price: '1' }, { title: 'invalid' }],
      [{ title: 'A', price: '' }, { price: 'invalid' }],
      [{ title: 'A', price: '1', stock: 'x' }, { stock: 'invalid' }],
      [{ title: 'A', price: '1', stock: '' }, { stock: 'invalid' }],
      [{ title: 'A', price: '1', stock: '1.5' }, { stock: 'invalid' }],
      [{ title: 'A', price: '1', cost: '-1' }, { cost: 'invalid' }],
      [{ title: 'A', price: '1', barcode: '623' }, { barcode: 'already' }],
      [{ title: 'A', price: '1', barcode: 'TEA' }, { barcode: 'already' }],
    ];
    for (const [fields, errors] of cases) {
      const row = { ...newSetupRow('r1'), ...fields };
      expect(setupRowInput(row, [row], known), JSON.stringify(fields)).toEqual({ errors });
    }
    const a = { ...newSetupRow('a'), title: 'A', price: '1', barcode: '700' };
    const b = { ...newSetupRow('b'), title: 'B', price: '1', barcode: '700' };
    expect(setupRowInput(b, [a, b], known)).toEqual({ errors: { barcode: 'already' } });
  });
});

describe('count entries', () => {
  it('keep the expectation of their first keystroke and go stale when the product moves', () => {
    const tea = item('tea', {}, 1000);
    let counts = withCount({}, tea, '3');
    expect(counts.tea.snapshot).toEqual({
      productId: 'tea',
      expectedUpdatedAt: 't1',
      expectedStockQtyMilli: 5000,
      expectedQtyMilli: 4000,
      pendingQtyMilli: 1000,
    });
    const moved = item('tea', { updated_at: 't2', stock_base_qty_milli: 4000 }, 0);
    counts = withCount(counts, moved, '4');
    expect(counts.tea.value).toBe('4');
    expect(counts.tea.snapshot.expectedUpdatedAt).toBe('t1');
    expect(isStale(counts.tea, tea)).toBe(false);
    expect(isStale(counts.tea, moved)).toBe(true);
    expect(isStale(counts.tea, undefined)).toBe(true);
    expect(withCount(counts, tea, '')).toEqual({});
    expect(reviewCount('req', counts, new Map([['tea', moved]]))).toEqual({ kind: 'staleCount', productId: 'tea' });
    expect(reviewCount('req', counts, new Map([['tea', tea]]))).toEqual({
      kind: 'request',
      request: { id: 'req', mode: 'count', lines: [{ ...counts.tea.snapshot, countedQtyMilli: 4000 }] },
    });
  });

  it('read as non-negative quantities, whole for pieces', () => {
    expect([readCount('3', 'piece'), readCount('٣', 'piece'), readCount('1.25', 'kg'), readCount('0', 'kg')]).toEqual([
      3000, 3000, 1250, 0,
    ]);
    for (const [text, unit] of [
      ['1.5', 'piece'],
      ['-1', 'kg'],
      ['.', 'kg'],
      ['', 'kg'],
      ['1.2345', 'kg'],
    ] as const) {
      expect(readCount(text, unit), text).toBeNull();
    }
  });

  it('find the product of a scanned code by SKU, barcode or extra barcode', () => {
    const items = [item('tea', { barcode: '622', barcodes: ['623'] }), item('rice')];
    expect(itemForCode(items, '623')?.product.id).toBe('tea');
    expect(itemForCode(items, 'SKU-rice')?.product.id).toBe('rice');
    expect(itemForCode(items, '999')).toBeNull();
  });
});

/** The store side in memory: a commit is recorded by request id and replayed. */
function memoryOps(items: StockCountItem[]) {
  const recorded = new Map<string, InventoryWorkspaceResult>();
  const saves: (InventoryWorkspaceDraft | null)[] = [];
  let stored: InventoryWorkspaceDraft | null = null;
  let loseNextReply = false;
  let ids = 0;
  const timers: (() => void)[] = [];
  const ops: WorkspaceOps = {
    uid: () => `id-${++ids}`,
    loadItems: async () => items,
    loadDraft: async () => (stored ? JSON.parse(JSON.stringify(stored)) : null),
    saveDraft: async (draft) => {
      saves.push(draft);
      stored = draft ? JSON.parse(JSON.stringify(draft)) : null;
    },
    commit: async (request: InventoryWorkspaceRequest) => {
      let result = recorded.get(request.id);
      if (!result) {
        result = { productIds: (request.lines ?? []).map((l) => l.productId), changed: request.lines?.length ?? 0 };
        recorded.set(request.id, result);
        stored = null;
      }
      if (loseNextReply) {
        loseNextReply = false;
        throw new Error('The command ended without an answer');
      }
      return result;
    },
    outcome: async (request) => recorded.get(request.id) ?? null,
    stillCurrent: () => true,
    setTimer: (fn) => timers.push(fn),
    clearTimer: () => undefined,
  };
  return {
    ops,
    recorded,
    saves,
    stored: () => stored,
    loseNextReply: () => (loseNextReply = true),
    fireTimers: () => timers.splice(0).forEach((fn) => fn()),
  };
}

describe('the workspace draft', () => {
  it('restores a typed count, and a lost reply retried applies once', async () => {
    const tea = item('tea');
    const memory = memoryOps([tea]);
    const first = new WorkspaceState(memory.ops, 'e1');
    await first.open();
    expect(first.draft.mode).toBe('count');
    first.update({ counts: withCount(first.draft.counts, tea, '3') });
    memory.fireTimers();
    await first.saveNow();

    // The application restarts: the count and its snapshot come back.
    const again = new WorkspaceState(memory.ops, 'e1');
    await again.open();
    expect(again.draft.counts).toEqual(first.draft.counts);

    const review = reviewCount('req-1', again.draft.counts, again.itemsById);
    if (review.kind !== 'request') throw new Error(review.kind);
    memory.loseNextReply();
    expect(await again.apply(review.request)).toEqual({ kind: 'failed' });
    // The request was stored as pending before it was sent.
    expect(memory.saves.some((draft) => draft?.pending?.id === 'req-1')).toBe(true);
    expect(again.hasPending).toBe(true);
    expect(await again.retry()).toEqual({ kind: 'saved', result: { productIds: ['tea'], changed: 1 } });
    expect(memory.recorded.size).toBe(1);
    expect(again.draft.counts).toEqual({});
    expect(again.hasPending).toBe(false);
  });

  it('checks the outcome of a request in doubt before editing goes on', async () => {
    const memory = memoryOps([item('tea')]);
    const state = new WorkspaceState(memory.ops, 'e1');
    await state.open();
    const request: InventoryWorkspaceRequest = { id: 'never-sent', mode: 'count', lines: [] };
    state.update({ pending: request });
    expect(await state.checkOutcome()).toEqual({ kind: 'released' });
    expect(state.hasPending).toBe(false);
    expect(memory.stored()?.pending).toBeNull();

    memory.recorded.set('sent', { productIds: ['tea'], changed: 1 });
    state.update({ pending: { id: 'sent', mode: 'count', lines: [] } });
    expect(await state.checkOutcome()).toEqual({ kind: 'saved', result: { productIds: ['tea'], changed: 1 } });
  });

  it('opens on Add products when nothing can be counted', async () => {
    const state = new WorkspaceState(memoryOps([]).ops, 'e2');
    await state.open();
    expect(state.draft.mode).toBe('setup');
    expect(state.draft.rows).toHaveLength(1);
  });
});
