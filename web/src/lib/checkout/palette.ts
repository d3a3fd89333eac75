// What a command-palette term asks for.
import { normalizeEntry } from './text';

export type PaletteQuery =
  | { kind: 'returnSearch'; term: string }
  | { kind: 'quantity'; count: number; term: string }
  | { kind: 'general'; term: string };

export const PALETTE_DELAY_MS = 180;

export function parsePaletteTerm(raw: string): PaletteQuery | null {
  const text = normalizeEntry(raw).trim();
  if (text.length < 2) return null;
  const ret = /^(?:return\s*#|refund\s+)(.*)$/i.exec(text);
  if (ret) return { kind: 'returnSearch', term: ret[1].trim() };
  const qty = /^(\d{1,3})\s+(.+)$/.exec(text);
  if (qty) {
    const count = Number(qty[1]);
    if (count >= 1 && count <= 999) return { kind: 'quantity', count, term: qty[2].trim() };
  }
  return { kind: 'general', term: text };
}
