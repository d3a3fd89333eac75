// The open dialog of the supplier-invoice import: one file, offered among
// exactly the kinds readInvoiceFile can read (tables, PDFs and images).
import { t } from '../i18n';
import { openFileDialog } from '../native/invoke';

export const INVOICE_FILE_EXTENSIONS = ['csv', 'xlsx', 'xls', 'ods', 'pdf', 'png', 'jpg', 'jpeg', 'webp', 'bmp'];

/** The chosen invoice's absolute path, or null when the dialog was cancelled. */
export function chooseInvoiceFile(): Promise<string | null> {
  return openFileDialog({
    title: t('invoice.importAction'),
    filters: [{ name: t('invoice.fileType'), extensions: INVOICE_FILE_EXTENSIONS }],
  });
}
