// The UI's periodic work. Every task swallows its own failures (a failed
// access refresh signs the employee out inside the session itself).

export interface Timer {
  stop(): void;
  /** Runs the attention poll now (after a sign-in, say), through the same single flight. */
  pollAttention(): void;
}

export interface Scheduler {
  every(ms: number, fn: () => void): () => void;
  after(ms: number, fn: () => void): () => void;
}

export const realScheduler: Scheduler = {
  every(ms, fn) {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
  after(ms, fn) {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
};

/**
 * One run at a time: a request while a run is going causes exactly one more
 * run afterwards, however many requests came in meanwhile.
 */
export function singleFlight(task: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  const start = (): Promise<void> => {
    running = (async () => {
      try {
        do {
          again = false;
          await task().catch(() => undefined);
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
  return () => {
    if (running) {
      again = true;
      return running;
    }
    return start();
  };
}

export const ACCESS_REFRESH_MS = 10_000;
export const STATUS_REFRESH_MS = 10_000;
export const ATTENTION_MS = 60_000;
export const CLOCK_MS = 60_000;
export const HEARTBEAT_MS = 24 * 60 * 60 * 1000;

export interface TimerTasks {
  refreshAccess(): Promise<void>;
  /** Register: reload the scanner catalogue; standalone: read the sync status, and the scanner catalogue once rows came by LAN sync. */
  refreshStatus(): Promise<void>;
  /** The admin-attention badge; only runs when the employee may see it. */
  refreshAttention(): Promise<void>;
  mayViewAttention(): boolean;
  /** Otherwise the badge is cleared at once. */
  clearAttention?(): void;
  tickClock(): void;
  checkVersion(): Promise<void>;
  heartbeat(): Promise<void>;
}

export function startTimers(tasks: TimerTasks, scheduler: Scheduler = realScheduler): Timer {
  const quiet = (fn: () => Promise<void> | void) => () => {
    try {
      void Promise.resolve(fn()).catch(() => undefined);
    } catch {
      // timer work never escapes
    }
  };
  const attention = singleFlight(tasks.refreshAttention);
  const runAttention = () => {
    if (tasks.mayViewAttention()) void attention();
    else quiet(async () => tasks.clearAttention?.())();
  };
  const stops = [
    scheduler.every(ATTENTION_MS, runAttention),
    scheduler.every(STATUS_REFRESH_MS, quiet(tasks.refreshStatus)),
    scheduler.every(ACCESS_REFRESH_MS, quiet(tasks.refreshAccess)),
    scheduler.every(CLOCK_MS, quiet(tasks.tickClock)),
    scheduler.every(HEARTBEAT_MS, quiet(tasks.heartbeat)),
  ];
  runAttention();
  quiet(tasks.refreshStatus)();
  quiet(tasks.checkVersion)();
  quiet(tasks.heartbeat)();
  return {
    stop() {
      for (const stop of stops) stop();
    },
    pollAttention: runAttention,
  };
}

/** The heartbeat's operating-system name from the webview's platform text. */
export function osName(platform: string): 'windows' | 'macos' | 'linux' {
  const text = platform.toLowerCase();
  if (text.includes('win')) return 'windows';
  if (text.includes('mac') || text.includes('darwin')) return 'macos';
  return 'linux';
}
