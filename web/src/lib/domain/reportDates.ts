// Report dates: periods of whole local calendar days as half-open UTC ranges.
//
// Days are counted by the calendar, never by dividing milliseconds: a shop's
// clock may skip or repeat an hour (Cairo changes it at local midnight, so a
// "local midnight" can fall at 01:00), and a day is then 23 or 25 hours long.
// Every range starts at a local day's first instant and ends, exclusive, at
// the first instant of the day after its last day.

export type ReportPreset = 'today' | '7d' | '30d' | 'custom';

const DATE_INPUT = /^\d{4}-\d{2}-\d{2}$/;

function pad(value: number, width: number): string {
  return String(value).padStart(width, '0');
}

/** The local calendar date of an instant as year (at least four digits), month and day joined by "-". */
export function dateInputValue(date: Date): string {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)}`;
}

/** A copy moved by that many local calendar days and set to that day's local midnight (its first instant). */
export function moveToDay(date: Date, days: number): Date {
  const moved = new Date(date.getTime());
  // The date first, then the time: the time of day of the original may not
  // exist on the target day, but its midnight (or first instant) does.
  moved.setFullYear(date.getFullYear(), date.getMonth(), date.getDate() + days);
  moved.setHours(0, 0, 0, 0);
  return moved;
}

/** The local midnight of a "year-month-day" text, or null unless it names a real date of year 1 or later. */
export function parseDateInput(text: unknown): Date | null {
  if (typeof text !== 'string' || !DATE_INPUT.test(text)) return null;
  const year = Number(text.slice(0, 4));
  const month = Number(text.slice(5, 7));
  const day = Number(text.slice(8, 10));
  if (year < 1) return null;
  const date = new Date(2000, 0, 1);
  // setFullYear, not the constructor: the constructor reads years 0–99 as 1900–1999.
  date.setFullYear(year, month - 1, day);
  date.setHours(0, 0, 0, 0);
  if (Number.isNaN(date.getTime()) || dateInputValue(date) !== text) return null;
  return date;
}

function isoOrNull(date: Date): string | null {
  if (Number.isNaN(date.getTime())) return null;
  let text: string;
  try {
    text = date.toISOString();
  } catch {
    return null;
  }
  return /^\d{4}-/.test(text) ? text : null;
}

/**
 * The [fromIso, toIso) UTC range of a preset ('today', '7d', '30d' and, for
 * any other preset, '30d') ending at the coming local midnight, or of the
 * inclusive custom days; null for an invalid custom range.
 */
export function reportRangeFor(
  preset: string,
  fromInput = '',
  toInput = '',
  now: Date = new Date(),
): [string, string] | null {
  let from: Date;
  let to: Date;
  if (preset === 'custom') {
    const first = parseDateInput(fromInput);
    const last = parseDateInput(toInput);
    if (!first || !last || first.getTime() > last.getTime()) return null;
    from = first;
    to = moveToDay(last, 1);
  } else {
    to = moveToDay(now, 1);
    from = moveToDay(now, preset === 'today' ? 0 : preset === '7d' ? -6 : -29);
  }
  const fromIso = isoOrNull(from);
  const toIso = isoOrNull(to);
  if (fromIso === null || toIso === null) return null;
  return [fromIso, toIso];
}

/**
 * The number of local calendar days from one instant's date to another's. The
 * two local dates are placed on the UTC calendar, which has no clock changes,
 * so every day there is exactly as long as the next.
 */
export function calendarDaysBetween(from: Date, to: Date): number {
  const day = (d: Date) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000;
  return Math.round(day(to) - day(from));
}

/**
 * The start of the equal period before [fromIso, toIso): as many local days
 * before the range's first day (at least one) as the range spans.
 */
export function previousPeriodStart(fromIso: string, toIso: string): string {
  const from = new Date(fromIso);
  const days = Math.max(1, calendarDaysBetween(from, new Date(toIso)));
  return moveToDay(from, -days).toISOString();
}

/** True for a "year-month-day" text naming a real date that a report range can hold. */
export function isReportDate(text: unknown): text is string {
  return typeof text === 'string' && reportRangeFor('custom', text, text) !== null;
}
