// The UI's one session: who is signed in, the open shift, the permission
// matrix and the per-employee drafts. Every sign-in and sign-out replaces the
// user object and bumps a generation counter, so an answer that arrives after
// a lock, a new sign-in or a shift change is dropped instead of signing
// someone in or keeping them signed in. Releasing the native session grant is
// queued, and a sign-in waits for every queued release first.
import {
  EMPTY_PERMISSION_MAP,
  hasPermission,
  permissionMapFromRows,
  type PermissionMap,
  type PermissionSubject,
} from '../lib/auth/permissions';
import type { DomainSession, SessionUser } from '../lib/runtime/types';
import { normalizeArabicDigits } from '../lib/domain/util';
import type { EmployeeAccessState } from '../lib/db/repositories/employeeAccess.repo';

/** The signed-in employee as the sign-in returned it. */
export interface AuthenticatedEmployee extends SessionUser {
  id: string;
  full_name: string;
  role: string;
  active: number;
  system_access: number;
  access_policy: string;
  denied_permissions: string;
  deleted_at: string | null;
  session_token: string;
}

export interface CartPair {
  employeeId: string;
  shiftId: string;
}

export const LOCKED_CART_PAIR: CartPair = { employeeId: '__locked__', shiftId: '__no_shift__' };

export interface SessionDeps {
  /** Checks a normalised PIN: the native sign-in, or the store's on a register. */
  authenticate(pin: string): Promise<AuthenticatedEmployee | null>;
  /** Releases the native (or store) session grant. */
  revoke(): Promise<void>;
  loadPermissionRows(): Promise<{ key: unknown; min_role: unknown }[]>;
  /** This register's open shift, or null. */
  getOpenShift(): Promise<{ id: string } | null>;
  getEmployeeAccess(id: string): Promise<EmployeeAccessState | null>;
  /** Applies the shop's locale setting at every session start. */
  applyLocale(): Promise<void>;
  /** Binds the checkout cart to an (employee, shift) pair; clearCart empties it without touching its stored draft. */
  bindCart(pair: CartPair): void;
  clearCart(): void;
  log(message: string, error?: unknown): void;
}

export const PIN_PATTERN = /^[0-9]{4,8}$/;

/** Arabic-Indic digits to ASCII; null unless the result is a PIN of 4 to 8 digits. */
export function normalizePin(pin: string): string | null {
  const normalized = normalizeArabicDigits(String(pin ?? ''));
  return PIN_PATTERN.test(normalized) ? normalized : null;
}

const ACCESS_FIELDS = ['role', 'system_access', 'access_policy', 'denied_permissions', 'active', 'deleted_at'] as const;

export type SessionListener = () => void;

/** What a page keeps per employee through the session: form drafts, view states, an unsaved settings form. */
export interface PageMemory {
  saveFormDraft(name: string, value: unknown): void;
  loadFormDraft<T = unknown>(name: string): T | undefined;
  clearFormDraft(name: string): void;
  saveViewState(name: string, value: unknown): void;
  loadViewState<T = unknown>(name: string): T | undefined;
  setSettingsSavePending(pending: boolean): void;
}

export interface UiSession extends DomainSession, PageMemory {
  readonly user: AuthenticatedEmployee | null;
  readonly shiftId: string | null;
  readonly isLoggedIn: boolean;
  readonly generation: number;
  readonly loginRunning: boolean;
  readonly permissionMap: PermissionMap;
  readonly cartPair: CartPair;
  can(permission: string): boolean;
  canFor(employee: PermissionSubject | null | undefined, permission: string): boolean;
  startSession(): Promise<void>;
  login(pin: string): Promise<boolean>;
  logout(): void;
  setShift(shiftId: string | null): void;
  refreshAccess(): Promise<void>;
  waitForRevocations(): Promise<void>;
  /** Called with the new employee once a sign-in succeeded (the frame opens the landing page). */
  onSignedIn(handler: ((user: AuthenticatedEmployee) => void) | null): void;
  subscribe(listener: SessionListener): () => void;
  hasUnsavedChanges(): boolean;
  // Requests handed from one page to another, dropped at sign-out.
  setPendingRequest(kind: 'return' | 'productEdit', value: unknown): void;
  takePendingRequest<T = unknown>(kind: 'return' | 'productEdit'): T | undefined;
}

