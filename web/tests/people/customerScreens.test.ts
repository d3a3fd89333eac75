import { describe, expect, it } from 'vitest';
import type { CustomerRecord } from '../../src/lib/db/repositories/customers.repo';
import {
  chainDraftSave,
  checkRow,
  clampPage,
  countByBalance,
  emptyRow,
  filterCustomers,
  indexCustomers,
  parsePounds,
  parsePoundsOrZero,
  parseSetupDraft,
  pendingCreation,
  reviewRows,
  rowCounts,
  whatsappLink,
} from '../../src/pages/customers/customersLogic';

function customer(id: string, name: string, balance: number, phone: string | null = null): CustomerRecord {
  return {
    id,
    name,
    phone,
    loyalty_points: 0,
    credit_limit: 0,
    balance,
    notes: null,
    created_at: '',
    updated_at: '',
    deleted_at: null,
    is_synced: 0,
  };
}

describe('amounts typed in pounds', () => {
  it('reads two decimals with Arabic digits and separator, and refuses a sign', () => {
    const cases: [string, number | null][] = [
      ['150.50', 15050],
      [' 150 ', 15000],
      ['١٥٠٫٥', 15050],
      ['.5', 50],
      ['0', 0],
      ['-5', null],
      ['+5', null],
      [' -0', null],
      ['1.234', null],
      ['1,5', null],
      ['', null],
      ['abc', null],
    ];
    for (const [text, minor] of cases) expect([text, parsePounds(text)]).toEqual([text, minor]);
    expect(parsePoundsOrZero('  ')).toBe(0);
    expect(parsePoundsOrZero('-1')).toBeNull();
  });
});

describe('customers list', () => {
  const list = indexCustomers([
    customer('a', 'Hoda', -500, '0101 234 5678'),
    customer('b', 'Samir', 300),
    customer('c', 'hoda adel', 0),
  ]);

  it('filters by customer-facing balance and counts each filter', () => {
    expect(countByBalance(list)).toEqual({ all: 3, due: 1, credit: 1, settled: 1 });
    expect(filterCustomers(list, '', 'due').map((c) => c.customer.id)).toEqual(['a']);
    expect(filterCustomers(list, 'HODA', 'all').map((c) => c.customer.id)).toEqual(['a', 'c']);
    expect(filterCustomers(list, '٢٠١٠١٢٣٤', 'all').map((c) => c.customer.id)).toEqual(['a']);
  });

  it('keeps the page within range as the list shrinks', () => {
    expect(clampPage(3, 120)).toBe(3);
    expect(clampPage(3, 60)).toBe(2);
    expect(clampPage(3, 0)).toBe(1);
    expect(clampPage(0, 10)).toBe(1);
  });

  it('links a phone to WhatsApp with the message encoded', () => {
    expect(whatsappLink('0101 234-5678', 'كشف حساب Hoda: -5.00 & more')).toBe(
      `https://wa.me/201012345678?text=${encodeURIComponent('كشف حساب Hoda: -5.00 & more')}`,
    );
    expect(whatsappLink(null, 'x')).toBeNull();
    expect(whatsappLink('no digits', 'x')).toBeNull();
  });
});

