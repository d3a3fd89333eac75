// What the shop's staff read when a products CSV command fails.
import { beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from '../../src/lib/i18n';
import { csvFailureText } from '../../src/lib/inventory/productsCsv';

beforeEach(() => setLocale('en'));

describe('products CSV failures', () => {
  it.each([
    [
      'Read CSV: the quoted field of the record on line 4 has no closing quote',
      'This file cannot be read from line 4 on (a quote left open, or a read error). Nothing was imported.',
      'تعذّرت قراءة هذا الملف بدءًا من السطر 4 (علامة تنصيص لم تُغلق أو خطأ في القراءة). لم يُستورد أي شيء.',
    ],
    [
      'Read CSV: the file could not be read from line 120 on: Input/output error',
      'This file cannot be read from line 120 on (a quote left open, or a read error). Nothing was imported.',
      'تعذّرت قراءة هذا الملف بدءًا من السطر 120 (علامة تنصيص لم تُغلق أو خطأ في القراءة). لم يُستورد أي شيء.',
    ],
    ['Open CSV: No such file or directory', 'The file could not be opened.', 'تعذّر فتح الملف.'],
    // A full disk, as SQLite says it during an import and the system during an export.
    ...['Insert product: database or disk is full', 'Write row: No space left on device'].map((native) => [
      native,
      'The disk is full, so nothing was changed. Free some space on this PC and try again.',
      'القرص ممتلئ، فلم يتغير أي شيء. وفّر مساحة على هذا الجهاز وحاول مرة أخرى.',
    ]),
  ])('%s', (native, english, arabic) => {
    expect(csvFailureText(native)).toBe(english);
    setLocale('ar');
    expect(csvFailureText(native)).toBe(arabic);
  });
});
