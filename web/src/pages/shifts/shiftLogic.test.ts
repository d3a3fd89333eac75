import {
  canReprintZReport,
  CashMoveDialog,
  CloseShiftDialog,
  countedFromCounter,
  openShiftFlow,
  parseOpeningFloat,
  varianceLabel,
} from './shiftLogic';
import type { PendingCashMovement } from '../../lib/db/repositories/shiftCashAttempts.repo';
import type { CashMovementRequest } from '../../lib/db/repositories/shifts.repo';

describe('shift screens', () => {
  it.each([
    ['', 0],
    ['150.50', 15050],
    ['١٠٠', 10000],
    ['-5', null],
    ['abc', null],
  ])('opening float %s', (text, expected) => {
    expect(parseOpeningFloat(text)).toBe(expected);
  });

  it('counts 3 × 200, 1 × 50 and 2.50 in coins as 652.50, and refuses bad counts', () => {
    expect(countedFromCounter(['3', '', '1', '', '', ''], '2.50')).toEqual({ ok: true, counted: 65250 });
    expect(countedFromCounter(['-1', '', '', '', '', ''], '')).toEqual({
      ok: false,
      key: 'checkoutui.shift.countsInvalid',
    });
    expect(countedFromCounter(['1.5', '', '', '', '', ''], '')).toEqual({
      ok: false,
      key: 'checkoutui.shift.countsInvalid',
    });
    expect(countedFromCounter(['9'.repeat(15), '', '', '', '', ''], '')).toEqual({
      ok: false,
      key: 'checkoutui.shift.countTooLarge',
    });
  });

  it.each([
    [0, 'checkoutui.shift.balanced', 0],
    [250, 'checkoutui.shift.over', 250],
    [-1000, 'checkoutui.shift.short', 1000],
  ])('variance %i', (variance, key, amount) => {
    expect(varianceLabel(variance)).toEqual({ key, amount });
  });

  it('adopts the register shift when the open fails because one is already open', async () => {
    let shift: string | null = null;
    const deps = {
      openShift: async () => {
        throw new Error('A shift is already open on this register');
      },
      getOpenShift: async () => ({ id: 'existing' }),
      setShift: (id: string | null) => (shift = id),
      stillSignedIn: () => true,
    };
    expect(await openShiftFlow(deps, 'emp', '')).toBe('adopted');
    expect(shift).toBe('existing');
    expect(await openShiftFlow({ ...deps, getOpenShift: async () => null }, 'emp', '')).toBe('failed');
    expect(await openShiftFlow(deps, 'emp', 'x')).toBe('invalid');
    let opened: number | null = null;
    const ok = { ...deps, openShift: async (_e: string, f: number) => ((opened = f), 'new-shift') };
    expect(await openShiftFlow(ok, 'emp', '')).toBe('opened');
    expect([opened, shift]).toEqual([0, 'new-shift']);
  });

  it('brings back a pending cash out fixed, and confirming it records exactly one movement', async () => {
    const store = new Map<string, PendingCashMovement>();
    const posted = new Map<string, CashMovementRequest>();
    let failPost = true;
    const deps = {
      uid: () => 'mv-1',
      getPendingCashMovement: async () => store.get('emp') ?? null,
      retainCashMovement: async (_e: string, r: PendingCashMovement) => void store.set('emp', r),
      addCashMovement: async (r: CashMovementRequest) => {
        posted.set(r.movementId!, r);
        if (failPost) throw new Error('reply lost');
        return r.movementId!;
      },
      resolveCashMovement: async () => void store.delete('emp'),
    };
    const first = new CashMoveDialog(deps, 'emp', 'shift');
    await first.open();
    first.kind = 'cash_out';
    first.amountText = '100';
    expect(await first.confirm()).toBe(false);
    // After a restart the dialog comes back fixed to the same movement.
    const again = new CashMoveDialog(deps, 'emp', 'shift');
    await again.open();
    expect([again.kind, again.amountText, again.error]).toEqual([
      'cash_out',
      '100.00',
      'checkoutui.shift.moveUnconfirmed',
    ]);
    again.amountText = '500';
    failPost = false;
    expect(await again.confirm()).toBe(true);
    expect([...posted.values()]).toEqual([
      { shiftId: 'shift', amount: 10000, kind: 'cash_out', reason: null, movementId: 'mv-1' },
    ]);
    expect(store.size).toBe(0);
  });

  it('closes without a note when counted equals expected, and asks for one otherwise', async () => {
    const closes: [number, string][] = [];
    const deps = {
      getShiftCashBreakdown: async () => ({
        openingFloat: 0,
        saleCash: 5000,
        cashIn: 0,
        cashOut: 0,
        changeGiven: 0,
        expectedCash: 5000,
      }),
      computeExpectedCash: async () => 5000,
      getPinned: async () => '1',
      setPinned: async () => undefined,
      closeShift: async (_s: string, counted: number, note: string) => {
        closes.push([counted, note]);
        return {
          expected: 5000,
          counted_cash: counted,
          variance: counted - 5000,
          z_report_json: note ? JSON.stringify({ varianceReason: note }) : null,
        } as never;
      },
      can: () => true,
    };
    const noteOf = (json: string | null | undefined) => (json ? (JSON.parse(json).varianceReason as string) : null);
    const dialog = new CloseShiftDialog(deps, 'shift', noteOf);
    await dialog.load();
    expect(dialog.counterOpen).toBe(true);
    dialog.counts = ['', '', '', '', '', '9'];
    expect(dialog.variance).toBe(-500);
    expect(await dialog.confirm()).toBe(false);
    expect(dialog.error).toBe('checkoutui.shift.noteRequired');
    dialog.counts = ['', '', '1', '', '', ''];
    expect(await dialog.confirm()).toBe(true);
    expect(closes).toEqual([[5000, '']]);
    expect(dialog.summary).toEqual({ expected: 5000, counted: 5000, variance: 0, note: null });
  });

  // The store builds another shift's report only for view_reports, so a
  // register offers the reprint on that permission alone.
  it.each([
    [['z_report'], false, true],
    [['view_reports'], false, true],
    [[], false, false],
    [['z_report'], true, false],
    [['view_reports'], true, true],
    [['z_report', 'view_reports'], true, true],
  ])('Reprint Z-Report with %j, store mode %s: offered %s', (held, storeMode, offered) => {
    expect(canReprintZReport((p) => held.includes(p), storeMode)).toBe(offered);
  });
});
