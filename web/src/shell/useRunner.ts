// How a view drawn from a controller's plain fields keeps up with it. The
// controller changes its fields as an asynchronous action goes on; the view
// draws once when the action starts (to show it busy) and once when it
// settles. `still` says whether the view is still there to draw: a view that
// unmounts or changes hands while the action ran passes it so a late answer
// draws nothing. A rejected action is not drawn again: the controllers catch
// what they can report.
import { useReducer } from 'preact/hooks';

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
