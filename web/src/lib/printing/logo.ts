// Turning a chosen image into the receipt logo: scaled to fit 384 × 160 dots,
// centred on a white canvas whose width is a multiple of 8, then 1-bit.
import type { ReceiptLogo } from '../domain/receiptLogo';
import { bytesToBase64, packOneBit } from './rasters';

export type LogoRefusal = 'file' | 'size' | 'image';

export const MAX_LOGO_FILE_BYTES = 2_097_152;
const MAX_SIDE = 4096;

export interface LogoGeometry {
  canvasWidth: number;
  canvasHeight: number;
  drawX: number;
  drawWidth: number;
  drawHeight: number;
}

export function logoGeometry(width: number, height: number): LogoGeometry {
  const s = Math.min(1, 384 / width, 160 / height);
  const w = Math.max(1, Math.round(width * s));
  const h = Math.max(1, Math.round(height * s));
  const canvasWidth = Math.ceil(w / 8) * 8;
  return { canvasWidth, canvasHeight: h, drawX: Math.floor((canvasWidth - w) / 2), drawWidth: w, drawHeight: h };
}

/** The raster as a logo, or `image` when nothing of it would print. */
export function logoFromPixels(data: ArrayLike<number>, width: number, height: number): ReceiptLogo | LogoRefusal {
  const bits = packOneBit(data, width, height);
  if (!bits.some((b) => b !== 0)) return 'image';
  return { width, height, data_base64: bytesToBase64(bits) };
}

export interface LogoFile {
  type: string;
  size: number;
}

export async function prepareReceiptLogo(file: File): Promise<ReceiptLogo | LogoRefusal> {
  if (file.type !== 'image/png' && file.type !== 'image/jpeg') return 'file';
  if (file.size > MAX_LOGO_FILE_BYTES) return 'size';
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return 'image';
  }
  try {
    if (bitmap.width < 1 || bitmap.height < 1) return 'image';
    if (bitmap.width > MAX_SIDE || bitmap.height > MAX_SIDE) return 'size';
    const g = logoGeometry(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = g.canvasWidth;
    canvas.height = g.canvasHeight;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) return 'image';
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, g.canvasWidth, g.canvasHeight);
    ctx.drawImage(bitmap, g.drawX, 0, g.drawWidth, g.drawHeight);
    const image = ctx.getImageData(0, 0, g.canvasWidth, g.canvasHeight);
    return logoFromPixels(image.data, g.canvasWidth, g.canvasHeight);
  } finally {
    bitmap.close();
  }
}

/** The dictionary text for a refusal. */
export const LOGO_REFUSAL_KEYS: Record<LogoRefusal, string> = {
  file: 'settings.logoError.file',
  size: 'settings.logoError.size',
  image: 'settings.logoError.image',
};
