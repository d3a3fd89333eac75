import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openTestDb, sqliteRuntime, type SqliteDb } from '../support/db';
import { testSession, type TestSession } from '../support/session';
import { installRuntime, installSession } from '../../src/lib/runtime';
import {
  discardHeld,
  holdCart,
  listHeld,
  recallCart,
  type CartLine,
  type CartSnapshot,
} from '../../src/lib/db/repositories/heldSales.repo';
import {
  clearActiveCartDraftsOnStartup,
  deleteActiveCartDraft,
  discardActiveCartDraft,
  loadActiveCartDraft,
  saveActiveCartDraft,
} from '../../src/lib/db/repositories/activeCart.repo';
import { addEmployee, addShift, all, closeShift, insertSale, one, serialRuntime } from './fixtures';

let db: SqliteDb;
let session: TestSession;

function line(id: string, extra: Partial<CartLine> = {}): CartLine {
  return {
    id,
    productId: `p-${id}`,
    title: `Item ${id}`,
    sku: `SKU-${id}`,
    barcode: null,
    stockQtyMilli: 10000,
    stockUnit: 'piece',
    qtyMilli: 1000,
    unitPrice: 1500,
    unitCost: 1000,
    lineDiscount: 0,
    taxRateBp: 0,
    isWeightLine: false,
    ...extra,
  };
}

function cart(lines: CartLine[], extra: Partial<CartSnapshot> = {}): CartSnapshot {
  return { lines, cartDiscount: 0, customerId: null, ...extra };
}

function draftOf(shiftId: string, employeeId: string) {
  return one<{ cart_json: string; last_attempt_id: string | null } | undefined>(
    db,
    'SELECT cart_json, last_attempt_id FROM active_cart_drafts WHERE shift_id = ? AND employee_id = ?',
    shiftId,
    employeeId,
  );
}

const heldCount = () => one<{ n: number }>(db, 'SELECT COUNT(*) AS n FROM held_sales').n;

