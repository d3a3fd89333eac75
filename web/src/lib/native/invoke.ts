// The page's one way into native code: window.vorthane.invoke(command, args),
// a promise of the command's JSON result that rejects with its failure text.
// Failures are turned into Error objects carrying that text as their message.

export type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

let override: InvokeFn | null = null;

/** Replaces the native bridge (tests drive the code against a stand-in). */
export function setInvoke(fn: InvokeFn | null): void {
  override = fn;
}

function bridge(): InvokeFn {
  if (override) return override;
  const native = (globalThis as { vorthane?: { invoke?: InvokeFn } }).vorthane?.invoke;
  if (!native) throw new Error('Native commands are unavailable');
  return native;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
}

/**
 * Whether a failure of a call to the maker's cloud means the PC could not
 * reach it at all (no connection, no answer in time, or another network
 * failure of the client) rather than a refusal from the cloud; a main PC's
 * store passes those codes on inside its own failure text.
 */
export function isNoInternet(error: unknown): boolean {
  const text = errorText(error);
  return (
    text.includes('license.net_unreachable') || text.includes('license.net_timeout') || text.startsWith('Network error')
  );
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridge()(command, args)) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  }
}

export interface FileDialogFilter {
  name: string;
  extensions: string[];
}

/** The shell's save dialog; the chosen absolute path, or null when cancelled. */
export async function saveFileDialog(options: {
  title: string;
  defaultPath: string;
  filters: FileDialogFilter[];
}): Promise<string | null> {
  const chosen = await invoke<string | null>('shell:dialog.save', options);
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}

/** The shell's open-file dialog; the chosen absolute path, or null when cancelled. */
export async function openFileDialog(options: { title: string; filters: FileDialogFilter[] }): Promise<string | null> {
  const chosen = await invoke<string | string[] | null>('shell:dialog.open', { ...options, multiple: false });
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen ?? null;
}
