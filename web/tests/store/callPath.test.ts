import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setInvoke } from '../../src/lib/native/invoke';
import { answerCommands, type CommandAnswers, type NativeCall } from '../support/native';
import {
  STORE_CONNECTION_LOST,
  STORE_COMMANDS_AT_ONCE,
  STORE_REFRESH_CART,
  isMainRegister,
  isStoreRegister,
  refreshStoreMode,
  resetStoreMode,
  reviveMaps,
  storeCommand,
  storeRefusalMessage,
  storeLogin,
  storeLogout,
  storeOnboardingRequired,
  storePermissions,
  storePublic,
} from '../../src/lib/store/callPath';
import { isStoreMutation, operationName } from '../../src/lib/store/commandRule';
import { resetDiagnosticsLimits } from '../../src/lib/diagnostics/diagnostics';

let calls: NativeCall[];
let answers: CommandAnswers;

beforeEach(() => {
  calls = [];
  answers = {
    store_register_status: () => ({ mode: 'register', storeId: 'store-1', registerId: 'reg-2', main: false }),
    store_register_boot: () => ({
      permissions: [{ key: 'refund_sale', min_role: 'supervisor' }],
      onboarding: { required: false },
    }),
    store_register_command: () => null,
    report_crash_cmd: () => null,
  };
  answerCommands(calls, answers);
  resetStoreMode();
  resetDiagnosticsLimits();
});
afterEach(() => setInvoke(null));

describe('store mode', () => {
  it('is standalone until refreshed and when the native side answers nothing', async () => {
    expect(isStoreRegister()).toBe(false);
    answers.store_register_status = () => null;
    await refreshStoreMode();
    expect(isStoreRegister()).toBe(false);
    expect(calls.map((c) => c.command)).toEqual(['store_register_status']);
    expect(storePermissions()).toEqual([]);
    expect(storeOnboardingRequired()).toBe(true);
  });

  it('loads the boot record in register mode', async () => {
    await refreshStoreMode();
    expect(isStoreRegister()).toBe(true);
    expect(isMainRegister()).toBe(false);
    expect(storePermissions()).toEqual([{ key: 'refund_sale', min_role: 'supervisor' }]);
    expect(storeOnboardingRequired()).toBe(false);
    answers.store_register_status = () => ({ mode: 'register', storeId: 's', registerId: 'r', main: true });
    answers.store_register_boot = () => ({ permissions: [], onboarding: {} });
    await refreshStoreMode();
    expect(isMainRegister()).toBe(true);
    expect(storeOnboardingRequired()).toBe(true);
  });

  it('clears the boot record on a refresh that fails', async () => {
    await refreshStoreMode();
    answers.store_register_boot = () => {
      throw 'connection lost';
    };
    await expect(refreshStoreMode()).rejects.toThrow('connection lost');
    expect(storePermissions()).toEqual([]);
  });

  it('sends logins, logouts and public actions as they are', async () => {
    answers.store_register_login = () => ({ id: 'e1' });
    answers.store_register_logout = () => null;
    answers.store_register_public = ({ action }) => ({ action });
    await storeLogin('1234');
    await storeLogout();
    expect(await storePublic('catalog')).toEqual({ action: 'catalog' });
    expect(calls).toEqual([
      { command: 'store_register_login', args: { pin: '1234' } },
      { command: 'store_register_logout', args: {} },
      { command: 'store_register_public', args: { action: 'catalog', args: {} } },
    ]);
  });
});

