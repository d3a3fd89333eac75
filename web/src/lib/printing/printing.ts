// Printing from the UI: sale receipts through the durable job queue, direct
// reprints, and the other printouts (test print, customer statement, shift
// and period reports). Only the first print of a cash sale, right after its
// checkout, may open the cash drawer; everything else states kick_drawer
// false, since a reprint button must not become a way to open the drawer
// without the drawer permission.
//
// The page sends to the printer one job at a time: the native side keeps no
// printer state and two sends to one printer would interleave their bytes,
// so every send (receipts, reprints, the test print, reports, the drawer
// pulse) waits for the one before it.
import { invoke } from '../native/invoke';
import { session } from '../runtime';
import { getSaleReceipt } from '../db/repositories/sales.repo';
import {
  claimReceiptJob,
  getReceiptJobStatus,
  listPendingReceiptJobIds,
  markInterruptedReceiptJobs,
  markReceiptJobForReview,
  markReceiptJobSent,
} from '../db/repositories/receiptPrintJobs.repo';
import type { SaleReceipt } from '../db/repositories/sales.repo';
import type { XReport } from '../db/repositories/shifts.repo';
import { t } from '../i18n';
import { toast } from '../i18n/toast';
import {
  baseDocument,
  paymentMethodText,
  readPrinterSettings,
  receiptLocalTime,
  saleReceiptDocument,
  type ReceiptData,
  type ReceiptItem,
} from './receiptDocument';
import { renderTextRasters, type RasterEnvironment, type ReceiptPrintPlan } from './rasters';

// ---------------------------------------------------------------- queue version

let queueVersion = 0;
const versionListeners = new Set<(version: number) => void>();

export function receiptQueueVersion(): number {
  return queueVersion;
}

export function onReceiptQueueChange(listener: (version: number) => void): () => void {
  versionListeners.add(listener);
  return () => versionListeners.delete(listener);
}

function bumpVersion(): void {
  queueVersion += 1;
  for (const listener of [...versionListeners]) listener(queueVersion);
}

// ---------------------------------------------------------------- sending

let rasterEnvironment: RasterEnvironment | undefined;

/** Replaces the page's canvas and font loading (tests draw without a page). */
export function setRasterEnvironment(env: RasterEnvironment | undefined): void {
  rasterEnvironment = env;
}

let printerLine: Promise<unknown> = Promise.resolve();

/** Runs `send` once every send started before it has ended, however that ended. */
function onPrinter<T>(send: () => Promise<T>): Promise<T> {
  const turn = printerLine.then(() => send());
  printerLine = turn.catch(() => undefined);
  return turn;
}

/** Plan, draw every row, then print the document with its rasters. */
export function sendReceipt(target: string, data: ReceiptData): Promise<void> {
  return onPrinter(async () => {
    const plan = await invoke<ReceiptPrintPlan>('get_receipt_print_plan', { dataJson: JSON.stringify(data) });
    const textRasters = await renderTextRasters(plan, rasterEnvironment);
    await invoke('print_receipt', {
      target,
      dataJson: JSON.stringify({ ...data, text_rasters: textRasters }),
      kickDrawer: data.kick_drawer,
    });
  });
}

/** Whether this register has a receipt printer set. */
export async function printerIsSet(): Promise<boolean> {
  return (await readPrinterSettings()).target !== '';
}

/**
 * Prints a sale's receipt; the target used, or null when no printer is set.
 * `openDrawer` is for the first print after the checkout only.
 */
export async function printSaleReceipt(
  receipt: SaleReceipt,
  options: { openDrawer?: boolean } = {},
): Promise<string | null> {
  const settings = await readPrinterSettings();
  if (settings.target === '') return null;
  await sendReceipt(settings.target, saleReceiptDocument(receipt, settings, options.openDrawer === true));
  return settings.target;
}

// ---------------------------------------------------------------- jobs

let interruptedMarked = false;

async function markInterruptedOnce(): Promise<void> {
  if (interruptedMarked) return;
  await markInterruptedReceiptJobs();
  interruptedMarked = true;
  bumpVersion();
}

