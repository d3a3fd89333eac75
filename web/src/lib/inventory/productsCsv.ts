// The products CSV actions of the catalogue screens: the native preview,
// import with undo, undo and export commands (only where this PC holds its
// own database, never in register mode), the file dialogs they start from,
// and the template file. Every call sends the signed-in session's token and
// needs manage_inventory first.
import { invoke, openFileDialog } from '../native/invoke';
import { isStoreRegister } from '../store/callPath';
import { session } from '../runtime';
import { t } from '../i18n';

export interface PreviewRow {
  sku: string;
  title: string;
  barcode: string | null;
  category: string | null;
  cost_price: string;
  selling_price: string;
  stock_qty: string;
  unit: string;
  disposition: 'new' | 'update' | 'skip';
  error: string | null;
}

export interface PreviewResult {
  rows: PreviewRow[];
  new_count: number;
  update_count: number;
  skip_count: number;
  total_count: number;
}

export interface ImportSummary {
  imported: number;
  updated: number;
  skipped: number;
}

export interface ImportWithUndoResult {
  summary: ImportSummary;
  snapshot_id: string;
  affected_skus: string[];
}

export const CSV_HEADER =
  'sku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,unit';
/** The template a shop fills in: a byte-order mark (so spreadsheets read it as UTF-8), the header, a line break. */
export const CSV_TEMPLATE = `\ufeff${CSV_HEADER}\n`;
const CSV_FILTERS = [{ name: 'CSV', extensions: ['csv'] }];

export function csvAvailable(): boolean {
  return !isStoreRegister();
}

function token(): string {
  if (isStoreRegister()) throw new Error(t('store.csvUnavailable'));
  if (!session.can('manage_inventory')) throw new Error('Inventory permission required');
  return String(session.user?.session_token ?? '');
}

export async function previewProductsCsv(path: string): Promise<PreviewResult> {
  return invoke<PreviewResult>('preview_products_csv', { path, sessionToken: token() });
}

export async function importProductsCsvWithUndo(path: string): Promise<ImportWithUndoResult> {
  return invoke<ImportWithUndoResult>('import_products_csv_with_undo', { path, sessionToken: token() });
}

export async function undoProductsCsvImport(snapshotId: string): Promise<number> {
  return invoke<number>('undo_products_csv_import', { snapshotId, sessionToken: token() });
}

export async function exportProductsCsv(path: string): Promise<number> {
  return invoke<number>('export_products_csv', { path, sessionToken: token() });
}

/** The CSV file to import, or null when the dialog was cancelled. */
export function chooseCsvToImport(): Promise<string | null> {
  return openFileDialog({ title: t('inventory.importCsv'), filters: CSV_FILTERS });
}

/** Where to save a CSV file, or null when the dialog was cancelled. */
export async function chooseCsvDestination(defaultName: string, title: string): Promise<string | null> {
  const chosen = await invoke<string | null>('shell:dialog.save', {
    title,
    defaultPath: defaultName,
    filters: CSV_FILTERS,
  });
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}

export async function writeCsvTemplate(path: string): Promise<void> {
  await invoke('shell:fs.writeTextFile', { path, contents: CSV_TEMPLATE });
}

/** A native CSV failure as the shop's staff read it: the known texts in the current language, others as they are. */
export function csvFailureText(message: string): string {
  if (message.startsWith('Unexpected CSV header')) return t('inventory.csvBadHeader', { columns: CSV_HEADER });
  if (message.startsWith('Open CSV: ')) return t('inventory.csvOpenFailed');
  const broken = /^Read CSV: .*? line (\d+)/.exec(message);
  if (broken) return t('inventory.csvBroken', { line: broken[1] });
  if (message.startsWith('Snapshot not found')) return t('inventory.csvUndoGone');
  if (message.startsWith('Product was removed or replaced since import: ')) {
    return t('inventory.csvUndoBlocked', {
      sku: message.slice('Product was removed or replaced since import: '.length),
    });
  }
  if (message.startsWith('Database not found')) return t('inventory.csvNoDatabase');
  // SQLite's words for a full disk, and the system's.
  if (message.includes('database or disk is full') || message.includes('No space left on device')) {
    return t('inventory.csvDiskFull');
  }
  if (message === 'Inventory permission required' || message.startsWith('Permission required')) {
    return t('inventory.permissionRequired');
  }
  if (message === t('store.csvUnavailable')) return message;
  return t('inventory.csvFailed', { message });
}
