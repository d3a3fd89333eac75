import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { SqliteDb } from '../support/db';
import type { TestSession } from '../support/session';
import { closeTestShop, openTestShop } from '../support/shop';
import {
  cancelLedgerEntry,
  commitCustomerSetup,
  createCustomer,
  customerPhoneSearchTerms,
  customerSearchFilter,
  customerSearchKey,
  customerSetupOutcome,
  exceedsCreditLimit,
  getCustomer,
  getPendingLedgerEntry,
  listCustomers,
  listLedger,
  loadCustomerSetupDraft,
  normalizePhoneNumber,
  phonesOfInUseFailure,
  postLedgerEntry,
  retainLedgerEntry,
  saveCustomerSetupDraft,
  searchCustomers,
  softDeleteCustomer,
  updateCustomer,
  whatsappPhoneNumber,
} from '../../src/lib/db/repositories/customers.repo';
import { seeded } from '../support/random';
import { phonesHeld } from '../../src/pages/customers/customersLogic';

let db: SqliteDb;
let session: TestSession;

function stored(id: string): { balance: number; ledger: number; rows: number } {
  const c = db.prepare('SELECT balance FROM customers WHERE id = ?').get(id) as { balance: number };
  const l = db
    .prepare('SELECT COALESCE(SUM(delta), 0) AS s, COUNT(*) AS n FROM customer_ledger WHERE customer_id = ?')
    .get(id) as {
    s: number;
    n: number;
  };
  return { balance: c.balance, ledger: l.s, rows: l.n };
}

describe('phone and balance helpers', () => {
  it.each([
    ['0020 10 1234 5678', '01012345678'],
    ['+20 101 234 5678', '01012345678'],
    ['٠١٠١٢٣٤٥٦٧٨', '01012345678'],
    ['20 13 1234 5678', '201312345678'],
    ['(02) 2345-6789', '0223456789'],
    ['', ''],
  ])('normalizePhoneNumber(%j) = %j', (input, expected) => {
    expect(normalizePhoneNumber(input)).toBe(expected);
  });

  it.each([
    ['01012345678', '201012345678'],
    ['0020 1012345678', '201012345678'],
    ['+201012345678', '201012345678'],
    ['0223456789', '0223456789'],
  ])('whatsappPhoneNumber(%j) = %j', (input, expected) => {
    expect(whatsappPhoneNumber(input)).toBe(expected);
  });

  it('derives search variants in both national and international forms', () => {
    expect(customerPhoneSearchTerms('01012345678')).toEqual(['01012345678', '201012345678']);
    expect(customerPhoneSearchTerms('+20 1012345678')).toEqual(['01012345678', '201012345678']);
    expect(customerPhoneSearchTerms('2010')).toEqual(['2010', '010']);
    expect(customerPhoneSearchTerms('name only')).toEqual([]);
  });

  it('filters locally by name or by any phone form', () => {
    const keys = [customerSearchKey('Mona ٣', '+20 101 234 5678'), customerSearchKey('Ali', null)];
    const match = (term: string) => keys.filter(customerSearchFilter(term)).map((k) => k.name);
    expect(match('  ')).toEqual(['mona 3', 'ali']);
    expect(match('MONA 3')).toEqual(['mona 3']);
    expect(match('01012345678')).toEqual(['mona 3']);
    expect(match('٠١٠١٢')).toEqual(['mona 3']);
    expect(match('999')).toEqual([]);
  });

  it('finds a name written with the other forms of its Arabic letters', () => {
    const keys = [
      customerSearchKey('مكتبة إعادة طلب', null),
      customerSearchKey('مصطفى', null),
      customerSearchKey('آمال', null),
    ];
    const match = (term: string) => keys.filter(customerSearchFilter(term)).length;
    expect([match('اعاده طلب'), match('مكتبه'), match('مصطفي'), match('امال'), match('أمال'), match('عادل')]).toEqual([
      1, 1, 1, 1, 1, 0,
    ]);
  });

  it.each([
    // balance (customer-facing), limit, amount, over?
    [0, 0, 1, true],
    [0, 1000, 1000, false],
    [0, 1000, 1001, true],
    [-400, 1000, 600, false],
    [-400, 1000, 601, true],
    [500, 1000, 1500, false],
  ])('exceedsCreditLimit(balance %i, limit %i, charge %i) is %s', (balance, limit, amount, over) => {
    expect(exceedsCreditLimit(balance, limit, amount)).toBe(over);
  });
});