export type ReceiptJobOutcome = 'skipped' | 'sent' | 'needs_review';

/**
 * Claims and prints one sale's job. `afterCheckout` is set only by the
 * payment dialog for the sale it has just committed: that print may pulse
 * the drawer for a cash sale.
 */
/** The job runs of this page still under way, by sale: a reprint waits for its receipt's. */
const runningJobs = new Map<string, Promise<ReceiptJobOutcome>>();

export function runReceiptJob(
  saleId: string,
  manualRetry = false,
  options: { afterCheckout?: boolean } = {},
): Promise<ReceiptJobOutcome> {
  const run = runJob(saleId, manualRetry, options);
  runningJobs.set(saleId, run);
  const forget = () => {
    if (runningJobs.get(saleId) === run) runningJobs.delete(saleId);
  };
  run.then(forget, forget);
  return run;
}

async function runJob(
  saleId: string,
  manualRetry: boolean,
  options: { afterCheckout?: boolean },
): Promise<ReceiptJobOutcome> {
  await markInterruptedOnce();
  if (!(await claimReceiptJob(saleId, manualRetry))) return 'skipped';
  bumpVersion();
  try {
    const receipt = await getSaleReceipt(saleId);
    const target = receipt ? await printSaleReceipt(receipt, { openDrawer: options.afterCheckout === true }) : null;
    if (!receipt || target === null) {
      await markReceiptJobForReview(saleId, 'receipt_unavailable');
      bumpVersion();
      return 'needs_review';
    }
    await markReceiptJobSent(saleId);
    bumpVersion();
    return 'sent';
  } catch {
    try {
      await markReceiptJobForReview(saleId, 'print_failed');
    } catch {
      // The job stays in printing and is put up for review at the next start.
    }
    bumpVersion();
    return 'needs_review';
  }
}

let drainRunning: Promise<void> | null = null;

/** Prints the pending jobs in order, stopping at the first failure; concurrent calls share one drain. */
export function drainReceiptQueue(): Promise<void> {
  if (drainRunning) return drainRunning;
  drainRunning = (async () => {
    try {
      for (;;) {
        const ids = await listPendingReceiptJobIds();
        if (ids.length === 0) return;
        for (const id of ids) {
          if ((await runReceiptJob(id)) === 'needs_review') return;
        }
        if (ids.length < 100) return;
      }
    } finally {
      drainRunning = null;
    }
  })();
  return drainRunning;
}

export async function startReceiptQueue(): Promise<void> {
  await markInterruptedOnce();
  await drainReceiptQueue();
}

/**
 * How a reprint ended: printed, not printed, or not started because the
 * receipt's job is printing elsewhere (claimed by another run that this page
 * cannot wait for), which is no failure of the receipt.
 */
export type ReprintOutcome = 'printed' | 'printing' | 'failed';

/** A reprint or retry from the panel or the history; never opens the drawer. */
export async function reprintReceipt(saleId: string): Promise<ReprintOutcome> {
  const user = session.user;
  const shiftId = session.shiftId;
  if (!user) return 'failed';
  const same = () => session.user === user && session.shiftId === shiftId;
  // The receipt's own print may still be on its way (the cashier pressed
  // Reprint while it printed): the reprint comes after it, never beside it.
  const running = runningJobs.get(saleId);
  if (running) {
    await running.catch(() => undefined);
    if (!same()) return 'failed';
  }
  const status = await getReceiptJobStatus(saleId);
  if (!same()) return 'failed';
  if (status === 'pending' || status === 'needs_review' || status === 'cancelled') {
    const outcome = await runReceiptJob(saleId, true);
    if (outcome === 'sent') void drainReceiptQueue().catch(() => undefined);
    return outcome === 'sent' ? 'printed' : 'failed';
  }
  if (status === 'printing') return 'printing';
  const receipt = await getSaleReceipt(saleId);
  if (!receipt) return 'failed';
  return (await printSaleReceipt(receipt)) !== null ? 'printed' : 'failed';
}

