// The product editor: a new product (optionally from a scanned code), an
// edit of an existing one (stock is changed only through Adjust stock), or a
// replacement that archives the old product and creates its successor.
import { useEffect, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import {
  createProduct,
  listPackageProductOptions,
  replaceProduct,
  updateProduct,
  type PackageProductOption,
  type Product,
} from '../../lib/db/repositories/products.repo';
import { listCategories, type Category } from '../../lib/db/repositories/categories.repo';
import {
  firstInvalidField,
  marginPercent,
  markupPercent,
  newProductForm,
  productFormOf,
  productInputOf,
  readMoney,
  replacementForm,
  validateProductForm,
  type ProductForm,
  type ProductFormErrors,
  type ProductFormField,
} from '../../lib/inventory/productForm';
import { session } from '../../shell/desktop';
import type { PageId } from '../../shell/router';
import { DialogActions, Modal } from '../../ui/Modal';
import { actionContext, productWriteFailureKey } from '../../ui/catalogueGuard';
import { CategoryOptions, UnitOptions } from './choices';
import { Quantity } from '../../ui/bidi';

export type EditorMode =
  { kind: 'new'; code: string | null } | { kind: 'edit'; product: Product } | { kind: 'replace'; product: Product };

const FIELD_IDS: Record<ProductFormField, string> = {
  sku: 'editor-sku',
  title: 'editor-title',
  categoryId: 'editor-category',
  barcode: 'editor-barcode',
  additionalBarcodes: 'editor-additional-barcodes',
  scalePrefix: 'editor-scale-prefix',
  scaleCode: 'editor-scale-code',
  costPrice: 'editor-cost',
  sellingPrice: 'editor-selling',
  taxPercent: 'editor-tax',
  stockQty: 'editor-stock',
  lowThreshold: 'editor-threshold',
  unit: 'editor-unit',
  packageChildProductId: 'editor-package-child',
  packageChildQty: 'editor-package-qty',
};

function percentText(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return '—';
  return new Intl.NumberFormat(currentLocale() === 'ar' ? 'ar-EG' : 'en-US', {
    style: 'percent',
    maximumFractionDigits: 1,
  }).format(value / 100);
}

function initialForm(mode: EditorMode): ProductForm {
  if (mode.kind === 'edit') return productFormOf(mode.product);
  if (mode.kind === 'replace') return replacementForm(mode.product);
  return newProductForm(mode.code);
}

export function ProductEditor(props: {
  mode: EditorMode;
  onSaved: (productId: string) => void;
  onClose: () => void;
  /** The page the editor was opened on (the inventory page, or the attention page's barcode review). */
  page?: PageId;
}) {
  const { mode } = props;
  const page = props.page ?? 'inventory';
  const [form, setForm] = useState<ProductForm>(() => initialForm(mode));
  const [errors, setErrors] = useState<ProductFormErrors>({});
  const [categories, setCategories] = useState<Category[] | null>(null);
  const [packages, setPackages] = useState<PackageProductOption[] | null>(null);
  const [optionsFailed, setOptionsFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [disposition, setDisposition] = useState<'keep' | 'write_off'>('keep');
  const [reason, setReason] = useState('');
  const [reasonMissing, setReasonMissing] = useState(false);
  const root = useRef<HTMLFormElement>(null);
  const excluded = mode.kind === 'new' ? null : mode.product.id;

  const loadOptions = () => {
    setOptionsFailed(false);
    const current = actionContext(page);
    Promise.all([listCategories(), listPackageProductOptions(mode.kind === 'edit' ? excluded : null)]).then(
      ([cats, pkgs]) => {
        if (!current()) return;
        setCategories(cats);
        setPackages(pkgs);
      },
      () => {
        if (current()) setOptionsFailed(true);
      },
    );
  };
  useEffect(loadOptions, []);
  useEffect(() => {
    root.current?.querySelector<HTMLInputElement>(`#${FIELD_IDS.title}`)?.focus();
  }, []);

  const set = (field: ProductFormField) => (event: Event) => {
    const value = (event.target as HTMLInputElement).value;
    setForm((f) => ({ ...f, [field]: field === 'categoryId' ? (value === '' ? null : value) : value }));
    setErrors((e) => ({ ...e, [field]: undefined }));
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    if (saving) return;
    const found = validateProductForm(form);
    setErrors(found);
    const first = firstInvalidField(found);
    if (first) {
      root.current?.querySelector<HTMLElement>(`#${FIELD_IDS[first]}`)?.focus();
      return;
    }
    if (mode.kind === 'replace' && reason.trim() === '') {
      setReasonMissing(true);
      root.current?.querySelector<HTMLElement>('#editor-replace-reason')?.focus();
      return;
    }
    const input = productInputOf(form);
    const current = actionContext(page);
    setSaving(true);
    setFailure(null);
    try {
      let id: string;
      if (mode.kind === 'edit') {
        const { stockQtyMilli: _ignored, ...patch } = input;
        await updateProduct(mode.product.id, patch, mode.product.updated_at);
        id = mode.product.id;
      } else if (mode.kind === 'new') {
        id = await createProduct(input);
      } else {
        id = await replaceProduct({
          productId: mode.product.id,
          employeeId: session.user?.id ?? '',
          expectedUpdatedAt: mode.product.updated_at,
          disposition,
          reason: reason.trim(),
          replacement: input,
        });
      }
      if (!current()) return;
      toast.success({
        key: mode.kind === 'edit' ? 'inventory.productUpdated' : 'inventory.productSaved',
        values: { title: input.title },
      });
      props.onSaved(id);
    } catch (error) {
      if (!current()) return;
      setFailure(
        productWriteFailureKey(error, mode.kind === 'replace' ? 'inventory.replacementFailed' : 'editor.err.save'),
      );
    } finally {
      setSaving(false);
    }
  };

  const field = (name: ProductFormField, label: string, extra: Record<string, unknown> = {}) => (
    <label class={`inv-field${errors[name] ? ' has-error' : ''}`} key={name}>
      <span>{label}</span>
      <input
        id={FIELD_IDS[name]}
        value={form[name] as string}
        onInput={set(name)}
        aria-invalid={errors[name] ? 'true' : undefined}
        aria-describedby={errors[name] ? `${FIELD_IDS[name]}-error` : undefined}
        {...extra}
      />
      {errors[name] && (
        <small class="inv-field-error" id={`${FIELD_IDS[name]}-error`}>
          {t(errors[name]!)}
        </small>
      )}
    </label>
  );

  const selling = readMoney(form.sellingPrice);
  const cost = readMoney(form.costPrice);
  const title =
    mode.kind === 'edit'
      ? t('editor.titleEdit')
      : mode.kind === 'replace'
        ? t('inventory.replaceProduct')
        : t('editor.titleNew');
  const editing = mode.kind === 'edit';

  return (
    <Modal
      id="product-editor"
      editor
      title={title}
      onClose={props.onClose}
      wide
      actions={
        <DialogActions
          onCancel={props.onClose}
          form="product-editor-form"
          confirmId="editor-save"
          confirmDisabled={saving}
          confirmLabel={t('common.save')}
        />
      }
    >
      <form id="product-editor-form" ref={root} class="inv-editor" onSubmit={(e) => void submit(e)} noValidate>
        <p class="inv-hint">
          {mode.kind === 'replace'
            ? t('inventory.replaceIntro')
            : editing
              ? t('editor.introEdit')
              : t('editor.introNew')}
        </p>
        {optionsFailed && (
          <p class="co-warning" role="alert">
            {t('editor.optionsLoadFailed')}{' '}
            <button type="button" id="editor-options-retry" onClick={loadOptions}>
              {t('inventory.retry')}
            </button>
          </p>
        )}
        <fieldset class="inv-section">
          <legend>{t('editor.detailsSection')}</legend>
          <div class="inv-grid">
            {field('title', t('editor.title'))}
            {field('sku', t('editor.sku'), { dir: 'ltr' })}
            {field('barcode', t('editor.barcode'), { dir: 'ltr', inputMode: 'numeric' })}
            <label class="inv-field">
              <span>{t('editor.category')}</span>
              <select id={FIELD_IDS.categoryId} value={form.categoryId ?? ''} onChange={set('categoryId')}>
                <CategoryOptions categories={categories} emptyLabel="editor.noCategory" />
              </select>
            </label>
            <label class="inv-field inv-wide">
              <span>{t('editor.additionalBarcodes')}</span>
              <textarea
                id={FIELD_IDS.additionalBarcodes}
                dir="ltr"
                rows={2}
                placeholder={t('editor.additionalBarcodesPlaceholder')}
                value={form.additionalBarcodes}
                onInput={set('additionalBarcodes')}
              />
            </label>
          </div>
        </fieldset>
        <fieldset class="inv-section">
          <legend>{t('editor.pricingSection')}</legend>
          <div class="inv-grid">
            {field('sellingPrice', t('editor.sellingPrice'), { inputMode: 'decimal', dir: 'ltr' })}
            {field('costPrice', t('editor.costPrice'), { inputMode: 'decimal', dir: 'ltr' })}
            {field('taxPercent', t('editor.taxPercent'), { inputMode: 'decimal', dir: 'ltr' })}
            <p class="inv-margins" id="editor-margins">
              <span>
                {t('editor.margin')}: <bdi>{percentText(marginPercent(selling, cost))}</bdi>
              </span>
              <span>
                {t('editor.markup')}: <bdi>{percentText(markupPercent(selling, cost))}</bdi>
              </span>
            </p>
          </div>
        </fieldset>
        <fieldset class="inv-section">
          <legend>{t('editor.inventorySection')}</legend>
          <div class="inv-grid">
            {editing ? (
              <p class="inv-current-stock" id="editor-current-stock">
                {t('editor.currentStock')}: <Quantity milli={mode.product.stock_qty_milli} />
                <small>{t('editor.currentStockHint')}</small>
              </p>
            ) : (
              field('stockQty', t('editor.stockQty'), { inputMode: 'decimal', dir: 'ltr' })
            )}
            <label class="inv-field">
              <span>{t('editor.unit')}</span>
              <select id={FIELD_IDS.unit} value={form.unit} onChange={set('unit')}>
                <UnitOptions />
              </select>
            </label>
            {field('lowThreshold', t('editor.lowThreshold'), { inputMode: 'numeric', dir: 'ltr' })}
          </div>
        </fieldset>
        <details class="inv-section" open={!!form.packageChildProductId || !!form.scalePrefix}>
          <summary>{t('inventory.moreProductDetails')}</summary>
          <div class="inv-grid">
            <label class={`inv-field${errors.packageChildProductId ? ' has-error' : ''}`}>
              <span>{t('editor.packageChild')}</span>
              <select
                id={FIELD_IDS.packageChildProductId}
                value={form.packageChildProductId}
                onChange={set('packageChildProductId')}
              >
                <option value="">{t('editor.packageNone')}</option>
                {(packages ?? []).map((p) => (
                  <option value={p.id} key={p.id}>
                    {p.title} ({p.sku})
                  </option>
                ))}
              </select>
              {errors.packageChildProductId && (
                <small class="inv-field-error">{t('inventory.packageNeedsPieces')}</small>
              )}
            </label>
            {field('packageChildQty', t('editor.packageQty'), { inputMode: 'numeric', dir: 'ltr' })}
            {field('scalePrefix', t('inventory.scalePrefix'), { inputMode: 'numeric', dir: 'ltr' })}
            {field('scaleCode', t('inventory.scaleCode'), { inputMode: 'numeric', dir: 'ltr' })}
          </div>
          <p class="inv-hint">{t('editor.packagingHint')}</p>
        </details>
        {mode.kind === 'replace' && (
          <fieldset class="inv-section">
            <legend>{t('inventory.oldStockDisposition')}</legend>
            <label class="inv-radio">
              <input
                type="radio"
                name="editor-disposition"
                checked={disposition === 'keep'}
                onChange={() => setDisposition('keep')}
              />
              {t('inventory.keepOldStock')}
            </label>
            <label class="inv-radio">
              <input
                type="radio"
                name="editor-disposition"
                id="editor-write-off"
                checked={disposition === 'write_off'}
                onChange={() => setDisposition('write_off')}
              />
              {t('inventory.writeOffOldStock')}
            </label>
            <label class={`inv-field${reasonMissing ? ' has-error' : ''}`}>
              <span>{t('inventory.lifecycleReason')}</span>
              <input
                id="editor-replace-reason"
                value={reason}
                onInput={(e) => {
                  setReason((e.target as HTMLInputElement).value);
                  setReasonMissing(false);
                }}
              />
              {reasonMissing && <small class="inv-field-error">{t('inventory.lifecycleReasonRequired')}</small>}
            </label>
          </fieldset>
        )}
        {failure && (
          <p class="co-error" role="alert" id="editor-failure">
            {t(failure)}
          </p>
        )}
      </form>
    </Modal>
  );
}
