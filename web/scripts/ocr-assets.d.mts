import type { Plugin } from 'vite';

export function copyOcrAssets(outDir: string): void;
export function tessdataDir(): string;
export function ocrAssetsPlugin(): Plugin;
