// The attention page's decisions: how a question is classified and
// answered, the store brief's parts failing on their own, the backup line,
// and the activity timeline's labels and filters.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { testSession, type TestSession } from '../support/session';
import {
  activityLabelKey,
  answerQuestion,
  backupLineKey,
  classifyQuestion,
  filterActivity,
  loadStoreBrief,
  normalizeQuestion,
  type AttentionDeps,
} from '../../src/pages/attention/attentionLogic';
import type { SalesAggregate } from '../../src/lib/db/repositories/sales.repo';
import { salesAggregate } from './salesAggregate';
import type { Product } from '../../src/lib/db/repositories/stock';
import type { ActivityItem } from '../../src/lib/db/repositories/activity.repo';

const NOW = new Date(2026, 11, 16, 10, 0);
let session: TestSession;

const day = (total: number, count: number): SalesAggregate => salesAggregate(total, count);

function deps(patch: Partial<AttentionDeps> = {}): AttentionDeps {
  return {
    salesBetween: vi.fn(async (from: string) =>
      from === new Date(2026, 11, 15).toISOString() ? day(9_000, 3) : day(12_000, 3),
    ),
    auditSalesFinancialIntegrity: vi.fn(async () => []),
    listProducts: vi.fn(async () => [] as Product[]),
    listSupplierBalances: vi.fn(
      async () =>
        [
          { id: 'a', name: 'A', overdue_balance: 500 },
          { id: 'b', name: 'B', overdue_balance: 0 },
          { id: 'c', name: 'C', overdue_balance: 2_000 },
        ] as never,
    ),
    listShifts: vi.fn(
      async () =>
        [
          { id: 'open', status: 'open' },
          {
            id: 's1',
            status: 'closed',
            variance: -250,
            z_report_json: JSON.stringify({ varianceReason: 'Change given twice' }),
          },
        ] as never,
    ),
    getAutoBackupStatus: vi.fn(
      async () => ({ enabled: true, lastError: null, lastSuccessEpoch: 1_800_000_000 }) as never,
    ),
    isStoreRegister: () => false,
    session,
    now: () => NOW,
    ...patch,
  };
}

beforeEach(() => {
  session = testSession();
  session.signIn({ id: 'admin' }, ['view_admin_attention', 'manage_data']);
});

describe('ask your store', () => {
  it.each([
    ['Why were sales lower yesterday?', 'sales'],
    ['How were sales this week?', 'unsupported'],
    ['sales today', 'unsupported'],
    ['What needs restocking?', 'stock'],
    ['Which supplier is overdue?', 'suppliers'],
    ['كام كان العجز في آخر وردية؟', 'shift'],
    ['Hello there', 'unsupported'],
    ['What happened yesterday?', 'unsupported'],
    ['wholesale prices', 'unsupported'],
    ['ليه المبيعات قلت امبارح؟', 'sales'],
    ['إيه الناقص عندنا؟', 'stock'],
    ['فاتورة المورد', 'suppliers'],
  ])('classifies %j as %s', (question, kind) => {
    expect(classifyQuestion(question)).toBe(kind);
  });

  it('cuts a question to 250 characters and folds the Arabic letter forms', () => {
    expect(normalizeQuestion(`  ${'x'.repeat(300)}`)).toHaveLength(250);
    expect(normalizeQuestion('أإآى ＳＡＬＥ')).toBe('اااي sale');
    // The sales word beyond the first 250 characters is not read.
    expect(classifyQuestion(`${'a '.repeat(130)}sales`)).toBe('unsupported');
  });

  it('compares yesterday with the day before, exactly and by trend', async () => {
    const answer = await answerQuestion('Why were sales lower yesterday?', deps());
    expect(answer).toMatchObject({
      kind: 'sales',
      change: -3_000,
      countTrend: 'flat',
      averageTrend: 'down',
      yesterdayDate: '2026-12-15',
      previousDate: '2026-12-14',
    });
  });

  it('asks for a review first when a sale of either day does not reconcile', async () => {
    const issues = [3, 4, 5, 6, 7, 8].map((n) => ({ saleId: `s${n}`, receiptNo: n, checks: [] }));
    const d = deps({ auditSalesFinancialIntegrity: vi.fn(async () => issues) });
    expect(await answerQuestion('sales?', d)).toEqual({ kind: 'salesReview', receipts: [3, 4, 5, 6, 7] });
    expect(d.salesBetween).not.toHaveBeenCalled();
  });

  it('answers suppliers largest first with their exact total, and the last closed shift with its explanation', async () => {
    expect(await answerQuestion('overdue?', deps())).toMatchObject({
      kind: 'suppliers',
      total: 2_500,
      suppliers: [{ id: 'c' }, { id: 'a' }],
    });
    expect(await answerQuestion('shift variance', deps())).toMatchObject({
      kind: 'shift',
      shift: { id: 's1' },
      reason: 'Change given twice',
    });
    session.grant([]);
    await expect(answerQuestion('stock', deps())).rejects.toThrow('Admin attention permission required');
  });
});

