// The records of the merchandise analysis: the events it reads, their sums
// per bucket, and the result a read returns. The read (./analysis.repo) and
// the summing (./analysisSums) both speak them; the reports screen draws
// them.
export type AnalysisEventKind = 'sale' | 'refund' | 'purchase' | 'purchaseReturn' | 'supplierReturn';

export interface AnalysisProduct {
  id: string;
  title: string;
  sku: string;
  barcodes: string[];
  categoryId: string;
  category: string;
  unit: string;
  active: boolean;
}

export interface AnalysisEvent {
  id: string;
  transactionId: string;
  kind: AnalysisEventKind;
  number: number;
  date: string;
  productId: string;
  title: string;
  supplierKey: string;
  supplier: string;
  reference: string;
  qty: number;
  sales: number;
  tax: number;
  cogs: number;
  spending: number;
}

/**
 * The events of one product, kind, supplier and time bucket, summed. Bucket 0
 * is before the first split, bucket i from split i - 1 (inclusive) to split
 * i, or to the end of the range.
 */
export interface AnalysisSum {
  bucket: number;
  productId: string;
  kind: AnalysisEventKind;
  supplierKey: string;
  supplier: string;
  /** A line title of these events: the placeholder's title for a product not in the catalogue. */
  title: string;
  count: number;
  qty: number;
  sales: number;
  tax: number;
  cogs: number;
  spending: number;
}

export interface AnalysisResult {
  products: AnalysisProduct[];
  categories: { id: string; name: string }[];
  suppliers: { key: string; name: string; productIds: string[] }[];
  /** The instants the sums are bucketed at (absent: the result has events only). */
  splits?: string[];
  sums?: AnalysisSum[];
  /** The per-line events, when they were asked for. */
  events?: AnalysisEvent[];
}
