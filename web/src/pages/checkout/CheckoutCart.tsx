// The cart on the checkout page: its lines with the quantity being typed on
// each, the selected line and the one just added. A typed quantity is only
// text until it is committed; committing asks the cart, which checks the
// stock, and a quantity opened for one entry closes again once it is set.
import { useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { moveHighlight } from '../../lib/checkout/search';
import { formatQuantity, parseQuantityText, quantityInputText } from '../../lib/checkout/text';
import { session } from '../../shell/desktop';
import { Amount, Num } from '../../ui/bidi';
import { checkoutCart, checkoutInput } from './services';

export type QuantityEntries = ReturnType<typeof useQuantityEntries>;

const without = <T,>(record: Record<string, T>, key: string): Record<string, T> => {
  const next = { ...record };
  delete next[key];
  return next;
};

export const canVoid = (isReturn: boolean) => session.can(isReturn ? 'refund_sale' : 'void_item');

/** The quantities typed on cart lines and the lines opened for one quantity entry. */
export function useQuantityEntries(stillHere: () => () => boolean) {
  const cart = checkoutCart;
  const [entries, setEntries] = useState<Record<string, string>>({});
  const [open, setOpen] = useState<Set<string>>(new Set());
  const openRef = useRef(open);
  openRef.current = open;

  const commit = async (lineId: string, value: string): Promise<boolean> => {
    const line = cart.lines.find((l) => l.id === lineId);
    if (!line) return true;
    const qty = parseQuantityText(value, line.isWeightLine);
    setEntries((e) => without(e, lineId));
    if (qty === null) {
      toast.error({ key: 'checkoutui.invalidQuantity' });
      return false;
    }
    const same = stillHere();
    const result = await cart.setLineQuantityWhenAvailable(lineId, qty, same);
    if (!same()) return false;
    if (result.status === 'out-of-stock') {
      toast.warning({ key: 'checkoutui.noStock' });
      return false;
    }
    if (result.status === 'updated' && result.stockLimited) {
      toast.warning({
        key: 'checkoutui.stockLimitedQty',
        values: { count: result.qtyMilli / 1000, unit: t(`unit.${line.stockUnit}`) },
      });
    }
    if (open.has(lineId)) {
      cart.mergeQuantityEntry(lineId);
      setOpen((s) => {
        const next = new Set(s);
        next.delete(lineId);
        return next;
      });
    }
    return result.status === 'updated';
  };

  /** Commits every typed quantity in turn; false at the first one refused. */
  const commitAll = async (): Promise<boolean> => {
    for (const [lineId, value] of Object.entries(entries)) {
      if (!(await commit(lineId, value))) return false;
    }
    return true;
  };

  return {
    entries,
    setEntry: (lineId: string, value: string) => setEntries((x) => ({ ...x, [lineId]: value })),
    open,
    /** Opens a line for one quantity entry and puts the caret in it. */
    openFor: (lineId: string) => {
      setOpen((s) => new Set(s).add(lineId));
      setTimeout(() => document.getElementById(`qty-${lineId}`)?.focus(), 0);
    },
    /** Folds the lines still open into the cart (the page is being left). */
    mergeOpen: () => {
      for (const id of openRef.current) cart.mergeQuantityEntry(id);
    },
    reset: () => {
      setEntries({});
      setOpen(new Set());
    },
    commit,
    commitAll,
  };
}

export function CartTable(props: {
  quantities: QuantityEntries;
  selected: number;
  onSelect: (update: (index: number) => number) => void;
  flash: string | null;
  onLineDiscount: (index: number) => void;
  focusSearch: () => void;
}) {
  const cart = checkoutCart;
  const totals = cart.totals;
  const locale = currentLocale();
  const modes = checkoutInput.modes;
  const { entries, open } = props.quantities;
  const { selected } = props;
  const q = props.quantities;
  return (
    <table
      class="co-cart"
      id="cart-table"
      tabIndex={0}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          props.onSelect((i) => moveHighlight(i, cart.lines.length, e.key === 'ArrowDown' ? 1 : -1));
        } else if (
          (e.key === 'Enter' || e.key === ' ') &&
          cart.lines[selected] &&
          !cart.lines[selected].isReturn &&
          session.can('line_discount')
        ) {
          e.preventDefault();
          e.stopPropagation();
          props.onLineDiscount(selected);
        }
      }}
    >
      <tbody>
        {cart.lines.map((line, i) => {
          const a = totals.lines[i];
          const showInput = open.has(line.id) || modes.quantity !== 'off' || line.id in entries;
          return (
            <tr
              key={line.id}
              data-line={line.id}
              class={`${i === selected ? 'selected' : ''} ${props.flash === line.id ? 'flash' : ''} ${line.isReturn ? 'return' : ''}`}
              onClick={() => props.onSelect(() => i)}
              onDblClick={() => !line.isReturn && session.can('line_discount') && props.onLineDiscount(i)}
            >
              <td>{line.title}</td>
              <td>
                <Amount minor={line.unitPrice} />
              </td>
              <td>
                {showInput ? (
                  <input
                    id={`qty-${line.id}`}
                    class="qty"
                    value={entries[line.id] ?? quantityInputText(line.qtyMilli)}
                    onInput={(e) => q.setEntry(line.id, (e.target as HTMLInputElement).value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') {
                        e.preventDefault();
                        e.stopPropagation();
                        void q
                          .commit(line.id, entries[line.id] ?? quantityInputText(line.qtyMilli))
                          .then(() => props.focusSearch());
                      }
                    }}
                    onBlur={() => line.id in entries && void q.commit(line.id, entries[line.id])}
                  />
                ) : (
                  <Num>{`${line.isReturn ? '-' : ''}${formatQuantity(line.qtyMilli, locale)}`}</Num>
                )}
                {line.isWeightLine ? ` ${t('unit.kg')}` : ''}
              </td>
              <td>
                <Amount minor={a.sign * (a.gross - a.discountUsed)} />
              </td>
              <td>
                {canVoid(line.isReturn === true) && (
                  <button
                    type="button"
                    class="remove"
                    aria-label={t('checkout.removeLine')}
                    onClick={() => cart.removeLine(i)}
                  >
                    ×
                  </button>
                )}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
