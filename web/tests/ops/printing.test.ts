import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addEmployee, all, line, one, openShop, run, setSettingRow, totalsOf, type Shop } from './shop';
import { commitSale } from '../../src/lib/db/repositories/sales.repo';
import { buildXReport } from '../../src/lib/db/repositories/shifts.repo';
import {
  claimReceiptJob,
  getReceiptJobStatus,
  listPendingReceiptJobIds,
  listUnresolvedReceiptJobs,
  markInterruptedReceiptJobs,
} from '../../src/lib/db/repositories/receiptPrintJobs.repo';
import {
  drainReceiptQueue,
  printCustomerStatement,
  printShiftReport,
  printTestReceipt,
  receiptQueueVersion,
  reprintReceipt,
  resetReceiptQueueState,
  runReceiptJob,
  setRasterEnvironment,
  testCashDrawer,
} from '../../src/lib/printing/printing';
import { qtyText, readPrinterSettings, receiptLocalTime } from '../../src/lib/printing/receiptDocument';
import {
  drawRow,
  fitText,
  packOneBit,
  renderTextRasters,
  rightToLeftCellText,
  type RasterEnvironment,
  type RowContext,
} from '../../src/lib/printing/rasters';
import { logoFromPixels, logoGeometry } from '../../src/lib/printing/logo';
import { setInvoke } from '../../src/lib/native/invoke';
import { setLocale } from '../../src/lib/i18n';
import { clearToasts, visibleToasts } from '../../src/lib/i18n/toast';
import { retryReceiptPrint } from '../../src/lib/printing/ReceiptQueuePanel';
import {
  commitCustomerSetup,
  getCustomer,
  listLedger,
  postLedgerEntry,
} from '../../src/lib/db/repositories/customers.repo';

let shop: Shop;
const SHIFT = 'shift-1';

interface PrintCall {
  target: string;
  data: Record<string, unknown>;
  kickDrawer: unknown;
}

let prints: PrintCall[];
let failPrintAt: number | null;
/** While set, each send to the printer waits here; the test lets them through one by one. */
let holdPrinter: (() => Promise<void>) | null;

function fakeContext(calls: string[] = []): RowContext {
  let size = { w: 0, h: 0 };
  const ctx = {
    fillStyle: '#000',
    font: '',
    textAlign: 'left',
    textBaseline: 'alphabetic',
    direction: 'ltr',
    fillRect: (x: number, y: number, w: number, h: number) => {
      if (size.w === 0) size = { w, h };
      else calls.push(`rect ${x},${y},${w},${h}`);
    },
    fillText: (text: string, x: number, y: number, max?: number) =>
      calls.push(`text ${ctx.direction} ${ctx.textAlign} ${text} ${x},${y},${max}`),
    measureText: (text: string) => ({ width: [...text].length * 10 }),
    getImageData: (_x: number, _y: number, w: number, h: number) => ({
      data: new Uint8ClampedArray(w * h * 4).fill(255),
      width: w,
      height: h,
    }),
  };
  return ctx as unknown as RowContext;
}

const rasterEnv: RasterEnvironment = {
  createContext: () => fakeContext(),
  loadFont: async () => ['face'],
};

function installPrinter() {
  prints = [];
  failPrintAt = null;
  holdPrinter = null;
  setRasterEnvironment(rasterEnv);
  setInvoke(async (command, args = {}) => {
    if ((command === 'print_receipt' || command === 'kick_cash_drawer') && holdPrinter) await holdPrinter();
    if (command === 'get_receipt_print_plan') {
      const data = JSON.parse(String(args.dataJson));
      return {
        width: 576,
        rows: [
          {
            cells: [{ text: data.store_name, x: 0, width: 48, align: 1, ellipsis: false }],
            bold: true,
            double_size: true,
            rule: false,
          },
          {
            cells: [{ text: '', x: 0, width: 48, align: 0, ellipsis: false }],
            bold: false,
            double_size: false,
            rule: true,
          },
        ],
      };
    }
    if (command === 'print_receipt') {
      if (failPrintAt !== null && prints.length + 1 === failPrintAt) {
        failPrintAt = null;
        throw 'Printer connection refused';
      }
      prints.push({
        target: String(args.target),
        data: JSON.parse(String(args.dataJson)),
        kickDrawer: args.kickDrawer,
      });
      return null;
    }
    if (command === 'kick_cash_drawer') {
      prints.push({ target: String(args.target), data: {}, kickDrawer: 'pulse-only' });
      return null;
    }
    if (command === 'report_crash_cmd') return null;
    throw `Command ${command} not found`;
  });
}

