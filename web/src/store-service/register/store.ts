// Operations a register needs from its store that have no standalone
// counterpart: its own printer flags, audit entries and the monitoring
// authorization. During a store command the setting terminal_id holds the
// calling register's id, so "the calling register's row" is the row whose id
// is that setting.
import { getDb, session } from '../../lib/runtime';
import { inTransaction, nowIso } from '../../lib/domain/util';

const PRINTER_PERMISSION = 'Printer settings permission required';
const CALLING_REGISTER = "(SELECT value FROM settings WHERE key='terminal_id')";

function flag(value: boolean): number {
  return value ? 1 : 0;
}

export async function setPrinterEnabled(enabled: unknown): Promise<void> {
  if (!session.can('manage_inventory') || typeof enabled !== 'boolean') throw new Error(PRINTER_PERMISSION);
  const db = await getDb();
  await db.execute(`UPDATE store_registers SET printer_enabled=$1 WHERE id=${CALLING_REGISTER}`, [flag(enabled)]);
}

export async function setPrinterPreferences(enabled: unknown, automatic: unknown): Promise<void> {
  const nullOrBoolean = (v: unknown) => v === null || typeof v === 'boolean';
  if (!session.can('manage_inventory') || !nullOrBoolean(enabled) || !nullOrBoolean(automatic)) {
    throw new Error(PRINTER_PERMISSION);
  }
  const db = await getDb();
  await db.execute(
    `UPDATE store_registers SET printer_enabled=COALESCE($1, printer_enabled),
       auto_print_receipt=COALESCE($2, auto_print_receipt) WHERE id=${CALLING_REGISTER}`,
    [enabled === null ? null : flag(enabled as boolean), automatic === null ? null : flag(automatic as boolean)],
  );
}

export async function recordAudit(action: unknown, details?: unknown, employeeId?: unknown): Promise<void> {
  const user = session.user;
  if (employeeId !== undefined && employeeId !== null && employeeId !== user?.id) {
    throw new Error('Audit identity must match the cashier');
  }
  const detailsGiven = details !== undefined && details !== null;
  if (
    typeof action !== 'string' ||
    action.length > 200 ||
    (detailsGiven && (typeof details !== 'string' || details.length > 10000))
  ) {
    throw new Error('Invalid audit entry');
  }
  await inTransaction(async (tx) => {
    await tx.execute('INSERT INTO audit_log(employee_id,action,details,created_at) VALUES($1,$2,$3,$4)', [
      user?.id ?? null,
      action,
      detailsGiven ? details : null,
      nowIso(),
    ]);
  });
}

export async function getMonitoringAuthorization(): Promise<boolean> {
  if (!session.can('manage_data')) throw new Error('Data management permission required');
  return true;
}