describe('customer setup batch', () => {
  const row = (patch: Partial<ReturnType<typeof emptyRow>>) => ({ ...emptyRow('r1'), ...patch });

  it('checks a row and signs the opening balance by its direction', () => {
    expect(checkRow(row({ name: ' Hoda ', balance: '150.5', direction: 'due', limit: '' }))).toEqual({
      ok: true,
      entry: { name: 'Hoda', phone: null, creditLimit: 0, notes: null, openingBalance: -15050 },
    });
    expect(
      checkRow(row({ name: 'Hoda', balance: '20', direction: 'credit', limit: '100', phone: ' 0101 ', notes: ' n ' })),
    ).toEqual({
      ok: true,
      entry: { name: 'Hoda', phone: '0101', creditLimit: 10000, notes: 'n', openingBalance: 2000 },
    });
    // A zero debt is 0, never -0.
    expect(checkRow(row({ name: 'H', balance: '0', direction: 'due' }))).toMatchObject({
      entry: { openingBalance: 0 },
    });
    expect(checkRow(row({ name: '', balance: '5' }))).toMatchObject({
      ok: false,
      field: 'name',
      key: 'editor.err.required',
    });
    expect(checkRow(row({ name: 'H', limit: '-5' }))).toMatchObject({
      ok: false,
      field: 'limit',
      key: 'cust.setup.invalidAmount',
    });
    expect(checkRow(row({ name: 'H', balance: '1.999' }))).toMatchObject({ ok: false, field: 'balance' });
    // A repeated limit alone does not make a row count.
    expect(rowCounts(row({ limit: '500' }))).toBe(false);
    expect(rowCounts(row({ notes: 'x' }))).toBe(true);
  });

  it('marks possible duplicates against existing customers and the batch, and debts over the limit', () => {
    const existing = [customer('x', 'Hoda Adel', 0, '+20 10 1234 5678')];
    const review = reviewRows(
      [
        row({ id: 'r1', name: 'hoda adel', balance: '10' }),
        row({ id: 'r2', name: 'Samir', phone: '01012345678', balance: '10', limit: '5' }),
        row({ id: 'r3', name: 'Nour', balance: '10', limit: '100' }),
        row({ id: 'r4', name: 'nour', balance: '10', direction: 'credit' }),
        row({ id: 'r5', limit: '100' }), // does not count
      ],
      existing,
    );
    expect(Array.isArray(review) && review.map((r) => [r.rowId, r.duplicate, r.overLimit])).toEqual([
      ['r1', true, true],
      ['r2', true, true],
      ['r3', true, false],
      ['r4', true, false],
    ]);
    expect(reviewRows([row({ id: 'r1', name: 'A', balance: 'x' })], [])).toMatchObject({
      rowId: 'r1',
      check: { ok: false },
    });
  });

  it('names the rows whose phone, as it will be stored, is held by a customer, another row or a refusal', () => {
    const existing = [customer('x', 'Hoda', 0, '0100')];
    const review = reviewRows(
      [
        row({ id: 'held', name: 'A', phone: ' 0100 ' }),
        row({ id: 'other-form', name: 'B', phone: '+20100' }), // another text: a hint, not a refusal
        row({ id: 'twice-1', name: 'C', phone: '0111' }),
        row({ id: 'twice-2', name: 'D', phone: '0111' }),
        row({ id: 'deleted', name: 'E', phone: '0122' }),
        row({ id: 'free', name: 'F', phone: '0133' }),
        row({ id: 'none', name: 'G' }),
      ],
      existing,
      new Set(['0122']),
    );
    expect(Array.isArray(review) && review.filter((r) => r.phoneInUse).map((r) => r.rowId)).toEqual([
      'held',
      'twice-1',
      'twice-2',
      'deleted',
    ]);
  });

  it('loads only a draft of the shape it writes', () => {
    const good = {
      rows: [row({})],
      repeatLimit: true,
      pending: { id: 'q', customers: [{ name: 'A', creditLimit: 0, openingBalance: -5 }] },
    };
    expect(parseSetupDraft(good)).toEqual(good);
    const bad: unknown[] = [
      null,
      [],
      { rows: [row({})] },
      { ...good, rows: [row({}), row({})] }, // repeated row id
      { ...good, rows: [{ ...row({}), id: '' }] },
      { ...good, rows: [{ ...row({}), direction: 'owes' }] },
      { ...good, rows: [{ ...row({}), limit: 5 }] },
      { ...good, rows: Array.from({ length: 501 }, (_, i) => row({ id: `r${i}` })) },
      { ...good, pending: { id: '', customers: [{ name: 'A', creditLimit: 0, openingBalance: 0 }] } },
      { ...good, pending: { id: 'q', customers: [] } },
      { ...good, pending: { id: 'q', customers: [{ name: ' ', creditLimit: 0, openingBalance: 0 }] } },
      { ...good, pending: { id: 'q', customers: [{ name: 'A', creditLimit: -1, openingBalance: 0 }] } },
      { ...good, pending: { id: 'q', customers: [{ name: 'A', creditLimit: 0, openingBalance: 0.5 }] } },
    ];
    for (const value of bad) expect(parseSetupDraft(value)).toBeNull();
  });

  it('takes a single creation back only with one customer and no opening balance', () => {
    const one = { id: 'q', customers: [{ name: 'A', creditLimit: 0, openingBalance: 0 }] };
    expect(pendingCreation(null)).toBeNull();
    expect(pendingCreation({ pending: one })).toEqual(one);
    expect(pendingCreation({ pending: { ...one, customers: [...one.customers, ...one.customers] } })).toBe('invalid');
    expect(
      pendingCreation({ pending: { id: 'q', customers: [{ name: 'A', creditLimit: 0, openingBalance: 5 }] } }),
    ).toBe('invalid');
    expect(pendingCreation({ pending: { customers: one.customers } })).toBe('invalid');
  });

  it('runs draft saves of one employee one after another', async () => {
    const log: string[] = [];
    let release!: () => void;
    const first = chainDraftSave(
      'e1',
      () => new Promise<void>((resolve) => (release = () => (log.push('first'), resolve()))),
    );
    const failing = chainDraftSave('e1', async () => {
      log.push('second');
      throw new Error('disk full');
    });
    const third = chainDraftSave('e1', async () => void log.push('third'));
    const other = chainDraftSave('e2', async () => void log.push('other employee'));
    await other;
    expect(log).toEqual(['other employee']);
    release();
    await first;
    await expect(failing).rejects.toThrow('disk full');
    await third;
    expect(log).toEqual(['other employee', 'first', 'second', 'third']);
  });
});
