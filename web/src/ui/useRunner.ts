// How a view keeps up with what it draws from: the one way a view draws
// again. A view drawn from a controller's plain fields hands the controller
// `refresh` (or wraps an action in `run`); a view drawn from objects that
// report their own changes names them to `useObserved`.
//
// `run` draws once when the action starts (to show it busy) and once when it
// settles. `still` says whether the view is still there to draw: a view that
// unmounts or changes hands while the action ran passes it so a late answer
// draws nothing. A rejected action is not drawn again: the controllers catch
// what they can report.
import { useEffect, useReducer } from 'preact/hooks';
import { onLocaleChange } from '../lib/i18n';

export interface Runner {
  /** Draws the view again now. */
  refresh(): void;
  /** Starts the action, draws, and draws again once it settled while `still()` holds. */
  run(work: () => Promise<unknown>): Promise<void>;
}

export function useRunner(still: () => boolean = () => true): Runner {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const refresh = () => bump(undefined);
  const run = async (work: () => Promise<unknown>) => {
    const promise = work();
    refresh();
    await promise;
    if (still()) refresh();
  };
  return { refresh, run };
}

type Subscribable = { subscribe(listener: () => void): () => void };

const localeSource: Subscribable = {
  subscribe: (listener) => onLocaleChange(() => listener()),
};

/**
 * Draws the view again whenever any of the given objects reports a change,
 * and on a language switch (dialogs drawn in roots of their own would
 * otherwise keep the old language).
 */
export function useObserved(...sources: (Subscribable | null | undefined)[]): void {
  const { refresh } = useRunner();
  useEffect(() => {
    const offs = [localeSource, ...sources].filter((s): s is Subscribable => !!s).map((s) => s.subscribe(refresh));
    return () => offs.forEach((off) => off());
  }, sources);
}
