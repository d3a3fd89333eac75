// What the administrator's attention page decides apart from drawing it:
// the labels of the activity timeline, the store brief's four figures, and
// "Ask your store", which classifies a question by word groups and answers
// it from local records. Every answer and brief part needs
// `view_admin_attention`; a part that fails leaves the others.
import { sumSafeIntegers } from '../../lib/domain/money';
import { dateInputValue, moveToDay } from '../../lib/domain/reportDates';
import type { ActivityItem } from '../../lib/db/repositories/activity.repo';
import type { SaleIntegrityIssue, SalesAggregate } from '../../lib/db/repositories/sales.repo';
import type { Product } from '../../lib/db/repositories/stock';
import type { SupplierBalanceRow } from '../../lib/db/repositories/supplierPayments';
import type { ShiftListEntry } from '../../lib/db/repositories/shifts.repo';
import { shiftVarianceReason } from '../../lib/db/repositories/shifts.repo';
import { MAX_USABLE_THRESHOLD } from '../../lib/inventory/productForm';
import type { AutoBackupStatus } from '../../lib/native/autoBackupStatus';

export const ATTENTION_PERMISSION = 'view_admin_attention';
export const QUESTION_LIMIT = 250;

// ---------------------------------------------------------------- activity

export type ActivityFilter = 'all' | 'sale' | 'return' | 'stock' | 'cash' | 'audit' | 'customer';
export const ACTIVITY_FILTERS: readonly ActivityFilter[] = [
  'all',
  'sale',
  'return',
  'stock',
  'cash',
  'audit',
  'customer',
];

const AUDIT_LABELS: Record<string, string> = {
  purchase_received: 'activity.purchaseReceived',
  purchase_archived: 'activity.purchaseArchived',
  purchase_voided: 'activity.purchaseVoided',
  purchase_unarchived: 'activity.purchaseRestored',
  purchase_returned: 'activity.purchaseReturned',
  supplier_payment_recorded: 'activity.supplierPayment',
  supplier_payment_voided: 'activity.supplierPaymentVoided',
  product_created: 'activity.productCreated',
  product_archived: 'activity.productArchived',
  product_replaced: 'activity.productReplaced',
  product_reactivated: 'activity.productReactivated',
};

export function activityLabelKey(item: Pick<ActivityItem, 'kind' | 'action'>): string {
  switch (item.kind) {
    case 'sale':
      return 'activity.sale';
    case 'return':
      return 'activity.return';
    case 'void':
      return item.action === 'archive' ? 'activity.archive' : 'activity.void';
    case 'stock':
      return item.action === 'stock_count' ? 'activity.stockCount' : 'activity.stockAdjusted';
    case 'cash':
      return item.action === 'cash_in'
        ? 'activity.cashIn'
        : item.action === 'payout'
          ? 'activity.payout'
          : 'activity.cashOut';
    case 'customer':
      return 'activity.customerCreated';
    default:
      return AUDIT_LABELS[item.action] ?? 'activity.operation';
  }
}

/** Void entries show under All only. */
export function filterActivity(items: readonly ActivityItem[], filter: ActivityFilter): ActivityItem[] {
  return filter === 'all' ? [...items] : items.filter((i) => i.kind === filter);
}

// ---------------------------------------------------------------- questions

export type QuestionKind = 'sales' | 'stock' | 'suppliers' | 'shift' | 'unsupported';

const GROUPS = {
  period: ['week', 'month', 'year', 'quarter', 'اسبوع', 'شهر', 'سنه', 'سنة'],
  sales: ['sale', 'sales', 'revenue', 'transaction', 'transactions', 'مبيعات', 'مبيع', 'المبيوع', 'بيع'],
  today: ['today', 'النهارد', 'اليوم'],
  yesterday: ['yesterday', 'امبارح', 'امس'],
  suppliers: ['supplier', 'payable', 'overdue', 'مورد', 'مستحق', 'مديون', 'فاتور'],
  stock: ['stock', 'restock', 'reorder', 'running out', 'مخزون', 'نفد', 'ناقص', 'اعاده طلب'],
  shift: ['shift', 'variance', 'drawer', 'cash difference', 'وردي', 'درج', 'عجز', 'زياد'],
} as const;
type Group = keyof typeof GROUPS;
// English words of these groups count only as whole words ("sale" is not in "wholesale").
const WHOLE_WORD_GROUPS: ReadonlySet<Group> = new Set(['period', 'sales', 'today', 'yesterday']);

