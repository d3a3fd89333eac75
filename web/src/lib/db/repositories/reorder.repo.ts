// Reorder planning: quantities suggested from the last seven days of sales
// and the low-stock thresholds, and purchase-order drafts a manager builds
// from them. A draft is a plan only: it receives no stock and creates no
// payable, and it is neither soft-deleted nor synchronised.
//
// Every operation needs manage_inventory and the same signed-in user object
// and shift throughout. On a register the operations run on the store; the
// suggestions are sent only their date, as ISO text, which the store turns
// back into a date.
import { getDb, isStoreRegister, session, storeCommand, uid, type Row } from '../../runtime';
import { requireSafeMoney, roundBigIntDiv } from '../../domain/money';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { listProducts } from './products.repo';
import type { Product } from './stock';

// ---------------------------------------------------------------- types

export interface ReorderDraftLine {
  productId: string;
  qtyMilli: number;
  unitCostMinor: number;
  sold7Milli: number;
  onHandMilli: number;
}

export interface ReorderSuggestion {
  product: Product;
  sold7Milli: number;
  onHandMilli: number;
  targetMilli: number;
  suggestedQtyMilli: number;
}

export interface ReorderDraft {
  id: string;
  supplierId: string | null;
  note: string;
  lines: ReorderDraftLine[];
  createdBy: string;
  createdAt: string;
  updatedAt: string;
}

export interface ReorderDraftSave {
  id?: string;
  createId?: string;
  supplierId: string | null;
  note: string;
  lines: ReorderDraftLine[];
}

export const REORDER_WINDOW_MS = 604_800_000;
export const MAX_REORDER_LINES = 200;
export const MAX_REORDER_NOTE = 1_000;
const MAX_THRESHOLD_UNITS = Math.floor(Number.MAX_SAFE_INTEGER / 1000);
const MAX_SALES_MILLI = Math.floor(Number.MAX_SAFE_INTEGER / 2);

// ---------------------------------------------------------------- guard

function currentAction(): () => void {
  const user = session.user;
  const shiftId = session.shiftId;
  const check = () => {
    if (!session.can('manage_inventory')) throw new Error('Inventory permission required');
    if (user === null || session.user !== user || session.shiftId !== shiftId) {
      throw new Error('Reorder cashier context changed');
    }
  };
  check();
  return check;
}

// ---------------------------------------------------------------- pure helpers

const safe = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value);

/**
 * The quantity to order for a product that sold `soldMilli` (net) in seven
 * days: enough for fourteen days at that rate, or the low-stock threshold if
 * higher, minus what is on hand; whole units for piece products. Null when
 * nothing is needed or the figures cannot be trusted.
 */
export function suggestedReorderQty(
  product: Pick<Product, 'active' | 'stock_qty_milli' | 'low_stock_threshold' | 'unit'>,
  soldMilli: number,
): { sold7Milli: number; onHandMilli: number; targetMilli: number; suggestedQtyMilli: number } | null {
  if (Number(product.active) !== 1 || !safe(product.stock_qty_milli) || !safe(soldMilli)) return null;
  const sales = Math.max(0, soldMilli);
  const threshold = product.low_stock_threshold;
  const thresholdMilli = safe(threshold) && threshold > 0 && threshold <= MAX_THRESHOLD_UNITS ? threshold * 1000 : 0;
  if (sales > MAX_SALES_MILLI) return null;
  const target = Math.max(thresholdMilli, 2 * sales);
  const gap = target - product.stock_qty_milli;
  if (!(gap > 0) || !safe(gap)) return null;
  const suggested = product.unit === 'piece' ? Math.ceil(gap / 1000) * 1000 : gap;
  if (!safe(suggested)) return null;
  return { sold7Milli: sales, onHandMilli: product.stock_qty_milli, targetMilli: target, suggestedQtyMilli: suggested };
}

/** Sum of the lines' quantity × unit cost, each rounded to a minor unit; refuses a total outside the safe range. */
export function reorderDraftTotal(lines: readonly Pick<ReorderDraftLine, 'qtyMilli' | 'unitCostMinor'>[]): number {
  let total = 0n;
  for (const line of lines) {
    total += BigInt(roundBigIntDiv(BigInt(line.qtyMilli) * BigInt(line.unitCostMinor), 1000n));
  }
  if (total > BigInt(Number.MAX_SAFE_INTEGER) || total < -BigInt(Number.MAX_SAFE_INTEGER)) {
    throw new Error('Reorder draft total is too large');
  }
  return Number(total);
}

function validateLines(value: unknown): ReorderDraftLine[] {
  if (!Array.isArray(value) || value.length < 1 || value.length > MAX_REORDER_LINES) {
    throw new Error('A draft needs 1 to 200 lines');
  }
  const seen = new Set<string>();
  const lines: ReorderDraftLine[] = [];
  for (const raw of value as unknown[]) {
    const line = (raw ?? {}) as Record<string, unknown>;
    const productId = typeof line.productId === 'string' ? line.productId : '';
    if (productId.trim() === '' || seen.has(productId)) throw new Error('Duplicate or missing product');
    seen.add(productId);
    if (!safe(line.qtyMilli) || line.qtyMilli <= 0 || !safe(line.sold7Milli) || !safe(line.onHandMilli)) {
      throw new Error('Invalid reorder quantity');
    }
    const cost = requireSafeMoney(line.unitCostMinor, 'Reorder unit cost');
    if (cost < 0) throw new Error('Invalid reorder unit cost');
    lines.push({
      productId,
      qtyMilli: line.qtyMilli,
      unitCostMinor: cost,
      sold7Milli: line.sold7Milli,
      onHandMilli: line.onHandMilli,
    });
  }
  try {
    reorderDraftTotal(lines);
  } catch {
    throw new Error('Reorder draft total is too large');
  }
  return lines;
}