async function sell(method: 'cash' | 'card', opts: { printReceipt?: boolean; price?: number } = {}) {
  const lines = [line(null, 2500, opts.price ?? 1000)];
  const totals = totalsOf(lines);
  return commitSale({
    shiftId: SHIFT,
    employeeId: 'e1',
    lines,
    totals,
    payments: [{ method, amount: totals.total, tendered: method === 'cash' ? totals.total + 500 : null }],
    printReceipt: opts.printReceipt,
  });
}

function job(saleId: string) {
  return one<{ status: string; attempts: number; last_error: string | null }>(
    shop.db,
    'SELECT status, attempts, last_error FROM receipt_print_jobs WHERE sale_id = ?',
    saleId,
  );
}

describe('receipt print jobs and printing', () => {
  beforeEach(() => {
    shop = openShop();
    addEmployee(shop.db, 'e1', 'Mona Adel');
    run(
      shop.db,
      "INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at) VALUES (?, 'till-1', 'e1', 'x', 0, 'open', 'x', 'x')",
      SHIFT,
    );
    setSettingRow(shop.db, 'printer_target', ' tcp://127.0.0.1:9100 ');
    setSettingRow(shop.db, 'store_name', 'Corner Shop');
    shop.signIn('e1');
    shop.session.setShift(SHIFT);
    resetReceiptQueueState();
    installPrinter();
    setLocale('en');
  });
  afterEach(() => {
    setInvoke(null);
    setRasterEnvironment(undefined);
    shop.close();
  });

  it('prints a cash sale right after checkout once, opening the drawer only then', async () => {
    const sale = await sell('cash');
    expect(job(sale.saleId)).toMatchObject({ status: 'pending', attempts: 0 });
    expect(await runReceiptJob(sale.saleId, false, { afterCheckout: true })).toBe('sent');
    expect(job(sale.saleId)).toMatchObject({ status: 'sent', attempts: 1 });
    expect(prints).toHaveLength(1);
    const [first] = prints;
    expect(first.target).toBe('tcp://127.0.0.1:9100');
    expect(first.kickDrawer).toBe(true);
    expect(first.data).toMatchObject({
      store_name: 'Corner Shop',
      receipt_no: 1,
      cashier: 'Mona Adel',
      items: [{ title: 'Open item', qty_text: '2.5', line_total_minor: 2500 }],
      payments: [{ method_text: 'Cash', amount_minor: 2500 }],
      change_minor: 500,
      paper_mm: 80,
      codepage: null,
      rtl: false,
      kick_drawer: true,
    });
    expect((first.data.text_rasters as unknown[]).length).toBe(2);
    expect(first.data).not.toHaveProperty('show_payment_details');

    // The same job again is skipped; a reprint prints directly and never opens the drawer.
    expect(await runReceiptJob(sale.saleId, false, { afterCheckout: true })).toBe('skipped');
    expect(await reprintReceipt(sale.saleId)).toBe('printed');
    expect(job(sale.saleId)).toMatchObject({ status: 'sent', attempts: 1 });
    expect(prints[1]).toMatchObject({ kickDrawer: false, data: { kick_drawer: false } });
  });

  it('opens the drawer for the checkout print of a cash refund too', async () => {
    const lines = [line(null, -1000, 2500)];
    const refund = await commitSale({
      shiftId: SHIFT,
      employeeId: 'e1',
      lines,
      totals: totalsOf(lines),
      payments: [{ method: 'cash', amount: -2500 }],
    });
    expect(await runReceiptJob(refund.saleId, false, { afterCheckout: true })).toBe('sent');
    expect(prints[0]).toMatchObject({
      kickDrawer: true,
      data: { items: [{ qty_text: '-1', line_total_minor: -2500 }] },
    });
  });

  it('never opens the drawer for a card sale, a drained job, a test print or a shift report', async () => {
    const card = await sell('card');
    await runReceiptJob(card.saleId, false, { afterCheckout: true });
    const queued = await sell('cash');
    await drainReceiptQueue();
    expect(job(queued.saleId).status).toBe('sent');
    expect(await printTestReceipt()).toBe(true);
    expect(
      await printShiftReport({
        shiftId: SHIFT,
        openedAt: 'x',
        openedBy: '',
        openingFloat: 0,
        expectedCash: 2500,
        grossSales: 2500,
        salesCount: 1,
        byPaymentMethod: [{ method: 'cash', total: 2500 }],
        cashIn: 0,
        cashOut: 0,
        cashRefunds: 0,
        changeGiven: 500,
        closedAt: '2026-03-10T20:00:00.000Z',
      }),
    ).toBe(true);
    expect(prints.map((p) => p.kickDrawer)).toEqual([false, false, false, false]);
    expect(prints.every((p) => p.data.kick_drawer === false)).toBe(true);
    expect(prints[2].data).toMatchObject({
      receipt_no: 9999,
      cashier: 'Diagnostic Test',
      total_minor: 4000,
      footer_note: 'Hardware Diagnostic OK',
    });
    expect(prints[3].data).toMatchObject({ cashier: '—', receipt_no: 0, footer_note: null });
    // The drawer test is the one deliberate pulse.
    expect(await testCashDrawer()).toBe(true);
    expect(prints[4].kickDrawer).toBe('pulse-only');
  });

  it('tests the address the form shows, saved or not', async () => {
    const { runDrawerTest, runTestPrint } = await import('../../src/lib/printing/printerSettings');
    setLocale('en');
    expect(await runTestPrint(' tcp://127.0.0.1:9101 ')).toEqual({ ok: true, message: 'Test print sent successfully' });
    expect(await runDrawerTest('/dev/usb/lp1')).toMatchObject({ ok: true });
    expect(prints.map((p) => p.target)).toEqual(['tcp://127.0.0.1:9101', '/dev/usb/lp1']);
    // Nothing typed yet over an empty saved address still prints nowhere.
    setSettingRow(shop.db, 'printer_target', '');
    expect(await printTestReceipt()).toBe(false);
  });

  it.each([
    [
      'en',
      'Z-Report — shift closed',
      [
        'Opening float',
        'Cash in',
        'Cash out',
        'Cash refunds',
        'Change given',
        'Expected drawer cash',
        'Counted cash',
        'Variance',
        'Cash',
        'Card',
      ],
      'Gross sales (3)',
      'Cashier',
    ],
    [
      'ar',
      'تقرير Z — تم إغلاق الوردية',
      [
        'عهدة الافتتاح',
        'إيداع نقدية',
        'سحب نقدية',
        'مرتجعات نقدية',
        'الباقي المرتجع',
        'النقدية المتوقعة في الدرج',
        'النقدية المعدودة',
        'الفرق',
        'كاش',
        'كارت',
      ],
      'إجمالي المبيعات (3)',
      'الكاشير',
    ],
  ] as const)(
    "prints a Z report as a report in the shop's language (%s)",
    async (locale, title, figures, total, cashierLabel) => {
      setLocale(locale);
      try {
        const report = {
          shiftId: SHIFT,
          openedAt: '2026-03-10T08:00:00.000Z',
          openedBy: 'Mona',
          openingFloat: 50000,
          expectedCash: 72450,
          grossSales: 40000,
          salesCount: 3,
          byPaymentMethod: [
            { method: 'cash', total: 30000 },
            { method: 'card', total: 10000 },
          ],
          cashIn: 1000,
          cashOut: 500,
          cashRefunds: 2500,
          changeGiven: 5550,
        };
        expect(
          await printShiftReport({
            ...report,
            closedAt: '2026-03-10T20:00:00.000Z',
            countedCash: 71726,
            variance: -724,
          }),
        ).toBe(true);
        const data = prints[0].data as Record<string, unknown> & {
          items: { title: string; qty_text: string; line_total_minor: number }[];
          labels: Record<string, string>;
        };
        expect(data.report_title).toBe(title);
        expect(data.items.map((i) => i.title)).toEqual(figures);
        expect(data.items.every((i) => i.qty_text === '')).toBe(true);
        expect(data.items.map((i) => i.line_total_minor)).toEqual([
          50000, 1000, 500, 2500, 5550, 72450, 71726, -724, 30000, 10000,
        ]);
        expect([
          data.labels.total,
          data.labels.cashier,
          data.cashier,
          data.total_minor,
          data.payments,
          data.kick_drawer,
        ]).toEqual([total, cashierLabel, 'Mona', 40000, [], false]);
        // Nothing English in an Arabic report, no random receipt number, no sale's footer.
        if (locale === 'ar')
          expect([data.report_title, ...data.items.map((i) => i.title), data.labels.total].join(' ')).not.toMatch(
            /[a-yA-Y]{2}/,
          );
        expect([data.receipt_no, data.footer_note, data.show_payment_details]).toEqual([0, null, undefined]);
        // An open shift prints as the X report.
        expect(await printShiftReport(report)).toBe(true);
        expect(prints[1].data.report_title).toBe(
          locale === 'en' ? 'X-Report (mid-shift snapshot)' : 'تقرير X (لقطة منتصف الوردية)',
        );
        expect((prints[1].data.items as unknown[]).length).toBe(8);
      } finally {
        setLocale('en');
      }
    },
  );

  it('creates a cancelled job with automatic printing off; an explicit request prints it', async () => {
    setSettingRow(shop.db, 'auto_print_receipt', '0');
    const quiet = await sell('cash');
    expect(job(quiet.saleId).status).toBe('cancelled');
    expect(await runReceiptJob(quiet.saleId)).toBe('skipped');
    const asked = await sell('cash', { printReceipt: true });
    expect(job(asked.saleId).status).toBe('pending');
    expect(await runReceiptJob(quiet.saleId, true)).toBe('sent');
    expect(prints).toHaveLength(1);
  });

  it('creates no job without a printer, and a reprint then reports nothing printed', async () => {
    setSettingRow(shop.db, 'printer_target', '  ');
    const sale = await sell('cash');
    expect(await getReceiptJobStatus(sale.saleId)).toBeNull();
    expect(await reprintReceipt(sale.saleId)).toBe('failed');
    expect(prints).toEqual([]);
  });

  it('sends an interrupted job to review after a restart, and a retry prints it', async () => {
    const sale = await sell('cash');
    expect(await claimReceiptJob(sale.saleId)).toBe(true);
    expect(await claimReceiptJob(sale.saleId)).toBe(false);
    // The application stops here; the next run marks it before its first job.
    resetReceiptQueueState();
    const other = await sell('card');
    const before = receiptQueueVersion();
    expect(await runReceiptJob(other.saleId)).toBe('sent');
    expect(receiptQueueVersion()).toBeGreaterThan(before);
    expect(job(sale.saleId)).toMatchObject({ status: 'needs_review', last_error: 'interrupted' });
    expect(await listUnresolvedReceiptJobs()).toMatchObject([
      { saleId: sale.saleId, status: 'needs_review', attempts: 1, total: 2500 },
    ]);
    expect(await reprintReceipt(sale.saleId)).toBe('printed');
    expect(job(sale.saleId)).toMatchObject({ status: 'sent', attempts: 2, last_error: null });
  });

  it('marks a failed print for review and cancels the job of a voided sale', async () => {
    const sale = await sell('cash');
    failPrintAt = 1;
    expect(await runReceiptJob(sale.saleId)).toBe('needs_review');
    expect(job(sale.saleId)).toMatchObject({ status: 'needs_review', last_error: 'print_failed' });
    run(shop.db, "UPDATE sales SET status = 'voided', updated_at = 'later' WHERE id = ?", sale.saleId);
    expect(job(sale.saleId).status).toBe('cancelled');
    expect(await listUnresolvedReceiptJobs()).toEqual([]);
    expect(await claimReceiptJob(sale.saleId, true)).toBe(false);
  });

  it('drains 150 pending jobs in pages of 100 and stops at the first failure', async () => {
    const ids: string[] = [];
    for (let i = 0; i < 150; i++) ids.push((await sell('card')).saleId);
    await drainReceiptQueue();
    expect(prints).toHaveLength(150);
    expect(all(shop.db, "SELECT sale_id FROM receipt_print_jobs WHERE status = 'sent'")).toHaveLength(150);

    run(shop.db, "UPDATE receipt_print_jobs SET status = 'pending'");
    prints = [];
    failPrintAt = 3;
    await Promise.all([drainReceiptQueue(), drainReceiptQueue()]);
    const statuses = ids.map((id) => job(id).status);
    expect(statuses.slice(0, 3)).toEqual(['sent', 'sent', 'needs_review']);
    expect(new Set(statuses.slice(3))).toEqual(new Set(['pending']));
  });

  it('lists and drains only this terminal’s jobs, limits held to 1..100', async () => {
    const mine = await sell('card');
    run(shop.db, "UPDATE settings SET value = 'till-2' WHERE key = 'terminal_id'");
    const theirs = await sell('card');
    run(shop.db, "UPDATE settings SET value = 'till-1' WHERE key = 'terminal_id'");
    expect(await listPendingReceiptJobIds()).toEqual([mine.saleId]);
    expect((await listUnresolvedReceiptJobs(Number.NaN)).map((j) => j.saleId)).toEqual([mine.saleId]);
    expect(await listUnresolvedReceiptJobs(0)).toHaveLength(1);
    await claimReceiptJob(theirs.saleId);
    await markInterruptedReceiptJobs();
    expect(job(theirs.saleId).status).toBe('printing');
  });

  it('says a receipt printing outside this page is printing, and prints nothing without a cashier', async () => {
    const sale = await sell('cash');
    // Claimed by a run this page cannot wait for: it is printing, not failed.
    await claimReceiptJob(sale.saleId);
    expect(await reprintReceipt(sale.saleId)).toBe('printing');
    clearToasts();
    expect(await retryReceiptPrint(sale.saleId)).toBe(false);
    expect(visibleToasts().map((x) => [x.kind, x.message])).toEqual([['info', { key: 'receiptQueue.stillPrinting' }]]);
    shop.session.signOut();
    expect(await reprintReceipt(sale.saleId)).toBe('failed');
    expect(prints).toEqual([]);
  });

  it('sends one printout at a time; a reprint pressed during the first print waits for it and prints', async () => {
    const sale = await sell('cash');
    const waiting: (() => void)[] = [];
    let atPrinter = 0;
    let most = 0;
    holdPrinter = async () => {
      atPrinter += 1;
      most = Math.max(most, atPrinter);
      await new Promise<void>((release) => waiting.push(release));
      atPrinter -= 1;
    };
    const first = runReceiptJob(sale.saleId, false, { afterCheckout: true });
    await vi.waitFor(() => expect(waiting).toHaveLength(1), { timeout: 20_000, interval: 5 });
    expect(job(sale.saleId).status).toBe('printing');
    const reprint = reprintReceipt(sale.saleId);
    const testPrint = printTestReceipt();
    const drawer = testCashDrawer();
    const report = printShiftReport({ ...(await buildXReport(SHIFT)), closedAt: null });
    for (let sent = 1; sent <= 5; sent += 1) {
      await vi.waitFor(() => expect(waiting).toHaveLength(sent), { timeout: 20_000, interval: 5 });
      waiting[sent - 1]();
    }
    expect(await first).toBe('sent');
    expect(await reprint).toBe('printed');
    expect(await testPrint).toBe(true);
    expect(await drawer).toBe(true);
    expect(await report).toBe(true);
    expect(most).toBe(1);
    expect(prints).toHaveLength(5);
    expect(prints[0].kickDrawer).toBe(true);
    expect(
      prints.filter((p) => p.data.receipt_no === prints[0].data.receipt_no && p.kickDrawer === false),
    ).toHaveLength(1);
    expect(job(sale.saleId).status).toBe('sent');
  });

  it('prints the shop’s local time, not the stored UTC text', async () => {
    const previous = process.env.TZ;
    process.env.TZ = 'Etc/GMT-3';
    try {
      expect(receiptLocalTime('2026-03-09T22:30:05.000Z')).toBe('2026-03-10 01:30:05');
      const sale = await sell('card');
      run(shop.db, "UPDATE sales SET created_at = '2026-03-09T22:30:05.000Z' WHERE id = ?", sale.saleId);
      await runReceiptJob(sale.saleId);
      expect(prints[0].data.created_at).toBe('2026-03-10 01:30:05');
    } finally {
      process.env.TZ = previous;
    }
  });

  it('prints a customer statement with customer-facing amounts and local dates', async () => {
    const previous = process.env.TZ;
    process.env.TZ = 'Etc/GMT-3';
    try {
      shop.signIn('e1', ['manage_customers']);
      const { customerIds } = await commitCustomerSetup({
        id: 'setup-1',
        customers: [{ name: 'Hoda', creditLimit: 50000, openingBalance: -15000 }],
      });
      const id = customerIds[0];
      await postLedgerEntry({ customerId: id, delta: -5000, kind: 'payment', note: 'cash at the till' });
      await postLedgerEntry({ customerId: id, delta: 2000, kind: 'adjustment' });
      run(
        shop.db,
        "UPDATE customer_ledger SET created_at = '2026-03-09T22:30:05.000Z' WHERE kind = 'adjustment' AND reference_id IS NULL",
      );
      run(
        shop.db,
        "UPDATE customer_ledger SET created_at = '2026-03-01T10:00:00.000Z' WHERE reference_id LIKE 'customer-opening:%'",
      );
      run(shop.db, "UPDATE customer_ledger SET created_at = '2026-03-05T10:00:00.000Z' WHERE kind = 'payment'");
      const customer = (await getCustomer(id))!;
      expect(customer.balance).toBe(-12000); // owes 120.00
      expect(await printCustomerStatement(customer, await listLedger(id, 100))).toBe(true);
      const data = prints[0].data as {
        items: { title: string; line_total_minor: number }[];
        total_minor: number;
        cashier: string;
      };
      expect(data.items.map((i) => [i.title, i.line_total_minor])).toEqual([
        ['آجل: 2026-03-10', -2000],
        ['سداد: cash at the till', 5000],
        ['Opening balance: 2026-03-01', -15000],
      ]);
      expect(data.total_minor).toBe(-12000);
      expect(data.cashier).toBe('عميل: Hoda');
      expect(prints[0].kickDrawer).toBe(false);

      // No entries: one line, the balance.
      const fresh = await commitCustomerSetup({
        id: 'setup-2',
        customers: [{ name: 'Adel', creditLimit: 0, openingBalance: 0 }],
      });
      const empty = (await getCustomer(fresh.customerIds[0]))!;
      expect(await printCustomerStatement(empty, await listLedger(empty.id, 100))).toBe(true);
      expect((prints[1].data as { items: unknown[] }).items).toEqual([
        { title: 'Balance', qty_text: '1', line_total_minor: 0 },
      ]);

      // No printer: nothing printed, and the caller is told.
      setSettingRow(shop.db, 'printer_target', '');
      expect(await printCustomerStatement(customer, [])).toBe(false);
      expect(prints).toHaveLength(2);
    } finally {
      process.env.TZ = previous;
    }
  });

  it('keeps the thank-you footer when the footer setting is empty, and prints the shop’s own otherwise', async () => {
    const footers: unknown[] = [];
    for (const value of [null, '', '   ', 'Open 9 to 9']) {
      if (value !== null) setSettingRow(shop.db, 'receipt_footer', value);
      const sale = await sell('card');
      await reprintReceipt(sale.saleId);
      footers.push(prints.at(-1)?.data.footer_note);
    }
    expect(footers).toEqual([
      'Thank you for shopping with us',
      'Thank you for shopping with us',
      'Thank you for shopping with us',
      'Open 9 to 9',
    ]);
  });

  it('reads the printing settings: paper, code page, direction, a logo only when valid', async () => {
    setSettingRow(shop.db, 'paper_mm', '58');
    setSettingRow(shop.db, 'receipt_codepage', '40');
    setSettingRow(shop.db, 'receipt_logo', JSON.stringify({ width: 8, height: 1, data_base64: 'gA==' }));
    expect(await readPrinterSettings()).toMatchObject({
      paperMm: 58,
      codepage: 40,
      rtl: false,
      logo: { width: 8 },
      target: 'tcp://127.0.0.1:9100',
    });
    setSettingRow(
      shop.db,
      'receipt_logo',
      JSON.stringify({ width: 8, height: 1, data_base64: 'gA==', pad: 'x'.repeat(11000) }),
    );
    setSettingRow(shop.db, 'receipt_codepage', '0');
    setSettingRow(shop.db, 'receipt_rtl', '1');
    expect(await readPrinterSettings()).toMatchObject({ codepage: null, rtl: true, logo: null });
    setLocale('ar');
    setSettingRow(shop.db, 'receipt_rtl', '0');
    expect((await readPrinterSettings()).rtl).toBe(true);
  });
});

