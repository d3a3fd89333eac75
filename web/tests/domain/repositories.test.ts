import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { SqliteDb } from '../support/db';
import type { TestSession } from '../support/session';
import { closeTestShop, openTestShop } from '../support/shop';
import { enqueueSync } from '../../src/lib/db/repositories/syncOutbox.repo';
import {
  getSetting,
  nextPurchaseNo,
  nextPurchaseReturnNo,
  nextReceiptNo,
  setInitialSetupSettings,
  setSetting,
  setSettings,
} from '../../src/lib/db/repositories/settings.repo';
import { captureMutationContext, inMutation } from '../../src/lib/domain/mutation';
import { inTransaction } from '../../src/lib/domain/util';
import { sqliteExecutor } from '../support/db';

let db: SqliteDb;
let session: TestSession;

function setting(key: string): string | undefined {
  return (db.prepare('SELECT value FROM settings WHERE key = ?').get(key) as { value: string } | undefined)?.value;
}

function put(key: string, value: string) {
  db.prepare(
    'INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value',
  ).run(key, value);
}

describe('business-operation helpers on the real schema', () => {
  beforeEach(() => {
    ({ db, session } = openTestShop());
  });
  afterEach(() => closeTestShop({ db }));

  describe('counters', () => {
    it('numbers receipts per terminal and refuses an exhausted counter', async () => {
      db.prepare("DELETE FROM settings WHERE key IN ('receipt_no', 'terminal_code')").run();
      expect(await nextReceiptNo()).toBe(1);
      expect(setting('receipt_no')).toBe('1');

      put('terminal_code', '3');
      put('receipt_no', '41');
      expect(await nextReceiptNo()).toBe(3_000_042);
      expect(setting('receipt_no')).toBe('42');

      put('receipt_no', '999998');
      expect(await nextReceiptNo()).toBe(3_999_999);
      await expect(nextReceiptNo()).rejects.toThrow('Terminal receipt counter is exhausted');

      put('terminal_code', '0');
      put('receipt_no', '999999');
      expect(await nextReceiptNo()).toBe(1_000_000);
    });

    it('refuses a receipt number beyond the safe range', async () => {
      put('terminal_code', String(Math.floor(Number.MAX_SAFE_INTEGER / 1_000_000)));
      put('receipt_no', '999998');
      await expect(nextReceiptNo()).rejects.toThrow('Receipt number is exhausted');
    });

    it('a failed numbering inside a transaction leaves the counter where it was', async () => {
      put('terminal_code', '2');
      put('receipt_no', '999999');
      await expect(inTransaction((tx) => nextReceiptNo(tx))).rejects.toThrow('Terminal receipt counter is exhausted');
      expect(setting('receipt_no')).toBe('999999');
    });

    it('numbers purchases and purchase returns in the terminal block, as receipts, on counters of their own', async () => {
      // Two registers that receive stock apart never give one number twice.
      const numbers: number[] = [];
      for (const code of ['2', '3']) {
        db.prepare("DELETE FROM settings WHERE key IN ('purchase_no', 'purchase_return_no')").run();
        put('terminal_code', code);
        numbers.push(await nextPurchaseNo(), await nextPurchaseNo());
        numbers.push(await inTransaction((tx) => nextPurchaseReturnNo(tx)));
      }
      expect(numbers).toEqual([2_000_001, 2_000_002, 2_000_001, 3_000_001, 3_000_002, 3_000_001]);
      expect(setting('purchase_no')).toBe('2');
      expect(setting('purchase_return_no')).toBe('1');

      // An earlier per-database counter, or one holding a whole number of this terminal, goes on from its part.
      put('purchase_no', '57');
      expect(await nextPurchaseNo()).toBe(3_000_058);
      put('purchase_return_no', '3000009');
      expect(await nextPurchaseReturnNo()).toBe(3_000_010);
      expect(setting('purchase_return_no')).toBe('10');

      put('terminal_code', '0');
      put('purchase_no', '57');
      expect(await nextPurchaseNo()).toBe(58);

      put('terminal_code', '3');
      put('purchase_no', '999999');
      await expect(nextPurchaseNo()).rejects.toThrow('Terminal purchase counter is exhausted');
      put('purchase_no', 'x');
      await expect(nextPurchaseNo()).rejects.toThrow('Purchase counter is invalid');
      expect(setting('purchase_no')).toBe('x');
      put('purchase_return_no', '');
      await expect(nextPurchaseReturnNo()).rejects.toThrow('Purchase return counter is invalid');
    });
  });

  describe('sync outbox', () => {
    it('keeps one row per record with the latest payload and cleared attempts', async () => {
      const tx = sqliteExecutor(db);
      await enqueueSync(tx, 'customer', 'c-1', { name: 'A' }, '2026-01-01T00:00:00.000Z');
      db.prepare("UPDATE sync_outbox SET attempts = 3, last_error = 'offline' WHERE record_id = 'c-1'").run();
      await enqueueSync(tx, 'customer', 'c-1', { name: 'B', tags: [1, 2] }, '2026-01-02T00:00:00.000Z');
      const rows = db.prepare("SELECT * FROM sync_outbox WHERE record_id = 'c-1'").all() as Record<string, unknown>[];
      expect(rows).toHaveLength(1);
      expect(rows[0]).toMatchObject({
        entity: 'customer',
        op: 'upsert',
        payload: '{"name":"B","tags":[1,2]}',
        enqueued_at: '2026-01-02T00:00:00.000Z',
        attempts: 0,
        last_error: null,
      });
    });
  });

  describe('settings', () => {
    it('reads a value or null', async () => {
      put('store_name', 'Corner shop');
      expect(await getSetting('store_name')).toBe('Corner shop');
      expect(await getSetting('no_such_key')).toBeNull();
    });

    it('writes editable settings atomically for a permitted employee', async () => {
      session.signIn({ id: 'e1' }, ['manage_inventory']);
      await setSettings({ store_name: 'Nile Mart', allow_negative_stock: '0', receipt_logo: '' });
      expect(setting('store_name')).toBe('Nile Mart');
      expect(setting('allow_negative_stock')).toBe('0');
      expect(setting('receipt_logo')).toBe('');
    });

    it.each([
      [{ store_name: 'X', allow_negative_stock: '2' }, 'Negative stock policy must be enabled or disabled'],
      [{ store_name: 'X', terminal_code: '9' }, 'Setting cannot be edited here: terminal_code'],
      [{ store_name: 'X', receipt_logo: '{"width":12,"height":1,"data_base64":"AAA="}' }, 'Invalid receipt logo'],
    ])('refuses %j before writing anything', async (values, message) => {
      session.signIn({ id: 'e1' }, ['manage_inventory']);
      put('store_name', 'Before');
      await expect(setSettings(values as Record<string, string>)).rejects.toThrow(message);
      expect(setting('store_name')).toBe('Before');
    });

    it('needs manage_inventory and a signed-in employee', async () => {
      await expect(setSettings({ store_name: 'X' })).rejects.toThrow('Settings permission required');
      session.signIn({ id: 'e1' }, []);
      await expect(setSettings({ store_name: 'X' })).rejects.toThrow('Settings permission required');
      await setSettings({}); // nothing to write needs no permission
    });

    it('writes internal keys one by one and refuses other keys', async () => {
      await setSetting('locale', 'en');
      expect(setting('locale')).toBe('en');
      await setSetting('locale', 'ar');
      expect(setting('locale')).toBe('ar');
      await expect(setSetting('receipt_no', '1')).rejects.toThrow('Setting cannot be written individually: receipt_no');
      await expect(setSetting('store_name', 'Y')).rejects.toThrow('Settings permission required');
    });

    it('records first-run settings once', async () => {
      await setInitialSetupSettings('Shop', 'owner@example.com', 'machine-1');
      expect([setting('store_name'), setting('admin_email'), setting('machine_uid_cached')]).toEqual([
        'Shop',
        'owner@example.com',
        'machine-1',
      ]);
      db.prepare(
        "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at) VALUES ('e1', 'Owner', 'h', 'admin', 'now', 'now')",
      ).run();
      await expect(setInitialSetupSettings('Other', 'x@example.com', 'm')).rejects.toThrow(
        'Initial setup has already been completed',
      );
      expect(setting('store_name')).toBe('Shop');
    });
  });

  describe('context guard', () => {
    it('fails and rolls back when the session changes between awaits, even for the same employee', async () => {
      session.signIn({ id: 'e1' }, ['manage_inventory']);
      const check = captureMutationContext('manage_inventory', 'Inventory permission required');
      await expect(
        inMutation(check, async (tx) => {
          await tx.execute("INSERT INTO settings (key, value) VALUES ('guard_a', '1')");
          session.signIn({ id: 'e1' }, ['manage_inventory']); // a fresh sign-in of the same person
          await tx.execute("INSERT INTO settings (key, value) VALUES ('guard_b', '1')");
        }),
      ).rejects.toThrow('Inventory permission required');
      expect(setting('guard_a')).toBeUndefined();
      expect(setting('guard_b')).toBeUndefined();
    });

    it.each([
      ['a shift change', (s: TestSession) => s.setShift('shift-2')],
      ['a revoked permission', (s: TestSession) => s.grant([])],
      ['a sign-out', (s: TestSession) => s.signOut()],
    ])('rolls back on %s after the last statement', async (_label, change) => {
      session.signIn({ id: 'e1' }, ['open_drawer']);
      session.setShift('shift-1');
      const check = captureMutationContext('open_drawer', 'Drawer permission required');
      await expect(
        inMutation(check, async (tx) => {
          await tx.execute("INSERT INTO settings (key, value) VALUES ('guard_c', '1')");
          change(session);
        }),
      ).rejects.toThrow('Drawer permission required');
      expect(setting('guard_c')).toBeUndefined();
    });

    it('refuses at capture without an employee or the permission, and commits when nothing changed', async () => {
      expect(() => captureMutationContext('open_drawer', 'No')).toThrow('No');
      session.signIn({ id: 'e1' }, []);
      expect(() => captureMutationContext('open_drawer', 'No')).toThrow('No');
      session.grant(['open_drawer']);
      const check = captureMutationContext('open_drawer', 'No');
      const out = await inMutation(check, async (tx) => {
        await tx.execute("INSERT INTO settings (key, value) VALUES ('guard_d', '1')");
        return (await tx.select<{ value: string }>("SELECT value FROM settings WHERE key = 'guard_d'"))[0].value;
      });
      expect(out).toBe('1');
      expect(setting('guard_d')).toBe('1');
    });
  });
});
