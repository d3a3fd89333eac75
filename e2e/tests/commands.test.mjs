// One real round trip per built native command, from the page through the
// dispatcher, on a fresh PC (no role chosen, no database).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launchApp } from '../lib/harness.mjs';
import { inPage, launchNewStandalonePc, startPrinter, waitForPage } from '../lib/pos.mjs';
import { closeAll } from '../lib/steps.mjs';

const ROLE_NOT_CHOSEN = 'Choose this PC role before opening the database';

// The member names of a command's reply in the order the page received them
// (the WebDriver reply does not keep an object's order).
const replyKeys = (app, name, args) =>
  app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.vorthane.invoke(arguments[0], arguments[1]).then((v) => done(Object.keys(v)), (e) => done(String(e)));`,
    [name, args],
  );

describe('native commands from the page', () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  it('database and start-up commands', async () => {
    assert.deepEqual(await app.invoke('get_db_path', {}), { ok: false, error: ROLE_NOT_CHOSEN });
    assert.deepEqual(await app.invoke('get_startup_warning', {}), { ok: true, value: null });
    // Whatever the outcome on a PC without a database, it comes back as an answer.
    const re = await app.invoke('reencrypt_db', {});
    assert.equal(typeof re.ok, 'boolean');
  });

  it('PIN hashing and sign-in', async () => {
    const hashed = await app.invoke('hash_pin', { pin: '١٢٣٤' });
    assert.equal(hashed.ok, true);
    assert.match(hashed.value, /^\$argon2id\$v=19\$m=19456,t=2,p=1\$/);
    assert.deepEqual(await app.invoke('hash_pin', { pin: '12' }), { ok: false, error: 'PIN must be 4-8 digits' });
    assert.deepEqual(await app.invoke('hash_pin', {}), {
      ok: false,
      error: 'Invalid argument pin for command hash_pin: the command needs the key pin',
    });
    assert.deepEqual(await app.invoke('authenticate_pin', { pin: '1234', sessionToken: 'ignored' }), {
      ok: false,
      error: ROLE_NOT_CHOSEN,
    });
    assert.deepEqual(await app.invoke('revoke_data_access', {}), { ok: true, value: null });
  });

  it('PIN recovery needs the database of a PC whose role is chosen', async () => {
    for (const [name, args] of [
      ['pos_forgot_pin', { email: 'owner@shop.example' }],
      ['pos_verify_pin_reset', { email: 'owner@shop.example', otp: '123456' }],
      ['pos_reset_admin_pin', { resetToken: 't', newPin: '2468' }],
    ]) {
      assert.deepEqual(await app.invoke(name, args), { ok: false, error: ROLE_NOT_CHOSEN }, name);
    }
  });

  it('store role commands: no role chosen yet, not a register', async () => {
    const status = await app.invoke('store_setup_status', {});
    assert.deepEqual(status, { ok: true, value: { required: true, main: false, pendingJoin: null, error: null } });
    assert.deepEqual(await replyKeys(app, 'store_setup_status', {}), ['required', 'main', 'pendingJoin', 'error']);
    assert.deepEqual(await app.invoke('store_register_status', {}), { ok: true, value: { mode: 'standalone' } });
  });

  it('receipt and printer commands', async () => {
    const bad = await app.invoke('get_receipt_print_plan', { dataJson: '{' });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /^Bad receipt payload: /);
    const refused = await app.invoke('kick_cash_drawer', { target: 'tcp://127.0.0.1:1' });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^Printer connect: /);
    // A path target is written as a device would be.
    const device = join(app.home, 'drawer.bin');
    assert.deepEqual(await app.invoke('kick_cash_drawer', { target: device }), { ok: true, value: null });
    assert.ok(existsSync(device) && readFileSync(device).length > 0);
  });

  it('supplier invoice files, read without a session on a PC of any role', async () => {
    const csv = join(app.home, 'invoice.csv');
    writeFileSync(csv, 'Item,Qty\n"Tea, 250 g",3\n');
    assert.deepEqual(await app.invoke('preview_invoice_file', { path: csv }), {
      ok: true,
      value: { format: 'csv', rows: [['Item', 'Qty'], ['Tea, 250 g', '3']], text: '' },
    });
    assert.deepEqual(await replyKeys(app, 'preview_invoice_file', { path: csv }), ['format', 'rows', 'text']);
    const workbook = join(app.home, 'SUPPLIER.XLSX');
    copyFileSync(resolve('tests/invoice_import/fixtures/supplier.xlsx'), workbook);
    const read = await app.invoke('preview_invoice_file', { path: workbook });
    assert.equal(read.ok, true, read.error);
    assert.equal(read.value.format, 'xlsx');
    assert.deepEqual(read.value.rows[1], ['شاي العروسة ٢٥٠ جم', '6221031490019', '3', '12.5', '45292', 'true']);
    // A PDF goes to the text reader installed beside the program.
    const pdf = join(app.home, 'supplier.pdf');
    copyFileSync(resolve('tests/invoice_import/fixtures/supplier.pdf'), pdf);
    const text = await app.invoke('preview_invoice_file', { path: pdf });
    assert.equal(text.ok, true, text.error);
    assert.equal(text.value.format, 'pdf');
    assert.match(text.value.text, /Sugar, white/);
    assert.deepEqual(await app.invoke('preview_invoice_file', { path: join(app.home, 'invoice.xlsb') }), {
      ok: false,
      error: 'Open invoice: No such file or directory',
    });
    writeFileSync(join(app.home, 'invoice.xlsb'), 'x');
    assert.deepEqual(await app.invoke('preview_invoice_file', { path: join(app.home, 'invoice.xlsb') }), {
      ok: false,
      error: 'Unsupported invoice file type',
    });
  });

  it('maker service commands with the service unreachable', async () => {
    assert.deepEqual(await app.invoke('check_kill_switch_cmd', { product: 'vorthanepos', version: '1.6.0' }), {
      ok: true,
      value: { blocked: false },
    });
    assert.deepEqual(await app.invoke('fetch_feature_flags_cmd', { product: 'vorthanepos' }), { ok: true, value: [] });
    const heartbeat = { product: 'vorthanepos', version: '1.6.0', os: 'linux', osVersion: null, deviceHash: 'unknown' };
    assert.deepEqual(await app.invoke('send_heartbeat_cmd', heartbeat), { ok: true, value: null });
  });
});

describe('native commands on a standalone PC with a signed-in administrator', () => {
  const PIN = '482915';
  let app;
  let printer;
  let token;
  const REFUSED = { ok: false, error: 'Authenticated session required' };
  before(async () => {
    printer = await startPrinter();
    app = await launchNewStandalonePc();
    await waitForPage(app);
    const hash = await app.invoke('hash_pin', { pin: PIN });
    await inPage(app, "await T.createEmployee({ fullName: 'Mona', pinHash: args[0], role: 'admin' });", [hash.value]);
  });
  after(() => closeAll(app, printer));

  it('signs in with the PIN and hands out a session', async () => {
    assert.deepEqual(await app.invoke('authenticate_pin', { pin: '000000' }), { ok: true, value: null });
    assert.deepEqual(await replyKeys(app, 'authenticate_pin', { pin: PIN }), [
      'id', 'full_name', 'role', 'active', 'system_access', 'access_policy', 'denied_permissions',
      'created_at', 'updated_at', 'deleted_at', 'is_synced', 'session_token',
    ]);
    const login = await app.invoke('authenticate_pin', { pin: PIN });
    assert.equal(login.ok, true);
    assert.equal(login.value.full_name, 'Mona');
    assert.equal(login.value.role, 'admin');
    assert.equal('pin_hash' in login.value, false, 'the PIN hash stays native');
    token = login.value.session_token;
    assert.equal(typeof token, 'string');
  });

  it('refuses session-bound commands without the session', async () => {
    const sale = {
      saleId: '01a27c3e-0000-7000-8000-000000000001', shiftId: 's', employeeId: 'e', lines: [],
      totals: { subtotal: 0, discountTotal: 0, taxTotal: 0, total: 0 }, payments: [],
    };
    for (const sessionToken of ['', 'not-a-session']) {
      assert.deepEqual(await app.invoke('begin_transaction', { sessionToken }), REFUSED);
      assert.deepEqual(await app.invoke('commit_sale', { input: sale, sessionToken }), REFUSED);
      assert.deepEqual(await app.invoke('set_monitoring_consent', { enabled: true, sessionToken }), REFUSED);
    }
  });

  it('runs a session-bound transaction and rolls it back', async () => {
    const begun = await app.invoke('begin_transaction', { sessionToken: token });
    assert.equal(begun.ok, true);
    assert.match(begun.value, /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const request = (query) => ({ request: { token: begun.value, query, values: [] } });
    assert.deepEqual(await app.invoke('transaction_execute', request("INSERT INTO settings (key, value) VALUES ('e2e.rb', '1')")), {
      ok: true,
      value: { rowsAffected: 1 },
    });
    assert.deepEqual(await app.invoke('rollback_transaction', { token: begun.value }), { ok: true, value: null });
    const gone = { ok: false, error: 'Database transaction is not active' };
    assert.deepEqual(await app.invoke('rollback_transaction', { token: begun.value }), gone);
    assert.deepEqual(await app.invoke('transaction_select', request('SELECT 1')), gone);
    assert.deepEqual(await app.invoke('commit_transaction', { token: begun.value }), gone);
    const db = `sqlite:${join(app.dataDir, 'pos.db')}`;
    assert.deepEqual(await app.invoke('shell:sql.select', { db, query: "SELECT * FROM settings WHERE key = 'e2e.rb'", values: [] }), {
      ok: true,
      value: [],
    });
  });

  it('sets monitoring consent with the session', async () => {
    for (const enabled of [true, false]) {
      assert.deepEqual(await app.invoke('set_monitoring_consent', { enabled, sessionToken: token }), { ok: true, value: null });
      assert.deepEqual(await app.invoke('get_monitoring_consent', {}), { ok: true, value: enabled });
    }
  });

  it('plans and prints a receipt to a printer on loopback', async () => {
    const data = {
      store_name: 'Corner Shop', receipt_no: 7, cashier: 'Mona', created_at: '2026-12-16 10:00',
      items: [{ title: 'Tea 250g', qty_text: '2', line_total_minor: 2500 }],
      subtotal_minor: 2500, discount_minor: 0, tax_minor: 0, total_minor: 2500,
      payments: [{ method_text: 'Cash', amount_minor: 2500 }], paper_mm: 80, kick_drawer: false,
    };
    const plan = await app.invoke('get_receipt_print_plan', { dataJson: JSON.stringify(data) });
    assert.equal(plan.ok, true);
    assert.equal(plan.value.width, 576);
    const texts = plan.value.rows.flatMap((row) => row.cells.map((cell) => cell.text));
    assert.ok(texts.includes('Corner Shop') && texts.includes('Tea 250g'), texts.join('|'));
    assert.deepEqual(await app.invoke('print_receipt', { target: printer.target, dataJson: JSON.stringify(data) }), {
      ok: true,
      value: null,
    });
    const bytes = await printer.job(1);
    assert.deepEqual([...bytes.subarray(0, 2)], [0x1b, 0x40]);
    assert.ok(bytes.includes(Buffer.from('Tea 250g')));
    assert.ok(!bytes.includes(Buffer.from([0x1b, 0x70, 0x00])), 'kick_drawer false keeps the drawer shut');
    assert.deepEqual([...bytes.subarray(-4)], [0x1d, 0x56, 0x42, 0x00]);
  });

  it('LAN sync and cloud push commands', async () => {
    const status = await app.invoke('get_status', { sessionToken: token });
    assert.equal(status.ok, true, status.error);
    assert.deepEqual(await replyKeys(app, 'get_status', { sessionToken: token }), ['terminal_id', 'port', 'peers']);
    assert.equal(status.value.port, 43197);
    assert.deepEqual(status.value.peers, []);
    assert.deepEqual(await app.invoke('get_discovered_peers', { sessionToken: token }), { ok: true, value: [] });
    assert.deepEqual(await app.invoke('get_active_pairing_request', { sessionToken: token }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('get_pending_pairings', { sessionToken: token }), { ok: true, value: [] });
    const code = await app.invoke('create_invite', { sessionToken: token });
    assert.equal(code.ok, true, code.error);
    assert.equal(code.value.length, 80);
    assert.deepEqual(await app.invoke('deny_pairing', { requestId: 'r', sessionToken: token }), {
      ok: false,
      error: 'This register pairing request is no longer pending',
    });
    assert.deepEqual(await app.invoke('get_status', { sessionToken: 'not-a-session' }), REFUSED);
    const sync = await app.invoke('get_sync_status', {});
    assert.equal(sync.ok, true, sync.error);
    assert.deepEqual(await replyKeys(app, 'get_sync_status', {}), ['enabled', 'interval_sec', 'api_url', 'pending', 'last_outcome']);
    const pushed = await app.invoke('sync_now', {});
    assert.equal(pushed.ok, true, pushed.error);
    // The employee written above waits in the outbox; no account is linked.
    const waiting = sync.value.pending;
    assert.deepEqual(pushed.value.last_outcome, waiting > 0
      ? { pushed: 0, failed: waiting, error: 'Connect the Vorthane account before cloud sync' }
      : { pushed: 0, failed: 0, error: null });
  });

  it('previews, imports, undoes and exports a products CSV', async () => {
    const file = join(app.home, 'products.csv');
    writeFileSync(
      file,
      '\ufeffsku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,unit\r\n' +
        'TEA-1,6221,,"Tea, green",Drinks,9,12.5,0,10,2,piece\r\nNO-TITLE,,,,,1,2\r\n',
    );
    for (const name of ['preview_products_csv', 'import_products_csv', 'import_products_csv_with_undo', 'export_products_csv']) {
      assert.deepEqual(await app.invoke(name, { path: file, sessionToken: 'not-a-session' }), REFUSED, name);
    }
    assert.deepEqual(await app.invoke('undo_products_csv_import', { snapshotId: 'x', sessionToken: '' }), REFUSED);

    const preview = await app.invoke('preview_products_csv', { path: file, sessionToken: token });
    assert.equal(preview.ok, true, preview.error);
    assert.deepEqual(await replyKeys(app, 'preview_products_csv', { path: file, sessionToken: token }), [
      'rows', 'new_count', 'update_count', 'skip_count', 'total_count',
    ]);
    assert.deepEqual(
      preview.value.rows.map((r) => [r.sku, r.title, r.disposition, r.error]),
      [['TEA-1', 'Tea, green', 'new', null], ['NO-TITLE', '', 'skip', 'Missing sku or title']],
    );
    const imported = await app.invoke('import_products_csv_with_undo', { path: file, sessionToken: token });
    assert.equal(imported.ok, true, imported.error);
    assert.deepEqual(imported.value.summary, { imported: 1, updated: 0, skipped: 1 });
    assert.deepEqual(await replyKeys(app, 'import_products_csv', { path: file, sessionToken: token }), [
      'imported', 'updated', 'skipped',
    ]);
    // The second import overwrote TEA-1; its undo restores one product, once.
    const again = await app.invoke('import_products_csv_with_undo', { path: file, sessionToken: token });
    assert.deepEqual(again.value.affected_skus, ['TEA-1']);
    const undo = { snapshotId: again.value.snapshot_id, sessionToken: token };
    assert.deepEqual(await app.invoke('undo_products_csv_import', undo), { ok: true, value: 1 });
    assert.deepEqual(await app.invoke('undo_products_csv_import', undo), {
      ok: false,
      error: `Snapshot not found: ${again.value.snapshot_id}`,
    });
    const out = join(app.home, 'export.csv');
    assert.deepEqual(await app.invoke('export_products_csv', { path: out, sessionToken: token }), { ok: true, value: 1 });
    assert.equal(
      readFileSync(out, 'utf8'),
      '\ufeffsku,barcode,scale_prefix,title,category,cost_price,selling_price,tax_rate_bp,stock_qty,low_stock_threshold,unit\n' +
        'TEA-1,6221,,"Tea, green",Drinks,9.00,12.50,0,10,2,piece\n',
    );
  });

  it('re-encrypts on demand, and ends the session on revocation', async () => {
    const enc = join(app.dataDir, 'pos.db.enc');
    const before = existsSync(enc) ? statSync(enc).mtimeMs : 0;
    assert.deepEqual(await app.invoke('reencrypt_db', {}), { ok: true, value: null });
    assert.ok(statSync(enc).mtimeMs > before, 'a fresh encrypted image');
    assert.deepEqual(await app.invoke('fetch_announcements_cmd', { product: 'vorthanepos' }), { ok: true, value: [] });
    assert.deepEqual(await app.invoke('revoke_data_access', {}), { ok: true, value: null });
    assert.deepEqual(await app.invoke('begin_transaction', { sessionToken: token }), REFUSED);
  });

  // Each PIN given to an employee is tried against every employee's hash, a
  // search a login would make: the page gets five, then a refusal, while
  // the staff still sign in at once.
  it('refuses a quick run of PIN checks and leaves sign-in open', async () => {
    const check = (pin) => app.invoke('hash_pin', { pin, forEmployee: '' });
    assert.deepEqual(await check('482915'), { ok: false, error: 'This PIN is already in use' });
    for (const pin of ['100001', '100002', '100003', '100004']) assert.equal((await check(pin)).ok, true, pin);
    for (const pin of ['482915', '100005'])
      assert.deepEqual(await check(pin), { ok: false, error: 'Too many PIN checks; try again in a few minutes' });
    const login = await app.invoke('authenticate_pin', { pin: PIN });
    assert.equal(login.ok, true);
    assert.equal(login.value.full_name, 'Mona');
  });
});
