// The receipt printer's settings helpers: the text-encoding choices, saving
// printer keys (the settings page saves them with all its fields), and the
// test print and drawer test with their outcome texts.
import { setSettings } from '../db/repositories/settings.repo';
import { session } from '../runtime';
import { t } from '../i18n';
import { printTestReceipt, testCashDrawer } from './printing';

export const RECEIPT_CODEPAGES = [4, 6, 16, 40] as const;

export interface PrinterSettingsForm {
  printer_target: string;
  paper_mm: '80' | '58';
  receipt_codepage: string;
  receipt_rtl: boolean;
  auto_print_receipt: boolean;
  receipt_footer: string;
  receipt_logo: string;
}

/** Saves the changed fields as settings texts (the address trimmed). */
export async function savePrinterSettings(changes: Partial<PrinterSettingsForm>): Promise<void> {
  const values: Record<string, string> = {};
  for (const [key, value] of Object.entries(changes)) {
    if (value === undefined) continue;
    if (key === 'printer_target') values[key] = String(value).trim();
    else if (typeof value === 'boolean') values[key] = value ? '1' : '0';
    else values[key] = String(value);
  }
  await setSettings(values);
}

/** The text-encoding choices: automatic, or one of the Arabic code pages. */
export function codepageOptions(): { value: string; label: string }[] {
  return [
    { value: '0', label: t('settings.codepage.ascii') },
    ...RECEIPT_CODEPAGES.map((page) => ({
      value: String(page),
      label: t('settings.codepageArabic', { codepage: page }),
    })),
  ];
}

/**
 * Whether the address has one of the two forms the printer transport takes:
 * tcp:// and the network printer's address and port, or an absolute device
 * path. Anything else ("127.0.0.1:9100", "lp0") would fail at the printer
 * with no hint of why.
 */
export function isPrinterTargetForm(target: string): boolean {
  const value = target.trim();
  return value.startsWith('tcp://') || value.startsWith('/');
}

/** What a test of the address says before anything is sent; null when it may be tried. */
function targetRefusal(target: string, failure: string): { ok: false; message: string } | null {
  if (target.trim() === '') return { ok: false, message: t(failure) };
  if (!isPrinterTargetForm(target)) return { ok: false, message: t('settings.printerTargetForm') };
  return null;
}

/** The test print's outcome text, for the address the form shows. */
export async function runTestPrint(target: string): Promise<{ ok: boolean; message: string }> {
  const refused = targetRefusal(target, 'settings.testPrintFailed');
  if (refused) return refused;
  try {
    if (await printTestReceipt(target)) return { ok: true, message: t('settings.testPrintSuccess') };
  } catch {
    // Reported as the one failure text below.
  }
  return { ok: false, message: t('settings.testPrintFailed') };
}

export function canTestDrawer(): boolean {
  return session.can('open_drawer');
}

/** The drawer test; refused without the drawer permission. */
export async function runDrawerTest(target: string): Promise<{ ok: boolean; message: string }> {
  if (!canTestDrawer()) return { ok: false, message: t('settings.testDrawerFailed') };
  const refused = targetRefusal(target, 'settings.testDrawerFailed');
  if (refused) return refused;
  try {
    if (await testCashDrawer(target)) return { ok: true, message: t('settings.testDrawerSuccess') };
  } catch {
    // Reported as the one failure text below.
  }
  return { ok: false, message: t('settings.testDrawerFailed') };
}
