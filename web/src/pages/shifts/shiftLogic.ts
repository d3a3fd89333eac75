// What the shift screens decide, kept apart from their markup: the opening
// float, opening with adoption of a shift opened meanwhile, the banknote
// counter, the variance wording, the retained cash movement and the close.
import { moneyInputText, parseMoneyText } from '../../lib/checkout/text';
import { normalizeArabicDigits } from '../../lib/domain/util';
import type { CashBreakdown, CashMovementRequest, ShiftRecord } from '../../lib/db/repositories/shifts.repo';
import type { PendingCashMovement } from '../../lib/db/repositories/shiftCashAttempts.repo';

export const DENOMINATIONS = [20000, 10000, 5000, 2000, 1000, 500] as const;

/** A blank float is 0; otherwise readable money that is not negative. */
export function parseOpeningFloat(text: string): number | null {
  if (text.trim() === '') return 0;
  const value = parseMoneyText(text);
  return value === null || value < 0 ? null : value;
}

export type CounterResult = { ok: true; counted: number } | { ok: false; key: string };

/** The banknote counter: six note counts (whole, not negative) and a coin amount. */
export function countedFromCounter(counts: readonly string[], coinsText: string): CounterResult {
  let total = 0n;
  for (let i = 0; i < DENOMINATIONS.length; i += 1) {
    const text = normalizeArabicDigits(counts[i] ?? '').trim();
    if (!/^\d*$/.test(text)) return { ok: false, key: 'checkoutui.shift.countsInvalid' };
    total += BigInt(text === '' ? 0 : text) * BigInt(DENOMINATIONS[i]);
  }
  const coins = coinsText.trim() === '' ? 0 : parseMoneyText(coinsText);
  if (coins === null || coins < 0) return { ok: false, key: 'checkoutui.shift.countsInvalid' };
  total += BigInt(coins);
  if (total > BigInt(Number.MAX_SAFE_INTEGER)) return { ok: false, key: 'checkoutui.shift.countTooLarge' };
  return { ok: true, counted: Number(total) };
}

export function parseCounted(text: string): number | null {
  const value = parseMoneyText(text);
  return value === null || value < 0 ? null : value;
}

/** "Balanced", "+{amount} Over" or "-{amount} Short", as a key and the unsigned amount. */
export function varianceLabel(variance: number): { key: string; amount: number } {
  if (variance === 0) return { key: 'checkoutui.shift.balanced', amount: 0 };
  return variance > 0
    ? { key: 'checkoutui.shift.over', amount: variance }
    : { key: 'checkoutui.shift.short', amount: -variance };
}

/**
 * Whether "Reprint Z-Report" is offered for a closed shift: with z_report or
 * view_reports on this PC, but at the store only with view_reports, since the
 * store builds another shift's report only for that permission.
 */
export function canReprintZReport(can: (permission: string) => boolean, storeMode: boolean): boolean {
  return can('view_reports') || (can('z_report') && !storeMode);
}

export interface OpenShiftDeps {
  openShift(employeeId: string, openingFloat: number): Promise<string>;
  getOpenShift(): Promise<{ id: string } | null>;
  setShift(shiftId: string | null): void;
  /** Still the same signed-in user as when the form was sent. */
  stillSignedIn(): boolean;
}

export type OpenShiftOutcome = 'opened' | 'adopted' | 'invalid' | 'failed' | 'dropped';

/** Opens the register's shift; a lost reply or a shift opened meanwhile is adopted instead of failing. */
export async function openShiftFlow(
  deps: OpenShiftDeps,
  employeeId: string,
  floatText: string,
): Promise<OpenShiftOutcome> {
  const openingFloat = parseOpeningFloat(floatText);
  if (openingFloat === null) return 'invalid';
  try {
    const id = await deps.openShift(employeeId, openingFloat);
    if (!deps.stillSignedIn()) return 'dropped';
    deps.setShift(id);
    return 'opened';
  } catch {
    try {
      const open = await deps.getOpenShift();
      if (!deps.stillSignedIn()) return 'dropped';
      if (open) {
        deps.setShift(open.id);
        return 'adopted';
      }
    } catch {
      // Reported as the failure to open below.
    }
    return deps.stillSignedIn() ? 'failed' : 'dropped';
  }
}

export interface CashMoveDeps {
  uid(): string;
  getPendingCashMovement(employeeId: string, shiftId: string): Promise<PendingCashMovement | null>;
  retainCashMovement(employeeId: string, request: PendingCashMovement): Promise<void>;
  addCashMovement(request: CashMovementRequest): Promise<string>;
  resolveCashMovement(employeeId: string, request: PendingCashMovement): Promise<void>;
}

/** The cash in / out dialog: a movement that may have been posted is fixed until it is confirmed. */
export class CashMoveDialog {
  pending: PendingCashMovement | null = null;
  disabled = true;
  error: string | null = null;
  warning: string | null = null;
  kind: 'cash_in' | 'cash_out' = 'cash_in';
  amountText = '';
  note = '';
  busy = false;

  constructor(
    private readonly deps: CashMoveDeps,
    readonly employeeId: string,
    readonly shiftId: string,
  ) {}

