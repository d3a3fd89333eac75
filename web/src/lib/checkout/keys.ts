// Checkout shortcuts, matched by the physical key so they work the same with
// an Arabic keyboard layout, and the double-Escape that asks to cancel a bill.
export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

/** The key's name: letters and digits by position on the keyboard, others by their key value. */
export function keyName(event: KeyLike): string {
  const code = event.code ?? '';
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1].toLowerCase();
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  return event.key.toLowerCase();
}

/** "ctrl", "alt", then "shift" (only for keys that are not characters), then the key: "shift+f5", "ctrl+z". */
export function comboOf(event: KeyLike): string {
  const name = keyName(event);
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('ctrl');
  if (event.altKey) parts.push('alt');
  const isCharacter = event.key.length === 1;
  if (event.shiftKey && !isCharacter) parts.push('shift');
  parts.push(name === ' ' ? 'space' : name);
  return parts.join('+');
}

export type CheckoutAction =
  | 'focusSearch'
  | 'customerSearch'
  | 'lineDiscount'
  | 'quantityOnce'
  | 'quantitySticky'
  | 'returnOnce'
  | 'returnSticky'
  | 'hold'
  | 'recall'
  | 'tender'
  | 'removeLine'
  | 'cancelBill'
  | 'undo';

/**
 * The shortcut help shown on the checkout page: each key as printed on the
 * keyboard and the message key of what it does, in the order of the table
 * `resolveCheckoutShortcut` and the application keys follow.
 */
export const SHORTCUT_HELP: ReadonlyArray<readonly [keys: string, meaning: string]> = [
  ['F2', 'checkoutui.key.focusSearch'],
  ['F4', 'checkoutui.key.customerSearch'],
  ['F3', 'checkoutui.key.lineDiscount'],
  ['F5', 'checkoutui.key.quantityOnce'],
  ['Shift+F5', 'checkoutui.key.quantitySticky'],
  ['F7', 'checkoutui.key.returnOnce'],
  ['Shift+F7', 'checkoutui.key.returnSticky'],
  ['F8', 'checkoutui.key.hold'],
  ['F9', 'checkoutui.key.recall'],
  ['F12', 'checkoutui.key.tender'],
  ['Delete', 'checkoutui.key.removeLine'],
  ['Esc Esc', 'checkoutui.key.cancelBill'],
  ['Ctrl+Z', 'checkoutui.key.undo'],
  ['Ctrl+K', 'checkoutui.key.palette'],
  ['Ctrl+L', 'checkoutui.key.lock'],
];

export interface ShortcutState {
  can(permission: string): boolean;
  dialogOpen: boolean;
  focusInInput: boolean;
  focusInNavigation: boolean;
  cartEmpty: boolean;
  returnOnly: boolean;
  selectedLineIsReturn: boolean | null;
  hasShift: boolean;
  undoAvailable: boolean;
  recoveryPending: boolean;
}

const voidOrRefund = (s: ShortcutState, isReturn: boolean) => (isReturn ? s.can('refund_sale') : s.can('void_item'));

/** The action a key combination stands for on the checkout page now, or null. */
export function resolveCheckoutShortcut(combo: string, s: ShortcutState): CheckoutAction | null {
  if (!s.can('page_checkout') || s.dialogOpen) return null;
  switch (combo) {
    case 'f2':
      return 'focusSearch';
    case 'f4':
      return 'customerSearch';
    case 'f3':
      return s.can('line_discount') && !s.cartEmpty && !s.returnOnly ? 'lineDiscount' : null;
    case 'f5':
      return 'quantityOnce';
    case 'shift+f5':
      return 'quantitySticky';
    case 'f7':
      return s.can('refund_sale') ? 'returnOnce' : null;
    case 'shift+f7':
      return s.can('refund_sale') ? 'returnSticky' : null;
    case 'f8':
      return !s.cartEmpty && s.hasShift ? 'hold' : null;
    case 'f9':
      return 'recall';
    case 'f12':
      return s.cartEmpty ? null : 'tender';
    case 'enter':
      return !s.cartEmpty && !s.focusInInput && !s.focusInNavigation ? 'tender' : null;
    case 'delete':
      return !s.focusInInput && s.selectedLineIsReturn !== null && voidOrRefund(s, s.selectedLineIsReturn)
        ? 'removeLine'
        : null;
    case 'ctrl+z':
      return s.undoAvailable && !s.recoveryPending && !s.focusInInput && voidOrRefund(s, s.returnOnly) ? 'undo' : null;
    default:
      return null;
  }
}

export const DOUBLE_ESCAPE_MS = 700;

/** Esc once does nothing; a second Esc within 700 ms is the request. */
export class EscapeTracker {
  private last = -Infinity;
  press(now: number): boolean {
    if (now - this.last <= DOUBLE_ESCAPE_MS) {
      this.last = -Infinity;
      return true;
    }
    this.last = now;
    return false;
  }
}
