import { describe, expect, it } from 'vitest';
import { dateInputValue, moveToDay, parseDateInput, reportRangeFor } from '../../src/lib/domain/reportDates';
import { useTimeZone } from '../support/timeZone';

// Cairo moves its clocks at local midnight: on 2025-04-25 the day starts at
// 01:00 (23 hours long), and 2025-10-30 ends at 24:00 summer time, which is
// 23:00 again (25 hours long).
useTimeZone('Africa/Cairo');

describe('report ranges in whole local days', () => {
  it.each([
    ['one custom day', 'custom', '2025-03-01', '2025-03-01', ['2025-02-28T22:00:00.000Z', '2025-03-01T22:00:00.000Z']],
    [
      'a custom day whose midnight the clock skips',
      'custom',
      '2025-04-25',
      '2025-04-25',
      ['2025-04-24T22:00:00.000Z', '2025-04-25T21:00:00.000Z'],
    ],
    [
      'a 25-hour custom day',
      'custom',
      '2025-10-30',
      '2025-10-30',
      ['2025-10-29T21:00:00.000Z', '2025-10-30T22:00:00.000Z'],
    ],
    [
      'custom days across the spring change',
      'custom',
      '2025-04-20',
      '2025-04-30',
      ['2025-04-19T22:00:00.000Z', '2025-04-30T21:00:00.000Z'],
    ],
    ['an end before the start', 'custom', '2025-03-02', '2025-03-01', null],
    ['a month that does not exist', 'custom', '2025-13-01', '2025-13-01', null],
    ['a day that does not exist', 'custom', '2025-02-29', '2025-02-29', null],
    ['year zero', 'custom', '0000-01-01', '0000-01-01', null],
    ['a text that is not a date', 'custom', '2025-3-1', '2025-03-01', null],
  ])('%s', (_name, preset, from, to, expected) => {
    expect(reportRangeFor(preset, from, to)).toEqual(expected);
  });

  it('counts presets back from today by calendar days, whatever the length of the days between', () => {
    // 2025-04-27 10:00 local, two days after the spring change.
    const now = new Date('2025-04-27T07:00:00.000Z');
    expect(reportRangeFor('today', '', '', now)).toEqual(['2025-04-26T21:00:00.000Z', '2025-04-27T21:00:00.000Z']);
    // 7d starts six local midnights before today's: 2025-04-21, still winter time.
    expect(reportRangeFor('7d', '', '', now)).toEqual(['2025-04-20T22:00:00.000Z', '2025-04-27T21:00:00.000Z']);
    expect(reportRangeFor('30d', '', '', now)?.[0]).toBe('2025-03-28T22:00:00.000Z');
    expect(reportRangeFor('anything else', '', '', now)).toEqual(reportRangeFor('30d', '', '', now));
  });

  it('reads dates of years below 100 as written and moves by local days', () => {
    expect(dateInputValue(parseDateInput('0050-06-01')!)).toBe('0050-06-01');
    const start = parseDateInput('2025-04-24')!;
    expect(dateInputValue(moveToDay(start, 1))).toBe('2025-04-25');
    expect(dateInputValue(moveToDay(start, 2))).toBe('2025-04-26');
  });
});
