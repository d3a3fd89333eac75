// The printable receipt document the native receipt commands read, and how a
// sale or a report becomes one. The drawer pulse is always stated explicitly:
// the native side would otherwise open the drawer for any document that
// lists a cash payment, reprints and reports included.
import { getSetting } from '../db/repositories/settings.repo';
import { roundMulDiv } from '../domain/money';
import { parseReceiptLogo, type ReceiptLogo } from '../domain/receiptLogo';
import { currentLocale, t } from '../i18n';
import type { SaleReceipt } from '../db/repositories/sales.repo';

export type { ReceiptLogo };

export interface ReceiptLabels {
  receipt: string;
  cashier: string;
  tax_id: string;
  item: string;
  amount: string;
  quantity: string;
  subtotal: string;
  discount: string;
  tax: string;
  total: string;
  change: string;
}

export interface ReceiptItem {
  title: string;
  qty_text: string;
  line_total_minor: number;
}

export interface ReceiptPayment {
  method_text: string;
  amount_minor: number;
}

export interface ReceiptData {
  store_name: string;
  store_logo?: ReceiptLogo | null;
  labels: ReceiptLabels;
  text_rasters?: ReceiptLogo[];
  show_payment_details?: boolean;
  store_address: string | null;
  tax_id: string | null;
  receipt_no: number;
  /** A report's heading, printed where a sale's receipt number goes. */
  report_title?: string;
  cashier: string;
  created_at: string;
  items: ReceiptItem[];
  subtotal_minor: number;
  discount_minor: number;
  tax_minor: number;
  total_minor: number;
  payments: ReceiptPayment[];
  change_minor: number;
  footer_note: string | null;
  paper_mm: 58 | 80;
  codepage: number | null;
  rtl: boolean;
  kick_drawer: boolean;
}

export interface PrinterSettings {
  target: string;
  paperMm: 58 | 80;
  codepage: number | null;
  rtl: boolean;
  logo: ReceiptLogo | null;
  storeName: string;
  storeAddress: string | null;
  taxId: string | null;
  footer: string | null;
}

/** Thousandths as printed: 1500 → "1.5", 250 → "0.25", −2000 → "-2". */
export function qtyText(qtyMilli: number): string {
  const abs = Math.abs(qtyMilli);
  const whole = Math.floor(abs / 1000);
  const rest = abs % 1000;
  const body = rest === 0 ? String(whole) : `${whole}.${String(rest).padStart(3, '0').replace(/0+$/, '')}`;
  return qtyMilli < 0 ? `-${body}` : body;
}

/**
 * The shop's local date and time of a stored UTC stamp, "YYYY-MM-DD HH:MM:SS".
 * The till's clock is the shop's clock; printing the raw UTC text would put
 * an evening sale on the next day's receipt.
 */
export function receiptLocalTime(iso: string | null | undefined, now: Date = new Date()): string {
  const parsed = iso ? new Date(iso) : now;
  const when = Number.isNaN(parsed.getTime()) ? now : parsed;
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return (
    `${p(when.getFullYear(), 4)}-${p(when.getMonth() + 1)}-${p(when.getDate())} ` +
    `${p(when.getHours())}:${p(when.getMinutes())}:${p(when.getSeconds())}`
  );
}

export function receiptLabels(): ReceiptLabels {
  return {
    receipt: t('receipt.number'),
    cashier: t('receipt.cashier'),
    tax_id: t('settings.taxId'),
    item: t('receipt.item'),
    amount: t('receipt.amount'),
    quantity: t('receipt.quantity'),
    subtotal: t('receipt.subtotal'),
    discount: t('receipt.discount'),
    tax: t('receipt.tax'),
    total: t('receipt.total'),
    change: t('receipt.change'),
  };
}

export function paymentMethodText(method: string): string {
  return t(['payment', 'method', method].join('.'));
}

function present(value: string | null): string | null {
  return value === null ? null : value;
}

export async function readPrinterSettings(): Promise<PrinterSettings> {
  const [target, paper, codepage, rtl, logo, storeName, storeAddress, taxId, footer] = await Promise.all(
    [
      'printer_target',
      'paper_mm',
      'receipt_codepage',
      'receipt_rtl',
      'receipt_logo',
      'store_name',
      'store_address',
      'tax_id',
      'receipt_footer',
    ].map((key) => getSetting(key)),
  );
  const page = codepage === null || codepage.trim() === '' || codepage.trim() === '0' ? null : Number(codepage);
  return {
    target: (target ?? '').trim(),
    paperMm: paper === '58' ? 58 : 80,
    codepage: page !== null && Number.isInteger(page) && page >= 0 && page <= 255 ? page : null,
    rtl: currentLocale() === 'ar' || rtl === '1',
    logo: parseReceiptLogo(logo),
    storeName: storeName ?? t('app.name'),
    storeAddress: present(storeAddress),
    taxId: present(taxId),
    footer,
  };
}

/** The frame every printout shares: store, labels, paper, code page, direction and logo. */
export function baseDocument(
  settings: PrinterSettings,
): Omit<
  ReceiptData,
  'receipt_no' | 'cashier' | 'created_at' | 'items' | 'subtotal_minor' | 'total_minor' | 'payments' | 'footer_note'
> {
  return {
    store_name: settings.storeName,
    store_logo: settings.logo,
    labels: receiptLabels(),
    store_address: settings.storeAddress,
    tax_id: settings.taxId,
    discount_minor: 0,
    tax_minor: 0,
    change_minor: 0,
    paper_mm: settings.paperMm,
    codepage: settings.codepage,
    rtl: settings.rtl,
    kick_drawer: false,
  };
}

export function saleReceiptDocument(receipt: SaleReceipt, settings: PrinterSettings, openDrawer: boolean): ReceiptData {
  // Cash taken or cash paid back (a refund checkout) both need the drawer.
  const hasCash = receipt.payments.some((p) => p.method === 'cash' && p.amount !== 0);
  return {
    ...baseDocument(settings),
    receipt_no: receipt.result.receiptNo,
    cashier: receipt.cashier,
    created_at: receiptLocalTime(receipt.createdAt),
    items: receipt.lines.map((line) => ({
      title: line.title,
      qty_text: qtyText(line.qtyMilli),
      line_total_minor: roundMulDiv(line.qtyMilli, line.unitPrice, 1000) - line.lineDiscount,
    })),
    subtotal_minor: receipt.totals.subtotal,
    discount_minor: receipt.totals.discountTotal,
    tax_minor: receipt.totals.taxTotal,
    total_minor: receipt.totals.total,
    payments: receipt.payments.map((p) => ({ method_text: paymentMethodText(p.method), amount_minor: p.amount })),
    change_minor: receipt.result.changeGiven,
    // The settings screen saves the field even when it is left empty: empty
    // means the shop chose no footer of its own, so the default stays.
    footer_note: settings.footer !== null && settings.footer.trim() !== '' ? settings.footer : t('receipt.thankYou'),
    kick_drawer: openDrawer && hasCash,
  };
}
