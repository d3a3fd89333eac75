// The context a screen was opened in, checked again after every await: the
// signed-in user object and the shift captured at the opening, and the
// permissions the screen needs. A sign-out, a new sign-in (even of the same
// employee) or a new shift ends it, as does losing a permission, so an
// answer arriving after any of them is dropped instead of shown to someone
// else. Nothing is read from the session beyond user, shiftId and can().
export interface ScreenContext {
  user: { id: string } | null;
  shiftId: string | null;
}

export interface ContextDeps {
  context(): ScreenContext;
  can(permission: string): boolean;
}

export interface OpenedContext {
  /** The user object and shift of the opening (null user: nobody was signed in, and alive() never holds). */
  readonly user: { id: string } | null;
  readonly shiftId: string | null;
  /** The opening employee's id; '' when nobody was signed in. */
  readonly employeeId: string;
  /** The user object and the shift are those of the opening and every permission is still held. */
  alive(): boolean;
}

/** The context of the signed-in session, read afresh on every call. */
export function sessionContext(session: {
  readonly user: { id: string } | null;
  readonly shiftId: string | null;
  can(permission: string): boolean;
}): ContextDeps {
  return {
    context: () => ({ user: session.user, shiftId: session.shiftId }),
    can: (permission) => session.can(permission),
  };
}

/** Captures the context now; see OpenedContext for what the check holds. */
export function openedContext(deps: ContextDeps, permissions: readonly string[]): OpenedContext {
  const at = deps.context();
  return {
    user: at.user,
    shiftId: at.shiftId,
    employeeId: at.user?.id ?? '',
    alive() {
      const now = deps.context();
      return (
        at.user !== null && now.user === at.user && now.shiftId === at.shiftId && permissions.every((p) => deps.can(p))
      );
    },
  };
}

/** A signed-in session that also keeps a screen's form draft across navigation. */
export interface DraftSession {
  readonly user: { id: string } | null;
  readonly shiftId: string | null;
  can(permission: string): boolean;
  saveFormDraft(name: string, value: unknown): void;
  loadFormDraft<T = unknown>(name: string): T | undefined;
  clearFormDraft(name: string): void;
}

/**
 * The base of a screen controller whose answers and form draft belong to the
 * user and shift it was opened with: current() is the opening's check after
 * every await, and a draft saved in another shift is dropped, not restored.
 */
export abstract class OpenedScreenController {
  protected readonly opened: OpenedContext;

  constructor(private readonly draftSession: DraftSession) {
    this.opened = openedContext(sessionContext(draftSession), []);
  }

  /** The signed-in user object and shift are still the ones the screen opened with. */
  current(): boolean {
    return this.opened.alive();
  }

  /** The draft saved under `key` in the opening's shift; one of another shift is cleared. */
  protected draftOfOpenedShift<T extends { shiftId: string | null }>(key: string): T | undefined {
    const draft = this.draftSession.loadFormDraft<T>(key);
    if (!draft) return undefined;
    if (draft.shiftId === this.opened.shiftId) return draft;
    this.draftSession.clearFormDraft(key);
    return undefined;
  }
}
