// Short messages. A toast given as a key is translated whenever it is shown,
// so it follows a language switch; a fixed text belongs to the language that
// was current when it was raised.
import { currentLocale, onLocaleChange, t, type Locale, type MessageValues } from './index';

export type ToastKind = 'success' | 'info' | 'warning' | 'error';
export type ToastMessage = string | { key: string; values?: MessageValues };

export interface Toast {
  id: number;
  kind: ToastKind;
  message: ToastMessage;
  /** For a fixed text: the locale it was written in. */
  locale: Locale | null;
}

export const TOAST_LIMIT = 4;
export const TOAST_DURATION_MS: Record<ToastKind, number> = { success: 4000, info: 4000, warning: 5000, error: 6000 };

let toasts: Toast[] = [];
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();
const listeners = new Set<() => void>();

function notify(): void {
  for (const listener of [...listeners]) listener();
}

export function toastText(toast: Toast): string {
  return typeof toast.message === 'string' ? toast.message : t(toast.message.key, toast.message.values);
}

function drop(id: number): void {
  const timer = timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(id);
  toasts = toasts.filter((toast) => toast.id !== id);
}

export function dismissToast(id: number): void {
  drop(id);
  notify();
}

function show(kind: ToastKind, message: ToastMessage): number {
  const locale = currentLocale();
  const fixed = typeof message === 'string';
  const toast: Toast = { id: nextId++, kind, message, locale: fixed ? locale : null };
  const text = toastText(toast);
  for (const old of [...toasts]) {
    const foreignFixed = old.locale !== null && old.locale !== locale;
    if (foreignFixed || (old.kind === kind && toastText(old) === text)) drop(old.id);
  }
  toasts.push(toast);
  while (toasts.length > TOAST_LIMIT) drop(toasts[0].id);
  timers.set(
    toast.id,
    setTimeout(() => dismissToast(toast.id), TOAST_DURATION_MS[kind]),
  );
  notify();
  return toast.id;
}

export const toast = {
  success: (message: ToastMessage) => show('success', message),
  info: (message: ToastMessage) => show('info', message),
  warning: (message: ToastMessage) => show('warning', message),
  error: (message: ToastMessage) => show('error', message),
};

/** The toasts to list now: fixed texts of another language are not listed. */
export function visibleToasts(): Toast[] {
  const locale = currentLocale();
  return toasts.filter((toast) => toast.locale === null || toast.locale === locale);
}

export function onToastsChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

onLocaleChange(() => notify());

/** Removes every toast; for tests. */
export function clearToasts(): void {
  for (const id of [...timers.keys()]) drop(id);
  toasts = [];
  notify();
}
