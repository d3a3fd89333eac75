// The receipt logo setting: JSON {width, height, data_base64} of a 1-bit raster.
import { decodeBase64Strict } from './base64';

export interface ReceiptLogo {
  width: number;
  height: number;
  data_base64: string;
}

const MAX_LOGO_TEXT = 11000;

/** The logo when the text is a valid logo value, else null; never throws. */
export function parseReceiptLogo(text: unknown): ReceiptLogo | null {
  try {
    if (typeof text !== 'string' || text.length > MAX_LOGO_TEXT) return null;
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
    const { width, height, data_base64 } = value as Record<string, unknown>;
    if (typeof width !== 'number' || !Number.isInteger(width) || width < 8 || width > 384 || width % 8 !== 0) {
      return null;
    }
    if (typeof height !== 'number' || !Number.isInteger(height) || height < 1 || height > 160) return null;
    if (typeof data_base64 !== 'string') return null;
    const bytes = decodeBase64Strict(data_base64);
    if (!bytes || bytes.length !== (width / 8) * height) return null;
    return { width, height, data_base64 };
  } catch {
    return null;
  }
}