describe('receipt text and rasters', () => {
  it.each([
    [1500, '1.5'],
    [250, '0.25'],
    [-2000, '-2'],
    [-1000, '-1'],
    [2500, '2.5'],
    [1, '0.001'],
    [0, '0'],
    [12340, '12.34'],
  ])('quantity %i prints as %s', (q, text) => {
    expect(qtyText(q)).toBe(text);
  });

  it('packs black dots most significant bit first by the weighted luminance rule', () => {
    const px = (r: number, g: number, b: number, a = 255) => [r, g, b, a];
    // 8 dots: black, white, mid-grey just under and over the threshold, transparent black, red, blue, dark grey.
    const data = [
      px(0, 0, 0),
      px(255, 255, 255),
      px(179, 179, 179),
      px(181, 181, 181),
      px(0, 0, 0, 0),
      px(255, 0, 0),
      px(0, 0, 255),
      px(60, 60, 60),
    ].flat();
    expect([...packOneBit(data, 8, 1)]).toEqual([0b10100111]);
    expect(logoFromPixels(new Array(8 * 4).fill(255), 8, 1)).toBe('image');
  });

  it('lays a logo out within 384 × 160 on a canvas of whole bytes', () => {
    expect(logoGeometry(1000, 200)).toEqual({
      canvasWidth: 384,
      canvasHeight: 77,
      drawX: 0,
      drawWidth: 384,
      drawHeight: 77,
    });
    expect(logoGeometry(101, 50)).toEqual({
      canvasWidth: 104,
      canvasHeight: 50,
      drawX: 1,
      drawWidth: 101,
      drawHeight: 50,
    });
  });

  it('draws rules, alignment, direction and shortened text inside each cell box', () => {
    const calls: string[] = [];
    drawRow(
      fakeContext(calls),
      {
        cells: [{ text: '', x: 2, width: 10, align: 0, ellipsis: false }],
        bold: false,
        double_size: false,
        rule: true,
      },
      576,
    );
    expect(calls).toEqual(['rect 24,8,120,1']);
    calls.length = 0;
    drawRow(
      fakeContext(calls),
      {
        cells: [
          { text: 'شاي', x: 0, width: 10, align: 2, ellipsis: false },
          { text: 'A very long product name', x: 10, width: 2, align: 0, ellipsis: true },
          { text: 'Total', x: 20, width: 10, align: 1, ellipsis: false },
          { text: 'skipped', x: 30, width: 0, align: 0, ellipsis: false },
        ],
        bold: true,
        double_size: false,
        rule: false,
      },
      576,
    );
    expect(calls).toEqual([
      'text rtl right شاي 118,20,116',
      'text ltr left A… 122,20,20',
      'text ltr center Total 300,20,116',
    ]);
    expect(fitText('abc', 30, (s) => s.length * 10)).toBe('abc');
  });

  it('starts every number of an Arabic cell with a left-to-right mark, so that it draws in reading order', () => {
    const LRM = '\u200e';
    expect(rightToLeftCellText('الرقم الضريبي: 123-456-789')).toBe(`الرقم الضريبي: ${LRM}123-456-789`);
    expect(rightToLeftCellText('ت 010-1234-5678 الجيزة')).toBe(`ت ${LRM}010-1234-5678 الجيزة`);
    expect(rightToLeftCellText('حتى 2026-03-31 09:30 فقط، 5 كجم')).toBe(`حتى ${LRM}2026-03-31 09:30 فقط، ${LRM}5 كجم`);
    expect(rightToLeftCellText('١٢ شارع التحرير')).toBe('١٢ شارع التحرير');
    const calls: string[] = [];
    const cell = { x: 0, width: 40, align: 2, ellipsis: false };
    drawRow(
      fakeContext(calls),
      {
        cells: [
          { ...cell, text: 'رقم 12-34' },
          { ...cell, text: 'Tel 12-34' },
        ],
        bold: false,
        double_size: false,
        rule: false,
      },
      576,
    );
    expect(calls.map((c) => c.split(' ').slice(0, 4).join(' '))).toEqual([`text rtl right رقم`, 'text ltr right Tel']);
    expect(calls[0]).toContain(`${LRM}12-34`);
    expect(calls[1]).not.toContain(LRM);
  });

  it('refuses a plan it cannot draw, or a font that does not load', async () => {
    const row = {
      cells: [{ text: 'x', x: 0, width: 4, align: 0, ellipsis: false }],
      bold: false,
      double_size: false,
      rule: false,
    };
    const env: RasterEnvironment = { createContext: () => fakeContext(), loadFont: async () => ['face'] };
    setLocale('en');
    const refused = 'Receipt text could not be prepared. Try printing again.';
    await expect(renderTextRasters({ width: 500, rows: [row] }, env)).rejects.toThrow(refused);
    await expect(renderTextRasters({ width: 384, rows: [] }, env)).rejects.toThrow(refused);
    await expect(renderTextRasters({ width: 384, rows: Array(2049).fill(row) }, env)).rejects.toThrow(refused);
    await expect(renderTextRasters({ width: 384, rows: [row] }, { ...env, loadFont: async () => [] })).rejects.toThrow(
      refused,
    );
    await expect(
      renderTextRasters({ width: 384, rows: [row] }, { ...env, loadFont: async () => Promise.reject(new Error('x')) }),
    ).rejects.toThrow(refused);
    const [raster] = await renderTextRasters({ width: 384, rows: [{ ...row, double_size: true }] }, env);
    expect(raster).toMatchObject({ width: 384, height: 64 });
    expect(atob(raster.data_base64)).toHaveLength(48 * 64);
  });
});

