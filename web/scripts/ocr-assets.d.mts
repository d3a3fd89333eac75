import type { Plugin } from 'vite';

export function copyOcrAssets(outDir: string): void;
export function ocrAssetsPlugin(): Plugin;
