// What the expenses page's parts draw alike: a day in the current language
// and an amount.
import { currentLocale } from '../../lib/i18n';
import { parseDateInput } from '../../lib/domain/reportDates';
import { Amount as ShownAmount } from '../../ui/bidi';
import type { ExpensesController } from './expenseLogic';

export function shownDate(text: string): string {
  const date = parseDateInput(text);
  if (!date) return text;
  return date.toLocaleDateString(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB', { dateStyle: 'medium' });
}

export function Amount({ minor }: { minor: number }) {
  return (
    <span class="ex-amount">
      <ShownAmount minor={minor} />
    </span>
  );
}

export type SetFilter = (patch: Parameters<ExpensesController['setFilter']>[0]) => void;