describe('printer settings choices', () => {
  afterEach(() => setLocale('en'));

  it('takes a tcp:// address or a device path, and says which form is expected otherwise', async () => {
    const { isPrinterTargetForm, runTestPrint } = await import('../../src/lib/printing/printerSettings');
    const forms: Array<[string, boolean]> = [
      ['tcp://192.168.1.50:9100', true],
      [' tcp://printer.local:9100 ', true],
      ['/dev/usb/lp0', true],
      ['127.0.0.1:9100', false],
      ['192.168.1.50', false],
      ['lp0', false],
      ['\\\\server\\printer', false],
    ];
    for (const [target, ok] of forms) expect(isPrinterTargetForm(target), target).toBe(ok);
    setLocale('en');
    expect(await runTestPrint('127.0.0.1:9100')).toEqual({
      ok: false,
      message:
        'Enter a network printer as tcp:// with its address and port (for example tcp://192.168.1.50:9100), or the printer’s device path (for example /dev/usb/lp0).',
    });
    expect(await runTestPrint('  ')).toEqual({ ok: false, message: 'Test print failed or printer unreachable' });
  });

  it('names the text encodings in the interface language', async () => {
    const { codepageOptions } = await import('../../src/lib/printing/printerSettings');
    setLocale('en');
    expect(codepageOptions()).toEqual([
      { value: '0', label: 'Automatic' },
      { value: '4', label: 'Arabic 4' },
      { value: '6', label: 'Arabic 6' },
      { value: '16', label: 'Arabic 16' },
      { value: '40', label: 'Arabic 40' },
    ]);
    setLocale('ar');
    expect(codepageOptions().map((o) => o.label)).toEqual(['تلقائي', 'عربي ٤', 'عربي ٦', 'عربي ١٦', 'عربي ٤٠']);
  });
});
