// The abandoned-transaction watchdog in the running program: a transaction
// the page left open is rolled back, the program goes on, the database lock
// is free again and the next sale commits. The idle limit is shortened
// through the test build's setting.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { inPage, launchNewStandalonePc } from '../lib/pos.mjs';
import { until } from '../lib/webdriver.mjs';
import { closeAll, firstRunByScript, selectRows } from '../lib/steps.mjs';

const PIN = '482915';
const ROLLED_BACK = 'Rolled back an abandoned frontend database transaction';
// Calls queued behind the open transaction: more than the worker pool's
// threads.
const QUEUED = 60;

describe('abandoned frontend transaction', () => {
  let app;
  let productId;
  before(async () => {
    // Long enough that the page's own transactions never look abandoned, and
    // that the calls queued behind an abandoned one wait long enough to show
    // what a real wait of minutes does to their answers.
    app = await launchNewStandalonePc({ env: { VORTHANE_TEST_TRANSACTION_IDLE_SECONDS: '20' } });
    await firstRunByScript(app, { pin: PIN });
    productId = await inPage(
      app,
      `return T.createProduct({ sku: 'TEA-1', title: 'Tea', costPrice: 900, sellingPrice: 1250, taxRateBp: 0,
                                stockQtyMilli: 100000 });`,
    );
    await inPage(app, 'T.session.setShift(await T.openShift(T.session.user.id, 0));');
  });
  after(() => closeAll(app));

  const rollbacksLogged = () =>
    readFileSync(join(app.dataDir, 'logs', 'vorthanepos.log'), 'utf8').split('\n').filter((l) => l.includes(ROLLED_BACK))
      .length;
  const alive = (pid) => {
    try {
      return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
      return false;
    }
  };

  it('rolls it back, and the program, the lock and the next sale carry on', async () => {
    const pid = app.appPid();
    const sessionToken = await inPage(app, 'return T.session.user.session_token;');
    const cases = [
      { what: 'bound to the session, one INSERT', sessionToken, insert: true },
      { what: 'bound to no session, one INSERT', sessionToken: null, insert: true },
      { what: 'bound to the session, no statement', sessionToken, insert: false },
    ];
    for (const [i, c] of cases.entries()) {
      const before = rollbacksLogged();
      const begun = await app.invoke('begin_transaction', { sessionToken: c.sessionToken });
      assert.equal(begun.ok, true, `${c.what}: ${begun.error}`);
      const key = `watchdog.${i}`;
      if (c.insert) {
        const inserted = await app.invoke('transaction_execute', {
          request: { token: begun.value, query: 'INSERT INTO settings (key, value) VALUES ($1, $2)', values: [key, 'x'] },
        });
        assert.deepEqual(inserted, { ok: true, value: { rowsAffected: 1 } }, c.what);
      }
      // The page goes on polling while the transaction is open: the calls
      // that wait for DbLock pile up behind it (more than the worker pool has
      // threads), and the watchdog's rollback releases them all at once.
      await inPage(
        app,
        `window.__queued = Array.from({ length: ${QUEUED} }, () =>
           window.vorthane.invoke('get_sync_status', {}).then(() => 'ok', (e) => String(e)));`,
      );
      // The log says when the watchdog has acted, without a call of the page
      // (which would queue behind the waiting ones).
      await until(`the rollback to be logged (${c.what})`, () => rollbacksLogged() === before + 1);
      const settled = await inPage(app, 'return Promise.all(window.__queued);');
      assert.deepEqual(settled, Array(QUEUED).fill('ok'), `every queued call is answered (${c.what})`);
      // Another token touches nothing; it answers "not active" once the
      // watchdog has ended the transaction.
      const probe = { request: { token: 'probe', query: 'SELECT 1', values: [] } };
      assert.deepEqual(await app.invoke('transaction_select', probe),
        { ok: false, error: 'Database transaction is not active' }, c.what);
      assert.ok(alive(pid), `the program lives after the rollback (${c.what})`);
      assert.deepEqual(await selectRows(app, 'SELECT key FROM settings WHERE key = $1', [key]), [], c.what);

      // DbLock is free: the sale writer takes it and commits.
      const sale = await inPage(
        app,
        `return T.commitSale({ shiftId: T.session.shiftId, employeeId: T.session.user.id, printReceipt: false,
           lines: [{ productId: args[0], titleSnapshot: 'Tea', qtyMilli: 1000, unitPrice: 1250, unitCost: 900,
                     lineDiscount: 0, taxRateBp: 0, taxAmount: 0, lineTotal: 1250, isWeightLine: false }],
           totals: { subtotal: 1250, discountTotal: 0, taxTotal: 0, total: 1250 },
           payments: [{ method: 'cash', amount: 1250, tendered: 1250 }] });`,
        [productId],
      );
      assert.ok(sale, c.what);
      assert.deepEqual(await selectRows(app, 'SELECT COUNT(*) AS n FROM sales'), [{ n: i + 1 }], c.what);
      assert.ok(alive(pid), `the program lives after the sale (${c.what})`);
    }
  });
});
