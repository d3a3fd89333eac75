// Which full-screen state is shown, and what the navigation lists.
import type { ShellState } from './state';
import { PAGES, type PageId, type Router } from './router';

export type Screen =
  'storeSetup' | 'error' | 'recovery' | 'blocked' | 'onboarding' | 'lock' | 'openShift' | 'main' | 'loading';

export function chooseScreen(
  state: ShellState,
  session: { isLoggedIn: boolean; shiftId: string | null },
  router: Pick<Router, 'current' | 'canVisit'>,
): Screen {
  if (state.storeSetup?.required) return 'storeSetup';
  if (state.startup === 'error') return 'error';
  if (state.startup === 'recovery') return 'recovery';
  if (state.startup === 'ready') {
    if (state.versionBlocked) return 'blocked';
    if (state.onboardingRequired) return 'onboarding';
    if (!session.isLoggedIn) return 'lock';
    if (!session.shiftId && router.current === 'checkout' && router.canVisit('checkout')) return 'openShift';
    return 'main';
  }
  return 'loading';
}

/** The language switch shows outside store setup wherever the main layout does not. */
export function showsLanguageSwitch(screen: Screen): boolean {
  return screen !== 'storeSetup' && screen !== 'main';
}

const PRIMARY: readonly PageId[] = ['checkout', 'inventory', 'customers', 'reports'];
const INVENTORY_CHILDREN: ReadonlySet<PageId> = new Set([
  'inventory-workspace',
  'receive-stock',
  'supplier-history',
  'reorder',
]);

export function navigation(canVisit: (page: PageId) => boolean): { primary: PageId[]; more: PageId[] } {
  const visible = PAGES.map((p) => p.id).filter(canVisit);
  const primarySet = new Set<PageId>(PRIMARY);
  if (!visible.includes('reports')) primarySet.add('shifts');
  const primary = visible.filter((page) => primarySet.has(page));
  const inventoryVisible = visible.includes('inventory');
  const more = visible.filter((page) => !primarySet.has(page) && !(inventoryVisible && INVENTORY_CHILDREN.has(page)));
  return { primary, more };
}