/** The toast of a reprint's outcome: the screen's own texts for printed and failed. */
export function reprintToast(outcome: ReprintOutcome, keys: { printed: string; failed: string }): void {
  if (outcome === 'printed') toast.success({ key: keys.printed });
  else if (outcome === 'printing') toast.info({ key: 'receiptQueue.stillPrinting' });
  else toast.error({ key: keys.failed });
}

/** Forgets the once-per-run state; for tests. */
export function resetReceiptQueueState(): void {
  interruptedMarked = false;
  drainRunning = null;
  runningJobs.clear();
  printerLine = Promise.resolve();
  queueVersion = 0;
}

// ---------------------------------------------------------------- other printouts

function randomReceiptNo(): number {
  return 1000 + Math.floor(Math.random() * 9000);
}

function one(title: string, amount: number): ReceiptItem {
  return { title, qty_text: '1', line_total_minor: amount };
}

/**
 * Builds a printout on the saved settings and sends it to `target`, or to the
 * saved printer when none is given; false when there is no printer.
 */
async function sendPrintout(
  build: (base: ReturnType<typeof baseDocument>) => ReceiptData,
  target?: string,
): Promise<boolean> {
  const settings = await readPrinterSettings();
  const to = target === undefined ? settings.target : target.trim();
  if (to === '') return false;
  await sendReceipt(to, build(baseDocument(settings)));
  return true;
}

/**
 * The settings screen's test print. `target` is the address the form shows,
 * which may not be saved yet: the test prints to the address it checked.
 */
export function printTestReceipt(target?: string): Promise<boolean> {
  return sendPrintout(
    (base) => ({
      ...base,
      receipt_no: 9999,
      cashier: 'Diagnostic Test',
      created_at: receiptLocalTime(null),
      items: [one('Printer Test Item', 1500), one('اختبار طباعة الإيصال', 2500)],
      subtotal_minor: 4000,
      total_minor: 4000,
      payments: [{ method_text: paymentMethodText('cash'), amount_minor: 4000 }],
      footer_note: 'Hardware Diagnostic OK',
    }),
    target,
  );
}

/**
 * Opens the drawer on its own, through `target` (the form's address) or the
 * saved printer; the settings screen offers it only with the drawer permission.
 */
export async function testCashDrawer(target?: string): Promise<boolean> {
  const to = target === undefined ? (await readPrinterSettings()).target : target.trim();
  if (to === '') return false;
  await onPrinter(() => invoke('kick_cash_drawer', { target: to }));
  return true;
}

export interface StatementCustomer {
  name: string;
  /** Customer-facing: prepaid credit positive, an amount owed negative. */
  balance: number;
  credit_limit: number;
}

export interface StatementEntry {
  /** Customer-facing, as listLedger gives it. */
  delta: number;
  kind: string;
  reference_id?: string | null;
  note?: string | null;
  created_at: string;
}

/**
 * The customer's statement on the receipt printer: the latest eight entries,
 * each titled by its note or, lacking one, the shop's local date of the
 * entry, and the balance as the customer sees it. False when no printer is
 * set. Entries and balance come customer-facing, as listLedger and
 * getCustomer give them (a payment positive, a sale on account negative).
 */
export function printCustomerStatement(
  customer: StatementCustomer,
  entries: readonly StatementEntry[],
): Promise<boolean> {
  const items = entries.slice(0, 8).map((entry) => {
    const opening = typeof entry.reference_id === 'string' && entry.reference_id.startsWith('customer-opening:');
    const prefix = opening ? `${t('cust.setup.openingEntry')}: ` : entry.kind === 'payment' ? 'سداد: ' : 'آجل: ';
    const body = entry.note ? entry.note : receiptLocalTime(entry.created_at).slice(0, 10);
    return one(prefix + body, entry.delta);
  });
  return sendPrintout((base) => ({
    ...base,
    receipt_no: randomReceiptNo(),
    cashier: `عميل: ${customer.name}`,
    created_at: receiptLocalTime(null),
    items: items.length > 0 ? items : [one(t('cust.balance'), customer.balance)],
    subtotal_minor: customer.balance,
    total_minor: customer.balance,
    payments: [{ method_text: 'الحد الائتماني', amount_minor: customer.credit_limit }],
    footer_note: `كشف حساب - ${customer.name}`,
    show_payment_details: true,
  }));
}

