// Small pieces the checkout screens share: money as text in the current
// language (the page draws amounts with `Amount` from ui/bidi, isolated),
// and loading the open shift's rows for a list.
import { currentLocale } from '../../lib/i18n';
import { formatMoney } from '../../lib/checkout/text';
import { session } from '../../shell/desktop';

export function money(minor: number): string {
  return formatMoney(minor, currentLocale());
}

/** Loads the open shift's rows into `set` (or 'error'); the answer is dropped when the cashier changed meanwhile. */
export function loadShiftRows<T>(load: (shiftId: string) => Promise<T>, set: (rows: T | 'error') => void): void {
  const id = session.shiftId;
  if (!id) return;
  const user = session.user;
  load(id).then(
    (rows) => session.user === user && set(rows),
    () => session.user === user && set('error'),
  );
}