// ---------------------------------------------------------------- operations

/** The products that need reordering as of `date`, most needed first. */
export async function listReorderSuggestions(
  date: Date = new Date(),
  products?: readonly Product[],
): Promise<ReorderSuggestion[]> {
  if (isStoreRegister()) {
    return (await storeCommand('reorder.listReorderSuggestions', [date.toISOString()])) as ReorderSuggestion[];
  }
  const check = currentAction();
  const end = date.getTime();
  if (!Number.isFinite(end)) throw new Error('Invalid reorder date');
  const from = new Date(end - REORDER_WINDOW_MS).toISOString();
  const to = date.toISOString();
  const db = guardExecutor(await getDb(), check);
  const [list, soldRows] = await Promise.all([
    products ? Promise.resolve([...products]) : listProducts(),
    db.select<{ product_id: unknown; sold: unknown }>(
      `SELECT i.product_id, SUM(i.qty_milli) AS sold
         FROM sale_items i JOIN sales s ON s.id = i.sale_id
        WHERE i.deleted_at IS NULL AND i.product_id IS NOT NULL
          AND s.deleted_at IS NULL AND s.status IN ('completed', 'refunded')
          AND s.created_at >= $1 AND s.created_at < $2
        GROUP BY i.product_id`,
      [from, to],
    ),
  ]);
  check();
  const sold = new Map<string, number>();
  for (const row of soldRows) sold.set(String(row.product_id), Number(row.sold));
  const suggestions: ReorderSuggestion[] = [];
  for (const product of list) {
    const figures = suggestedReorderQty(product, sold.get(product.id) ?? 0);
    if (figures) suggestions.push({ product, ...figures });
  }
  suggestions.sort(
    (a, b) => b.suggestedQtyMilli - a.suggestedQtyMilli || a.product.title.localeCompare(b.product.title),
  );
  return suggestions;
}

function mapDraft(row: Row): ReorderDraft {
  let parsed: unknown;
  try {
    parsed = JSON.parse(String(row.lines_json));
  } catch {
    throw new Error('A draft needs 1 to 200 lines');
  }
  return {
    id: String(row.id),
    supplierId: row.supplier_id === null || row.supplier_id === undefined ? null : String(row.supplier_id),
    note: String(row.note ?? ''),
    lines: validateLines(parsed),
    createdBy: String(row.created_by),
    createdAt: String(row.created_at),
    updatedAt: String(row.updated_at),
  };
}

/** The 50 most recently updated drafts of every employee; one corrupt draft fails the listing. */
export async function listReorderDrafts(): Promise<ReorderDraft[]> {
  if (isStoreRegister()) return (await storeCommand('reorder.listReorderDrafts', [])) as ReorderDraft[];
  const check = currentAction();
  const db = guardExecutor(await getDb(), check);
  const rows = await db.select(
    `SELECT id, supplier_id, note, lines_json, created_by, created_at, updated_at
       FROM reorder_drafts ORDER BY updated_at DESC, id DESC LIMIT 50`,
  );
  return rows.map(mapDraft);
}

/** Creates (`createId`, repeatable) or updates (`id`) a draft; returns its id. */
export async function saveReorderDraft(request: ReorderDraftSave): Promise<string> {
  if (isStoreRegister()) return (await storeCommand('reorder.saveReorderDraft', [request])) as string;
  const check = currentAction();
  const employeeId = session.user!.id;
  const lines = validateLines(
    Array.isArray(request?.lines) ? request.lines.map((line) => ({ ...line })) : request?.lines,
  );
  const rawNote = typeof request?.note === 'string' ? request.note : '';
  if (rawNote.length > MAX_REORDER_NOTE) throw new Error('Draft note is too long');
  const hasId = request.id !== undefined && request.id !== null;
  const hasCreate = request.createId !== undefined && request.createId !== null;
  const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';
  if ((hasId && hasCreate) || (hasId && blank(request.id)) || (hasCreate && blank(request.createId))) {
    throw new Error('Invalid draft identity');
  }
  const id = hasId ? request.id!.trim() : hasCreate ? request.createId!.trim() : uid();
  const supplierId =
    typeof request.supplierId === 'string' && request.supplierId.trim() !== '' ? request.supplierId.trim() : null;
  const note = rawNote.trim();
  const linesJson = JSON.stringify(lines);
  const now = nowIso();
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    const rows = await tx.select('SELECT supplier_id, note, lines_json, created_by FROM reorder_drafts WHERE id = $1', [
      id,
    ]);
    if (hasId) {
      if (rows.length === 0) throw new Error('Draft not found');
      await tx.execute(
        'UPDATE reorder_drafts SET supplier_id = $2, note = $3, lines_json = $4, updated_at = $5 WHERE id = $1',
        [id, supplierId, note, linesJson, now],
      );
      return;
    }
    if (rows.length > 0) {
      const row = rows[0];
      const same =
        String(row.created_by) === employeeId &&
        (row.supplier_id ?? null) === supplierId &&
        String(row.note) === note &&
        String(row.lines_json) === linesJson;
      if (!same) throw new Error('Draft identity belongs to a different request');
      return;
    }
    await tx.execute(
      `INSERT INTO reorder_drafts (id, supplier_id, note, lines_json, created_by, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $6)`,
      [id, supplierId, note, linesJson, employeeId, now],
    );
  });
  return id;
}
