// A failure reads the same on every screen whether the operation ran on this
// PC or at the store. Each case makes the operation fail for real on a
// standalone database, lets the screen read that failure, then sends the
// same failure back through the register's command path, framed as the store
// frames a refused command ("store_http_400: ", the engine's "Error: ", the
// message, the engine's stack), and lets the screen read that.
import { afterEach, describe, expect, it } from 'vitest';
import { setInvoke } from '../../src/lib/native/invoke';
import { installSession } from '../../src/lib/runtime';
import { storeCommand, STORE_REFRESH_CART } from '../../src/lib/store/callPath';
import { createProduct, StockCountChangedError } from '../../src/lib/db/repositories/products.repo';
import { archiveSale, voidSale } from '../../src/lib/db/repositories/saleReversal';
import { commitFailure } from '../../src/lib/inventory/workspace';
import { productWriteFailureKey } from '../../src/ui/catalogueGuard';
import { archiveFailureKey, voidFailureMessage } from '../../src/pages/checkout/dialogs/saleReversalController';
import { saleFailureKey } from '../../src/lib/checkout/payment';
import { openCatalog } from '../catalog/fixture';
import { openTestShop } from '../support/shop';
import { addEmployee, addShift, closeShift, insertSale } from '../returns/fixtures';
import { resetDiagnosticsLimits } from '../../src/lib/diagnostics/diagnostics';

const STACK = 'createProduct@eval_script:1:20431\ndispatch@eval_script:1:90112\nglobal code@eval_script:1:1';

async function failureOf(run: () => Promise<unknown>): Promise<unknown> {
  try {
    await run();
  } catch (error) {
    return error;
  }
  throw new Error('the operation did not fail');
}

/** The product editor's and the workspace's failures: a taken SKU or barcode. */
async function takenIdentifier(kind: 'sku' | 'barcode'): Promise<unknown> {
  openCatalog();
  const item = {
    sku: 'A-17',
    title: 'Tea',
    costPrice: 900,
    sellingPrice: 1250,
    taxRateBp: 0,
    barcode: '6221000000012',
  };
  await createProduct(item);
  return failureOf(() => createProduct(kind === 'sku' ? { ...item, barcode: null } : { ...item, sku: 'B-18' }));
}

/** The void and archive dialogs' failures, on a sale of a shift that has closed since. */
async function reversalRefusal(reverse: 'void' | 'archive'): Promise<unknown> {
  const { db, session } = openTestShop();
  addEmployee(db, 'amira');
  addShift(db, 'shift-1', 'amira');
  session.signIn({ id: 'amira' }, ['void_item', 'archive_sale']);
  session.setShift('shift-1');
  const sale = insertSale(db, { shiftId: 'shift-1', employeeId: 'amira', items: [{ qtyMilli: 1000, unitPrice: 500 }] });
  if (reverse === 'archive') return failureOf(() => archiveSale(sale.id, 'amira', 'shift-other'));
  await voidSale(sale.id, 'amira', 'wrong item');
  return failureOf(() => voidSale(sale.id, 'amira', 'again'));
}

async function closedShiftVoid(): Promise<unknown> {
  const { db, session } = openTestShop();
  addEmployee(db, 'amira');
  addShift(db, 'shift-1', 'amira');
  session.signIn({ id: 'amira' }, ['void_item']);
  session.setShift('shift-1');
  const sale = insertSale(db, { shiftId: 'shift-1', employeeId: 'amira', items: [{ qtyMilli: 1000, unitPrice: 500 }] });
  closeShift(db, 'shift-1');
  return failureOf(() => voidSale(sale.id, 'amira', 'late'));
}

interface Case {
  screen: string;
  command: string;
  fail(): Promise<unknown>;
  read(error: unknown): unknown;
  shown: unknown;
}

const cases: Case[] = [
  {
    screen: 'product editor, a SKU another product has',
    command: 'products.createProduct',
    fail: () => takenIdentifier('sku'),
    read: (e) => productWriteFailureKey(e, 'editor.err.save'),
    shown: 'editor.err.skuExists',
  },
  {
    screen: 'product editor, a barcode another product has',
    command: 'products.createProduct',
    fail: () => takenIdentifier('barcode'),
    read: (e) => productWriteFailureKey(e, 'editor.err.save'),
    shown: 'editor.err.barcodeExists',
  },
  {
    screen: 'inventory workspace, a barcode another product has',
    command: 'products.commitInventoryWorkspace',
    fail: () => takenIdentifier('barcode'),
    read: commitFailure,
    shown: { kind: 'conflict', identifier: 'barcode' },
  },
  {
    screen: 'inventory workspace, a count gone stale',
    command: 'products.commitInventoryWorkspace',
    fail: async () => new StockCountChangedError(),
    read: commitFailure,
    shown: { kind: 'stale' },
  },
  {
    screen: 'void dialog, a sale voided already',
    command: 'sales.voidSale',
    fail: () => reversalRefusal('void'),
    read: voidFailureMessage,
    shown: 'Sale is not available for voiding',
  },
  {
    screen: 'void dialog, a sale of a closed shift',
    command: 'sales.voidSale',
    fail: closedShiftVoid,
    read: voidFailureMessage,
    shown: { key: 'saleVoid.voidClosedShift' },
  },
  {
    screen: 'archive dialog, a sale of another shift',
    command: 'sales.archiveSale',
    fail: () => reversalRefusal('archive'),
    read: archiveFailureKey,
    shown: 'saleVoid.archiveOtherShift',
  },
];

describe('the same failure standalone and at the store', () => {
  afterEach(() => {
    setInvoke(null);
    installSession(null);
  });

  it.each(cases.map((c) => [c.screen, c] as const))('%s', async (_screen, c) => {
    const standalone = await c.fail();
    expect(c.read(standalone)).toEqual(c.shown);

    resetDiagnosticsLimits();
    const message = (standalone as Error).message;
    setInvoke(async (command) => {
      if (command === 'store_register_command') throw `store_http_400: Error: ${message}\n${STACK}`;
      return null;
    });
    const atStore = await failureOf(() => storeCommand(c.command, []));
    expect(c.read(atStore)).toEqual(c.shown);
    expect((atStore as Error).message).toBe(message);
    expect((atStore as Error).name).toBe((standalone as Error).name);
  });

  it('turns a stale price, tax, cost or stock into the refresh text only for the checkout', async () => {
    for (const refusal of ['Product price changed; refresh the cart', 'Stock changed; refresh the cart']) {
      setInvoke(async (command) => {
        if (command === 'store_register_command') throw `store_http_400: Error: ${refusal}\n${STACK}`;
        return null;
      });
      const sale = await failureOf(() => storeCommand('sales.commitSale', [{}]));
      expect((sale as Error).message).toBe(STORE_REFRESH_CART);
      expect(saleFailureKey(sale, true)).toBe('checkoutui.pay.refreshCart');
      const other = await failureOf(() => storeCommand('products.adjustStock', [{}]));
      expect((other as Error).message).toBe(refusal);
    }
  });
});
