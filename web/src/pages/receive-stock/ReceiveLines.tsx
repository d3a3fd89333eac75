// The lines of the delivery: per product its quantity, its cost (per unit or
// for the whole line), its selling price (saved on the spot when it leaves
// the field) and the line total. Enter moves on along a line; Escape goes
// back to the search.
import { t } from '../../lib/i18n';
import { Amount, Message, Quantity, Sep } from '../../ui/bidi';
import type { Runner } from '../../ui/useRunner';
import { deriveLine, lineHints, type FormLine } from './receiveForm';
import type { ReceiveStockController } from './receiveStockLogic';
import { focusField, inputValue } from './receiveParts';

export function ReceiveLines(props: {
  c: ReceiveStockController;
  refresh(): void;
  run: Runner['run'];
  editable: boolean;
}) {
  const { c, refresh, run, editable } = props;
  const form = c.form;
  const lineKey = (line: FormLine, field: 'qty' | 'cost' | 'price') => (e: KeyboardEvent) => {
    const id = line.product.id;
    // Leaving the selling price commits it (on blur).
    if (e.key === 'Escape') {
      e.preventDefault();
      focusField('rs-search');
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (field === 'qty') focusField(`rs-cost-${id}`);
      else if (field === 'cost') focusField(`rs-price-${id}`);
      else focusField('rs-search');
    }
  };

  if (form.lines.length === 0) {
    return (
      <p class="inv-empty" id="rs-empty">
        {t('receive.empty')}
      </p>
    );
  }
  return (
    <div class="rs-lines-scroll">
      <table class="inv-table rs-lines" id="rs-lines">
        <thead>
          <tr>
            <th>{t('receive.product')}</th>
            <th>{t('receive.quantity')}</th>
            <th>{t('receive.cost')}</th>
            <th>{t('inventory.receiveSellingPrice')}</th>
            <th class="inv-num">{t('receive.lineTotal')}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {form.lines.map((line) => (
            <LineRow
              key={line.product.id}
              line={line}
              editable={editable}
              onEdit={(patch) => {
                c.editLine(line.product.id, patch);
                refresh();
              }}
              onMode={(mode) => {
                c.setCostMode(line.product.id, mode);
                refresh();
              }}
              onCommitPrice={() => void run(() => c.commitSellingPrice(line.product.id))}
              onRemove={() => {
                c.removeLine(line.product.id);
                refresh();
              }}
              onKey={(field) => lineKey(line, field)}
            />
          ))}
        </tbody>
      </table>
    </div>
  );
}

interface LineRowProps {
  line: FormLine;
  editable: boolean;
  onEdit(patch: Partial<Pick<FormLine, 'qty' | 'costAmount' | 'sellingPrice'>>): void;
  onMode(mode: 'unit' | 'total'): void;
  onCommitPrice(): void;
  onRemove(): void;
  onKey(field: 'qty' | 'cost' | 'price'): (e: KeyboardEvent) => void;
}

function LineRow({ line, editable, onEdit, onMode, onCommitPrice, onRemove, onKey }: LineRowProps) {
  const id = line.product.id;
  const derived = deriveLine(line);
  const hints = lineHints(line);
  const qtyBad =
    line.qty.trim() !== '' &&
    (derived.qtyMilli === null ||
      derived.qtyMilli <= 0 ||
      (line.product.unit === 'piece' && derived.qtyMilli % 1000 !== 0));
  const costBad = derived.amount === null || derived.amount < 0;
  return (
    <tr data-product={id} class={derived.invalid ? 'rs-invalid' : ''}>
      <td>
        <span class="inv-title">{line.product.title}</span>
        <small class="inv-sub">
          {line.product.sku}
          <Sep />
          <Message
            k="inventory.receiveStockOnHand"
            values={{ quantity: <Quantity milli={line.product.stock_qty_milli} /> }}
          />
        </small>
        {hints.length > 0 && (
          <small class="inv-sub rs-hints" data-hints={id}>
            {hints.map((hint, i) => (
              <span key={hint.key}>
                {i > 0 && <Sep />}
                {hint.amount === undefined ? (
                  t(hint.key)
                ) : (
                  <Message k={hint.key} values={{ amount: <Amount minor={hint.amount} /> }} />
                )}
              </span>
            ))}
          </small>
        )}
      </td>
      <td>
        <span class="rs-qty">
          <input
            id={`rs-qty-${id}`}
            class={qtyBad ? 'invalid' : ''}
            inputMode="decimal"
            aria-label={t('receive.quantity')}
            disabled={!editable}
            value={line.qty}
            onInput={(e) => onEdit({ qty: inputValue(e) })}
            onKeyDown={onKey('qty')}
          />
          <small>{t(`unit.${line.product.unit}`)}</small>
        </span>
      </td>
      <td>
        <div class="rs-cost">
          <input
            id={`rs-cost-${id}`}
            class={costBad ? 'invalid' : ''}
            inputMode="decimal"
            aria-label={t('receive.cost')}
            disabled={!editable}
            value={line.costAmount}
            onInput={(e) => onEdit({ costAmount: inputValue(e) })}
            onKeyDown={onKey('cost')}
          />
          <span class="rs-mode" role="group" aria-label={t('inventory.receiveCostEntry')}>
            {(['unit', 'total'] as const).map((mode) => (
              <button
                type="button"
                key={mode}
                data-mode={mode}
                class={line.costMode === mode ? 'on' : ''}
                aria-pressed={line.costMode === mode}
                disabled={!editable}
                onClick={() => onMode(mode)}
              >
                {t(mode === 'unit' ? 'inventory.receiveCostPerUnitShort' : 'inventory.receiveCostTotalShort')}
              </button>
            ))}
          </span>
        </div>
      </td>
      <td>
        <input
          id={`rs-price-${id}`}
          class={line.sellingPriceStatus === 'error' ? 'invalid' : ''}
          inputMode="decimal"
          aria-label={t('inventory.receiveSellingPrice')}
          disabled={!editable || line.sellingPriceStatus === 'saving'}
          value={line.sellingPrice}
          onInput={(e) => onEdit({ sellingPrice: inputValue(e) })}
          onBlur={onCommitPrice}
          onKeyDown={onKey('price')}
        />
        {line.sellingPriceStatus === 'saving' && <small class="inv-sub">{t('receive.savingPrice')}</small>}
        {line.sellingPriceStatus === 'saved' && (
          <small class="inv-sub rs-saved">{t('inventory.receiveSellingPriceSaved')}</small>
        )}
        {line.sellingPriceStatus === 'error' && line.sellingPriceError && (
          <small class="inv-row-error" role="alert">
            {t(line.sellingPriceError)}
          </small>
        )}
      </td>
      <td class="inv-num" data-line-total={id}>
        {derived.lineTotal === null ? '—' : <Amount minor={derived.lineTotal} />}
      </td>
      <td class="inv-actions">
        <button
          type="button"
          class="rs-remove"
          disabled={!editable}
          aria-label={t('receive.remove', { name: line.product.title })}
          onClick={onRemove}
        >
          ×
        </button>
      </td>
    </tr>
  );
}
