// The review of an imported supplier invoice: the guessed lines beside the
// content they came from, each matched to a product by code where the code
// is unambiguous. The manager corrects products, quantities and costs,
// ticks the lines to keep and hands them to the receiving form through
// onStage; nothing is received until the purchase itself is confirmed. The
// dialog closes itself once staging succeeds and keeps its lines when it
// fails, so they can be corrected.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Modal } from '../../ui/Modal';
import { MoneyField, TextField } from '../../ui/fields';
import { session } from '../../shell/desktop';
import { t, separator } from '../../lib/i18n';
import { listProducts, type Product } from '../../lib/db/repositories/products.repo';
import type { InvoiceDocument } from '../../lib/invoices/types';
import {
  checkStaging,
  manualLine,
  prepareDialogLines,
  sourceText,
  type DialogLine,
  type StagedLine as StagedLineOf,
} from '../../lib/invoices/review';
import './invoiceReview.css';

export type StagedLine = StagedLineOf<Product>;

export interface InvoiceReviewDialogProps {
  open: boolean;
  invoice: InvoiceDocument | null;
  onStage(lines: StagedLine[]): Promise<void>;
  onClose(): void;
}

type MessageKey =
  | 'invoice.reviewError'
  | 'invoice.selectLines'
  | 'invoice.invalidLine'
  | 'invoice.duplicateProduct'
  | 'invoice.stageError';

const PICKER_LIMIT = 50;

const productLabel = (p: Product) => `${p.title}${separator()}${p.sku}`;

function matches(product: Product, term: string): boolean {
  if (!term) return true;
  const codes = [product.title, product.sku, product.barcode ?? '', ...(product.barcodes ?? [])];
  return codes.some((code) => code.toLocaleLowerCase().includes(term));
}

