// Telling a keyboard-wedge scanner from a person typing. A scanner sends its
// characters a few milliseconds apart and ends with Enter; people are slower.
// The detector is pure (keys and times in, decisions out); `installScanner`
// binds it to the window's key events in the capture phase.
export const MAX_GAP_MS = 35;
export const MAX_BURST_MS = 560;
export const MIN_CODE_LENGTH = 4;

export interface ScanKey {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
}

export interface FocusInfo {
  /**
   * The focus is in a text area, a content-editable element, a select, or an
   * input of any type. A password or PIN field counts too: a fast typist's
   * second key comes within a burst's gap, and swallowing it would lose a
   * character of the secret.
   */
  editable: boolean;
  /** The focus is in an input element (whose value can be restored). */
  input: boolean;
}

export interface ScanDecision {
  /** Stop the key's default action and propagation. */
  swallow: boolean;
  /** A complete code ended by this key. */
  code?: string;
  /** The burst started at this key while an input had the focus: remember the field now. */
  rememberField?: boolean;
}

export class ScanBurstDetector {
  private buffer = '';
  private burstStart = 0;
  private last = 0;
  /** Whether the current burst began inside an input field (so its text can be put back). */
  startedInInput = false;

  reset(): void {
    this.buffer = '';
    this.startedInInput = false;
  }

  get pending(): string {
    return this.buffer;
  }

  handle(event: ScanKey, now: number, focus: FocusInfo, hasScanTarget: boolean): ScanDecision {
    if (event.ctrlKey || event.altKey || event.metaKey) {
      this.reset();
      return { swallow: false };
    }
    if (focus.editable && !hasScanTarget) {
      this.reset();
      return { swallow: false };
    }
    if (event.key.length === 1) {
      const stale = now - this.last > MAX_GAP_MS || now - this.burstStart > MAX_BURST_MS;
      if (this.buffer === '' || stale) {
        this.buffer = event.key;
        this.burstStart = now;
        this.last = now;
        this.startedInInput = focus.input;
        return { swallow: false, rememberField: focus.input && hasScanTarget };
      }
      this.buffer += event.key;
      this.last = now;
      return { swallow: !focus.editable };
    }
    if (event.key === 'Enter') {
      const code = this.buffer;
      const complete = code.length >= MIN_CODE_LENGTH && now - this.last <= MAX_GAP_MS;
      this.reset();
      return complete ? { swallow: true, code } : { swallow: false };
    }
    this.reset();
    return { swallow: false };
  }
}

/** Whatever takes scanned codes ahead of the page's listeners; returns whether it took the code. */
export type ScanTarget = (code: string) => boolean;

export class ScanRouter {
  private target: ScanTarget | null = null;
  private listeners = new Set<(code: string) => void>();

  setTarget(target: ScanTarget | null): () => void {
    this.target = target;
    return () => {
      if (this.target === target) this.target = null;
    };
  }

  get hasTarget(): boolean {
    return this.target !== null;
  }

  listen(listener: (code: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  emit(code: string): void {
    if (this.target && this.target(code)) return;
    for (const listener of [...this.listeners]) listener(code);
  }
}

export const scanRouter = new ScanRouter();

export function focusInfo(element: Pick<Element, 'tagName'> | null): FocusInfo {
  if (!element) return { editable: false, input: false };
  const tag = element.tagName;
  if (tag === 'INPUT') return { editable: true, input: true };
  const editable = tag === 'TEXTAREA' || tag === 'SELECT' || (element as HTMLElement).isContentEditable === true;
  return { editable, input: false };
}

/** Binds the detector to a window; returns the function that removes it. */
export function installScanner(
  win: Window,
  router: ScanRouter = scanRouter,
  clock: () => number = () => performance.now(),
): () => void {
  const detector = new ScanBurstDetector();
  let field: { element: HTMLInputElement; value: string; start: number | null; end: number | null } | null = null;
  const onKey = (event: KeyboardEvent) => {
    const active = win.document.activeElement;
    const decision = detector.handle(event, clock(), focusInfo(active), router.hasTarget);
    if (decision.rememberField && active instanceof HTMLInputElement) {
      field = { element: active, value: active.value, start: active.selectionStart, end: active.selectionEnd };
    } else if (decision.rememberField === false) {
      field = null;
    }
    if (decision.swallow) {
      event.preventDefault();
      event.stopPropagation();
    }
    if (decision.code !== undefined) {
      if (field && router.hasTarget) {
        const { element, value, start, end } = field;
        element.value = value;
        element.setSelectionRange(start, end);
        element.dispatchEvent(new Event('input', { bubbles: true }));
      }
      field = null;
      router.emit(decision.code);
    }
  };
  win.addEventListener('keydown', onKey, true);
  return () => win.removeEventListener('keydown', onKey, true);
}
