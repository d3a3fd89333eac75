import {
  discountFromEntry,
  matchesHistorySearch,
  percentText,
  totalQuantityText,
  historyStatus,
  type HistorySale,
} from './checkoutLogic';
import type { CartLine } from '../../lib/checkout/types';

const line = (qtyMilli: number, isWeightLine: boolean, isReturn = false) =>
  ({ qtyMilli, isWeightLine, ...(isReturn ? { isReturn } : {}) }) as CartLine;

describe('checkout screen', () => {
  it('sums signed piece and weight quantities separately', () => {
    expect(totalQuantityText([line(3000, false), line(1000, false, true), line(1250, true)], 'en')).toBe('2 + 1.25 kg');
    expect(totalQuantityText([line(1250, true)], 'en')).toBe('1.25 kg');
    expect(totalQuantityText([line(2000, false)], 'en')).toBe('2');
  });

  it.each([
    ['percent', '10', 5555, { ok: true, amount: 556 }],
    ['percent', '12,5', 1000, { ok: true, amount: 125 }],
    ['percent', '100', 1000, { ok: true, amount: 1000 }],
    ['percent', '100.01', 1000, { ok: false, key: 'checkoutui.percentRange' }],
    ['percent', '1.234', 1000, { ok: false, key: 'checkoutui.percentRange' }],
    ['amount', '5.00', 1000, { ok: true, amount: 500 }],
    ['amount', '10.01', 1000, { ok: false, key: 'checkoutui.discountExceeds', values: { max: '10.00' } }],
  ] as const)('%s %s of %i', (mode, text, max, expected) => {
    expect(discountFromEntry(mode, text, max, 'en')).toEqual(expected);
  });

  it('shows a current discount as a percentage with one decimal', () => {
    expect(percentText(556, 5555)).toBe('10');
    expect(percentText(125, 1000)).toBe('12.5');
  });

  describe('history search', () => {
    const sale = (
      receipt_no: number,
      total: number,
      status = 'completed',
      note: string | null = null,
    ): HistorySale => ({
      id: String(receipt_no),
      receipt_no,
      created_at: '2026-03-04T10:00:00.000Z',
      total,
      status,
      note,
    });
    const text = (s: string) =>
      ({ completed: 'Completed', refunded: 'Refunded', archived: 'Archived', voided: 'Voided' })[s]!;
    const match = (s: HistorySale, q: string) =>
      matchesHistorySearch(s, q, text as never, 'en', new Date('2026-03-04T12:00:00Z'));

    it('needs every word: #10 together with amount:45', () => {
      const sales = [sale(1010, 4500), sale(1010, 3000), sale(2000, 4500), sale(1100, 14599)];
      expect(sales.filter((s) => match(s, '#10 amount:45')).map((s) => [s.receipt_no, s.total])).toEqual([
        [1010, 4500],
        [1100, 14599],
      ]);
    });

    it('tells archived checkouts from voided ones', () => {
      const archived = sale(5, 100, 'voided', '__checkout_archive__');
      expect(historyStatus(archived)).toBe('archived');
      expect(match(archived, 'status:archived')).toBe(true);
      expect(match(sale(6, 100, 'voided'), 'status:archived')).toBe(false);
      expect(match(sale(7, 100, 'refunded'), 'status:refund')).toBe(true);
    });
  });
});
