// The order being planned: its supplier and note, its lines with quantity
// and unit cost, the estimated total, and what can be done with it (save,
// copy as text, prepare the receiving).
import { t } from '../../lib/i18n';
import { session } from '../../shell/desktop';
import { Amount, Message } from '../../ui/bidi';
import type { Runner } from '../../ui/useRunner';
import { estimatedTotal, readPlannerLine, type ReorderController } from './reorderLogic';

const inputValue = (e: Event) => (e.target as HTMLInputElement).value;

export function OrderPanel(props: {
  c: ReorderController;
  refresh(): void;
  run: Runner['run'];
  canReceive: boolean;
  onNew(): void;
  copy(): void;
  prepareReceiving(): Promise<void>;
}) {
  const { c, refresh, run, canReceive, onNew, copy, prepareReceiving } = props;
  const order = c.order;
  const total = estimatedTotal(order.lines);
  return (
    <section class="inv-panel ro-order" aria-labelledby="ro-order-title">
      <div class="ro-row ro-head">
        <h2 id="ro-order-title">{t(order.draftId ? 'reorder.existingOrder' : 'reorder.yourOrder')}</h2>
        {c.dirty() && <span class="inv-status warning">{t('reorder.unsaved')}</span>}
        <button type="button" id="ro-new" onClick={onNew}>
          {t('reorder.newOrder')}
        </button>
      </div>
      <div class="ro-fields">
        <label class="inv-field">
          {t('reorder.supplier')}
          <select
            id="ro-supplier"
            value={order.supplierId}
            onChange={(e) => {
              c.setOrder({ supplierId: (e.target as HTMLSelectElement).value });
              refresh();
            }}
          >
            <option value="">{t('reorder.noSupplier')}</option>
            {c.suppliers.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
        <label class="inv-field">
          {t('reorder.note')}
          <input
            id="ro-note"
            maxLength={1000}
            value={order.note}
            onInput={(e) => {
              c.setOrder({ note: inputValue(e) });
              refresh();
            }}
          />
        </label>
      </div>
      {order.lines.length === 0 ? (
        <p class="inv-empty" id="ro-empty">
          {t('reorder.emptyOrder')}
          <br />
          <small>{t('reorder.emptyOrderHint')}</small>
        </p>
      ) : (
        <div class="ro-lines-scroll">
          <OrderLines c={c} refresh={refresh} />
        </div>
      )}
      <p class="ro-total" id="ro-total">
        {total !== null && order.lines.length > 0 && (
          <Message k="reorder.estimatedTotal" values={{ amount: <Amount minor={total} /> }} />
        )}
      </p>
      {c.pendingSave && !c.saving && <p class="inv-hint">{t('reorder.pendingSave')}</p>}
      <div class="ro-row ro-actions">
        <button
          type="button"
          class="primary"
          id="ro-save"
          disabled={c.saving || order.lines.length === 0}
          onClick={() => void run(() => c.save())}
        >
          {t(c.pendingSave && !c.saving ? 'reorder.retrySave' : 'reorder.saveDraft')}
        </button>
        <button
          type="button"
          id="ro-copy"
          disabled={order.lines.length === 0}
          title={t('reorder.summaryHint')}
          onClick={copy}
        >
          {t('reorder.copyOrder')}
        </button>
        {canReceive && (
          <button
            type="button"
            id="ro-receive"
            disabled={c.saving || order.lines.length === 0}
            title={t('reorder.receivingHint')}
            onClick={() => void run(prepareReceiving)}
          >
            {t('reorder.prepareReceiving')}
          </button>
        )}
      </div>
      {!canReceive && session.shiftId === null && <p class="inv-hint">{t('reorder.receivingNeedsShift')}</p>}
    </section>
  );
}

function OrderLines({ c, refresh }: { c: ReorderController; refresh(): void }) {
  const order = c.order;
  return (
    <table class="inv-table ro-lines" id="ro-lines">
      <thead>
        <tr>
          <th>{t('receive.product')}</th>
          <th>{t('reorder.quantity')}</th>
          <th>{t('reorder.unitCost')}</th>
          <th class="inv-num">{t('reorder.lineTotal')}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {order.lines.map((line) => {
          const read = readPlannerLine(line);
          const lineTotal = read.error === null ? estimatedTotal([line]) : null;
          return (
            <tr key={line.product.id} data-product={line.product.id}>
              <td>
                <span class="inv-title">{line.product.title}</span>
                {read.error && (
                  <small class="inv-row-error" role="alert">
                    {t(read.error)}
                  </small>
                )}
              </td>
              <td>
                <span class="rs-qty">
                  <input
                    class={read.error && read.error !== 'reorder.invalidCost' ? 'invalid' : ''}
                    aria-label={t('reorder.quantity')}
                    inputMode="decimal"
                    value={line.qty}
                    onInput={(e) => {
                      c.editLine(line.product.id, { qty: inputValue(e) });
                      refresh();
                    }}
                  />
                  <small>{t(`unit.${line.product.unit}`)}</small>
                </span>
              </td>
              <td>
                <input
                  class={read.error === 'reorder.invalidCost' ? 'invalid' : ''}
                  aria-label={t('reorder.unitCost')}
                  inputMode="decimal"
                  value={line.cost}
                  onInput={(e) => {
                    c.editLine(line.product.id, { cost: inputValue(e) });
                    refresh();
                  }}
                />
              </td>
              <td class="inv-num">{lineTotal === null ? '—' : <Amount minor={lineTotal} />}</td>
              <td class="inv-actions">
                <button
                  type="button"
                  aria-label={t('reorder.remove')}
                  onClick={() => {
                    c.removeLine(line.product.id);
                    refresh();
                  }}
                >
                  ×
                </button>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
