// The checkout's input: the search field, which takes product and customer
// searches, scans typed by hand, multipliers and calculations, with its
// result list; and the bar of input modes (quantity, returns, multiplier,
// undo). What a submitted text means is the checkout input's decision.
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import {
  evaluateCalculation,
  applyContinuation,
  formatCalculation,
  type Calculation,
} from '../../lib/checkout/calculator';
import { DebouncedSearch, moveHighlight, type SearchAnswer, type SearchResult } from '../../lib/checkout/search';
import type { CartProduct } from '../../lib/checkout/types';
import { searchProducts } from '../../lib/db/repositories/productSearch';
import { searchCustomers } from '../../lib/db/repositories/customers.repo';
import { session } from '../../shell/desktop';
import { Amount, Num, Sep } from '../../ui/bidi';
import { ShortcutHelp } from './checkoutShortcuts';
import { checkoutCart, checkoutInput, feedback } from './services';

export type CheckoutSearchState = ReturnType<typeof useCheckoutSearch>;

/** The search field's text, its debounced answer, the highlighted result and a kept calculation. */
export function useCheckoutSearch() {
  const cart = checkoutCart;
  const input = checkoutInput;
  const [text, setText] = useState('');
  const [answer, setAnswer] = useState<SearchAnswer | null>(null);
  const [highlight, setHighlight] = useState(-1);
  const [calcBase, setCalcBase] = useState<number | null>(null);
  // "Change customer" (F4) asks for the customer in the search field, and says so there.
  const [customerPrompt, setCustomerPrompt] = useState(false);
  const ref = useRef<HTMLInputElement>(null);

  const search = useMemo(
    () =>
      new DebouncedSearch(
        {
          searchProducts: async (term, limit, signal) =>
            (await searchProducts(term, limit, false, signal)) as CartProduct[],
          searchCustomers: async (term, limit) => searchCustomers(term, limit),
        },
        (a) => {
          setAnswer(a);
          setHighlight(-1);
        },
      ),
    [],
  );

  const focus = useCallback(() => ref.current?.focus(), []);

  /** Empties the field and its answer (the setters are stable, so any render's copy serves). */
  const clear = () => {
    setText('');
    setAnswer(null);
  };

  const onInput = (value: string) => {
    setText(value);
    if (calcBase === null) search.input(value);
  };

  /** Focuses and selects the field, asking for a customer when `customer` is set. */
  const prompt = (customer: boolean) => {
    setCustomerPrompt(customer);
    ref.current?.focus();
    ref.current?.select();
  };

  /** Puts a key typed elsewhere on the page into the field at its caret. */
  const typeKey = (key: string) => {
    const field = ref.current;
    if (!field) return;
    const at = field.selectionStart ?? field.value.length;
    const next = field.value.slice(0, at) + key + field.value.slice(field.selectionEnd ?? at);
    field.focus();
    onInput(next);
    setTimeout(() => field.setSelectionRange(at + 1, at + 1), 0);
  };

  const results: SearchResult[] = answer && answer.term === text ? answer.results : [];
  const calculation: Calculation | null =
    calcBase !== null ? applyContinuation(calcBase, text) : answer && answer.term === text ? answer.calculation : null;

  const pick = async (result: SearchResult) => {
    if (result.kind === 'customer') {
      if (cart.setCustomer(result.customer.id)) {
        feedback({ kind: 'sound', tone: 'success' });
        clear();
      }
      return;
    }
    await input.addPickedProduct(result.product);
  };

  const onKey = async (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      setHighlight((h) => moveHighlight(h, results.length, event.key === 'ArrowDown' ? 1 : -1));
      return;
    }
    if (event.key === 'Escape') {
      event.preventDefault();
      clear();
      setCalcBase(null);
      return;
    }
    if (event.key !== 'Enter') return;
    event.preventDefault();
    event.stopPropagation();
    if (highlight >= 0 && results[highlight]) {
      await pick(results[highlight]);
      return;
    }
    const keepAsBase = (value: number) => {
      setCalcBase(value);
      clear();
    };
    // A continuation of a kept result is arithmetic by its form ("+5", "* by 2").
    if (calcBase !== null && calculation?.kind === 'value') {
      keepAsBase(calculation.value);
      return;
    }
    if (answer && (answer.productsFailed || answer.customersFailed) && answer.term === text) return;
    search.cancel();
    const outcome = await input.submitSearch(text);
    if (outcome === 'calculation') {
      const value = evaluateCalculation(text);
      if (value.kind === 'value') keepAsBase(value.value);
      return;
    }
    if (outcome === 'multiplier' || outcome === 'not-found') {
      clear();
      focus();
    }
  };

  return {
    ref,
    text,
    highlight,
    calcBase,
    customerPrompt,
    setCustomerPrompt,
    results,
    calculation,
    focus,
    clear,
    onInput,
    prompt,
    typeKey,
    pick,
    onKey,
    cancel: () => search.cancel(),
  };
}