export function normalizeQuestion(text: string): string {
  return [...text.trim()]
    .slice(0, QUESTION_LIMIT)
    .join('')
    .normalize('NFKC')
    .toLocaleLowerCase()
    .replace(/[أإآ]/g, 'ا')
    .replace(/ى/g, 'ي');
}

function has(text: string, group: Group): boolean {
  return GROUPS[group].some((entry) => {
    if (WHOLE_WORD_GROUPS.has(group) && /^[a-z ]+$/.test(entry)) {
      return new RegExp(`(^|[^\\p{L}\\p{N}])${entry}($|[^\\p{L}\\p{N}])`, 'u').test(text);
    }
    return text.includes(entry);
  });
}

/** First match wins: sales with a period or today is beyond these answers; so is a period or yesterday alone. */
export function classifyQuestion(question: string): QuestionKind {
  const text = normalizeQuestion(question);
  const sales = has(text, 'sales');
  if (sales && (has(text, 'period') || has(text, 'today'))) return 'unsupported';
  if (sales) return 'sales';
  if (has(text, 'period') || has(text, 'yesterday')) return 'unsupported';
  if (has(text, 'suppliers')) return 'suppliers';
  if (has(text, 'stock')) return 'stock';
  if (has(text, 'shift')) return 'shift';
  return 'unsupported';
}

export type Trend = 'down' | 'up' | 'flat';
const trend = (now: number, before: number): Trend => (now < before ? 'down' : now > before ? 'up' : 'flat');

export type Answer =
  | { kind: 'unsupported' }
  | { kind: 'salesReview'; receipts: number[] }
  | {
      kind: 'sales';
      yesterday: SalesAggregate;
      previous: SalesAggregate;
      yesterdayDate: string;
      previousDate: string;
      change: number;
      countTrend: Trend;
      averageTrend: Trend;
    }
  | { kind: 'stock'; products: Product[]; checkedAt: Date }
  | { kind: 'suppliers'; suppliers: SupplierBalanceRow[]; total: number; checkedAt: Date }
  | { kind: 'shift'; shift: ShiftListEntry | null; reason: string | null; checkedAt: Date };

export interface AttentionDeps {
  salesBetween(from: string, to: string): Promise<SalesAggregate>;
  auditSalesFinancialIntegrity(ranges: ReadonlyArray<readonly [string, string]>): Promise<SaleIntegrityIssue[]>;
  listProducts(): Promise<Product[]>;
  listSupplierBalances(): Promise<SupplierBalanceRow[]>;
  listShifts(limit: number): Promise<ShiftListEntry[]>;
  /** Null when the status could not be read. */
  getAutoBackupStatus(): Promise<AutoBackupStatus | null>;
  isStoreRegister(): boolean;
  session: { readonly user: { id: string } | null; can(permission: string): boolean };
  now(): Date;
}

function requireAttention(deps: AttentionDeps): void {
  if (!deps.session.user || !deps.session.can(ATTENTION_PERMISSION))
    throw new Error('Admin attention permission required');
}

/** Active products with a usable threshold whose stock is at or below it; lowest stock first. */
export function lowStockProducts(products: readonly Product[]): Product[] {
  return products
    .filter(
      (p) =>
        p.active === 1 &&
        p.deleted_at === null &&
        p.low_stock_threshold > 0 &&
        p.low_stock_threshold <= MAX_USABLE_THRESHOLD &&
        p.stock_qty_milli <= p.low_stock_threshold * 1000,
    )
    .sort((a, b) => a.stock_qty_milli - b.stock_qty_milli || a.title.localeCompare(b.title));
}

export function overdueSuppliers(rows: readonly SupplierBalanceRow[]): {
  suppliers: SupplierBalanceRow[];
  total: number;
} {
  const suppliers = rows.filter((r) => r.overdue_balance > 0).sort((a, b) => b.overdue_balance - a.overdue_balance);
  return {
    suppliers,
    total: sumSafeIntegers(
      suppliers.map((s) => s.overdue_balance),
      'Overdue supplier balance',
    ),
  };
}

