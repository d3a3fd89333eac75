// The inventory page's dialogs: adjust stock, archive, stock history, the
// categories, and the preview of a products CSV before it is imported.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast, type ToastMessage } from '../../lib/i18n/toast';
import { formatQuantity, normalizeEntry } from '../../lib/checkout/text';
import {
  adjustStock,
  archiveProduct,
  listProductStockMovements,
  type Product,
  type ProductStockMovement,
} from '../../lib/db/repositories/products.repo';
import {
  createCategory,
  deleteCategory,
  listCategories,
  updateCategory,
  type Category,
} from '../../lib/db/repositories/categories.repo';
import { readQuantity } from '../../lib/inventory/productForm';
import type { PreviewResult } from '../../lib/inventory/productsCsv';
import { session } from '../../shell/desktop';
import { DialogActions, Modal } from '../../ui/Modal';
import { actionContext, productWriteFailureKey } from '../../ui/catalogueGuard';
import { ScrollTable } from '../../ui/ScrollTable';
import { Quantity } from '../../ui/bidi';

const REASONS = ['purchase', 'manual_adjust', 'stock_count'] as const;

export function AdjustStockDialog(props: { product: Product; onDone: (changed: boolean) => void }) {
  const { product } = props;
  const [delta, setDelta] = useState('');
  const [reason, setReason] = useState<(typeof REASONS)[number]>('manual_adjust');
  const [invalid, setInvalid] = useState(false);
  const { busy, write } = useProductWrite(props.onDone);
  const submit = async () => {
    const deltaMilli = readQuantity(delta.replace(/\u2212/g, '-'), product.unit, true);
    if (deltaMilli === null) {
      setInvalid(true);
      return;
    }
    await write(
      () =>
        adjustStock({
          productId: product.id,
          deltaMilli,
          reason,
          employeeId: session.user?.id ?? null,
          expectedUpdatedAt: product.updated_at,
        }),
      { key: 'inventory.stockUpdated', values: { title: product.title } },
      () => toast.error({ key: 'inventory.adjustFailed' }),
    );
  };
  return (
    <ProductFormDialog
      id="adjust-dialog"
      editor
      title={t('adjust.title')}
      submitId="adjust-save"
      submitClass="primary"
      submitLabel={t('common.save')}
      busy={busy}
      onSubmit={submit}
      onDone={props.onDone}
    >
      <p>
        <bdi>{product.title}</bdi> — {t('inventory.onHand')}: <Quantity milli={product.stock_qty_milli} />
      </p>
      <label class={`inv-field${invalid ? ' has-error' : ''}`}>
        <span>{t('adjust.delta')}</span>
        <input
          id="adjust-delta"
          dir="ltr"
          inputMode="decimal"
          value={delta}
          autoFocus
          onInput={(e) => {
            setDelta((e.target as HTMLInputElement).value);
            setInvalid(false);
          }}
        />
        {invalid && <small class="inv-field-error">{t('editor.err.number')}</small>}
      </label>
      <label class="inv-field">
        <span>{t('adjust.reason')}</span>
        <select
          id="adjust-reason"
          value={reason}
          onChange={(e) => setReason((e.target as HTMLSelectElement).value as typeof reason)}
        >
          {REASONS.map((r) => (
            <option value={r} key={r}>
              {t(`adjust.reason.${r}`)}
            </option>
          ))}
        </select>
      </label>
    </ProductFormDialog>
  );
}

