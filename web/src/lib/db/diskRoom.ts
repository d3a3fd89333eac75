// A data folder without room for the copies a start-up or a restore writes
// beside the database. The native side says so in one sentence,
// "Not enough free disk space: N bytes are needed and M are free", and the
// screens say it in the shop's language with the room still to be made.
import { tIn, type Locale } from '../i18n';

export interface DiskRoom {
  needed: number;
  free: number;
}

const NOT_ENOUGH_SPACE = /Not enough free disk space: (\d+) bytes are needed and (\d+) are free/;

/** The room a refusal names, or null when the text is no such refusal. */
export function diskRoomOf(text: string | null | undefined): DiskRoom | null {
  const m = NOT_ENOUGH_SPACE.exec(text ?? '');
  return m ? { needed: Number(m[1]), free: Number(m[2]) } : null;
}

/** Megabytes with one decimal, rounded up: freeing what is shown is always enough. */
export function megabytes(bytes: number, locale: Locale): string {
  const tenths = Math.ceil(Math.max(0, bytes) / 104_857.6);
  return new Intl.NumberFormat(locale === 'ar' ? 'ar-EG' : 'en-GB', {
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
  }).format(tenths / 10);
}

/** The sentence for a refusal: how much to free, of how much needed, and what is free now. */
export function diskFullText(room: DiskRoom, locale: Locale, key = 'db.diskFullBody'): string {
  return tIn(locale, key, {
    missing: megabytes(room.needed - room.free, locale),
    needed: megabytes(room.needed, locale),
    free: megabytes(room.free, locale),
  });
}
