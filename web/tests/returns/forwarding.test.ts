import { afterEach, describe, expect, it } from 'vitest';
import { installRuntime, installSession } from '../../src/lib/runtime';
import { sqliteRuntime, openTestDb } from '../support/db';
import * as sales from '../../src/lib/db/repositories/sales.repo';
import * as held from '../../src/lib/db/repositories/heldSales.repo';
import * as drafts from '../../src/lib/db/repositories/activeCart.repo';
import * as attempts from '../../src/lib/db/repositories/linkedReturnAttempts.repo';

const request = {
  returnId: 'r1',
  saleId: 's1',
  shiftId: 'sh',
  employeeId: 'e1',
  lines: [{ saleItemId: 'i1', qtyMilli: 1000 }],
  payment: { method: 'cash' as const, amount: 100 },
};

// On a register every operation goes to the store unchanged, under its own
// command name; nothing is read or checked locally.
const calls: [string, () => Promise<unknown>, unknown[]][] = [
  ['sales.createReturnSale', () => sales.createReturnSale(request), [request]],
  ['sales.getRecordedLinkedReturn', () => sales.getRecordedLinkedReturn(request), [request]],
  [
    'sales.createNoReceiptReturn',
    () => sales.createNoReceiptReturn({ shiftId: 'sh', employeeId: 'e1', lines: [] }),
    [{ shiftId: 'sh', employeeId: 'e1', lines: [] }],
  ],
  ['sales.getSaleForReturn', () => sales.getSaleForReturn('s1'), ['s1']],
  ['sales.searchSalesForReturn', () => sales.searchSalesForReturn('12', 5), ['12', 5]],
  ['sales.listReturnAudit', () => sales.listReturnAudit(7), [7]],
  ['sales.voidSale', () => sales.voidSale('s1', 'e1', ' '), ['s1', 'e1', ' ']],
  ['sales.archiveSale', () => sales.archiveSale('s1', 'e1', 'sh'), ['s1', 'e1', 'sh']],
  ['heldSales.listHeld', () => held.listHeld('sh'), ['sh']],
  ['heldSales.discardHeld', () => held.discardHeld('h1', 'sh'), ['h1', 'sh']],
  ['activeCart.loadActiveCartDraft', () => drafts.loadActiveCartDraft('sh', 'e1'), ['sh', 'e1']],
  [
    'activeCart.saveActiveCartDraft',
    () => drafts.saveActiveCartDraft('sh', 'e1', { lines: [], cartDiscount: 0, customerId: null }),
    ['sh', 'e1', { lines: [], cartDiscount: 0, customerId: null }, null],
  ],
  ['activeCart.deleteActiveCartDraft', () => drafts.deleteActiveCartDraft('sh', 'e1'), ['sh', 'e1']],
  ['activeCart.discardActiveCartDraft', () => drafts.discardActiveCartDraft('sh', 'e1', () => undefined), ['sh', 'e1']],
  [
    'linkedReturnAttempts.getPendingLinkedReturn',
    () => attempts.getPendingLinkedReturn('s1', 'e1', 'sh'),
    ['s1', 'e1', 'sh'],
  ],
  ['linkedReturnAttempts.retainLinkedReturn', () => attempts.retainLinkedReturn(request), [request]],
  ['linkedReturnAttempts.resolveLinkedReturn', () => attempts.resolveLinkedReturn(request), [request]],
  ['linkedReturnAttempts.cancelLinkedReturn', () => attempts.cancelLinkedReturn(request), [request]],
];

describe('register mode', () => {
  afterEach(() => installSession(null));

  it.each(calls)('%s is forwarded as it is', async (name, call, args) => {
    const sent: [string, unknown[]][] = [];
    installRuntime(
      sqliteRuntime(openTestDb(), {
        register: true,
        storeCommand: async (command, given) => {
          sent.push([command, given]);
          return null;
        },
      }),
    );
    await call();
    expect(sent).toEqual([[name, args]]);
  });

  it('start-up leaves the store’s drafts alone', async () => {
    const sent: string[] = [];
    installRuntime(sqliteRuntime(openTestDb(), { register: true, storeCommand: async (c) => void sent.push(c) }));
    await drafts.clearActiveCartDraftsOnStartup();
    expect(sent).toEqual([]);
  });
});