export function ArchiveDialog(props: { product: Product; onDone: (changed: boolean) => void }) {
  const { product } = props;
  const [disposition, setDisposition] = useState<'keep' | 'write_off'>('keep');
  const [reason, setReason] = useState('');
  const [missing, setMissing] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const { busy, write } = useProductWrite(props.onDone);
  const submit = async () => {
    if (reason.trim() === '') {
      setMissing(true);
      return;
    }
    setFailure(null);
    await write(
      () =>
        archiveProduct({
          productId: product.id,
          employeeId: session.user?.id ?? '',
          expectedUpdatedAt: product.updated_at,
          disposition,
          reason: reason.trim(),
        }),
      { key: 'inventory.archived', values: { title: product.title } },
      (error) => setFailure(productWriteFailureKey(error, 'inventory.archiveFailed')),
    );
  };
  return (
    <ProductFormDialog
      id="archive-dialog"
      editor
      title={t('inventory.archiveProduct')}
      submitId="archive-confirm"
      submitClass="primary danger"
      submitLabel={t('inventory.archiveProduct')}
      busy={busy}
      onSubmit={submit}
      onDone={props.onDone}
    >
      <p>
        <bdi>{product.title}</bdi>
      </p>
      <p class="inv-hint">{t('inventory.archiveIntro')}</p>
      <label class="inv-radio">
        <input
          type="radio"
          name="archive-disposition"
          checked={disposition === 'keep'}
          onChange={() => setDisposition('keep')}
        />
        {t('inventory.archiveKeepStock')}
      </label>
      <label class="inv-radio">
        <input
          type="radio"
          name="archive-disposition"
          checked={disposition === 'write_off'}
          onChange={() => setDisposition('write_off')}
        />
        {t('inventory.archiveWriteOff')}
      </label>
      <label class={`inv-field${missing ? ' has-error' : ''}`}>
        <span>{t('inventory.lifecycleReason')}</span>
        <input
          id="archive-reason"
          value={reason}
          onInput={(e) => {
            setReason((e.target as HTMLInputElement).value);
            setMissing(false);
          }}
        />
        {missing && <small class="inv-field-error">{t('inventory.lifecycleReasonRequired')}</small>}
      </label>
      {failure && (
        <p class="co-error" role="alert">
          {t(failure)}
        </p>
      )}
    </ProductFormDialog>
  );
}

/**
 * One product write from a dialog: the dialog is busy while it runs; success
 * is told and closes the dialog as changed; a failure goes to `failed`,
 * unless the page, the employee or the shift changed meanwhile.
 */
function useProductWrite(onDone: (changed: boolean) => void) {
  const [busy, setBusy] = useState(false);
  const write = async (work: () => Promise<unknown>, success: ToastMessage, failed: (error: unknown) => void) => {
    const current = actionContext('inventory');
    setBusy(true);
    try {
      await work();
      if (!current()) return;
      toast.success(success);
      onDone(true);
    } catch (error) {
      if (current()) failed(error);
    } finally {
      setBusy(false);
    }
  };
  return { busy, write };
}

/**
 * The frame of a dialog that changes one product: a form (the dialog's id
 * with "-form") submitted by its own button, and Cancel, which closes it
 * unchanged.
 */
function ProductFormDialog(props: {
  id: string;
  /** Escape asks before it discards what was typed. */
  editor?: boolean;
  title: string;
  submitId: string;
  submitClass: string;
  submitLabel: string;
  busy: boolean;
  onSubmit(): Promise<void>;
  onDone(changed: boolean): void;
  children: ComponentChildren;
}) {
  const form = `${props.id}-form`;
  return (
    <Modal
      id={props.id}
      editor={props.editor}
      title={props.title}
      onClose={() => props.onDone(false)}
      actions={
        <DialogActions
          onCancel={() => props.onDone(false)}
          form={form}
          confirmClass={props.submitClass}
          confirmId={props.submitId}
          confirmDisabled={props.busy}
          confirmLabel={props.submitLabel}
        />
      }
    >
      <form
        id={form}
        onSubmit={(e) => {
          e.preventDefault();
          void props.onSubmit();
        }}
        noValidate
      >
        {props.children}
      </form>
    </Modal>
  );
}

function movementTime(iso: string): string {
  return new Date(iso).toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-US', {
    dateStyle: 'short',
    timeStyle: 'short',
  });
}

