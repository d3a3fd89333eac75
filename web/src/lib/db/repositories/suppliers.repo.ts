// Suppliers: the shop's vendors. Names are unique; suppliers are deactivated
// rather than deleted; each is synchronised as one snapshot that also carries
// its receipt-free stock returns. Writes need a manager with manage_suppliers
// who stays the same signed-in user (and shift) throughout.
import { getDb, isStoreRegister, session, storeCommand, uid, type Executor, type Row } from '../../runtime';
import { guardExecutor } from '../../domain/mutation';
import { inTransaction, nowIso } from '../../domain/util';
import { enqueueSync } from './syncOutbox.repo';
import { pick, trimmedOrNull } from './purchasing';

export interface SupplierRow {
  id: string;
  name: string;
  phone: string | null;
  address: string | null;
  notes: string | null;
  payment_terms_days: number;
  active: number;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  is_synced: number;
}

export interface SupplierInput {
  name: string;
  phone?: string | null;
  address?: string | null;
  notes?: string | null;
  paymentTermsDays?: number | null;
}

export type SupplierPatch = Partial<SupplierInput>;

const SUPPLIER_COLS = [
  'id',
  'name',
  'phone',
  'address',
  'notes',
  'payment_terms_days',
  'active',
  'created_at',
  'updated_at',
  'deleted_at',
  'is_synced',
];
const RETURN_COLS = [
  'id',
  'return_no',
  'supplier_id',
  'supplier_name',
  'terminal_id',
  'shift_id',
  'employee_id',
  'reason',
  'supplier_reference',
  'inventory_value',
  'supplier_credit',
  'status',
  'void_reason',
  'voided_by',
  'created_at',
  'updated_at',
];
const RETURN_ITEM_COLS = [
  'id',
  'return_id',
  'product_id',
  'title_snapshot',
  'unit',
  'qty_milli',
  'unit_cost',
  'line_total',
  'created_at',
  'updated_at',
];

function numberOrZero(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function mapSupplier(row: Row): SupplierRow {
  const text = (v: unknown) => (v === null || v === undefined ? null : String(v));
  return {
    id: String(row.id),
    name: String(row.name),
    phone: text(row.phone),
    address: text(row.address),
    notes: text(row.notes),
    payment_terms_days: numberOrZero(row.payment_terms_days),
    active: numberOrZero(row.active),
    created_at: String(row.created_at),
    updated_at: String(row.updated_at),
    deleted_at: text(row.deleted_at),
    is_synced: numberOrZero(row.is_synced),
  };
}

async function forward<T>(name: string, args: unknown[]): Promise<T> {
  return (await storeCommand(`suppliers.${name}`, args)) as T;
}

/** The supplier manager as signed in now; fails on any change of user or shift, or a lost permission. */
function requireSupplierContext(): () => void {
  const user = session.user;
  const shiftId = session.shiftId;
  const check = () => {
    if (user === null || session.user !== user || session.shiftId !== shiftId || !session.can('manage_suppliers')) {
      throw new Error('Supplier management context changed or permission denied');
    }
  };
  check();
  return check;
}

export function paymentTermsDays(value: unknown): number {
  if (value === undefined || value === null) return 0;
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0) {
    throw new Error('Payment terms must be a non-negative whole number of days');
  }
  return value;
}

function requiredName(value: unknown): string {
  const name = typeof value === 'string' ? value.trim() : '';
  if (name === '') throw new Error('Supplier name is required');
  return name;
}

/** Queues the supplier with its live stock returns and their items. */
export async function enqueueSupplierSnapshot(db: Executor, supplierId: string, enqueuedAt: string): Promise<void> {
  const rows = await db.select(`SELECT ${SUPPLIER_COLS.join(', ')} FROM suppliers WHERE id = $1`, [supplierId]);
  if (rows.length === 0) throw new Error('Supplier not found');
  const returns = await db.select(
    `SELECT ${RETURN_COLS.join(', ')} FROM supplier_returns WHERE supplier_id = $1 AND deleted_at IS NULL ORDER BY created_at, id`,
    [supplierId],
  );
  const items = returns.length
    ? await db.select(
        `SELECT ${RETURN_ITEM_COLS.map((c) => `i.${c}`).join(', ')} FROM supplier_return_items i
         JOIN supplier_returns r ON r.id = i.return_id
         WHERE r.supplier_id = $1 AND r.deleted_at IS NULL AND i.deleted_at IS NULL ORDER BY i.created_at, i.id`,
        [supplierId],
      )
    : [];
  await enqueueSync(
    db,
    'supplier',
    supplierId,
    {
      ...mapSupplier(rows[0]),
      returns: returns.map((r) => ({
        ...pick(r, RETURN_COLS),
        items: items.filter((i) => i.return_id === r.id).map((i) => pick(i, RETURN_ITEM_COLS)),
      })),
    },
    enqueuedAt,
  );
}

