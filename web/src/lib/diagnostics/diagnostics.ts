// Failure reports to the maker's diagnostics: only a kind and a category,
// never the message itself, and rate-limited so a failing loop cannot flood.
import { invoke } from '../native/invoke';

export type DiagnosticsKind =
  | 'operation_failed'
  | 'checkout_failed'
  | 'startup_failed'
  | 'frontend_error'
  | 'unhandled_rejection'
  | 'transaction_failed';

const PER_CATEGORY_MS = 30_000;
const HOUR_MS = 3_600_000;
const PER_HOUR = 120;

const lastSent = new Map<string, number>();
let hourStart = 0;
let hourCount = 0;

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  return '';
}

export function diagnosticsCategory(failure: unknown): string {
  const text = messageOf(failure).toLowerCase();
  if (/disk.*full/s.test(text) || text.includes('sqlite_full')) return 'disk_full';
  if (/database.*locked/s.test(text) || text.includes('sqlite_busy')) return 'database_locked';
  if (/permission|authorization|signed.in|context changed/s.test(text)) return 'permission_denied';
  if (/network|unreachable|timeout|offline|store_http_5/.test(text)) return 'network_unavailable';
  if (/does not reconcile|integrity|corrupt|incomplete transaction/.test(text)) return 'data_integrity';
  if (failure instanceof Error) {
    const name = failure.constructor?.name;
    if (name === 'TypeError' || name === 'RangeError' || name === 'ReferenceError' || name === 'SyntaxError')
      return name;
  }
  return 'unexpected_error';
}

export function recordDiagnosticsEvent(kind: DiagnosticsKind, failure: unknown, now: number = Date.now()): void {
  const category = diagnosticsCategory(failure);
  const key = `${kind}\u0000${category}`;
  const previous = lastSent.get(key);
  if (previous !== undefined && now - previous < PER_CATEGORY_MS) return;
  if (now - hourStart >= HOUR_MS) {
    hourStart = now;
    hourCount = 0;
  }
  if (hourCount >= PER_HOUR) return;
  lastSent.set(key, now);
  hourCount += 1;
  void invoke('report_crash_cmd', { errorType: kind, errorMessage: category }).catch(() => undefined);
}

/** Forgets the rate-limit state (a fresh page). */
export function resetDiagnosticsLimits(): void {
  lastSent.clear();
  hourStart = 0;
  hourCount = 0;
}