export function HistoryDialog(props: { product: Product; onClose: () => void }) {
  const [rows, setRows] = useState<ProductStockMovement[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const current = actionContext('inventory');
    listProductStockMovements(props.product.id).then(
      (list) => current() && setRows(list),
      () => current() && setFailed(true),
    );
  }, []);
  return (
    <Modal
      id="history-dialog"
      title={t('inventory.movementHistoryFor', { name: props.product.title })}
      onClose={props.onClose}
      wide
      actions={
        <>
          <button type="button" onClick={props.onClose}>
            {t('common.close')}
          </button>
        </>
      }
    >
      {failed ? (
        <p class="co-error" role="alert">
          {t('inventory.movementHistoryFailed')}
        </p>
      ) : rows === null ? (
        <p>{t('common.loading')}</p>
      ) : rows.length === 0 ? (
        <p id="history-empty">{t('inventory.movementHistoryEmpty')}</p>
      ) : (
        <ScrollTable
          id="history-table"
          headers={[
            t('inventory.col.time'),
            t('inventory.col.change'),
            t('inventory.col.reason'),
            t('inventory.col.employee'),
          ]}
        >
          {rows.map((m) => (
            <tr key={m.id}>
              <td>
                <bdi>{movementTime(m.created_at)}</bdi>
              </td>
              <td class="inv-num">
                <bdi>{(m.delta_milli > 0 ? '+' : '') + formatQuantity(m.delta_milli)}</bdi>
              </td>
              <td>{t(`inventory.movementReason.${m.reason}`)}</td>
              <td>
                <bdi>{m.employee_name}</bdi>
              </td>
            </tr>
          ))}
        </ScrollTable>
      )}
    </Modal>
  );
}

/** The sort order as typed: 0 when empty, else an optionally signed whole number; null when unreadable. */
export function readSortOrder(text: string): number | null {
  const value = normalizeEntry(text).trim();
  if (value === '') return 0;
  if (!/^[+-]?\d+$/.test(value)) return null;
  const n = Number(value);
  return Number.isSafeInteger(n) ? n + 0 : null;
}

function CategoryRow(props: { category: Category; onChanged: () => void }) {
  const [name, setName] = useState(props.category.name);
  const [order, setOrder] = useState(String(props.category.sort_order));
  const [bad, setBad] = useState<'name' | 'order' | null>(null);
  const save = async () => {
    const sortOrder = readSortOrder(order);
    if (name.trim() === '') return setBad('name');
    if (sortOrder === null) return setBad('order');
    const current = actionContext('inventory');
    try {
      await updateCategory(props.category.id, { name: name.trim(), sortOrder });
      if (!current()) return;
      toast.success({ key: 'categories.updated' });
      props.onChanged();
    } catch {
      if (current()) toast.error({ key: 'categories.saveFailed' });
    }
  };
  const remove = async () => {
    const current = actionContext('inventory');
    try {
      await deleteCategory(props.category.id);
      if (!current()) return;
      toast.success({ key: 'categories.deleted' });
      props.onChanged();
    } catch {
      if (current()) toast.error({ key: 'categories.saveFailed' });
    }
  };
  return (
    <li class="inv-category-row">
      <input
        aria-label={t('categories.name')}
        class={bad === 'name' ? 'invalid' : ''}
        value={name}
        onInput={(e) => {
          setName((e.target as HTMLInputElement).value);
          setBad(null);
        }}
      />
      <input
        aria-label={t('categories.sortOrder')}
        class={`inv-order${bad === 'order' ? ' invalid' : ''}`}
        dir="ltr"
        value={order}
        onInput={(e) => {
          setOrder((e.target as HTMLInputElement).value);
          setBad(null);
        }}
      />
      <button type="button" onClick={() => void save()}>
        {t('common.save')}
      </button>
      <button type="button" onClick={() => void remove()}>
        {t('common.remove')}
      </button>
    </li>
  );
}

