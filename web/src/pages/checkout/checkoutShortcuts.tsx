// The checkout's keyboard: the page shortcuts (resolved by the checkout keys
// module from the page's state), the double Escape that offers to cancel the
// bill, stray typing that lands in the search field, and the list of
// shortcuts shown to the cashier. The listener is put back on every render so
// it always sees the page's current state.
import { Fragment } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import { t } from '../../lib/i18n';
import {
  comboOf,
  EscapeTracker,
  resolveCheckoutShortcut,
  SHORTCUT_HELP,
  type CheckoutAction,
} from '../../lib/checkout/keys';
import { session } from '../../shell/desktop';
import { checkoutCart } from './services';

function focusInInput(): boolean {
  const el = document.activeElement as HTMLElement | null;
  return !!el && (['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) || el.isContentEditable);
}

function focusInNavigation(): boolean {
  return !!(document.activeElement as HTMLElement | null)?.closest?.('nav');
}

export interface ShortcutTarget {
  /** The index of the selected cart line, or -1. */
  selected: number;
  dialogOpen: boolean;
  run: (action: CheckoutAction) => void;
  /** The second Escape of a pair on a cart that is not empty. */
  onCancelBill: () => void;
  /** Whether a typed key may go to the search field, and where. */
  canType: () => boolean;
  type: (key: string) => void;
}

export function useCheckoutShortcuts(target: ShortcutTarget): void {
  const cart = checkoutCart;
  const escape = useMemo(() => new EscapeTracker(), []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const combo = comboOf(event);
      const selectedLine = cart.lines[target.selected];
      const dialog = target.dialogOpen;
      const state = {
        can: (p: string) => session.can(p),
        dialogOpen: dialog,
        focusInInput: focusInInput(),
        focusInNavigation: focusInNavigation(),
        cartEmpty: cart.isEmpty,
        returnOnly: cart.isReturnOnly,
        selectedLineIsReturn: selectedLine ? selectedLine.isReturn === true : null,
        hasShift: session.shiftId !== null,
        undoAvailable: cart.canUndo,
        recoveryPending: cart.recoveryPending,
      };
      if (combo === 'escape' && !dialog && !state.focusInInput && !cart.isEmpty) {
        if (escape.press(performance.now())) target.onCancelBill();
        return;
      }
      const action = resolveCheckoutShortcut(combo, state);
      if (action) {
        event.preventDefault();
        target.run(action);
        return;
      }
      if (
        event.key.length === 1 &&
        !event.ctrlKey &&
        !event.altKey &&
        !event.metaKey &&
        !dialog &&
        !state.focusInInput &&
        !(event.key === ' ' && state.focusInNavigation) &&
        !cart.transitionBusy &&
        target.canType()
      ) {
        event.preventDefault();
        target.type(event.key);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
}

export function ShortcutHelp() {
  return (
    <details id="checkout-shortcuts">
      <summary>{t('checkoutui.shortcutsTitle')}</summary>
      <p>{t('checkoutui.shortcutsHint')}</p>
      <dl class="co-shortcuts">
        {SHORTCUT_HELP.map(([keys, meaning]) => (
          <Fragment key={keys}>
            <dt>
              <kbd>{keys}</kbd>
            </dt>
            <dd>{t(meaning)}</dd>
          </Fragment>
        ))}
      </dl>
    </details>
  );
}