  async open(): Promise<void> {
    try {
      this.pending = await this.deps.getPendingCashMovement(this.employeeId, this.shiftId);
      this.disabled = false;
      if (this.pending) {
        this.kind = this.pending.kind;
        this.amountText = moneyInputText(this.pending.amount);
        this.note = this.pending.reason ?? '';
        this.error = 'checkoutui.shift.moveUnconfirmed';
      }
    } catch {
      this.disabled = true;
      this.error = 'checkoutui.shift.moveCheckFailed';
    }
  }

  /** Confirms the movement; true when it was recorded. */
  async confirm(): Promise<boolean> {
    if (this.disabled || this.busy) return false;
    let request = this.pending;
    if (!request) {
      const amount = parseMoneyText(this.amountText);
      if (amount === null || amount <= 0) {
        this.error = 'checkoutui.shift.amountInvalid';
        return false;
      }
      const reason = this.note.trim();
      request = {
        version: 1,
        movementId: this.deps.uid(),
        shiftId: this.shiftId,
        amount,
        kind: this.kind,
        ...(reason ? { reason } : {}),
      };
    }
    this.busy = true;
    try {
      await this.deps.retainCashMovement(this.employeeId, request);
      this.pending = request;
      await this.deps.addCashMovement({
        shiftId: request.shiftId,
        amount: request.amount,
        kind: request.kind,
        reason: request.reason ?? null,
        movementId: request.movementId,
      });
    } catch {
      this.busy = false;
      this.error = 'checkoutui.shift.moveUnconfirmed';
      return false;
    }
    try {
      await this.deps.resolveCashMovement(this.employeeId, request);
      this.pending = null;
    } catch {
      this.warning = 'checkoutui.shift.moveResolveWarn';
    }
    this.busy = false;
    this.error = null;
    return true;
  }
}

export interface CloseShiftDeps {
  getShiftCashBreakdown(shiftId: string): Promise<CashBreakdown>;
  computeExpectedCash(shiftId: string): Promise<number>;
  getPinned(): Promise<string | null>;
  setPinned(value: '1' | '0'): Promise<void>;
  closeShift(shiftId: string, countedCash: number, varianceReason: string): Promise<ShiftRecord & { expected: number }>;
  can(permission: string): boolean;
}

export interface ZSummary {
  expected: number;
  counted: number;
  variance: number;
  note: string | null;
}

export class CloseShiftDialog {
  breakdown: CashBreakdown | null = null;
  expected: number | null = null;
  counterOpen = false;
  pinned = false;
  useCounter = false;
  countedText = '';
  counts: string[] = DENOMINATIONS.map(() => '');
  coinsText = '';
  note = '';
  error: string | null = null;
  summary: ZSummary | null = null;
  busy = false;

  constructor(
    private readonly deps: CloseShiftDeps,
    readonly shiftId: string,
    private readonly noteOf: (zReportJson: string | null | undefined) => string | null,
  ) {}

  async load(): Promise<void> {
    try {
      const [breakdown, expected] = await Promise.all([
        this.deps.getShiftCashBreakdown(this.shiftId),
        this.deps.computeExpectedCash(this.shiftId),
      ]);
      this.breakdown = breakdown;
      this.expected = expected;
    } catch {
      this.expected = null;
      this.error = 'checkoutui.shift.drawerFailed';
    }
    try {
      this.pinned = (await this.deps.getPinned()) === '1';
    } catch {
      this.pinned = false;
    }
    if (this.pinned) {
      this.counterOpen = true;
      this.useCounter = true;
    }
  }

  async togglePin(): Promise<void> {
    const next = !this.pinned;
    try {
      await this.deps.setPinned(next ? '1' : '0');
      this.pinned = next;
    } catch {
      this.error = 'checkoutui.shift.pinFailed';
    }
  }

  /** The counted amount, or the key of the reason it cannot be read. */
  counted(): CounterResult {
    if (this.useCounter) return countedFromCounter(this.counts, this.coinsText);
    const value = parseCounted(this.countedText);
    return value === null ? { ok: false, key: 'checkoutui.shift.countedInvalid' } : { ok: true, counted: value };
  }

  get variance(): number | null {
    const counted = this.counted();
    if (!counted.ok || this.expected === null) return null;
    return counted.counted - this.expected;
  }

  async confirm(): Promise<boolean> {
    if (this.busy || !this.deps.can('close_shift')) return false;
    const counted = this.counted();
    if (!counted.ok) {
      this.error = counted.key;
      return false;
    }
    if (this.expected === null) return false;
    const variance = counted.counted - this.expected;
    const note = this.note.trim();
    if (variance !== 0 && note === '') {
      this.error = 'checkoutui.shift.noteRequired';
      return false;
    }
    this.busy = true;
    try {
      const closed = await this.deps.closeShift(this.shiftId, counted.counted, variance === 0 ? '' : note);
      this.summary = {
        expected: closed.expected ?? closed.expected_cash ?? this.expected,
        counted: closed.counted_cash ?? counted.counted,
        variance: closed.variance ?? variance,
        note: this.noteOf(closed.z_report_json),
      };
      this.error = null;
      return true;
    } catch {
      this.error = 'checkoutui.shift.closeFailed';
      try {
        this.expected = await this.deps.computeExpectedCash(this.shiftId);
      } catch {
        this.expected = null;
      }
      return false;
    } finally {
      this.busy = false;
    }
  }
}
