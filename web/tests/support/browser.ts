// Minimal stand-ins for the webview's local storage and root element, for
// code that only reads and writes those.

export class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  failWrites = false;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.items.set(key, String(value));
  }
}

export interface FakeRoot {
  attributes: Record<string, string>;
  setAttribute(name: string, value: string): void;
  getAttribute(name: string): string | null;
}

/** Installs a fresh local storage and document root; returns them and an undo. */
export function installBrowserStandIns() {
  const g = globalThis as Record<string, unknown>;
  const previous = { localStorage: g.localStorage, document: g.document };
  const storage = new MemoryStorage();
  const root: FakeRoot = {
    attributes: {},
    setAttribute(name, value) {
      this.attributes[name] = value;
    },
    getAttribute(name) {
      return this.attributes[name] ?? null;
    },
  };
  g.localStorage = storage;
  g.document = { documentElement: root };
  return {
    storage,
    root,
    restore() {
      g.localStorage = previous.localStorage;
      g.document = previous.document;
    },
  };
}