const matchLabel = (match: string) => t(`checkoutui.match${match[0].toUpperCase()}${match.slice(1)}`);

export function CheckoutSearch(props: { search: CheckoutSearchState }) {
  const s = props.search;
  const locale = currentLocale();
  const { calcBase, calculation, results, text } = s;
  return (
    <div class="co-search">
      <input
        ref={s.ref}
        id="checkout-search"
        autoComplete="off"
        value={text}
        placeholder={
          calcBase !== null
            ? t('checkoutui.calcContinue')
            : s.customerPrompt
              ? t('checkoutui.customerPrompt')
              : t('checkoutui.searchPlaceholder')
        }
        onInput={(e) => s.onInput((e.target as HTMLInputElement).value)}
        onBlur={() => s.setCustomerPrompt(false)}
        onKeyDown={(e) => void s.onKey(e as unknown as KeyboardEvent)}
      />
      {s.customerPrompt && text === '' && (
        <div class="co-calc" id="customer-prompt" role="status">
          {t('checkoutui.customerPromptHint')}
        </div>
      )}
      {calcBase !== null && (
        <div class="co-calc">
          <Num>{formatCalculation(calcBase, locale)}</Num> — {t('checkoutui.calcContinueHint')}
        </div>
      )}
      {calculation && (
        <div class="co-calc" id="checkout-calculation">
          {calculation.kind === 'value' ? (
            <>
              <Num>= {formatCalculation(calculation.value, locale)}</Num>
              <Sep />
              {t('checkoutui.calcPressEnter')}
            </>
          ) : calculation.kind === 'incomplete' ? (
            t('checkoutui.calcIncomplete')
          ) : calculation.kind === 'invalid' ? (
            t('checkoutui.calcInvalid')
          ) : (
            ''
          )}
        </div>
      )}
      {results.length > 0 && (
        <ul class="co-results" id="checkout-results" role="listbox">
          {results.map((r, i) => (
            <li
              key={i}
              class={i === s.highlight ? 'active' : ''}
              role="option"
              aria-selected={i === s.highlight}
              onMouseDown={() => void s.pick(r)}
            >
              {r.kind === 'product' ? (
                <>
                  {r.product.title}
                  <Sep />
                  <Amount minor={r.product.selling_price} /> <span class="co-badge">{matchLabel(r.match)}</span>
                </>
              ) : (
                <>
                  {r.customer.name}
                  <Sep />
                  <Num>{r.customer.phone ?? ''}</Num> <span class="co-badge">{matchLabel(r.match)}</span>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The input modes, the multiplier badge, undo and the shortcut list; the returns notice below them. */
export function ModeBar(props: {
  onToggle: (which: 'quantity' | 'return', sticky: boolean) => void;
  onUndo: () => void;
}) {
  const cart = checkoutCart;
  const input = checkoutInput;
  const modes = input.modes;
  return (
    <>
      <div class="co-modes">
        <button
          type="button"
          id="mode-quantity"
          class={modes.quantity !== 'off' ? 'on' : ''}
          onClick={(e) => props.onToggle('quantity', e.shiftKey)}
        >
          {t('checkoutui.modeQuantity')} (F5)
        </button>
        {session.can('refund_sale') && (
          <button
            type="button"
            id="mode-return"
            class={modes.return !== 'off' ? 'on' : ''}
            onClick={(e) => props.onToggle('return', e.shiftKey)}
          >
            {t('checkoutui.modeReturns')} (F7)
          </button>
        )}
        {input.multiplier > 1 && (
          <span class="co-badge" id="multiplier-badge">
            <Num>×{input.multiplier}</Num>{' '}
            <button type="button" onClick={() => input.setMultiplier(1)} aria-label={t('checkout.clearMultiplier')}>
              ×
            </button>
          </span>
        )}
        <button type="button" id="undo-draft" disabled={!cart.canUndo} onClick={props.onUndo}>
          {t('checkoutui.undoDraft')}
        </button>
        <ShortcutHelp />
      </div>
      {modes.return !== 'off' && (
        <p class="co-return-on" id="return-mode-notice" role="status">
          {t(modes.return === 'sticky' ? 'checkoutui.returnModeSticky' : 'checkoutui.returnModeOnce')}
        </p>
      )}
    </>
  );
}