export async function answerQuestion(question: string, deps: AttentionDeps): Promise<Answer> {
  const kind = classifyQuestion(question);
  requireAttention(deps);
  const now = deps.now();
  switch (kind) {
    case 'sales': {
      const today = moveToDay(now, 0);
      const yesterday = moveToDay(now, -1);
      const before = moveToDay(now, -2);
      const ranges: [string, string][] = [
        [yesterday.toISOString(), today.toISOString()],
        [before.toISOString(), yesterday.toISOString()],
      ];
      const issues = await deps.auditSalesFinancialIntegrity(ranges);
      if (issues.length > 0) return { kind: 'salesReview', receipts: issues.slice(0, 5).map((i) => i.receiptNo) };
      const [y, p] = await Promise.all([deps.salesBetween(...ranges[0]), deps.salesBetween(...ranges[1])]);
      return {
        kind: 'sales',
        yesterday: y,
        previous: p,
        yesterdayDate: dateInputValue(yesterday),
        previousDate: dateInputValue(before),
        change: sumSafeIntegers([y.total, -p.total], 'Sales change'),
        countTrend: trend(y.count, p.count),
        averageTrend: trend(y.avgBasket, p.avgBasket),
      };
    }
    case 'stock':
      return { kind: 'stock', products: lowStockProducts(await deps.listProducts()), checkedAt: now };
    case 'suppliers':
      return { kind: 'suppliers', ...overdueSuppliers(await deps.listSupplierBalances()), checkedAt: now };
    case 'shift': {
      const shift = (await deps.listShifts(50)).find((s) => s.status === 'closed') ?? null;
      return { kind: 'shift', shift, reason: shift ? shiftVarianceReason(shift.z_report_json) : null, checkedAt: now };
    }
    default:
      return { kind: 'unsupported' };
  }
}

// ---------------------------------------------------------------- store brief

export type BackupMode = 'store' | 'local' | 'restricted';

export interface StoreBrief {
  lowStock: Product[] | null;
  overdue: { count: number; total: number } | null;
  lastClosedShift: ShiftListEntry | null;
  shiftsAvailable: boolean;
  backupMode: BackupMode;
  /** In 'local' mode: the status, or null when it could not be read. */
  backup: AutoBackupStatus | null;
  backupFailed: boolean;
}

export async function loadStoreBrief(deps: AttentionDeps): Promise<StoreBrief> {
  requireAttention(deps);
  const backupMode: BackupMode = deps.isStoreRegister()
    ? 'store'
    : deps.session.can('manage_data')
      ? 'local'
      : 'restricted';
  const settle = async <T>(work: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false }> => {
    try {
      return { ok: true, value: await work() };
    } catch {
      return { ok: false };
    }
  };
  const [products, balances, shifts, backup] = await Promise.all([
    settle(deps.listProducts),
    settle(deps.listSupplierBalances),
    settle(() => deps.listShifts(20)),
    backupMode === 'local' ? settle(deps.getAutoBackupStatus) : Promise.resolve({ ok: true as const, value: null }),
  ]);
  const overdue = balances.ok ? overdueSuppliers(balances.value) : null;
  return {
    lowStock: products.ok ? lowStockProducts(products.value) : null,
    overdue: overdue ? { count: overdue.suppliers.length, total: overdue.total } : null,
    lastClosedShift: shifts.ok ? (shifts.value.find((s) => s.status === 'closed') ?? null) : null,
    shiftsAvailable: shifts.ok,
    backupMode,
    backup: backup.ok ? backup.value : null,
    backupFailed: !backup.ok,
  };
}

/** The backup line's dictionary key, or null when a success time is to be shown. */
export function backupLineKey(brief: Pick<StoreBrief, 'backupMode' | 'backup'>): string | null {
  if (brief.backupMode === 'store') return 'brief.backupStoreManaged';
  if (brief.backupMode === 'restricted') return 'brief.backupRestricted';
  const status = brief.backup;
  if (!status) return 'brief.unavailable';
  if (!status.enabled) return 'brief.backupOff';
  if (status.lastError) return 'brief.backupError';
  if (status.lastSuccessEpoch !== null) return null;
  return 'brief.backupNever';
}