describe('held carts and active drafts', () => {
  beforeEach(() => {
    db = openTestDb();
    installRuntime(serialRuntime(sqliteRuntime(db)));
    session = testSession();
    installSession(session);
    addEmployee(db, 'amira');
    addEmployee(db, 'badr');
    addShift(db, 'shift-1', 'amira');
    session.signIn({ id: 'amira' });
    session.setShift('shift-1');
  });
  afterEach(() => {
    installSession(null);
    db.close();
  });

  describe('hold, list, recall, discard', () => {
    it('holds a cart, replaces the holder’s draft, and another cashier of the shift recalls it into their own draft', async () => {
      await saveActiveCartDraft('shift-1', 'amira', cart([line('a')]));
      const id = await holdCart({
        lines: [line('a'), line('b', { qtyMilli: 2500, isWeightLine: true })],
        cartDiscount: 200,
        label: '  table 4 ',
        employeeId: 'amira',
        shiftId: 'shift-1',
      });
      expect(draftOf('shift-1', 'amira')).toBeUndefined();
      const held = await listHeld('shift-1');
      expect(held).toHaveLength(1);
      expect(held[0]).toMatchObject({ id, label: 'table 4', employee_id: 'amira', shift_id: 'shift-1' });
      expect(JSON.parse(held[0].cart_json).customerId).toBeNull();
      expect(one<{ is_synced: number }>(db, 'SELECT is_synced FROM held_sales').is_synced).toBe(0);
      expect(one<{ n: number }>(db, 'SELECT COUNT(*) AS n FROM sync_outbox').n).toBe(0);

      // Badr signs in on the same shift (another register) and recalls it.
      session.signIn({ id: 'badr' });
      await saveActiveCartDraft('shift-1', 'badr', cart([line('z')]), 'attempt-old');
      const recalled = await recallCart(id, 'shift-1', 'badr');
      expect(recalled.lines.map((l) => l.id)).toEqual(['a', 'b']);
      expect(recalled.cartDiscount).toBe(200);
      const draft = draftOf('shift-1', 'badr')!;
      expect(JSON.parse(draft.cart_json)).toEqual(recalled);
      expect(draft.last_attempt_id).toBeNull();
      expect(draftOf('shift-1', 'amira')).toBeUndefined();
      expect(heldCount()).toBe(0);
      await expect(recallCart(id, 'shift-1', 'badr')).rejects.toThrow(`Held sale not found: ${id}`);
    });

    it('refuses what the guard and the shift do not allow, leaving every row in place', async () => {
      await expect(holdCart({ lines: [], cartDiscount: 0, employeeId: 'amira', shiftId: 'shift-1' })).rejects.toThrow(
        'Cannot hold an empty cart',
      );
      await expect(
        holdCart({ lines: [line('a')], cartDiscount: 0, employeeId: 'badr', shiftId: 'shift-1' }),
      ).rejects.toThrow('Held cart action must be performed by the signed-in employee');
      await expect(
        holdCart({ lines: [line('a')], cartDiscount: 0, employeeId: 'amira', shiftId: 'shift-2' }),
      ).rejects.toThrow('Held cart action must use the active shift');

      const id = await holdCart({ lines: [line('a')], cartDiscount: 0, employeeId: 'amira', shiftId: 'shift-1' });
      await saveActiveCartDraft('shift-1', 'amira', cart([line('b')]));
      closeShift(db, 'shift-1');
      await expect(
        holdCart({ lines: [line('b')], cartDiscount: 0, employeeId: 'amira', shiftId: 'shift-1' }),
      ).rejects.toThrow('The active shift is closed');
      expect(draftOf('shift-1', 'amira')).toBeDefined();
      await expect(recallCart(id, 'shift-1', 'amira')).rejects.toThrow(`Held sale not found: ${id}`);
      session.grant(['void_item']);
      await expect(discardHeld(id, 'shift-1')).rejects.toThrow('Held sale not found or the active shift is closed');
      expect(heldCount()).toBe(1);
    });

    it('a validator refusal or a return line without refund_sale leaves the hold where it was', async () => {
      const id = await holdCart({
        lines: [line('a'), line('r', { isReturn: true })],
        cartDiscount: 0,
        employeeId: 'amira',
        shiftId: 'shift-1',
      });
      const refuse = () => {
        throw new Error('Held sale contains invalid money or quantity data');
      };
      await expect(recallCart(id, 'shift-1', 'amira', refuse)).rejects.toThrow('invalid money or quantity');
      await expect(recallCart(id, 'shift-1', 'amira')).rejects.toThrow('Permission required: refund_sale');
      expect(heldCount()).toBe(1);
      expect(draftOf('shift-1', 'amira')).toBeUndefined();
      session.grant(['refund_sale']);
      await expect(recallCart(id, 'shift-1', 'amira')).resolves.toMatchObject({ lines: [{ id: 'a' }, { id: 'r' }] });
    });

    it('a cashier signed in again mid-recall fails it and nothing moves', async () => {
      const id = await holdCart({ lines: [line('a')], cartDiscount: 0, employeeId: 'amira', shiftId: 'shift-1' });
      const relogin = () => {
        session.signIn({ id: 'amira' }); // same employee, new session object
      };
      await expect(recallCart(id, 'shift-1', 'amira', relogin)).rejects.toThrow(
        'Held cart action must be performed by the signed-in employee',
      );
      expect(heldCount()).toBe(1);
      expect(draftOf('shift-1', 'amira')).toBeUndefined();
    });

    it('two recalls of one hold at once give it to exactly one caller', async () => {
      const id = await holdCart({ lines: [line('a')], cartDiscount: 0, employeeId: 'amira', shiftId: 'shift-1' });
      const results = await Promise.allSettled([
        recallCart(id, 'shift-1', 'amira'),
        recallCart(id, 'shift-1', 'amira'),
      ]);
      expect(results.filter((r) => r.status === 'fulfilled')).toHaveLength(1);
      const failed = results.filter((r): r is PromiseRejectedResult => r.status === 'rejected');
      expect(failed).toHaveLength(1);
      expect(String(failed[0].reason)).toContain(`Held sale not found: ${id}`);
      expect(heldCount()).toBe(0);
      expect(JSON.parse(draftOf('shift-1', 'amira')!.cart_json).lines).toHaveLength(1);
    });

    it.each([
      { name: 'void_item discards any cart', perms: ['void_item'], lines: [line('a')], ok: true },
      {
        name: 'refund_sale discards a return-only cart',
        perms: ['refund_sale'],
        lines: [line('r', { isReturn: true })],
        ok: true,
      },
      {
        name: 'refund_sale does not discard a cart with a sale line',
        perms: ['refund_sale'],
        lines: [line('a'), line('r', { isReturn: true })],
        ok: false,
      },
      { name: 'no permission discards nothing', perms: [], lines: [line('r', { isReturn: true })], ok: false },
    ])('discard: $name', async ({ perms, lines, ok }) => {
      const id = await holdCart({ lines, cartDiscount: 0, employeeId: 'amira', shiftId: 'shift-1' });
      session.grant(perms);
      if (ok) {
        await discardHeld(id, 'shift-1');
        expect(heldCount()).toBe(0);
      } else {
        await expect(discardHeld(id, 'shift-1')).rejects.toThrow('Permission required: void_item');
        expect(heldCount()).toBe(1);
      }
    });

    it('in register mode validates the stored cart locally and sends only the id, shift and employee', async () => {
      const calls: [string, unknown[]][] = [];
      const stored = {
        id: 'h1',
        label: null,
        cart_json: JSON.stringify(cart([line('a')])),
        employee_id: 'amira',
        shift_id: 'shift-1',
        created_at: 'x',
      };
      installRuntime(
        sqliteRuntime(db, {
          register: true,
          storeCommand: async (name, args) => {
            calls.push([name, args]);
            return name === 'heldSales.listHeld' ? [stored] : cart([line('a')]);
          },
        }),
      );
      const seen: unknown[] = [];
      await recallCart('h1', 'shift-1', 'amira', (snapshot) => seen.push(snapshot));
      expect(seen).toEqual([cart([line('a')])]);
      expect(calls).toEqual([
        ['heldSales.listHeld', ['shift-1']],
        ['heldSales.recallCart', ['h1', 'shift-1', 'amira']],
      ]);
      await expect(recallCart('missing', 'shift-1', 'amira')).rejects.toThrow('Held sale not found');
    });
  });

  describe('active drafts', () => {
    it('saves, loads with the last attempt, and deletes', async () => {
      await saveActiveCartDraft('shift-1', 'amira', cart([line('a')], { cartDiscount: 50 }), 'attempt-1');
      const loaded = await loadActiveCartDraft('shift-1', 'amira');
      expect(loaded).toMatchObject({ cartDiscount: 50, customerId: null, lastAttemptId: 'attempt-1' });
      expect(loaded?.lines).toHaveLength(1);
      expect(typeof loaded?.updatedAt).toBe('string');
      expect(await loadActiveCartDraft('shift-1', 'badr')).toBeNull();
      await deleteActiveCartDraft('shift-1', 'amira');
      expect(await loadActiveCartDraft('shift-1', 'amira')).toBeNull();
    });

    it('a draft whose last attempt became a recorded sale loads as null and is deleted', async () => {
      const sale = insertSale(db, {
        shiftId: 'shift-1',
        employeeId: 'amira',
        items: [{ qtyMilli: 1000, unitPrice: 1500 }],
      });
      await saveActiveCartDraft('shift-1', 'amira', cart([line('a')]), sale.id);
      expect(await loadActiveCartDraft('shift-1', 'amira')).toBeNull();
      expect(draftOf('shift-1', 'amira')).toBeUndefined();
    });

    it('refuses a closed shift and an unreadable draft', async () => {
      db.prepare(
        "INSERT INTO active_cart_drafts (shift_id, employee_id, cart_json, updated_at) VALUES ('shift-1', 'amira', '{\"lines\":[]}', 'x')",
      ).run();
      await expect(loadActiveCartDraft('shift-1', 'amira')).rejects.toThrow('Active cart draft is invalid');
      closeShift(db, 'shift-1');
      expect(await loadActiveCartDraft('shift-1', 'amira')).toBeNull();
      await expect(saveActiveCartDraft('shift-1', 'amira', cart([line('a')]))).rejects.toThrow(
        'The active shift is closed',
      );
    });

    it('an explicit discard checks the cashier, shift and permission', async () => {
      await saveActiveCartDraft('shift-1', 'amira', cart([line('a')]));
      await expect(discardActiveCartDraft('shift-1', 'amira')).rejects.toThrow('Permission required: void_item');
      await expect(discardActiveCartDraft('shift-1', 'badr')).rejects.toThrow(
        'Saved cart discard must be performed by the signed-in employee',
      );
      await expect(
        discardActiveCartDraft('shift-1', 'amira', () => {
          throw new Error('Cart context changed');
        }),
      ).rejects.toThrow('Cart context changed');
      session.grant(['void_item']);
      await discardActiveCartDraft('shift-1', 'amira');
      expect(draftOf('shift-1', 'amira')).toBeUndefined();
      await expect(discardActiveCartDraft('shift-1', 'amira')).rejects.toThrow(
        'Saved cart not found or the active shift is closed',
      );
    });

    it('start-up abandons every draft and keeps the held carts of the open shift', async () => {
      await saveActiveCartDraft('shift-1', 'amira', cart([line('a')]));
      session.signIn({ id: 'badr' });
      await saveActiveCartDraft('shift-1', 'badr', cart([line('b')]));
      await holdCart({ lines: [line('c')], cartDiscount: 0, employeeId: 'badr', shiftId: 'shift-1' });
      await clearActiveCartDraftsOnStartup();
      expect(all(db, 'SELECT * FROM active_cart_drafts')).toEqual([]);
      expect(await listHeld('shift-1')).toHaveLength(1);
    });
  });
});