describe('customer operations', () => {
  beforeEach(() => {
    ({ db, session } = openTestShop());
    session.signIn({ id: 'emp-1' }, ['manage_customers']);
  });
  afterEach(() => closeTestShop({ db }));

  it('keeps the balance equal to the ledger over any sequence of charges, payments and adjustments', async () => {
    const random = seeded(20261216);
    const ids = [await createCustomer({ name: 'A' }), await createCustomer({ name: 'B' })];
    const expected = new Map(ids.map((id) => [id, 0]));
    let posted = 0;
    for (let step = 0; step < 300; step += 1) {
      const id = ids[Math.floor(random() * ids.length)];
      const pick = random();
      const amount = 1 + Math.floor(random() * 50_000);
      const kind = pick < 0.4 ? 'sale_charge' : pick < 0.75 ? 'payment' : 'adjustment';
      // Payments may only reduce debt; the others go either way, zero included.
      const delta = kind === 'payment' ? -amount : random() < 0.1 ? 0 : random() < 0.5 ? amount : -amount;
      const entryId = random() < 0.2 && posted > 0 ? `entry-${Math.floor(random() * posted)}` : `entry-${posted}`;
      try {
        await postLedgerEntry({ entryId, customerId: id, delta, kind });
        if (entryId === `entry-${posted}`) {
          posted += 1;
          expected.set(id, expected.get(id)! + delta);
        }
      } catch (error) {
        // Refusals (zero amounts, replays with other content) must change nothing.
        expect((error as Error).message).toMatch(/Invalid customer ledger amount|does not match the recorded entry/);
      }
      if (step % 25 === 0 || step === 299) {
        for (const cid of ids) {
          const s = stored(cid);
          expect(s.balance).toBe(s.ledger);
          expect(s.balance).toBe(expected.get(cid));
          expect((await getCustomer(cid))!.balance).toBe(-expected.get(cid)! || 0);
        }
      }
    }
    expect(posted).toBeGreaterThan(100);
  });

  it('refuses every read and payment of a customer whose balance disagrees with its ledger', async () => {
    const id = await createCustomer({ name: 'Broken', phone: '01000000000' });
    await postLedgerEntry({ customerId: id, delta: 700, kind: 'sale_charge' });
    db.prepare('UPDATE customers SET balance = 1 WHERE id = ?').run(id);
    const text = 'Customer balance does not reconcile with its ledger';
    await expect(getCustomer(id)).rejects.toThrow(text);
    await expect(listCustomers()).rejects.toThrow(text);
    await expect(searchCustomers('Broken')).rejects.toThrow(text);
    await expect(postLedgerEntry({ customerId: id, delta: -100, kind: 'payment' })).rejects.toThrow(text);
    expect(stored(id).rows).toBe(1);
  });

  it('validates ledger entries before writing', async () => {
    const id = await createCustomer({ name: 'C' });
    const bad: [unknown, string][] = [
      [{ customerId: id, delta: 100, kind: 'payment' }, 'Invalid customer ledger amount'],
      [{ customerId: id, delta: 0, kind: 'adjustment' }, 'Invalid customer ledger amount'],
      [{ customerId: id, delta: 5, kind: 'refund' }, 'Invalid customer ledger amount'],
      [{ customerId: '', delta: 5, kind: 'adjustment' }, 'Invalid customer ledger amount'],
      [{ customerId: id, delta: 5, kind: 'adjustment', entryId: '  ' }, 'Invalid customer ledger amount'],
      [{ customerId: id, delta: 1.5, kind: 'adjustment' }, 'Ledger amount must be a integer amount'],
      [{ customerId: 'missing', delta: 5, kind: 'adjustment' }, 'Customer is no longer available'],
    ];
    for (const [entry, message] of bad) {
      await expect(postLedgerEntry(entry as never), JSON.stringify(entry)).rejects.toThrow(message);
    }
    db.prepare('UPDATE customers SET balance = ?, updated_at = updated_at WHERE id = ?').run(0, id);
    await postLedgerEntry({ customerId: id, delta: Number.MAX_SAFE_INTEGER, kind: 'adjustment' });
    await expect(postLedgerEntry({ customerId: id, delta: 1, kind: 'sale_charge' })).rejects.toThrow(
      'Customer balance must be a integer amount',
    );
    expect(stored(id)).toEqual({ balance: Number.MAX_SAFE_INTEGER, ledger: Number.MAX_SAFE_INTEGER, rows: 1 });
  });

  it('records a retried entry once and refuses a retry with other content', async () => {
    const id = await createCustomer({ name: 'D' });
    const entry = { entryId: 'e-1', customerId: id, delta: -300, kind: 'payment', note: 'cash' };
    await postLedgerEntry(entry);
    await postLedgerEntry(entry);
    expect(stored(id)).toEqual({ balance: -300, ledger: -300, rows: 1 });
    await expect(postLedgerEntry({ ...entry, delta: -301 })).rejects.toThrow(
      'Customer ledger retry does not match the recorded entry',
    );
    session.signIn({ id: 'emp-2' }, ['manage_customers']);
    await expect(postLedgerEntry(entry)).rejects.toThrow('Customer ledger retry does not match the recorded entry');
  });

  describe('pending payment intents', () => {
    it('retains one intent per employee and customer, posts it, retires it and blocks deletion meanwhile', async () => {
      const id = await createCustomer({ name: 'E' });
      await postLedgerEntry({ customerId: id, delta: 1000, kind: 'sale_charge' });
      const payment = { entryId: 'pay-1', customerId: id, delta: -400, kind: 'payment' };

      await expect(postLedgerEntry(payment, true)).rejects.toThrow('Customer payment intent is no longer retained');
      await retainLedgerEntry(payment);
      await retainLedgerEntry(payment); // the same intent again is fine
      await expect(retainLedgerEntry({ ...payment, entryId: 'pay-2' })).rejects.toThrow(
        'Resolve the pending customer payment first',
      );
      await expect(retainLedgerEntry({ customerId: id, delta: -1, kind: 'payment' })).rejects.toThrow(
        'Invalid customer ledger intent',
      );
      expect(await getPendingLedgerEntry(id)).toEqual(payment);

      // Another employee may hold an intent of their own.
      session.signIn({ id: 'emp-2' }, ['manage_customers']);
      await retainLedgerEntry({ ...payment, entryId: 'pay-3', delta: -10 });
      expect(await getPendingLedgerEntry(id)).toMatchObject({ entryId: 'pay-3' });
      await expect(softDeleteCustomer(id)).rejects.toThrow(
        'Resolve pending customer payments before deleting the customer',
      );
      expect(await cancelLedgerEntry({ ...payment, entryId: 'pay-3', delta: -10 })).toBe(false);

      session.signIn({ id: 'emp-1' }, ['manage_customers']);
      await postLedgerEntry(payment, true);
      expect(await cancelLedgerEntry(payment)).toBe(true);
      expect(await getPendingLedgerEntry(id)).toBeNull();
      expect(stored(id)).toEqual({ balance: 600, ledger: 600, rows: 2 });

      // With every intent resolved the customer can go, balance or not.
      await softDeleteCustomer(id);
      expect((await getCustomer(id))!.deleted_at).not.toBeNull();
      await expect(softDeleteCustomer(id)).rejects.toThrow('Customer is no longer available');
      await expect(postLedgerEntry({ customerId: id, delta: 5, kind: 'adjustment' })).rejects.toThrow(
        'Customer is no longer available',
      );
    });

    it('refuses a tampered intent', async () => {
      const id = await createCustomer({ name: 'F' });
      db.prepare('INSERT INTO settings (key, value) VALUES (?, ?)').run(
        `pending_customer_ledger:emp-1:${id}`,
        JSON.stringify({ version: 2, entryId: 'x', customerId: id, delta: -1, kind: 'payment' }),
      );
      await expect(getPendingLedgerEntry(id)).rejects.toThrow('Invalid customer ledger intent');
    });
  });

  it('needs the customer permission for every change, and keeps nothing of a refused one', async () => {
    session.signIn({ id: 'cashier' }, []);
    await expect(createCustomer({ name: 'X' })).rejects.toThrow('Customer management permission required');
    await expect(commitCustomerSetup({ id: 'r', customers: [{ name: 'X' }] })).rejects.toThrow(
      'Customer management permission required',
    );
    expect(await listCustomers()).toEqual([]);
  });

  it('creates and edits customers with checked names and limits', async () => {
    await expect(createCustomer({ name: '   ' })).rejects.toThrow('Customer name is required');
    await expect(createCustomer({ name: 'G', creditLimit: -1 })).rejects.toThrow(
      'Credit limit must be a non-negative integer amount',
    );
    const id = await createCustomer({ name: ' G ', phone: '0100', creditLimit: 5000, notes: 'n' });
    await updateCustomer(id, { name: null, creditLimit: null, notes: undefined });
    expect(await getCustomer(id)).toMatchObject({ name: 'G', phone: '0100', credit_limit: 0, notes: null });
    await updateCustomer(id, {});
    await expect(updateCustomer(id, { name: ' ' })).rejects.toThrow('Customer name is required');
    await expect(updateCustomer('missing', { notes: 'x' })).rejects.toThrow('Customer is no longer available');
    const snapshot = db
      .prepare("SELECT payload FROM sync_outbox WHERE entity = 'customer' AND record_id = ?")
      .get(id) as {
      payload: string;
    };
    expect(JSON.parse(snapshot.payload)).toMatchObject({ id, name: 'G', credit_limit: 0, ledger: [] });
  });

  it('searches names and phones in any written form, with LIKE wildcards taken literally', async () => {
    const mona = await createCustomer({ name: 'Mona', phone: '+20 101 234 5678' });
    await createCustomer({ name: 'Ali 100%', phone: '٠١١٢٢٢٣٣٣٤٤' });
    await createCustomer({ name: 'Alia', phone: null });
    const names = async (term: string, limit?: number) => (await searchCustomers(term, limit)).map((c) => c.name);
    expect(await names('01012345678')).toEqual(['Mona']);
    expect(await names('٠١٠١٢٣٤٥٦٧٨')).toEqual(['Mona']);
    expect(await names('201012345678')).toEqual(['Mona']);
    expect(await names('01122233344')).toEqual(['Ali 100%']);
    expect(await names('100%')).toEqual(['Ali 100%']);
    expect(await names('_')).toEqual([]);
    expect(await names('Ali')).toEqual(['Ali 100%', 'Alia']);
    expect(await names('Ali', 1)).toEqual(['Ali 100%']);
    expect(await names('   ')).toEqual([]);
    await softDeleteCustomer(mona);
    expect(await names('Mona')).toEqual([]);
  });

  it('searches Arabic names whatever form of alef, taa marbuta or yaa is typed, in both directions', async () => {
    await createCustomer({ name: 'مكتبة إعادة طلب', phone: null });
    await createCustomer({ name: 'اعاده', phone: null });
    await createCustomer({ name: 'مصطفى', phone: null });
    const names = async (term: string) => (await searchCustomers(term)).map((c) => c.name).sort();
    expect(await names('اعاده طلب')).toEqual(['مكتبة إعادة طلب']);
    expect(await names('إعادة')).toEqual(['اعاده', 'مكتبة إعادة طلب'].sort());
    expect(await names('مصطفي')).toEqual(['مصطفى']);
    expect(await names('عادل')).toEqual([]);
  });

  it('lists the ledger newest first in the customer-facing sign, within 1 to 500 entries', async () => {
    const id = await createCustomer({ name: 'H' });
    const insert = db.prepare(
      "INSERT INTO customer_ledger (id, customer_id, delta, kind, created_at) VALUES (?, ?, 1, 'adjustment', ?)",
    );
    db.transaction(() => {
      for (let i = 0; i < 600; i += 1)
        insert.run(
          `l-${String(i).padStart(4, '0')}`,
          id,
          `2026-01-01T00:00:${String(i % 60).padStart(2, '0')}.${String(i).padStart(3, '0')}Z`,
        );
      db.prepare('UPDATE customers SET balance = 600 WHERE id = ?').run(id);
    })();
    expect(await listLedger(id, 0)).toHaveLength(1);
    expect(await listLedger(id, 2.9)).toHaveLength(2);
    expect(await listLedger(id, 10_000)).toHaveLength(500);
    const [first, second] = await listLedger(id);
    expect(first.delta).toBe(-1);
    expect(first.created_at >= second.created_at).toBe(true);
  });

  describe('setup batches', () => {
    const request = {
      id: 'setup-1',
      customers: [
        { name: 'Prepaid', phone: ' 0100 ', creditLimit: 0, notes: ' ', openingBalance: 500 },
        { name: 'Owes', creditLimit: 2000, openingBalance: -1200 },
        { name: 'Even', openingBalance: 0 },
      ],
    };

    it('creates the customers once, with opening balances as adjustments, and returns the same ids on retry', async () => {
      await saveCustomerSetupDraft({ pending: request, rows: 3 });
      const first = await commitCustomerSetup(request);
      const second = await commitCustomerSetup(request);
      expect(second).toEqual(first);
      expect(await customerSetupOutcome(request)).toEqual(first);
      expect(db.prepare('SELECT COUNT(*) AS n FROM customers').get()).toEqual({ n: 3 });
      const [prepaid, owes, even] = first.customerIds;
      expect(await getCustomer(prepaid)).toMatchObject({ balance: 500, phone: '0100', notes: null });
      expect(stored(prepaid)).toEqual({ balance: -500, ledger: -500, rows: 1 });
      expect(stored(owes)).toEqual({ balance: 1200, ledger: 1200, rows: 1 });
      expect(stored(even).rows).toBe(0);
      expect(
        db
          .prepare('SELECT kind, reference_id, employee_id, note FROM customer_ledger WHERE customer_id = ?')
          .get(prepaid),
      ).toEqual({
        kind: 'adjustment',
        reference_id: 'customer-opening:setup-1',
        employee_id: 'emp-1',
        note: null,
      });
      expect(await loadCustomerSetupDraft()).toBeNull();

      await expect(commitCustomerSetup({ ...request, customers: request.customers.slice(1) })).rejects.toThrow(
        'Customer setup retry does not match the original request',
      );
      session.signIn({ id: 'emp-2' }, ['manage_customers']);
      await expect(commitCustomerSetup(request)).rejects.toThrow(
        'Customer setup retry does not match the original request',
      );
    });

    it('rolls a failing batch back completely', async () => {
      await createCustomer({ name: 'Existing', phone: '0199' });
      const clash = {
        id: 'setup-2',
        customers: [
          { name: 'New', openingBalance: 100 },
          { name: 'Clash', phone: '0199' },
        ],
      };
      await expect(commitCustomerSetup(clash)).rejects.toThrow();
      expect(db.prepare('SELECT COUNT(*) AS n FROM customers').get()).toEqual({ n: 1 });
      expect(db.prepare('SELECT COUNT(*) AS n FROM customer_ledger').get()).toEqual({ n: 0 });
      expect(await customerSetupOutcome(clash)).toBeNull();
    });

    it('refuses phones held by any customer, deleted ones included, or given twice, naming them', async () => {
      await createCustomer({ name: 'Live', phone: '0111' });
      const gone = await createCustomer({ name: 'Gone', phone: '0122' });
      await softDeleteCustomer(gone);
      // What the review reads to name such rows before anything is sent.
      expect((await listCustomers()).map((c) => c.name)).toEqual(['Live']);
      expect(phonesHeld(await listCustomers(null, { withDeleted: true }))).toEqual(new Set(['0111', '0122']));
      const cases: [string, (string | null)[], string | null][] = [
        ['a live customer’s phone', ['0111', '0199'], '0111'],
        ['a deleted customer’s phone', [null, '0122'], '0122'],
        ['one phone on two rows', ['0133', null, '0133'], '0133'],
        ['all of them, each once', ['0122', '0133', '0111', '0133'], '0122, 0133, 0111'],
      ];
      for (const [name, phones, named] of cases) {
        const batch = { id: `phones-${name}`, customers: phones.map((phone, i) => ({ name: `Row ${i + 1}`, phone })) };
        const refused = await commitCustomerSetup(batch).then(
          () => null,
          (e: Error) => e.message,
        );
        expect([name, refused]).toEqual([name, `Customer phone is already in use: ${named}`]);
        expect(phonesOfInUseFailure(refused!)).toEqual(named!.split(', '));
        expect(await customerSetupOutcome(batch)).toBeNull();
      }
      expect(db.prepare('SELECT COUNT(*) AS n FROM customers').get()).toEqual({ n: 2 });
      expect(phonesOfInUseFailure('Customer is no longer available')).toBeNull();
      // A recorded batch still answers its retry, though its own customers now hold its phones.
      const fresh = { id: 'phones-fresh', customers: [{ name: 'Fresh', phone: '0144' }] };
      const first = await commitCustomerSetup(fresh);
      expect(await commitCustomerSetup(fresh)).toEqual(first);
    });

    it('validates requests before anything is written', async () => {
      const many = { id: 'big', customers: Array.from({ length: 501 }, (_, i) => ({ name: `C${i}` })) };
      const cases: [unknown, string][] = [
        [many, 'Invalid customer setup request'],
        [{ id: ' ', customers: [{ name: 'A' }] }, 'Invalid customer setup request'],
        [{ id: 'x', customers: [] }, 'Invalid customer setup request'],
        [{ id: 'x', customers: [{ name: '' }] }, 'Customer name is required'],
        [
          { id: 'x', customers: [{ name: 'A', creditLimit: -5 }] },
          'Credit limit must be a non-negative integer amount',
        ],
        [{ id: 'x', customers: [{ name: 'A', openingBalance: 0.5 }] }, 'Opening balance must be a integer amount'],
      ];
      for (const [req, message] of cases) await expect(commitCustomerSetup(req as never)).rejects.toThrow(message);
      await commitCustomerSetup({ id: 'max', customers: many.customers.slice(0, 500) });
      expect(db.prepare('SELECT COUNT(*) AS n FROM customers').get()).toEqual({ n: 500 });
    });

    it('creates a single customer only from its retained creation intent', async () => {
      const single = { id: 'one-1', customers: [{ name: 'Solo', openingBalance: 0 }] };
      await expect(commitCustomerSetup(single, 'single')).rejects.toThrow(
        'Customer creation intent is missing or changed',
      );
      await expect(
        commitCustomerSetup({ id: 'one-2', customers: [{ name: 'S', openingBalance: 5 }] }, 'single'),
      ).rejects.toThrow('Invalid customer creation request');
      await saveCustomerSetupDraft({ pending: single }, 'single');
      await expect(saveCustomerSetupDraft({ pending: { ...single, id: 'other' } }, 'single')).rejects.toThrow(
        'Resolve the pending customer creation before replacing it',
      );
      // Clearing the draft discards the pending creation: its commit then writes nothing.
      await saveCustomerSetupDraft(null, 'single');
      await expect(commitCustomerSetup(single, 'single')).rejects.toThrow(
        'Customer creation intent is missing or changed',
      );
      expect(await customerSetupOutcome(single, 'single')).toBeNull();
      await saveCustomerSetupDraft({ pending: single }, 'single');
      const result = await commitCustomerSetup(single, 'single');
      // The single draft is retired only once the outcome is confirmed.
      expect(await loadCustomerSetupDraft('single')).toEqual({ pending: single });
      expect(await customerSetupOutcome(single, 'single')).toEqual(result);
      expect(await loadCustomerSetupDraft('single')).toBeNull();
    });
  });
});