function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

export function createSession(deps: SessionDeps): UiSession {
  let user: AuthenticatedEmployee | null = null;
  let shiftId: string | null = null;
  let permissionMap: PermissionMap = EMPTY_PERMISSION_MAP;
  let matrixLoaded = false;
  let shiftRestored = false;
  let generation = 0;
  let loginRunning = false;
  let refreshSeq = 0;
  let revocations: Promise<void> = Promise.resolve();
  let cartPair: CartPair = LOCKED_CART_PAIR;
  let signedInHandler: ((user: AuthenticatedEmployee) => void) | null = null;
  let settingsSavePending = false;
  const listeners = new Set<SessionListener>();
  const drafts = new Map<string, Map<string, unknown>>();
  const viewStates = new Map<string, Map<string, unknown>>();
  const pending = new Map<string, unknown>();

  const notify = () => {
    for (const listener of [...listeners]) listener();
  };

  const queueRevocation = () => {
    revocations = revocations.then(() =>
      deps.revoke().catch((error) => {
        deps.log('[session] revoke failed', error);
      }),
    );
  };

  const setCartContext = () => {
    const next = user && shiftId ? { employeeId: user.id, shiftId } : LOCKED_CART_PAIR;
    cartPair = next;
    deps.bindCart(next);
  };

  const perEmployee = (maps: Map<string, Map<string, unknown>>, create: boolean) => {
    if (!user) return null;
    let map = maps.get(user.id);
    if (!map && create) {
      map = new Map();
      maps.set(user.id, map);
    }
    return map ?? null;
  };

  const loadMatrix = async (failureText: string): Promise<PermissionMap> => {
    try {
      const map = permissionMapFromRows(await deps.loadPermissionRows());
      matrixLoaded = true;
      return map;
    } catch (error) {
      deps.log(failureText, error);
      return EMPTY_PERMISSION_MAP;
    }
  };

  const logout = () => {
    generation += 1;
    pending.clear();
    if (user) {
      drafts.delete(user.id);
      viewStates.delete(user.id);
    }
    user = null;
    shiftRestored = false;
    deps.clearCart();
    setCartContext();
    queueRevocation();
    notify();
  };

  const session: UiSession = {
    get user() {
      return user;
    },
    get shiftId() {
      return shiftId;
    },
    get isLoggedIn() {
      return user !== null;
    },
    get generation() {
      return generation;
    },
    get loginRunning() {
      return loginRunning;
    },
    get permissionMap() {
      return permissionMap;
    },
    get cartPair() {
      return cartPair;
    },

    can(permission) {
      return hasPermission(user, permission, permissionMap);
    },

    canFor(employee, permission) {
      if (!employee) return false;
      return hasPermission({ ...employee, active: 1 }, permission, permissionMap);
    },

    async startSession() {
      generation += 1;
      const mine = generation;
      queueRevocation();
      drafts.clear();
      viewStates.clear();
      pending.clear();
      user = null;
      shiftId = null;
      deps.clearCart();
      permissionMap = EMPTY_PERMISSION_MAP;
      matrixLoaded = false;
      shiftRestored = false;
      notify();

      await revocations;
      try {
        await deps.applyLocale();
      } catch (error) {
        deps.log('[session] locale setting failed', error);
      }
      if (generation !== mine) return;

      const map = await loadMatrix('[session] permission matrix failed to load — denying all');
      if (generation !== mine) return;
      permissionMap = map;

      try {
        const shift = await deps.getOpenShift();
        if (generation !== mine) return;
        shiftId = shift?.id ?? null;
        shiftRestored = true;
      } catch (error) {
        deps.log('[session] open-shift restore failed', error);
      }
      if (generation !== mine) return;
      setCartContext();
      notify();
    },

    async login(pin) {
      if (loginRunning) return false;
      loginRunning = true;
      notify();
      try {
        if (user) logout();
        const mine = generation;
        await revocations;
        if (generation !== mine) return false;
        const normalized = normalizePin(pin);
        if (normalized === null) return false;
        let employee: AuthenticatedEmployee | null;
        try {
          employee = await deps.authenticate(normalized);
        } catch (error) {
          queueRevocation();
          throw error;
        }
        if (!employee) return false;
        if (Number(employee.system_access) !== 1 || generation !== mine) {
          queueRevocation();
          return false;
        }
        try {
          if (!matrixLoaded) {
            const map = await loadMatrix('[session] permission matrix retry failed — denying all');
            if (generation === mine) permissionMap = map;
          }
          let fetchedShift: string | null | undefined;
          if (!shiftRestored) {
            const shift = await deps.getOpenShift();
            fetchedShift = shift?.id ?? null;
          }
          if (generation !== mine) {
            queueRevocation();
            return false;
          }
          if (fetchedShift !== undefined) {
            shiftId = fetchedShift;
            shiftRestored = true;
          }
          // A fresh object, so that work captured under an earlier session sees the change.
          user = { ...employee };
          deps.clearCart();
          setCartContext();
          notify();
          signedInHandler?.(user);
          return true;
        } catch (error) {
          queueRevocation();
          throw error;
        }
      } finally {
        loginRunning = false;
        notify();
      }
    },

    logout,

    setShift(next) {
      if (next === shiftId) return;
      generation += 1;
      shiftId = next;
      shiftRestored = true;
      deps.clearCart();
      setCartContext();
      notify();
    },

    async refreshAccess() {
      const current = user;
      if (!current) return;
      const mine = generation;
      const seq = ++refreshSeq;
      const stale = () => user !== current || generation !== mine || seq !== refreshSeq;
      let state: EmployeeAccessState | null;
      try {
        state = await deps.getEmployeeAccess(current.id);
      } catch (error) {
        if (stale()) return;
        deps.log('[session] access refresh failed — signing out', error);
        logout();
        return;
      }
      if (stale()) return;
      if (
        !state ||
        Number(state.active) !== 1 ||
        Number(state.system_access) !== 1 ||
        (state.deleted_at !== null && state.deleted_at !== undefined)
      ) {
        logout();
        return;
      }
      let changed = false;
      for (const field of ACCESS_FIELDS) {
        if (current[field] !== state[field]) {
          (current as Record<string, unknown>)[field] = state[field];
          changed = true;
        }
      }
      if (changed) notify();
    },

    waitForRevocations() {
      return revocations;
    },

    onSignedIn(handler) {
      signedInHandler = handler;
    },

    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    saveFormDraft(name, value) {
      perEmployee(drafts, true)?.set(name, deepCopy(value));
      notify();
    },
    loadFormDraft<T>(name: string) {
      return deepCopy(perEmployee(drafts, false)?.get(name)) as T | undefined;
    },
    clearFormDraft(name) {
      perEmployee(drafts, false)?.delete(name);
      notify();
    },
    saveViewState(name, value) {
      perEmployee(viewStates, true)?.set(name, deepCopy(value));
    },
    loadViewState<T>(name: string) {
      return deepCopy(perEmployee(viewStates, false)?.get(name)) as T | undefined;
    },
    setSettingsSavePending(flag) {
      settingsSavePending = flag;
    },
    hasUnsavedChanges() {
      if (settingsSavePending) return true;
      for (const map of drafts.values()) if (map.size > 0) return true;
      return false;
    },
    setPendingRequest(kind, value) {
      pending.set(kind, value);
    },
    takePendingRequest<T>(kind: 'return' | 'productEdit') {
      const value = pending.get(kind) as T | undefined;
      pending.delete(kind);
      return value;
    },
  };
  return session;
}
