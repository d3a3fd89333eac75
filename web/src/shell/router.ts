// Pages, the permissions that open them, and navigation between them. A page
// that must not be left (an unresolved payment, say) holds a leave lock; a
// navigation attempt then calls the lock's callback instead of leaving.
// While the router is held (an update being installed) nothing navigates.

export type PageId =
  | 'dashboard'
  | 'checkout'
  | 'inventory'
  | 'inventory-workspace'
  | 'receive-stock'
  | 'supplier-history'
  | 'reorder'
  | 'customers'
  | 'reports'
  | 'expenses'
  | 'shifts'
  | 'employees'
  | 'attention'
  | 'settings';

export interface PageInfo {
  id: PageId;
  /** Every key is needed to open the page. */
  permissions: readonly string[];
  labelKey: string;
}

/** In navigation order. */
export const PAGES: readonly PageInfo[] = [
  { id: 'dashboard', permissions: ['page_dashboard'], labelKey: 'dashboard.title' },
  { id: 'checkout', permissions: ['page_checkout'], labelKey: 'nav.checkout' },
  { id: 'inventory', permissions: ['page_inventory'], labelKey: 'nav.inventory' },
  { id: 'inventory-workspace', permissions: ['page_inventory_workspace'], labelKey: 'workspace.title' },
  { id: 'receive-stock', permissions: ['page_receive_stock'], labelKey: 'nav.receiveStock' },
  {
    id: 'supplier-history',
    permissions: ['page_receive_stock', 'manage_inventory', 'manage_supplier_payments'],
    labelKey: 'supplierHistory.title',
  },
  { id: 'reorder', permissions: ['page_reorder'], labelKey: 'reorder.title' },
  { id: 'customers', permissions: ['page_customers'], labelKey: 'nav.customers' },
  { id: 'reports', permissions: ['page_reports'], labelKey: 'nav.reports' },
  { id: 'expenses', permissions: ['page_expenses'], labelKey: 'expenses.title' },
  { id: 'shifts', permissions: ['page_shifts'], labelKey: 'nav.shifts' },
  { id: 'employees', permissions: ['manage_employees'], labelKey: 'nav.employees' },
  { id: 'attention', permissions: ['page_attention'], labelKey: 'nav.attention' },
  { id: 'settings', permissions: ['page_settings'], labelKey: 'nav.settings' },
];

export const FALLBACK_ORDER: readonly PageId[] = [
  'dashboard',
  'checkout',
  'customers',
  'shifts',
  'inventory',
  'inventory-workspace',
  'receive-stock',
  'supplier-history',
  'reorder',
  'reports',
  'employees',
  'expenses',
  'attention',
  'settings',
];

const BY_ID = new Map<PageId, PageInfo>(PAGES.map((p) => [p.id, p]));

export function pageInfo(page: PageId): PageInfo | undefined {
  return BY_ID.get(page);
}

export function isPageId(value: unknown): value is PageId {
  return typeof value === 'string' && BY_ID.has(value as PageId);
}

/** What the router needs of the session. */
export interface RouterSession {
  readonly user: { id: string; role?: unknown } | null;
  can(permission: string): boolean;
}

export interface Router {
  readonly current: PageId;
  readonly previous: PageId | null;
  readonly hasLeaveLock: boolean;
  canVisit(page: PageId): boolean;
  go(page: PageId): boolean;
  goPrevious(): boolean;
  ensureAccess(): void;
  acquireLeaveLock(onBlocked: () => void): () => void;
  /** Where a fresh sign-in lands: the dashboard for a manager or admin who may see it, else checkout. */
  landingPage(): PageId;
  subscribe(listener: () => void): () => void;
}

export function createRouter(
  session: RouterSession,
  warn: (message: string) => void = (message) => console.warn(message),
  /** True while the router holds (an update is being installed): no page changes. */
  held: () => boolean = () => false,
): Router {
  let current: PageId = 'checkout';
  let previous: { page: PageId; employeeId: string } | null = null;
  let lastEmployeeId: string | null = null;
  const locks = new Set<{ onBlocked: () => void }>();
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const listener of [...listeners]) listener();
  };

  const missing = (page: PageId): string[] => {
    const info = BY_ID.get(page);
    if (!info) return ['unknown page'];
    return info.permissions.filter((key) => !session.can(key));
  };

  const router: Router = {
    get current() {
      return current;
    },
    get previous() {
      return previous?.page ?? null;
    },
    get hasLeaveLock() {
      return locks.size > 0;
    },
    canVisit(page) {
      return session.user !== null && BY_ID.has(page) && missing(page).length === 0;
    },
    go(page) {
      const employeeId = session.user?.id ?? null;
      if (employeeId !== lastEmployeeId) {
        previous = null;
        lastEmployeeId = employeeId;
      }
      if (!router.canVisit(page)) {
        warn(`[router] cannot open ${page}: missing ${session.user ? missing(page).join(', ') : 'signed-in employee'}`);
        return false;
      }
      if (page === current) return true;
      if (held()) return false;
      if (locks.size > 0) {
        for (const lock of [...locks]) lock.onBlocked();
        return false;
      }
      if (employeeId !== null) previous = { page: current, employeeId };
      current = page;
      notify();
      return true;
    },
    goPrevious() {
      const user = session.user;
      if (!user || !previous || previous.employeeId !== user.id) return false;
      return router.go(previous.page);
    },
    ensureAccess() {
      if (router.canVisit(current) || locks.size > 0) return;
      const next = FALLBACK_ORDER.find((page) => router.canVisit(page));
      if (next) router.go(next);
    },
    acquireLeaveLock(onBlocked) {
      const lock = { onBlocked };
      locks.add(lock);
      notify();
      return () => {
        if (locks.delete(lock)) notify();
      };
    },
    landingPage() {
      const role = session.user?.role;
      if ((role === 'manager' || role === 'admin') && router.canVisit('dashboard')) return 'dashboard';
      return 'checkout';
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return router;
}
