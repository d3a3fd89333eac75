// The store's second check of every command, in JavaScript, after the
// executor's own: the session, the command's permission and the rules that
// keep one cashier, shift or register to its own records. The host calls
// dispatch through the wrapper it evaluates after the bundle.
//
// The repositories a check needs are loaded when the check runs, as the
// operations are (see commandMap): loading the bundle compiles none of them.
import { getDb, session } from '../../lib/runtime';
import type { getAvailableStockMilli } from '../../lib/db/repositories/products.repo';
import type { CommandEntry } from './commandMap';
import { loadOperation } from 'store-repositories';

/** The setting keys settings.getSetting answers in the store. */
export const publicSettings: ReadonlySet<string> = new Set([
  'store_name',
  'store_address',
  'tax_id',
  'receipt_footer',
  'locale',
  'pin_lockout',
  'shift_denominations_pinned',
  'printer_target',
  'paper_mm',
  'receipt_codepage',
  'receipt_rtl',
  'receipt_logo',
  'auto_print_receipt',
  'allow_negative_stock',
]);

const SHIFT_REPORTS: ReadonlySet<string> = new Set([
  'shifts.computeExpectedCash',
  'shifts.getShiftCashBreakdown',
  'shifts.buildXReport',
  'sales.listRecentSalesForShift',
]);

const REGISTER_WIDE_RECEIPT_JOBS: ReadonlySet<string> = new Set([
  'receiptPrintJobs.listUnresolvedReceiptJobs',
  'receiptPrintJobs.listPendingReceiptJobIds',
  'receiptPrintJobs.markInterruptedReceiptJobs',
]);

interface BootstrapRequest {
  storeName: string;
  adminName: string;
  adminEmail: string;
  pinHash: string;
  machineUid: string;
}

async function bootstrap(request: BootstrapRequest): Promise<string> {
  const { setInitialSetupSettings } = await import('../../lib/db/repositories/settings.repo');
  const { createEmployee } = await import('../../lib/db/repositories/employees.repo');
  await setInitialSetupSettings(request.storeName, request.adminEmail, request.machineUid);
  return createEmployee({ fullName: request.adminName, pinHash: request.pinHash, role: 'admin' });
}

function isShiftOf(shiftId: unknown): boolean {
  return session.shiftId !== null && shiftId === session.shiftId;
}

async function requireReceiptJobOfThisRegister(saleId: unknown): Promise<void> {
  const db = await getDb();
  const rows = await db.select(
    "SELECT id FROM sales WHERE id=$1 AND terminal_id=(SELECT value FROM settings WHERE key='terminal_id')",
    [saleId],
  );
  if (rows.length === 0) throw new Error('Receipt job belongs to another register');
}

interface SaleLineLike {
  productId?: unknown;
  qtyMilli?: unknown;
}

/** With selling below zero switched off, each sold line must fit the stock left beside the rest of the cart. */
async function requireSaleStock(input: unknown): Promise<void> {
  const db = await getDb();
  const setting = await db.select<{ value: unknown }>("SELECT value FROM settings WHERE key='allow_negative_stock'");
  if (setting.length === 0 || setting[0].value !== '0') return;
  const sale = (input ?? {}) as { saleId?: unknown; shiftId?: unknown; lines?: unknown };
  if (sale.saleId !== undefined && sale.saleId !== null) {
    const recorded = await db.select('SELECT id FROM sales WHERE id=$1', [sale.saleId]);
    if (recorded.length > 0) return;
  }
  const lines: SaleLineLike[] = Array.isArray(sale.lines) ? sale.lines : [];
  const availableStock = (await loadOperation('products', 'getAvailableStockMilli')) as typeof getAvailableStockMilli;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const qty = line?.qtyMilli;
    if (!line?.productId || typeof qty !== 'number' || !(qty > 0)) continue;
    const others: Parameters<typeof getAvailableStockMilli>[2] = lines
      .filter((_, j) => j !== i)
      .map((other) => {
        const otherQty = Number(other?.qtyMilli);
        return {
          productId: (other?.productId ?? null) as string | null,
          qtyMilli: Math.abs(otherQty),
          isReturn: otherQty < 0,
        };
      });
    const available = await availableStock(String(line.productId), (sale.shiftId ?? null) as string | null, others);
    if (qty > available) throw new Error('Stock changed; refresh the cart');
  }
}

/** Checks one command and runs it; its checks throw their refusal texts in this order. */
export async function dispatchCommand(
  commands: ReadonlyMap<string, CommandEntry>,
  name: string,
  args: unknown[],
): Promise<unknown> {
  if (name === '$bootstrap') return bootstrap(args[0] as BootstrapRequest);
  const entry = commands.get(name);
  if (!entry) throw new Error('Unsupported store command');
  const user = session.user;
  if (user === null) throw new Error('Cashier authentication required');
  if (name === 'employeeAccess.getEmployeeAccess' && args[0] !== user.id && !session.can('manage_employees')) {
    throw new Error('Employee access belongs to another cashier');
  }
  if (entry.permission !== null && !session.can(entry.permission)) {
    throw new Error(`Permission required: ${entry.permission}`);
  }
  if (name === 'reorder.listReorderSuggestions' && args.length > 0) {
    const date = args.length === 1 && typeof args[0] === 'string' ? new Date(args[0]) : null;
    if (date === null || Number.isNaN(date.getTime())) throw new Error('Invalid reorder date');
    args = [date];
  }
  if (name === 'settings.getSetting' && !publicSettings.has(String(args[0]))) throw new Error('Setting is private');
  if (name.startsWith('activeCart.') && (!isShiftOf(args[0]) || args[1] !== user.id)) {
    throw new Error('Draft belongs to another cashier or shift');
  }
  if (SHIFT_REPORTS.has(name) && !isShiftOf(args[0]) && !session.can('view_reports')) {
    throw new Error('Shift report permission required');
  }
  if (name.startsWith('receiptPrintJobs.') && !REGISTER_WIDE_RECEIPT_JOBS.has(name)) {
    await requireReceiptJobOfThisRegister(args[0]);
  }
  if (name === 'sales.commitSale') await requireSaleStock(args[0]);
  return entry.handler(...args);
}