describe('storeCommand', () => {
  it.each([
    ['sales.getSaleReceipt', false],
    ['sales.commitSale', true],
    ['receiptPrintJobs.claimReceiptJob', true],
    ['products.inventoryWorkspaceOutcome', false],
    ['products.loadInventoryWorkspaceDraft', false],
    ['customers.customerSetupOutcome', false],
    ['sales.isCheckoutAttemptRecorded', false],
    ['products.saveInventoryWorkspaceDraft', true],
    ['store.recordAudit', true],
    ['store.getMonitoringAuthorization', false],
    ['sales.salesByHour', false],
    ['reports.salesCalendarBuckets', false],
    ['sales.exportSalesDetailed', false],
    ['noDotCommand', true],
    ['products.Getproduct', true], // the prefixes are case-sensitive
  ])('%s is sent with durable %s', async (name, durable) => {
    await storeCommand(name, []);
    expect(calls.at(-1)).toEqual({ command: 'store_register_command', args: { command: name, args: [], durable } });
    expect(isStoreMutation(name)).toBe(durable);
  });

  it('sends exactly the arguments passed, without filling in defaults', async () => {
    await storeCommand('receiptPrintJobs.listUnresolvedReceiptJobs', []);
    await storeCommand('sales.listRecentSalesForShift', ['shift-1', 5]);
    expect(calls.map((c) => c.args.args)).toEqual([[], ['shift-1', 5]]);
  });

  it('refuses local callbacks and database handles before sending', async () => {
    await expect(storeCommand('products.listProducts', [() => 1])).rejects.toThrow(
      'Store commands cannot contain local callbacks or database handles',
    );
    await expect(storeCommand('products.adjustStock', [{ execute: async () => null }])).rejects.toThrow(
      'Store commands cannot contain local callbacks or database handles',
    );
    expect(calls).toEqual([]);
  });

  it.each([
    ['Product price changed; refresh the cart', STORE_REFRESH_CART],
    ['Stock changed; refresh the cart', STORE_REFRESH_CART],
    ['Product tax changed', STORE_REFRESH_CART],
    ['store_http: connection lost while sending', STORE_CONNECTION_LOST],
    ['reply lost; the request is journaled', STORE_CONNECTION_LOST],
    ['Permission required: refund_sale', 'Permission required: refund_sale'],
    [
      'store_http_400: Error: Sale is not available for voiding\nvoidSale@eval_script:1:20431',
      'Sale is not available for voiding',
    ],
    ['store_http_400: Unsupported store command', 'Unsupported store command'],
    ['store_http_503: Store service unavailable', 'store_http_503: Store service unavailable'],
  ])('maps the store failure %j', async (failure, shown) => {
    answers.store_register_command = () => {
      throw failure;
    };
    await expect(storeCommand('sales.commitSale', [{}])).rejects.toThrow(new Error(shown));
    expect(calls.some((c) => c.command === 'report_crash_cmd' && c.args.errorType === 'operation_failed')).toBe(true);
  });

  it('holds a burst back to what the native client lets wait, and sends the rest in order as places free', async () => {
    // The native client refuses a command while five of this register's are
    // already with it; a page opening with seven reads must lose none.
    let withNative = 0;
    let most = 0;
    const replies: Array<() => void> = [];
    answers.store_register_command = ({ command }) => {
      withNative += 1;
      most = Math.max(most, withNative);
      if (withNative > 5) throw 'store_http_503: Store service unavailable; confirm the operation before retrying';
      return new Promise((resolve, reject) =>
        replies.push(() => {
          withNative -= 1;
          if (command === 'sales.salesBetween') reject('store_http_400: Error: Sales period is invalid');
          else resolve(command);
        }),
      );
    };
    const names = ['a.getA', 'sales.salesBetween', 'c.listC', 'd.listD', 'e.listE', 'f.listF', 'g.listG'];
    const results = names.map((name) =>
      storeCommand(name, []).then(
        (value) => value,
        (error: Error) => error.message,
      ),
    );
    for (let answered = 0; answered < names.length; answered += 1) {
      await expect.poll(() => replies.length).toBe(Math.min(STORE_COMMANDS_AT_ONCE + answered, names.length));
      expect(withNative).toBeLessThanOrEqual(STORE_COMMANDS_AT_ONCE);
      replies[answered]();
    }
    expect(await Promise.all(results)).toEqual([
      'a.getA',
      'Sales period is invalid',
      'c.listC',
      'd.listD',
      'e.listE',
      'f.listF',
      'g.listG',
    ]);
    expect(calls.filter((c) => c.command === 'store_register_command').map((c) => c.args.command)).toEqual(names);
    expect(most).toBe(STORE_COMMANDS_AT_ONCE);
    // Every place came back: the next burst starts as many at once again.
    replies.length = 0;
    const next = names
      .slice(0, STORE_COMMANDS_AT_ONCE + 1)
      .map((name) => storeCommand(name, []).catch(() => undefined));
    await expect.poll(() => replies.length).toBe(STORE_COMMANDS_AT_ONCE);
    replies.splice(0).forEach((reply) => reply());
    await expect.poll(() => replies.length).toBe(1);
    replies[0]();
    await Promise.all(next);
  });

  it('revives $map objects at any depth and leaves other objects alone', async () => {
    answers.store_register_command = () => ({
      byDay: { $map: [['a', 1]] },
      nested: [{ $map: [[{ $map: [['k', 'v']] }, { $map: [] }]] }],
      notAMap: { $map: [['a', 1]], other: 2 },
    });
    const result = (await storeCommand('reports.salesByDay', [])) as Record<string, unknown>;
    expect(result.byDay).toEqual(new Map([['a', 1]]));
    const nested = (result.nested as unknown[])[0] as Map<unknown, unknown>;
    const [[key, value]] = [...nested];
    expect(key).toEqual(new Map([['k', 'v']]));
    expect(value).toEqual(new Map());
    expect(result.notAMap).toEqual({ $map: [['a', 1]], other: 2 });
    expect(reviveMaps(null)).toBeNull();
  });

  it('splits the operation name at the first point', () => {
    expect(operationName('sales.commitSale')).toBe('commitSale');
    expect(operationName('a.getX.extra')).toBe('getX');
    expect(operationName('plain')).toBe('');
  });
});

describe('storeRefusalMessage', () => {
  const frames =
    'createEmployee@eval_script:1:20431\n@eval_script:1:377\ndispatch@[native code]\nglobal code@eval_script:1:1';
  it.each([
    ['a one-line message', `store_http_400: Error: PIN_REQUIRED\n${frames}`, 'PIN_REQUIRED'],
    [
      'a message of several lines',
      `store_http_400: Error: Line 3 cannot be read\nLine 9 has no price\n${frames}`,
      'Line 3 cannot be read\nLine 9 has no price',
    ],
    ['a thrown object without a stack', 'store_http_400: Error: first\nsecond', 'first\nsecond'],
    [
      'a last line with an at sign that is no frame',
      `store_http_400: Error: Write to\nsales@shop.example now\n${frames}`,
      'Write to\nsales@shop.example now',
    ],
    [
      'a refusal that is not a thrown error',
      'store_http_400: Register request journal needs recovery',
      'Register request journal needs recovery',
    ],
    [
      'another status, kept whole',
      'store_http_503: Store service unavailable; confirm the operation before retrying',
      'store_http_503: Store service unavailable; confirm the operation before retrying',
    ],
  ])('keeps %s', (_, text, message) => {
    expect(storeRefusalMessage(text)).toBe(message);
  });
});
