import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SqliteDb } from '../support/db';
import type { TestSession } from '../support/session';
import { closeTestShop, openTestShop } from '../support/shop';
import { tIn } from '../../src/lib/i18n';
import type { ToastMessage } from '../../src/lib/i18n/toast';
import {
  archiveFailureKey,
  createArchiveController,
  createVoidController,
  voidFailureMessage,
} from '../../src/pages/checkout/dialogs/saleReversalController';
import { addEmployee, addShift, closeShift, insertSale, one } from './fixtures';

let db: SqliteDb;
let session: TestSession;

function recorder() {
  const shown: { kind: string; text: string }[] = [];
  const text = (m: ToastMessage) => (typeof m === 'string' ? m : tIn('en', m.key, m.values));
  return {
    shown,
    notify: {
      success: (m: ToastMessage) => shown.push({ kind: 'success', text: text(m) }),
      error: (m: ToastMessage) => shown.push({ kind: 'error', text: text(m) }),
    },
  };
}

describe('failure texts of the reversal dialogs', () => {
  // A refused void shows its reason; only a closed shift gets its advice.
  it.each([
    ['Cannot void a sale from a closed shift', { key: 'saleVoid.voidClosedShift' }, 'saleVoid.archiveClosedShift'],
    ['Sale with returns cannot be voided', 'Sale with returns cannot be voided', 'saleVoid.archiveHasReturns'],
    [
      'Sale does not belong to the active shift',
      'Sale does not belong to the active shift',
      'saleVoid.archiveOtherShift',
    ],
    ['Permission required: archive_sale', 'Permission required: archive_sale', 'saleVoid.archiveFailed'],
    ['', { key: 'common.unexpectedError' }, 'saleVoid.archiveFailed'],
  ])('%j', (message, voidShown, archiveKey) => {
    expect(voidFailureMessage(new Error(message))).toEqual(voidShown);
    expect(archiveFailureKey(new Error(message))).toBe(archiveKey);
  });
});

describe('void and archive dialogs', () => {
  beforeEach(() => {
    ({ db, session } = openTestShop());
    addEmployee(db, 'amira');
    addShift(db, 'shift-1', 'amira');
    session.signIn({ id: 'amira' }, ['void_item', 'archive_sale']);
    session.setShift('shift-1');
  });
  afterEach(() => closeTestShop({ db }));

  it('voids with the trimmed reason, confirms and reloads; an empty reason does nothing', async () => {
    const sale = insertSale(db, {
      receiptNo: 31,
      shiftId: 'shift-1',
      employeeId: 'amira',
      items: [{ qtyMilli: 1000, unitPrice: 500 }],
    });
    const { shown, notify } = recorder();
    const onDone = vi.fn();
    const dialog = createVoidController({ id: sale.id, receipt_no: 31 }, { notify, onDone });
    dialog.setReason('   ');
    expect(dialog.canConfirm()).toBe(false);
    await dialog.confirm();
    expect(one(db, 'SELECT status FROM sales WHERE id = ?', sale.id)).toEqual({ status: 'completed' });

    dialog.setReason('  wrong customer ');
    const running = dialog.confirm();
    expect(dialog.canConfirm()).toBe(false);
    expect(dialog.canClose()).toBe(false);
    await running;
    expect(one(db, 'SELECT status, void_reason FROM sales WHERE id = ?', sale.id)).toEqual({
      status: 'voided',
      void_reason: 'wrong customer',
    });
    expect(shown).toEqual([{ kind: 'success', text: 'Sale #31 voided' }]);
    expect(onDone).toHaveBeenCalledOnce();
    expect(dialog.canClose()).toBe(true);
  });

  it('tells the cashier to take a linked return for a sale of a closed shift', async () => {
    const sale = insertSale(db, {
      receiptNo: 32,
      shiftId: 'shift-1',
      employeeId: 'amira',
      items: [{ qtyMilli: 1000, unitPrice: 500 }],
    });
    closeShift(db, 'shift-1');
    const { shown, notify } = recorder();
    const onDone = vi.fn();
    const dialog = createVoidController({ id: sale.id, receipt_no: 32 }, { notify, onDone });
    dialog.setReason('late');
    await dialog.confirm();
    expect(shown).toEqual([
      { kind: 'error', text: 'Closed-shift sales cannot be voided. Process a linked return instead.' },
    ]);
    expect(onDone).not.toHaveBeenCalled();
  });

  it('shows the reason of any other refusal', async () => {
    const sale = insertSale(db, {
      receiptNo: 34,
      shiftId: 'shift-1',
      employeeId: 'amira',
      items: [{ qtyMilli: 1000, unitPrice: 500 }],
    });
    const { shown, notify } = recorder();
    const first = createVoidController({ id: sale.id, receipt_no: 34 }, { notify, onDone: () => undefined });
    first.setReason('wrong item');
    await first.confirm();
    // A second dialog left open on the same sale.
    const second = createVoidController({ id: sale.id, receipt_no: 34 }, { notify, onDone: () => undefined });
    second.setReason('again');
    await second.confirm();
    expect(shown).toEqual([
      { kind: 'success', text: 'Sale #34 voided' },
      { kind: 'error', text: 'Sale is not available for voiding' },
    ]);
  });

  it('archives for the session that opened it, and does nothing once that session or page changed', async () => {
    const sale = insertSale(db, {
      receiptNo: 33,
      shiftId: 'shift-1',
      employeeId: 'amira',
      items: [{ qtyMilli: 1000, unitPrice: 500 }],
    });
    const { shown, notify } = recorder();
    const onDone = vi.fn();
    let onPage = true;
    const archive = vi.fn((...args: [string, string, string]) => archiveSaleReal(...args));
    const { archiveSale: archiveSaleReal } = await import('../../src/lib/db/repositories/saleReversal');

    session.signIn({ id: 'amira' }, ['archive_sale']); // a fresh sign-in: the dialog belongs to it
    const stale = createArchiveController({ id: sale.id, receipt_no: 33 }, { archiveSale: archive, notify, onDone });
    session.signIn({ id: 'amira' }, ['archive_sale']);
    await stale.confirm();
    const away = createArchiveController(
      { id: sale.id, receipt_no: 33 },
      { archiveSale: archive, notify, onDone, isCurrent: () => onPage },
    );
    onPage = false;
    await away.confirm();
    expect(archive).not.toHaveBeenCalled();

    onPage = true;
    await away.confirm();
    expect(archive).toHaveBeenCalledWith(sale.id, 'amira', 'shift-1');
    expect(one(db, 'SELECT note FROM sales WHERE id = ?', sale.id)).toEqual({ note: '__checkout_archive__' });
    expect(shown).toEqual([{ kind: 'success', text: 'Sale #33 archived and payment returned' }]);
    expect(onDone).toHaveBeenCalledOnce();

    await away.confirm();
    expect(shown[1]).toEqual({
      kind: 'error',
      text: 'The transaction could not be archived. Check the history before retrying.',
    });
  });
});
