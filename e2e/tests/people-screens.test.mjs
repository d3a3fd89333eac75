// The employees and customers screens in the real window, used as the shop's
// administrator would: a cashier added with one page restricted, a customer
// setup batch retried after a failure, a payment above the amount owed, a
// printed statement and a WhatsApp statement, a failed new customer that
// says why and is discarded; screenshots in Arabic and
// English at 1280 × 800 and 1024 × 640. A quick run of PIN checks is refused
// in the editor.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { ENTRY_URL } from '../lib/harness.mjs';
import { PATIENCE_MS } from '../lib/webdriver.mjs';
import { rasterImages, rastersToPng } from '../lib/escpos.mjs';
import { assertDialogsFit, screens } from '../lib/screens.mjs';
import { chooseOption, gone as goneFrom, openPage, selectRows, shown as shownIn, signIn as signInWith } from '../lib/steps.mjs';
import {
  clickOn,
  inPage,
  launchNewStandalonePc,
  startPrinter,
  typeByHand,
  typeInto,
  waitForPage,
  waitScreen,
} from '../lib/pos.mjs';

const ARTIFACTS = resolve(process.env.VORTHANE_ARTIFACTS ?? 'artifacts/e2e');
const ENTER = '\uE007';
const ADMIN_PIN = '246813';
const CASHIER_PIN = '579135';

