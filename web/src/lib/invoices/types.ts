// The shapes the invoice import passes around: the document a file is read
// into (cells or plain text, nothing interpreted yet) and the review lines
// guessed from it.

/** What the native reader or the OCR returns for one file. */
export interface InvoiceDocument {
  /** The file's extension in lower case: csv, xlsx, xls, ods, pdf, or an image type. */
  format: string;
  /** Table content, one array of cell texts per row; empty for PDF and images. */
  rows: string[][];
  /** Plain text of a PDF or of an image; empty for tables. */
  text: string;
}

/** One line guessed from the document, before the manager reviews it. */
export interface ReviewLine {
  /** The raw row (cells joined with " | ") or text line it came from. */
  source: string;
  description: string;
  barcode: string;
  /** Thousandths of a unit, or null when the quantity could not be read. */
  qtyMilli: number | null;
  /** Minor units, or null when the cost could not be read. */
  unitCostMinor: number | null;
}

/** Cell index of each role in a table; -1 when the table has no such column. */
export interface ColumnMap {
  description: number;
  barcode: number;
  qty: number;
  cost: number;
}