export function CategoriesDialog(props: { onClose: (changed: boolean) => void }) {
  const [list, setList] = useState<Category[] | null>(null);
  const [name, setName] = useState('');
  const [order, setOrder] = useState('');
  const [bad, setBad] = useState<'name' | 'order' | null>(null);
  const [changed, setChanged] = useState(false);
  const reload = () => {
    const current = actionContext('inventory');
    listCategories().then(
      (cats) => current() && setList(cats),
      () => current() && toast.error({ key: 'categories.loadFailed' }),
    );
  };
  useEffect(reload, []);
  const add = async (event: Event) => {
    event.preventDefault();
    const sortOrder = readSortOrder(order);
    if (name.trim() === '') return setBad('name');
    if (sortOrder === null) return setBad('order');
    const current = actionContext('inventory');
    try {
      await createCategory({ name: name.trim(), sortOrder });
      if (!current()) return;
      toast.success({ key: 'categories.created' });
      setName('');
      setOrder('');
      setChanged(true);
      reload();
    } catch {
      if (current()) toast.error({ key: 'categories.saveFailed' });
    }
  };
  return (
    <Modal
      id="categories-dialog"
      editor
      title={t('categories.manageTitle')}
      onClose={() => props.onClose(changed)}
      actions={
        <>
          <button type="button" onClick={() => props.onClose(changed)}>
            {t('common.close')}
          </button>
        </>
      }
    >
      <form class="inv-category-add" onSubmit={(e) => void add(e)} noValidate>
        <input
          id="category-name"
          placeholder={t('categories.namePlaceholder')}
          aria-label={t('categories.name')}
          class={bad === 'name' ? 'invalid' : ''}
          value={name}
          onInput={(e) => {
            setName((e.target as HTMLInputElement).value);
            setBad(null);
          }}
        />
        <input
          id="category-order"
          class={`inv-order${bad === 'order' ? ' invalid' : ''}`}
          placeholder={t('categories.sortOrder')}
          aria-label={t('categories.sortOrder')}
          dir="ltr"
          value={order}
          onInput={(e) => {
            setOrder((e.target as HTMLInputElement).value);
            setBad(null);
          }}
        />
        <button type="submit" class="primary" id="category-add">
          {t('common.add')}
        </button>
      </form>
      {list === null ? (
        <p>{t('common.loading')}</p>
      ) : list.length === 0 ? (
        <p>{t('categories.empty')}</p>
      ) : (
        <ul class="inv-category-list">
          {list.map((c) => (
            <CategoryRow
              key={`${c.id}:${c.updated_at}`}
              category={c}
              onChanged={() => {
                setChanged(true);
                reload();
              }}
            />
          ))}
        </ul>
      )}
    </Modal>
  );
}

const STATUS_CLASS = { new: 'success', update: 'info', skip: 'destructive' } as const;

export function CsvPreviewDialog(props: {
  preview: PreviewResult;
  busy: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const { preview } = props;
  return (
    <Modal
      id="csv-preview-dialog"
      title={t('inventory.previewTitle')}
      onClose={props.onCancel}
      wide
      actions={
        <>
          <button type="button" onClick={props.onCancel}>
            {t('common.cancel')}
          </button>
          <button
            type="button"
            class="primary"
            id="csv-import-confirm"
            disabled={props.busy || preview.total_count === 0}
            onClick={props.onConfirm}
          >
            {t('inventory.confirmImport', { new: preview.new_count, update: preview.update_count })}
          </button>
        </>
      }
    >
      <dl class="inv-preview-counts">
        <div>
          <dt>{t('inventory.previewNew')}</dt>
          <dd id="csv-preview-new">{preview.new_count}</dd>
        </div>
        <div>
          <dt>{t('inventory.previewUpdate')}</dt>
          <dd id="csv-preview-update">{preview.update_count}</dd>
        </div>
        <div>
          <dt>{t('inventory.previewSkip')}</dt>
          <dd id="csv-preview-skip">{preview.skip_count}</dd>
        </div>
        <div>
          <dt>{t('inventory.previewTotal')}</dt>
          <dd id="csv-preview-total">{preview.total_count}</dd>
        </div>
      </dl>
      <ScrollTable
        id="csv-preview-rows"
        headers={['sku', 'title', 'barcode', 'price', 'stock', 'status'].map((c) => t(`inventory.col.${c}`))}
      >
        {preview.rows.map((row, i) => (
          <tr key={i} data-disposition={row.disposition}>
            <td dir="ltr">{row.sku}</td>
            <td>
              <bdi>{row.title}</bdi>
            </td>
            <td dir="ltr">{row.barcode ?? ''}</td>
            <td class="inv-num" dir="ltr">
              {row.selling_price}
            </td>
            <td class="inv-num" dir="ltr">
              {row.stock_qty}
            </td>
            <td>
              <span class={`inv-status ${STATUS_CLASS[row.disposition]}`}>
                {t(`inventory.status.${row.disposition}`)}
              </span>
              {row.error && (
                <small class="inv-row-error">
                  {t(`inventory.previewError.${row.error === 'CSV parse error' ? 'parse' : 'missing'}`)}
                </small>
              )}
            </td>
          </tr>
        ))}
      </ScrollTable>
    </Modal>
  );
}