function ProductPicker(props: {
  lineId: number;
  products: readonly Product[];
  value: string;
  disabled: boolean;
  onChange(productId: string): void;
}) {
  const [term, setTerm] = useState('');
  const needle = term.trim().toLocaleLowerCase();
  const shown = useMemo(() => {
    const found = props.products.filter((p) => matches(p, needle)).slice(0, PICKER_LIMIT);
    const chosen = props.products.find((p) => p.id === props.value);
    return chosen && !found.includes(chosen) ? [chosen, ...found] : found;
  }, [props.products, needle, props.value]);
  return (
    <div class="invoice-picker">
      <TextField
        fieldClass="form-field"
        label={t('invoice.product')}
        type="search"
        id={`invoice-line-${props.lineId}-search`}
        placeholder={t('invoice.searchProduct')}
        value={term}
        disabled={props.disabled}
        onText={setTerm}
      />
      <select
        id={`invoice-line-${props.lineId}-product`}
        aria-label={t('invoice.product')}
        value={props.value}
        disabled={props.disabled}
        onChange={(event) => props.onChange((event.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">{t('invoice.chooseProduct')}</option>
        {shown.map((p) => (
          <option key={p.id} value={p.id}>
            {productLabel(p)}
          </option>
        ))}
      </select>
    </div>
  );
}

export function InvoiceReviewDialog({ open, invoice, onStage, onClose }: InvoiceReviewDialogProps) {
  const [loading, setLoading] = useState(false);
  const [products, setProducts] = useState<Product[]>([]);
  const [lines, setLines] = useState<DialogLine[]>([]);
  const [message, setMessage] = useState<MessageKey | null>(null);
  const [staging, setStaging] = useState(false);
  const opening = useRef(0);
  const nextId = useRef(1);

  useEffect(() => {
    // Only the latest opening counts: a slower earlier load is discarded.
    const generation = ++opening.current;
    setMessage(null);
    setLines([]);
    if (!open || !invoice || !session.can('manage_inventory')) {
      setLoading(false);
      return;
    }
    setLoading(true);
    void (async () => {
      try {
        const all = await listProducts();
        if (generation !== opening.current) return;
        const prepared = prepareDialogLines(invoice, all);
        setProducts(all.filter((p) => Number(p.active) === 1));
        setLines(prepared);
        nextId.current = prepared.length + 1;
      } catch (error) {
        if (generation !== opening.current) return;
        console.warn('[invoice] review lines could not be prepared', error);
        setMessage('invoice.reviewError');
      } finally {
        if (generation === opening.current) setLoading(false);
      }
    })();
  }, [open, invoice]);

  if (!open || !invoice) return null;

  const busy = loading || staging;
  const update = (id: number, change: Partial<DialogLine>) => {
    setLines((current) => current.map((line) => (line.id === id ? { ...line, ...change } : line)));
    setMessage(null);
  };

  const stage = async () => {
    const check = checkStaging(lines, products);
    if (!check.ok) {
      setMessage(check.key);
      return;
    }
    setMessage(null);
    setStaging(true);
    try {
      await onStage(check.lines);
    } catch (error) {
      console.warn('[invoice] reviewed lines could not be staged', error);
      setMessage('invoice.stageError');
      setStaging(false);
      return;
    }
    setStaging(false);
    onClose();
  };

  const source = sourceText(invoice);
  return (
    <Modal
      id="invoice-review"
      editor
      title={t('invoice.reviewTitle')}
      wide
      busy={busy}
      onClose={staging ? undefined : onClose}
      actions={
        <>
          <button type="button" id="invoice-review-close" disabled={staging} onClick={onClose}>
            {t('common.close')}
          </button>
          <button
            type="button"
            id="invoice-add-line"
            disabled={busy}
            onClick={() => {
              setLines((current) => [...current, manualLine(nextId.current++)]);
              setMessage(null);
            }}
          >
            {t('invoice.addManualLine')}
          </button>
          <button
            type="button"
            class="primary"
            id="invoice-stage"
            disabled={busy}
            aria-busy={staging}
            onClick={() => void stage()}
          >
            {t('invoice.stageLines')}
          </button>
        </>
      }
    >
      <p class="form-hint" id="invoice-review-hint">
        {t('invoice.reviewHint')}
      </p>
      <h3 class="invoice-source-title">{t('invoice.sourceText')}</h3>
      {source.trim() ? (
        <pre class="invoice-source" id="invoice-source" dir="auto">
          {source}
        </pre>
      ) : (
        <p class="form-hint invoice-source-empty" id="invoice-source">
          {t('invoice.noReadableText')}
        </p>
      )}
      {loading && (
        <p role="status" id="invoice-review-loading">
          {t('common.loading')}
        </p>
      )}
      {!loading && lines.length === 0 && message !== 'invoice.reviewError' && (
        <p class="empty" id="invoice-no-lines">
          {t('invoice.noLines')}
        </p>
      )}
      <ul class="invoice-lines" id="invoice-lines">
        {lines.map((line) => (
          <li key={line.id} class="invoice-line" data-line={line.id}>
            <div class="invoice-line-head">
              <label class="form-check">
                <input
                  type="checkbox"
                  id={`invoice-line-${line.id}-include`}
                  checked={line.included}
                  disabled={staging}
                  onChange={(event) => update(line.id, { included: (event.currentTarget as HTMLInputElement).checked })}
                />
                <bdi>{line.description || line.barcode || t('invoice.manualLine')}</bdi>
              </label>
              <button
                type="button"
                class="invoice-line-remove"
                id={`invoice-line-${line.id}-remove`}
                disabled={staging}
                onClick={() => {
                  setLines((current) => current.filter((l) => l.id !== line.id));
                  setMessage(null);
                }}
              >
                {t('common.remove')}
              </button>
            </div>
            {line.source && (
              <p class="invoice-line-source" dir="auto">
                {line.source}
              </p>
            )}
            <div class="invoice-line-fields">
              <ProductPicker
                lineId={line.id}
                products={products}
                value={line.productId}
                disabled={staging}
                onChange={(productId) => update(line.id, { productId })}
              />
              <TextField
                fieldClass="form-field"
                label={t('common.quantity')}
                id={`invoice-line-${line.id}-qty`}
                dir="ltr"
                inputMode="decimal"
                value={line.qty}
                disabled={staging}
                onText={(qty) => update(line.id, { qty })}
              />
              <MoneyField
                fieldClass="form-field"
                label={t('invoice.unitCost')}
                id={`invoice-line-${line.id}-cost`}
                value={line.cost}
                disabled={staging}
                onText={(cost) => update(line.id, { cost })}
              />
            </div>
          </li>
        ))}
      </ul>
      {message && (
        <p class="form-error" role="alert" id="invoice-review-message">
          {t(message)}
        </p>
      )}
    </Modal>
  );
}