describe('employee and customer screens', () => {
  let app;
  let printer;
  let scratch;
  let urlLog;
  let db;
  const select = (query, values = []) => selectRows(app, query, values);
  const sql = async (query) => {
    const r = await app.invoke('shell:sql.execute', { db, query, values: [] });
    assert.equal(r.ok, true, r.error);
  };
  const shown = (selector) => shownIn(app, selector);
  const gone = (selector) => goneFrom(app, selector);
  const value = (selector) => app.session.execute(`return document.querySelector(${JSON.stringify(selector)})?.value ?? null`);
  const choose = (selector, option) => chooseOption(app, selector, option);
  const signIn = (pin) => signInWith(app, pin);
  // Pages past the first few sit under "More".
  const goTo = async (page, root) => {
    await openPage(app, page, { wait: false });
    await shown(root);
  };
  const row = (n, field) => `#setup-rows tbody tr:nth-child(${n}) [data-field="${field}"]`;

  before(async () => {
    printer = await startPrinter();
    scratch = mkdtempSync(join(tmpdir(), 'vpos-people-'));
    urlLog = join(scratch, 'opened-urls.txt');
    app = await launchNewStandalonePc({ env: { VORTHANE_TEST_EXTERNAL_URL_LOG: urlLog } });
    db = `sqlite:${join(app.dataDir, 'pos.db')}`;
    await waitForPage(app);
    const hash = await app.invoke('hash_pin', { pin: ADMIN_PIN });
    await inPage(app, "await T.createEmployee({ fullName: 'سمير', pinHash: args[0], role: 'admin' });", [hash.value]);
    await app.session.navigate(ENTRY_URL);
    await signIn(ADMIN_PIN);
    // The receipt printer, as the settings screen saves it.
    await inPage(app, 'await T.savePrinterSettings({ printer_target: args[0] });', [printer.target]);
  });
  after(async () => {
    await app?.close();
    await printer?.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it('adds a cashier and restricts one page in the access editor', async () => {
    await goTo('employees', '#employees-table');
    // One's own row can be neither removed nor deactivated.
    const own = await app.session.execute("return document.querySelector('#employees-table tbody tr').dataset.employee");
    assert.equal(await app.session.execute(`return document.querySelector('[data-employee="${own}"] [data-action="remove"]')`), null);
    await clickOn(app, `[data-employee="${own}"] [data-action="toggle-active"]`);
    assert.deepEqual(await select('SELECT active FROM employees WHERE id = $1', [own]), [{ active: 1 }]);

    await clickOn(app, '#employee-new');
    await shown('#employee-editor');
    await typeInto(app, '#employee-name', 'منى');
    await typeByHand(app, '#employee-phone', '01098765432');
    await choose('#employee-role', 'cashier');
    // A weak PIN is refused under its field, before anything is sent.
    await typeByHand(app, '#employee-pin', '1234');
    await typeByHand(app, '#employee-pin-confirm', '1234');
    await clickOn(app, '#employee-save');
    await shown('#employee-pin-error');
    await screens(app, 'people-employee-editor');
    await assertDialogsFit(app);
    const typePin = async (pin) => {
      for (const id of ['#employee-pin', '#employee-pin-confirm']) {
        await app.session.execute(
          "const el = document.querySelector(arguments[0]); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true }));",
          [id],
        );
        await typeByHand(app, id, pin);
      }
    };
    // The administrator's PIN is taken: a PIN must name one person.
    await typePin(ADMIN_PIN);
    await clickOn(app, '#employee-save');
    await app.session.waitFor("return document.querySelector('#employee-pin-error')?.textContent === 'هذا الرقم السري مستخدم بالفعل'");
    assert.deepEqual(await select('SELECT COUNT(*) AS n FROM employees'), [{ n: 1 }]);
    await screens(app, 'people-employee-pin-in-use');
    await typePin(CASHIER_PIN);
    await clickOn(app, '#employee-save');
    await gone('#employee-editor');
    await app.session.waitFor("return document.querySelectorAll('#employees-table tbody tr').length === 2");
    const [cashier] = await select("SELECT id, role, system_access, access_policy FROM employees WHERE role = 'cashier'");
    assert.deepEqual([cashier.role, cashier.system_access, cashier.access_policy], ['cashier', 1, 'custom']);
    await screens(app, 'people-employees');

    await clickOn(app, `[data-employee="${cashier.id}"] [data-action="access"]`);
    await shown('#access-editor');
    assert.equal(await app.session.execute("return document.querySelector('#access-save').disabled"), true);
    await clickOn(app, '#access-editor li[data-key="page_customers"] .access-toggle');
    await screens(app, 'people-access-editor');
    await assertDialogsFit(app);
    await clickOn(app, '#access-save');
    await gone('#access-editor');
    assert.deepEqual(await select('SELECT denied_permissions FROM employees WHERE id = $1', [cashier.id]), [
      { denied_permissions: '["page_customers"]' },
    ]);
    await clickOn(app, `[data-employee="${cashier.id}"] [data-action="remove"]`);
    await shown('#employee-remove-dialog');
    await screens(app, 'people-employee-remove');
    await clickOn(app, '#employee-remove-dialog .modal-actions button');
    await gone('#employee-remove-dialog');

    // PINs checked one after another, as script in the page could (the two
    // saves above were checks too): five in a row at most, then the editor
    // says to wait, and saves nothing.
    let answered = 0;
    for (let pin = 731001; pin < 731007; pin += 1) {
      const checked = await app.invoke('hash_pin', { pin: String(pin), forEmployee: '' });
      if (!checked.ok) {
        assert.equal(checked.error, 'Too many PIN checks; try again in a few minutes');
        break;
      }
      answered += 1;
    }
    assert.ok(answered < 5, `${answered} more checks were answered`);
    await clickOn(app, '#employee-new');
    await shown('#employee-editor');
    await typeInto(app, '#employee-name', 'هالة');
    await typePin('731006');
    await clickOn(app, '#employee-save');
    await app.session.waitFor(
      "return document.querySelector('#employee-save-error')?.textContent === 'تم فحص أرقام سرية كثيرة ورا بعض. استنى ٥ دقايق وبعدين احفظ تاني.'",
    );
    assert.deepEqual(await select("SELECT COUNT(*) AS n FROM employees WHERE full_name = 'هالة'"), [{ n: 0 }]);
    await screens(app, 'people-employee-pin-checks-locked');
    await assertDialogsFit(app);
    await clickOn(app, '#employee-editor .modal-actions button:not(#employee-save)');
    await gone('#employee-editor');
  });

  it('the cashier signs in without the restricted page', async () => {
    // A shift is open on this till, so the cashier lands on the main screen.
    const [cashier] = await select("SELECT id FROM employees WHERE role = 'cashier'");
    const now = new Date().toISOString();
    await sql(
      `INSERT INTO shifts (id, terminal_id, employee_id, opened_at, opening_float, status, created_at, updated_at)
       VALUES ('e2e-shift', COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy'), '${cashier.id}', '${now}', 0, 'open', '${now}', '${now}')`,
    );
    await clickOn(app, '#lock-button');
    await signIn(CASHIER_PIN);
    const pages = await app.session.execute("return [...document.querySelectorAll('.main-nav [data-page]')].map((b) => b.dataset.page)");
    assert.ok(pages.includes('checkout') && !pages.includes('customers') && !pages.includes('employees'), String(pages));
    await clickOn(app, '#lock-button');

    // A second employee with the cashier's PIN (as another PC might have
    // synchronised it): nobody signs in with it, the lock screen says why,
    // and it counts as no wrong PIN.
    const twinHash = await app.invoke('hash_pin', { pin: CASHIER_PIN });
    await sql(
      `INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, created_at, updated_at)
       VALUES ('e2e-twin', 'Twin', '${twinHash.value}', 'cashier', 1, 1, '${now}', '${now}')`,
    );
    await waitScreen(app, 'lock');
    for (let i = 0; i < 5; i++) {
      await app.session.waitFor("return document.querySelector('#pin-entry') && !document.querySelector('#pin-entry').disabled");
      await typeByHand(app, '#pin-entry', CASHIER_PIN);
      await typeInto(app, '#pin-entry', ENTER);
      await shown('#pin-shared');
    }
    assert.equal(await app.session.execute("return document.querySelector('#pin-locked')"), null);
    await screens(app, 'lock-shared-pin');
    await sql("UPDATE employees SET active = 0 WHERE id = 'e2e-twin'");
    await signIn(ADMIN_PIN);
  });

  it('brings existing customers over in a setup batch that a retry adds once', async () => {
    await goTo('customers', '#customers-page');
    await screens(app, 'people-customers-empty');
    await clickOn(app, '#customer-setup-open');
    await shown('#setup-rows');
    // Enter walks the row: name, phone, limit, direction, balance, then a new row.
    await typeInto(app, row(1, 'name'), 'هدى' + ENTER);
    assert.equal(await app.session.execute('return document.activeElement.dataset.field'), 'phone');
    await typeByHand(app, row(1, 'phone'), '01012345678');
    await typeByHand(app, row(1, 'limit'), '500');
    await choose(row(1, 'direction'), 'due');
    await typeByHand(app, row(1, 'balance'), '150.50');
    await typeInto(app, row(1, 'balance'), ENTER);
    await shown('#setup-rows tbody tr:nth-child(2)');
    await typeInto(app, row(2, 'name'), 'Samir');
    await choose(row(2, 'direction'), 'credit');
    await typeByHand(app, row(2, 'balance'), '20');
    await screens(app, 'people-customer-setup');
    await assertDialogsFit(app);
    await clickOn(app, '#setup-review-open');
    await shown('#setup-review');
    await screens(app, 'people-customer-setup-review');

    // The save fails on its way into the database.
    await sql(
      "CREATE TRIGGER e2e_fail_setup BEFORE INSERT ON audit_log WHEN NEW.action = 'customer_setup_saved' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
    );
    await clickOn(app, '#setup-save');
    await shown('#setup-save-failed');
    await shown('#setup-retry');
    await screens(app, 'people-customer-setup-failed');
    await sql('DROP TRIGGER e2e_fail_setup');
    // Only the two employees' own customer profiles.
    assert.deepEqual(await select('SELECT COUNT(*) AS n FROM customers'), [{ n: 2 }]);

    // A first attempt that did reach the database, answered too late: the
    // request kept in the draft is the one that committed.
    await inPage(app, 'const draft = await T.loadCustomerSetupDraft(); await T.commitCustomerSetup(draft.pending);');
    await clickOn(app, '#setup-retry');
    await shown('#setup-review-open');
    await app.session.waitFor("return document.querySelectorAll('#setup-rows tbody tr').length === 1");
    const saved = await select("SELECT name, balance, credit_limit FROM customers WHERE notes IS NULL OR notes <> 'Employee profile' ORDER BY name");
    assert.deepEqual(saved, [
      { name: 'Samir', balance: -2000, credit_limit: 0 },
      { name: 'هدى', balance: 15050, credit_limit: 50000 },
    ]);
    assert.deepEqual(await select("SELECT COUNT(*) AS n FROM audit_log WHERE action = 'customer_setup_saved'"), [{ n: 1 }]);
    await clickOn(app, '#customer-setup .modal-actions button');
    await gone('#customer-setup');
    await app.session.waitFor("return document.querySelectorAll('#customers-table tbody tr').length === 4");
    await screens(app, 'people-customers');
  });

  it('takes a payment above the amount owed as a credit, and prints the statement without the drawer', async () => {
    const [hoda] = await select("SELECT id FROM customers WHERE name = 'هدى'");
    await clickOn(app, `[data-customer="${hoda.id}"] [data-action="account"]`);
    await shown('#account-ledger');
    await typeByHand(app, '#account-amount', '200');
    await shown('#account-overpay');
    await screens(app, 'people-account-overpay');
    await assertDialogsFit(app);
    await clickOn(app, '#account-record');
    await app.session.waitFor("return document.querySelectorAll('#account-ledger tr').length === 2 && document.querySelector('#account-amount').value === ''");
    assert.deepEqual(await select('SELECT balance FROM customers WHERE id = $1', [hoda.id]), [{ balance: -4950 }]);
    assert.deepEqual(await select("SELECT COUNT(*) AS n FROM settings WHERE key LIKE 'pending_customer_ledger:%'"), [{ n: 0 }]);
    await app.session.waitFor("return document.querySelector('#account-balance').textContent.includes('٤٩٫٥٠')");
    await screens(app, 'people-account-credit');

    await clickOn(app, '#account-print');
    const bytes = await printer.job(1);
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'people-statement.png'), rastersToPng(rasterImages(bytes)));
    assert.ok(rasterImages(bytes).length > 0, 'the statement is printed');
    assert.ok(!bytes.includes(Buffer.from([0x1b, 0x70])), 'a statement never opens the drawer');

    // The WhatsApp statement leaves through the desktop's opener; the window stays on the app.
    await clickOn(app, '#account-whatsapp');
    const deadline = Date.now() + PATIENCE_MS;
    while (!existsSync(urlLog) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    const message = 'كشف حساب هدى: الرصيد ٤٩٫٥٠، الحد الائتماني ٥٠٠٫٠٠.';
    assert.equal(readFileSync(urlLog, 'utf8'), `https://wa.me/201012345678?text=${encodeURIComponent(message)}\n`);
    assert.equal(await app.session.execute('return location.href'), ENTRY_URL);
    // Any other outside address is refused and nothing is recorded.
    assert.deepEqual(await app.invoke('shell:shell.openExternal', { url: 'https://example.com/' }), {
      ok: false,
      error: 'This address cannot be opened',
    });
    assert.equal(readFileSync(urlLog, 'utf8').split('\n').length, 2);
    await clickOn(app, '#account-close');
    await gone('#account-dialog');
  });

  it('creates a customer once in the editor, edits it and deletes it', async () => {
    await clickOn(app, '#customer-new');
    await shown('#customer-editor');
    await typeInto(app, '#customer-name', 'Nour');
    await typeByHand(app, '#customer-limit', '-5');
    await clickOn(app, '#customer-save');
    await shown('#customer-limit-error');
    await screens(app, 'people-customer-editor');
    await app.session.execute(
      "const el = document.querySelector('#customer-limit'); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true }));",
    );
    await typeByHand(app, '#customer-limit', '75.25');
    await clickOn(app, '#customer-save');
    await gone('#customer-editor');
    assert.deepEqual(await select("SELECT credit_limit, balance FROM customers WHERE name = 'Nour'"), [{ credit_limit: 7525, balance: 0 }]);
    assert.deepEqual(await select("SELECT COUNT(*) AS n FROM settings WHERE key LIKE 'customer_creation:%'"), [{ n: 0 }]);
    const [nour] = await select("SELECT id FROM customers WHERE name = 'Nour'");
    await clickOn(app, `[data-customer="${nour.id}"] [data-action="delete"]`);
    await shown('#customer-delete-dialog');
    await screens(app, 'people-customer-delete');
    await clickOn(app, '#customer-delete-confirm');
    await gone('#customer-delete-dialog');
    await app.session.waitFor(`return document.querySelector('[data-customer="${nour.id}"]') === null`);
  });

  it('finds a customer whatever form of alef, taa marbuta or yaa is typed in the search', async () => {
    await clickOn(app, '#customer-new');
    await shown('#customer-editor');
    await typeInto(app, '#customer-name', 'مكتبة إعادة طلب');
    await clickOn(app, '#customer-save');
    await gone('#customer-editor');
    const [shop] = await select("SELECT id FROM customers WHERE name = 'مكتبة إعادة طلب'");
    await typeInto(app, '#customer-search', 'اعاده طلب');
    await app.session.waitFor(
      `const rows = [...document.querySelectorAll('#customers-table tbody tr')];
       return rows.length === 1 && rows[0].dataset.customer === ${JSON.stringify(shop.id)};`,
    );
    await screens(app, 'people-customer-search-folded');
    await app.session.execute(
      "const el = document.querySelector('#customer-search'); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true }));",
    );
    await app.session.waitFor("return document.querySelectorAll('#customers-table tbody tr').length > 1");
  });

  it('frees the editor from a phone a deleted customer holds, and lets a stuck creation be discarded', async () => {
    const T0 = '2026-01-01T00:00:00.000Z';
    await sql(
      `INSERT INTO customers (id, name, phone, loyalty_points, credit_limit, balance, created_at, updated_at, deleted_at, is_synced)
       VALUES ('gone-1', 'Gone', '01099990000', 0, 0, 0, '${T0}', '${T0}', '${T0}', 0)`,
    );
    const drafts = async () => (await select("SELECT COUNT(*) AS n FROM settings WHERE key LIKE 'customer_creation:%'"))[0].n;
    await clickOn(app, '#customer-new');
    await shown('#customer-editor');
    await typeInto(app, '#customer-name', 'Rana');
    await typeByHand(app, '#customer-phone', '01099990000');
    await clickOn(app, '#customer-save');
    await shown('#customer-phone-error');
    // The refused request wrote nothing and is gone: the form is free to correct.
    assert.equal(await app.session.execute("return document.querySelector('#customer-phone').disabled"), false);
    assert.equal(await app.session.execute("return document.querySelector('#customer-pending')"), null);
    assert.equal(await drafts(), 0);
    await screens(app, 'people-customer-phone-in-use');
    await typeByHand(app, '#customer-phone', '1');
    await clickOn(app, '#customer-save');
    await gone('#customer-editor');
    assert.deepEqual(await select("SELECT phone FROM customers WHERE name = 'Rana'"), [{ phone: '010999900001' }]);

    // A creation left pending (its answer never came) reopens with a way out.
    const [admin] = await select("SELECT id FROM employees WHERE role = 'admin'");
    const stuck = { pending: { id: 'stuck-1', customers: [{ name: 'Stuck', phone: null, creditLimit: 0, notes: null, openingBalance: 0 }] } };
    await sql(`INSERT INTO settings (key, value) VALUES ('customer_creation:${admin.id}', '${JSON.stringify(stuck)}')`);
    await clickOn(app, '#customer-new');
    await shown('#customer-pending');
    assert.equal(await value('#customer-name'), 'Stuck');
    await screens(app, 'people-customer-pending');
    await clickOn(app, '#customer-discard');
    await gone('#customer-pending');
    assert.equal(await app.session.execute("return document.querySelector('#customer-name').disabled"), false);
    assert.equal(await drafts(), 0);
    assert.deepEqual(await select("SELECT COUNT(*) AS n FROM customers WHERE name = 'Stuck'"), [{ n: 0 }]);
    await clickOn(app, '#customer-editor .modal-actions button');
    await gone('#customer-editor');

    // A setup batch with the deleted customer's phone: the review names that
    // row before anything is sent, and nothing can be added.
    await clickOn(app, '#customer-setup-open');
    await shown('#setup-rows');
    await typeInto(app, row(1, 'name'), 'Omar');
    await typeByHand(app, row(1, 'phone'), '01099990000');
    await clickOn(app, '#setup-add-row');
    await typeInto(app, row(2, 'name'), 'Laila');
    await clickOn(app, '#setup-review-open');
    await shown('#setup-review [data-problem="phone-in-use"]');
    assert.equal(await app.session.execute("return document.querySelectorAll('#setup-review [data-problem]').length"), 1);
    assert.equal(await app.session.execute("return document.querySelector('#setup-save').disabled"), true);
    assert.deepEqual(await select("SELECT COUNT(*) AS n FROM customers WHERE name IN ('Omar', 'Laila')"), [{ n: 0 }]);
    await screens(app, 'people-customer-setup-phone-in-use');
    await clickOn(app, '#setup-back');
    await shown('#setup-rows');
    assert.equal(await app.session.execute(`return document.querySelector('${row(1, 'phone')}').disabled`), false);
    await clickOn(app, '#customer-setup .modal-actions button');
    await gone('#customer-setup');
  });

  it('says why a new customer failed, also when reopened, and a discard frees the editor', async () => {
    const drafts = async () => (await select("SELECT COUNT(*) AS n FROM settings WHERE key LIKE 'customer_creation:%'"))[0].n;
    const pendingText = () => app.session.execute("return document.querySelector('#customer-pending')?.textContent ?? null");
    // The database refuses this one customer, as a full disk or a damaged table would.
    await sql(
      "CREATE TRIGGER refuse_hana BEFORE INSERT ON customers WHEN NEW.name = 'Hana' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
    );
    await clickOn(app, '#customer-new');
    await shown('#customer-editor');
    await typeInto(app, '#customer-name', 'Hana');
    await clickOn(app, '#customer-save');
    await shown('#customer-pending[data-failed]');
    assert.match(await pendingText(), /database or disk is full/);
    assert.equal(await drafts(), 1);
    await screens(app, 'people-customer-failed');
    await clickOn(app, '#customer-editor .modal-actions button');
    await gone('#customer-editor');

    // Opened again, the pending request still says why, and can be discarded.
    await clickOn(app, '#customer-new');
    await shown('#customer-pending[data-failed]');
    assert.match(await pendingText(), /database or disk is full/);
    assert.equal(await value('#customer-name'), 'Hana');
    assert.equal(await app.session.execute("return document.querySelector('#customer-discard').disabled"), false);
    await clickOn(app, '#customer-discard');
    await gone('#customer-pending');
    assert.equal(await drafts(), 0);
    assert.equal(await app.session.execute("return document.querySelector('#customer-name').disabled"), false);
    await sql('DROP TRIGGER refuse_hana');
    await clickOn(app, '#customer-editor .modal-actions button');
    await gone('#customer-editor');

    // The next new customer opens empty and saves.
    await clickOn(app, '#customer-new');
    await shown('#customer-editor');
    assert.equal(await value('#customer-name'), '');
    assert.equal(await app.session.execute("return document.querySelector('#customer-pending')"), null);
    await typeInto(app, '#customer-name', 'Hana');
    await clickOn(app, '#customer-save');
    await gone('#customer-editor');
    assert.deepEqual(await select("SELECT COUNT(*) AS n FROM customers WHERE name = 'Hana'"), [{ n: 1 }]);
  });
});