async function readBack(tx: Executor, id: string, missing: string): Promise<void> {
  const rows = await tx.select('SELECT id FROM suppliers WHERE id = $1', [id]);
  if (rows.length === 0) throw new Error(missing);
}

export async function listSuppliers(includeInactive = false): Promise<SupplierRow[]> {
  if (isStoreRegister()) return forward('listSuppliers', [includeInactive]);
  const db = await getDb();
  const rows = await db.select(
    `SELECT ${SUPPLIER_COLS.join(', ')} FROM suppliers
     WHERE deleted_at IS NULL AND ($1 OR active = 1) ORDER BY active = 1 DESC, name, id`,
    [includeInactive === true],
  );
  return rows.map(mapSupplier);
}

export async function getSupplier(id: string): Promise<SupplierRow | null> {
  if (isStoreRegister()) return forward('getSupplier', [id]);
  const db = await getDb();
  const rows = await db.select(`SELECT ${SUPPLIER_COLS.join(', ')} FROM suppliers WHERE id = $1`, [id]);
  return rows.length === 0 ? null : mapSupplier(rows[0]);
}

export async function createSupplier(input: SupplierInput): Promise<string> {
  if (isStoreRegister()) return forward('createSupplier', [input]);
  const check = requireSupplierContext();
  const name = requiredName(input?.name);
  const terms = paymentTermsDays(input?.paymentTermsDays);
  const id = uid();
  const now = nowIso();
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    await tx.execute(
      `INSERT INTO suppliers (id, name, phone, address, notes, payment_terms_days, active, created_at, updated_at, is_synced)
       VALUES ($1, $2, $3, $4, $5, $6, 1, $7, $7, 0)`,
      [id, name, trimmedOrNull(input.phone), trimmedOrNull(input.address), trimmedOrNull(input.notes), terms, now],
    );
    await readBack(tx, id, 'Supplier was not created');
    await enqueueSupplierSnapshot(tx, id, now);
  });
  return id;
}

export async function updateSupplier(id: string, patch: SupplierPatch): Promise<void> {
  if (isStoreRegister()) return forward('updateSupplier', [id, patch]);
  const check = requireSupplierContext();
  const assignments: string[] = [];
  const values: unknown[] = [];
  const assign = (column: string, value: unknown) => {
    values.push(value);
    assignments.push(`${column} = $${values.length}`);
  };
  const has = (key: keyof SupplierPatch) =>
    patch !== null && typeof patch === 'object' && Object.prototype.hasOwnProperty.call(patch, key);
  if (has('name')) assign('name', requiredName(patch.name));
  if (has('phone')) assign('phone', trimmedOrNull(patch.phone));
  if (has('address')) assign('address', trimmedOrNull(patch.address));
  if (has('notes')) assign('notes', trimmedOrNull(patch.notes));
  if (has('paymentTermsDays')) assign('payment_terms_days', paymentTermsDays(patch.paymentTermsDays));
  if (assignments.length === 0) return;
  const now = nowIso();
  assign('updated_at', now);
  assignments.push('is_synced = 0');
  values.push(id);
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    await tx.execute(`UPDATE suppliers SET ${assignments.join(', ')} WHERE id = $${values.length}`, values);
    await readBack(tx, id, 'Supplier not found');
    await enqueueSupplierSnapshot(tx, id, now);
  });
}

export async function setSupplierActive(id: string, active: boolean): Promise<void> {
  if (isStoreRegister()) return forward('setSupplierActive', [id, active]);
  const check = requireSupplierContext();
  const now = nowIso();
  await inTransaction(async (raw) => {
    const tx = guardExecutor(raw, check);
    await tx.execute('UPDATE suppliers SET active = $2, updated_at = $3, is_synced = 0 WHERE id = $1', [
      id,
      active ? 1 : 0,
      now,
    ]);
    await readBack(tx, id, 'Supplier not found');
    await enqueueSupplierSnapshot(tx, id, now);
  });
}
