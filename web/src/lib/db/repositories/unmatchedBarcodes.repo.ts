// The review queue of barcodes scanned at the checkout that matched no
// product. It is local to the database it is written in: nothing here is
// synchronised, and it never creates a sale, a product or a stock movement.
import { getDb, isStoreRegister, storeCommand } from '../../runtime';
import { captureMutationContext, inMutation } from '../../domain/mutation';
import { normalizeArabicDigits, nowIso } from '../../domain/util';
import { addAdditionalBarcode } from './productOps';
import { clearProductSearchCache } from './productSearch';

export interface UnmatchedBarcode {
  barcode: string;
  scan_count: number;
  first_seen_at: string;
  last_seen_at: string;
}

export const MAX_UNMATCHED_BARCODE_LENGTH = 128;
const LIST_LIMIT = 100;

export function normalizedCode(raw: unknown): string {
  const code = typeof raw === 'string' ? normalizeArabicDigits(raw.trim()) : '';
  if (code === '' || code.length > MAX_UNMATCHED_BARCODE_LENGTH) throw new Error('Invalid barcode');
  return code;
}

function inventoryContext() {
  return captureMutationContext('manage_inventory', 'Inventory permission required');
}

/** Counts one more scan of an unknown code; a dismissed or resolved code returns to the queue. */
export async function recordUnmatchedBarcode(raw: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('unmatchedBarcodes.recordUnmatchedBarcode', [raw]);
    return;
  }
  const code = normalizedCode(raw);
  const db = await getDb();
  await db.execute(
    `INSERT INTO unmatched_barcodes (barcode, first_seen_at, last_seen_at) VALUES ($1, $2, $2)
     ON CONFLICT (barcode) DO UPDATE SET scan_count = scan_count + 1, last_seen_at = excluded.last_seen_at,
       status = 'pending', resolved_at = NULL`,
    [code, nowIso()],
  );
}

/** The pending codes, most recently seen first. */
export async function listUnmatchedBarcodes(): Promise<UnmatchedBarcode[]> {
  if (isStoreRegister())
    return (await storeCommand('unmatchedBarcodes.listUnmatchedBarcodes', [])) as UnmatchedBarcode[];
  const check = inventoryContext();
  const db = await getDb();
  const rows = await db.select<UnmatchedBarcode>(
    `SELECT barcode, scan_count, first_seen_at, last_seen_at FROM unmatched_barcodes
     WHERE status = 'pending' ORDER BY last_seen_at DESC, barcode LIMIT ${LIST_LIMIT}`,
  );
  check();
  return rows.map((row) => ({
    barcode: String(row.barcode),
    scan_count: Number(row.scan_count),
    first_seen_at: String(row.first_seen_at),
    last_seen_at: String(row.last_seen_at),
  }));
}

async function closeEntry(raw: string, status: 'dismissed' | 'resolved'): Promise<void> {
  const check = inventoryContext();
  const code = normalizedCode(raw);
  await inMutation(check, async (tx) => {
    await tx.execute(
      `UPDATE unmatched_barcodes SET status = $1, resolved_at = $2 WHERE barcode = $3 AND status = 'pending'`,
      [status, nowIso(), code],
    );
  });
}

export async function dismissUnmatchedBarcode(raw: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('unmatchedBarcodes.dismissUnmatchedBarcode', [raw]);
    return;
  }
  await closeEntry(raw, 'dismissed');
}

export async function resolveUnmatchedBarcode(raw: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('unmatchedBarcodes.resolveUnmatchedBarcode', [raw]);
    return;
  }
  await closeEntry(raw, 'resolved');
}

/** Makes the code an additional barcode of the product and resolves its entry, in one transaction. */
export async function linkUnmatchedBarcode(raw: string, productId: string): Promise<void> {
  if (isStoreRegister()) {
    await storeCommand('unmatchedBarcodes.linkUnmatchedBarcode', [raw, productId]);
    return;
  }
  const check = inventoryContext();
  const code = normalizedCode(raw);
  await addAdditionalBarcode(productId, code, async (tx) => {
    check();
    await tx.execute(
      `UPDATE unmatched_barcodes SET status = 'resolved', resolved_at = $1 WHERE barcode = $2 AND status = 'pending'`,
      [nowIso(), code],
    );
    check();
  });
  clearProductSearchCache();
}