export interface ShiftReportPrint extends XReport {
  closedAt?: string | null;
  countedCash?: number | null;
  variance?: number | null;
}

/** A figure of a report: a label and an amount, no quantity. */
function figure(title: string, amount: number): ReceiptItem {
  return { title, qty_text: '', line_total_minor: amount };
}

/**
 * The shift's X report (open shift) or Z report (closed: closing time,
 * counted cash and variance known) on the receipt printer, in the screen's
 * language: its own heading in place of a receipt number, the drawer's
 * figures as the screen shows them (cash refunds apart from cash taken
 * out), the takings by payment method, and gross sales as the total. It
 * prints at once, not through the job queue; false when no printer is set.
 */
export function printShiftReport(report: ShiftReportPrint): Promise<boolean> {
  const closed = report.closedAt !== undefined && report.closedAt !== null;
  const items = [
    figure(t('checkoutui.shift.openingFloat'), report.openingFloat),
    figure(t('checkoutui.shift.cashIn'), report.cashIn),
    figure(t('checkoutui.shift.cashOut'), report.cashOut),
    figure(t('checkoutui.shift.cashRefunds'), report.cashRefunds),
    figure(t('checkoutui.shift.changeGiven'), report.changeGiven),
    figure(t('checkoutui.shift.expectedCash'), report.expectedCash),
  ];
  if (report.countedCash !== undefined && report.countedCash !== null)
    items.push(figure(t('checkoutui.shift.counted'), report.countedCash));
  if (report.variance !== undefined && report.variance !== null)
    items.push(figure(t('checkoutui.shift.variance'), report.variance));
  for (const m of report.byPaymentMethod) items.push(figure(paymentMethodText(m.method), m.total));
  return sendPrintout((base) => ({
    ...base,
    // The count as text: in the Western digits the printed amounts use.
    labels: {
      ...base.labels,
      cashier: t('checkoutui.shift.cashier'),
      total: t('checkoutui.shift.grossSales', { count: String(report.salesCount) }),
    },
    receipt_no: 0,
    report_title: t(closed ? 'checkoutui.shift.zTitle' : 'checkoutui.shift.xTitle'),
    cashier: report.openedBy || '—',
    created_at: receiptLocalTime(report.closedAt ?? null),
    items,
    subtotal_minor: report.grossSales,
    total_minor: report.grossSales,
    payments: [],
    footer_note: null,
  }));
}

export interface PeriodSummary {
  count: number;
  total: number;
  subtotal: number;
  discountTotal: number;
  taxTotal: number;
  cogs: number;
  grossProfit: number;
  avgBasket: number;
}

export function printPeriodSummary(
  rangeLabel: string,
  summary: PeriodSummary,
  paymentTotals: readonly { method: string; total: number }[],
): Promise<boolean> {
  return sendPrintout((base) => ({
    ...base,
    receipt_no: randomReceiptNo(),
    cashier: 'تقرير الإدارة',
    created_at: receiptLocalTime(null),
    items: [
      one(`عدد الفواتير (${summary.count})`, summary.total),
      one('إجمالي المبيعات (Gross)', summary.subtotal),
      one('الخصومات (Discounts)', summary.discountTotal),
      one('الضريبة (Tax)', summary.taxTotal),
      one('تكلفة البضاعة (COGS)', summary.cogs),
      one('صافي الربح (Net Profit)', summary.grossProfit),
      one('متوسط الفاتورة (AOV)', summary.avgBasket),
    ],
    subtotal_minor: summary.subtotal,
    discount_minor: summary.discountTotal,
    tax_minor: summary.taxTotal,
    total_minor: summary.total,
    payments: paymentTotals.map((p) => ({ method_text: paymentMethodText(p.method), amount_minor: p.total })),
    footer_note: `الملخص المالي للفترة: ${rangeLabel}`,
    show_payment_details: true,
  }));
}
