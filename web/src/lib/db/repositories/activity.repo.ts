// The store activity timeline: what happened in the shop, drawn from the
// committed records themselves (sales and their voids, stock counts and
// adjustments, drawer cash, purchasing and product events of the audit log,
// new customers), newest first, read by one statement.
import { getDb, isStoreRegister, session, storeCommand } from '../../runtime';
import { requireSafeMoney } from '../../domain/money';

export type ActivityItemKind = 'sale' | 'return' | 'void' | 'stock' | 'cash' | 'audit' | 'customer';

export interface ActivityItem {
  id: string;
  kind: ActivityItemKind;
  occurredAt: string;
  actor: string;
  subject: string;
  amount: number | null;
  quantityMilli: number | null;
  action: string;
}

export const ACTIVITY_AUDIT_ACTIONS = [
  'purchase_received',
  'purchase_archived',
  'purchase_voided',
  'purchase_unarchived',
  'purchase_returned',
  'supplier_payment_recorded',
  'supplier_payment_voided',
  'product_created',
  'product_archived',
  'product_replaced',
  'product_reactivated',
] as const;

/** A finite number floored and held to 1..150; anything else is 60. */
export function activityLimit(limit: unknown): number {
  if (typeof limit !== 'number' || !Number.isFinite(limit)) return 60;
  return Math.min(150, Math.max(1, Math.floor(limit)));
}

const ACTIVITY_SQL = `
  SELECT 'sale:' || s.id AS id, CASE WHEN s.status = 'refunded' THEN 'return' ELSE 'sale' END AS kind,
         s.created_at AS occurred_at, e.full_name AS actor, '#' || s.receipt_no AS subject, s.total AS amount,
         NULL AS quantity, s.status AS action
    FROM sales s LEFT JOIN employees e ON e.id = s.employee_id WHERE s.deleted_at IS NULL
  UNION ALL
  SELECT 'void:' || s.id, 'void', s.updated_at, e.full_name, '#' || s.receipt_no, NULL, NULL,
         CASE WHEN s.note = '__checkout_archive__' THEN 'archive' ELSE 'void' END
    FROM sales s LEFT JOIN employees e ON e.id = s.voided_by WHERE s.deleted_at IS NULL AND s.status = 'voided'
  UNION ALL
  SELECT 'stock:' || m.id, 'stock', m.created_at, e.full_name, p.title, NULL, m.delta_milli, m.reason
    FROM stock_movements m JOIN products p ON p.id = m.product_id LEFT JOIN employees e ON e.id = m.employee_id
   WHERE m.reason IN ('manual_adjust', 'stock_count')
  UNION ALL
  SELECT 'cash:' || c.id, 'cash', c.created_at, e.full_name, COALESCE(c.reason, ''), c.amount, NULL, c.kind
    FROM cash_movements c LEFT JOIN employees e ON e.id = c.employee_id WHERE c.kind IN ('cash_in', 'cash_out', 'payout')
  UNION ALL
  SELECT 'audit:' || a.id, 'audit', a.created_at, e.full_name, '', NULL, NULL, a.action
    FROM audit_log a LEFT JOIN employees e ON e.id = a.employee_id
   WHERE a.action IN (${ACTIVITY_AUDIT_ACTIONS.map((a) => `'${a}'`).join(', ')})
  UNION ALL
  SELECT 'customer:' || c.id, 'customer', c.created_at, NULL, c.name, NULL, NULL, 'created'
    FROM customers c WHERE c.deleted_at IS NULL
  ORDER BY occurred_at DESC, id DESC LIMIT $1`;

export async function listStoreActivity(limit: unknown = 60): Promise<ActivityItem[]> {
  if (isStoreRegister()) return (await storeCommand('activity.listStoreActivity', [limit])) as ActivityItem[];
  if (!session.can('view_admin_attention')) throw new Error('Activity access denied');
  const db = await getDb();
  const rows = await db.select(ACTIVITY_SQL, [activityLimit(limit)]);
  return rows.map((r) => {
    let quantityMilli: number | null = null;
    if (r.quantity !== null && r.quantity !== undefined) {
      if (typeof r.quantity !== 'number' || !Number.isSafeInteger(r.quantity))
        throw new Error('Activity stock quantity is invalid');
      quantityMilli = r.quantity;
    }
    return {
      id: String(r.id),
      kind: r.kind as ActivityItemKind,
      occurredAt: String(r.occurred_at),
      actor: r.actor === null || r.actor === undefined ? '' : String(r.actor).trim(),
      subject: r.subject === null || r.subject === undefined ? '' : String(r.subject).trim(),
      amount: r.amount === null || r.amount === undefined ? null : requireSafeMoney(r.amount, 'Activity amount'),
      quantityMilli,
      action: r.action === null || r.action === undefined ? '' : String(r.action),
    };
  });
}