describe('store brief', () => {
  it('loads its parts independently and picks the backup mode', async () => {
    const brief = await loadStoreBrief(
      deps({ listSupplierBalances: vi.fn(async () => Promise.reject(new Error('x'))) }),
    );
    expect(brief).toMatchObject({
      overdue: null,
      lowStock: [],
      shiftsAvailable: true,
      lastClosedShift: { id: 's1' },
      backupMode: 'local',
    });
    expect(backupLineKey(brief)).toBeNull();
    session.grant(['view_admin_attention']);
    const restricted = await loadStoreBrief(deps());
    expect([restricted.backupMode, backupLineKey(restricted)]).toEqual(['restricted', 'brief.backupRestricted']);
    expect(backupLineKey(await loadStoreBrief(deps({ isStoreRegister: () => true })))).toBe('brief.backupStoreManaged');
  });

  it.each([
    [null, 'brief.unavailable'],
    [{ enabled: false, lastError: null, lastSuccessEpoch: null }, 'brief.backupOff'],
    [{ enabled: true, lastError: 'disk full', lastSuccessEpoch: 5 }, 'brief.backupError'],
    [{ enabled: true, lastError: null, lastSuccessEpoch: null }, 'brief.backupNever'],
  ])('reads a local backup status %j as %s', (status, key) => {
    expect(backupLineKey({ backupMode: 'local', backup: status as never })).toBe(key);
  });
});

describe('activity timeline', () => {
  const item = (kind: string, action: string): ActivityItem =>
    ({
      id: `${kind}:${action}`,
      kind,
      action,
      occurredAt: '',
      actor: '',
      subject: '',
      amount: null,
      quantityMilli: null,
    }) as ActivityItem;

  it.each([
    ['sale', 'completed', 'activity.sale'],
    ['return', 'refunded', 'activity.return'],
    ['void', 'archive', 'activity.archive'],
    ['void', 'void', 'activity.void'],
    ['stock', 'stock_count', 'activity.stockCount'],
    ['stock', 'manual_adjust', 'activity.stockAdjusted'],
    ['cash', 'cash_in', 'activity.cashIn'],
    ['cash', 'payout', 'activity.payout'],
    ['cash', 'cash_out', 'activity.cashOut'],
    ['customer', 'created', 'activity.customerCreated'],
    ['audit', 'purchase_unarchived', 'activity.purchaseRestored'],
    ['audit', 'supplier_payment_voided', 'activity.supplierPaymentVoided'],
    ['audit', 'something_new', 'activity.operation'],
  ])('labels %s / %s', (kind, action, key) => {
    expect(activityLabelKey(item(kind, action))).toBe(key);
  });

  it('shows void entries under All only', () => {
    const items = [item('sale', 'voided'), item('void', 'void'), item('cash', 'payout')];
    expect(filterActivity(items, 'all')).toHaveLength(3);
    expect(filterActivity(items, 'sale').map((i) => i.kind)).toEqual(['sale']);
  });
});
