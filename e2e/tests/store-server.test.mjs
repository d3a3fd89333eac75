// The real vorthane-store in the test network namespace: its start-up
// refusals, the identity it makes and keeps, its main register, the
// graceful stop with the database left encrypted at rest, snapshot sets
// read and written by an independent implementation, and restores, also on
// "another PC" (a mount namespace with another machine identifier).
import { after, afterEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { connect as h2connect } from 'node:http2';
import { connect } from 'node:tls';
import { join, resolve } from 'node:path';
import { until } from '../lib/webdriver.mjs';
import {
  ENCRYPTED_FILE, STORE_FILES, STORE_HOST, freePort, machineSecret, python, readAtRest, removeDir, restingRows, runStore, startStore, tempDir,
} from '../lib/store.mjs';

const DATA_DIRECTORY = resolve('tests/fixtures/db_crypto/data_directory.py');
const OTHER_PC = '0123456789abcdef0123456789abcdef';
const dirs = [];
function scratch() {
  const d = tempDir();
  dirs.push(d);
  return d;
}
after(() => dirs.forEach(removeDir));
// Every store a test starts is ended after it, whatever its outcome: a
// failed assertion must not leave a store running until the file's bound.
const stores = [];
async function started(options) {
  const store = await startStore(options);
  stores.push(store);
  return store;
}
afterEach(() => Promise.all(stores.splice(0).map((store) => store.stop('SIGKILL'))));

function connectH2(port, ca) {
  return h2connect(`https://${STORE_HOST}:${port}`, {
    createConnection: () => connect({ host: '127.0.0.1', port, ca, servername: STORE_HOST, ALPNProtocols: ['h2'] }),
  });
}
// Sends SIGTERM while an HTTP/2 request is open, its body not sent yet (the
// PING's answer shows the store has seen the request's headers), and returns
// once the store has said GOAWAY: no new streams now, the open one is still
// answered. status is that request's answer.
async function stopDuringOpenRequest(store) {
  const session = connectH2(store.port, store.certificate());
  await new Promise((done, fail) => session.once('connect', done).once('error', fail));
  const req = session.request({ ':method': 'POST', ':path': '/health' }, { endStream: false });
  const status = new Promise((done, fail) => req.on('response', (h) => done(h[':status'])).on('error', fail));
  await new Promise((done, fail) => session.ping((e) => (e ? fail(e) : done())));
  const goaway = new Promise((done) => session.once('goaway', done));
  store.child.kill('SIGTERM');
  await goaway;
  return { session, req, status };
}
// The store's process as /proc shows it: running (not gone, not a zombie),
// and whether signal n is pending for it.
const procStatus = (store) => {
  try {
    return readFileSync(`/proc/${store.child.pid}/status`, 'utf8');
  } catch {
    return '';
  }
};
const running = (store) => /^State:\s+[^Z]/m.test(procStatus(store));
const pending = (store, n) => {
  const mask = procStatus(store).match(/^ShdPnd:\s+([0-9a-f]+)/m);
  return !!mask && (BigInt(`0x${mask[1]}`) & (1n << BigInt(n - 1))) !== 0n;
};
const localRegister = (dataDir) => JSON.parse(readAtRest(dataDir, 'local-register.enc').toString('utf8'));
const manifests = (dir) => (existsSync(dir) ? readdirSync(dir).filter((n) => n.endsWith('.db.snapshot.json')).sort() : []);

describe('store server start-up', () => {
  it('refuses bad options and a second store on the same directory', async () => {
    const base = scratch();
    const cases = [
      [[], 'Supply --store-data-dir=/absolute/private/store/directory'],
      [['--store-data-dir'], 'Supply --store-data-dir=/absolute/private/store/directory'],
      [['--store-data-dir='], 'Store data directory must be absolute'],
      [['--store-data-dir=relative'], 'Store data directory must be absolute'],
      [[`--store-data-dir=${base}/a`, '--store-listen=localhost:43200'], 'Invalid store listen address'],
    ];
    for (const [args, text] of cases) {
      const r = await runStore(args);
      assert.equal(r.code, 1, args.join(' '));
      assert.equal(r.stderr, `Vorthane store server: ${text}\n`);
    }
    const first = await started({ dataDir: join(base, 'store') });
    const second = await runStore([`--store-data-dir=${first.dataDir}`, `--store-listen=127.0.0.1:${await freePort()}`]);
    assert.equal(second.code, 1);
    assert.equal(second.stderr, 'Vorthane store server: Another store service already owns this database\n');
    assert.equal((await first.get('/health')).status, 200);  // the first keeps serving
    assert.equal((await first.stop()).code, 0);
  });

  it('makes its identity and main register once, and serves h2 and HTTP/1.1', async () => {
    const dataDir = join(scratch(), 'store');
    mkdirSync(dataDir, { recursive: true, mode: 0o755 });
    const port = await freePort();
    const store = await started({ dataDir, args: [`--store-listen=0.0.0.0:${port}`], port });
    assert.equal(statSync(dataDir).mode & 0o777, 0o700);
    for (const f of ['store-certificate.pem', 'store-key.enc', 'local-register.enc']) {
      assert.equal(statSync(join(dataDir, f)).mode & 0o777, 0o600, f);
    }
    const health = await store.get('/health');
    assert.deepEqual(Object.keys(health.json), ['protocolVersion', 'ready', 'storeId']);
    assert.equal(health.json.protocolVersion, 1);
    assert.equal(store.curl(['--http2', '-o', '/dev/null', '-w', '%{http_version}', store.url('/health')]).stdout, '2');
    assert.equal(store.curl(['--http1.1', '-o', '/dev/null', '-w', '%{http_version}', store.url('/health')]).stdout, '1.1');
    // Another certificate is not this store.
    const other = join(scratch(), 'other.pem');
    python('-c', 'import subprocess,sys; subprocess.run(["openssl","req","-x509","-newkey","ec","-pkeyopt","ec_paramgen_curve:P-256","-nodes","-keyout","/dev/null","-out",sys.argv[1],"-subj","/CN=x","-addext","subjectAltName=DNS:store.vorthanepos.invalid"],check=True,capture_output=True)', other);
    const refused = store.curl(['--cacert', other, store.url('/health')]);
    assert.notEqual(refused.code, 0);

    // The certificate, read by an independent X.509 reader.
    const cert = JSON.parse(python(STORE_FILES, 'cert', join(dataDir, 'store-certificate.pem')));
    assert.deepEqual(
      { ...cert },
      {
        version: 'v3', self_signed: true, common_name: cert.common_name, subject_attributes: 1,
        extensions: ['2.5.29.17'], san_dns: [STORE_HOST], san_ip: [], serial_matches_key: true,
        not_before: '1975-01-01 00:00:00', not_after: '4096-01-01 00:00:00', curve: 'secp256r1', signature_hash: 'sha256',
      },
    );
    assert.equal(cert.common_name.length, 22);

    // The main register: listen 0.0.0.0 still gives a loopback endpoint.
    const record = localRegister(dataDir);
    assert.deepEqual(Object.keys(record), ['storeId', 'registerId', 'deviceId', 'credential', 'certificatePem', 'endpoint']);
    assert.equal(record.registerId, 'legacy');
    assert.equal(record.endpoint, `127.0.0.1:${port}`);
    assert.equal(record.storeId, health.json.storeId);
    assert.equal(record.certificatePem, store.certificate());
    const certificate = store.certificate();
    assert.equal((await store.stop()).code, 0);

    // A second start keeps all of it.
    const again = await started({ dataDir });
    assert.equal((await again.get('/health')).json.storeId, health.json.storeId);
    assert.equal(again.certificate(), certificate);
    assert.deepEqual(localRegister(dataDir), record);
    assert.equal((await again.stop()).code, 0);
    assert.deepEqual(restingRows(dataDir, 'SELECT id, name, terminal_code, is_main FROM store_registers'), [
      { id: 'legacy', name: 'Register 1', terminal_code: 1, is_main: 1 },
    ]);
  });

  it('stops gracefully during an open request and leaves only the encrypted database', async () => {
    const store = await started();
    const { session, req, status } = await stopDuringOpenRequest(store);
    req.end('{}');
    assert.equal(await status, 405);
    req.resume();
    session.close();
    const { code } = await store.exit;
    assert.equal(code, 0);
    const left = readdirSync(store.dataDir);
    for (const f of ['pos.db', 'pos.db-wal', 'pos.db-shm']) assert.ok(!left.includes(f), f);
    assert.ok(!left.some((n) => n.includes('portable-snapshot') || n.startsWith('.pos.db.tmp-')), left.join(' '));
    // The committed rows, through the independent decryptor of the at-rest layout.
    const plain = join(scratch(), 'rest.db');
    python(ENCRYPTED_FILE, 'decrypt', machineSecret(), join(store.dataDir, 'pos.db.enc'), plain);
    const rows = spawnSync('sqlite3', [plain, "SELECT COUNT(*) FROM store_registers; SELECT length(value) FROM settings WHERE key='store_id'"], { encoding: 'utf8' });
    assert.equal(rows.stdout, '1\n36\n');
  });

  it('ignores a second stop signal until the database is at rest', async () => {
    const store = await started();
    // The stop is held open by a request whose body is still to come.
    const { session, req, status } = await stopDuringOpenRequest(store);
    store.child.kill('SIGINT');
    // The signal has been taken off the process's pending set: caught, or
    // acted on by ending the process.
    await until('SIGINT delivered', () => !running(store) || !pending(store, 2));
    assert.ok(running(store), 'the second signal ended the store');
    req.end('{}');
    assert.equal(await status, 405);
    req.resume();
    session.close();
    const { code, signal } = await store.exit;
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    const left = readdirSync(store.dataDir);
    for (const f of ['pos.db', 'pos.db-wal', 'pos.db-shm']) assert.ok(!left.includes(f), f);
    assert.ok(left.includes('pos.db.enc'));
  });

  it('another PC cannot open the database of a store', async () => {
    const store = await started();
    assert.equal((await store.stop()).code, 0);
    const r = await runStore([`--store-data-dir=${store.dataDir}`, `--store-listen=127.0.0.1:${await freePort()}`], { machineId: OTHER_PC });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Vorthane store server: Database recovery required\. Preserved .*\. Cause: Decryption failed — wrong machine\n$/);
  });
});

describe('store snapshot sets', () => {
  it('are opened independently: key file, AES-GCM, SQLite with its search index', async () => {
    // A shop database made by an independent writer, with three products.
    const dataDir = join(scratch(), 'store');
    mkdirSync(dataDir, { recursive: true });
    python(DATA_DIRECTORY, 'build', dataDir, machineSecret(), resolve('src/migrations'), '48');
    const pass = join(scratch(), 'pass');
    writeFileSync(pass, 'open sesame now\n');
    const store = await started({ dataDir, args: [`--store-backup-passphrase-file=${pass}`] });
    // The first snapshot is taken at start.
    const backups = join(dataDir, 'backups');
    for (let i = 0; i < 600 && manifests(backups).length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal((await store.stop()).code, 0);
    const [manifest] = manifests(backups);
    assert.ok(manifest);
    const text = readFileSync(join(backups, manifest), 'utf8');
    assert.match(text, /^\{\n  "version": 1,\n  "database": "vorthane-store-\d{8}-\d{6}-[0-9a-f-]{36}\.db\.enc",\n  "databaseHash": "[0-9a-f]{64}",\n  "identity": ".+\.db\.identity\.enc",\n  "identityHash": "[0-9a-f]{64}"\n\}$/);
    const opened = JSON.parse(python(STORE_FILES, 'open-set', join(backups, manifest), dataDir));
    assert.equal(opened.password_layout, true);
    assert.equal(opened.database_hash_ok, true);
    assert.equal(opened.identity_hash_ok, true);
    assert.equal(opened.integrity, 'ok');
    assert.deepEqual(opened.registers, [['legacy', 'Register 1', 1]]);
    assert.deepEqual(opened.products, ['Rice 1kg', 'Tea 250g', 'فول مدمس']);
    assert.deepEqual(opened.search, { Rice: ['Rice 1kg'], Tea: ['Tea 250g'], 'فول': ['فول مدمس'] });
    assert.equal(opened.certificate, readFileSync(join(dataDir, 'store-certificate.pem'), 'utf8'));
    assert.deepEqual(opened.identity_keys, ['certificate', 'privateKey', 'localRegister']);
    // The password alone opens it too, on any PC.
    const byPassword = JSON.parse(python(STORE_FILES, 'open-set', join(backups, manifest), scratch(), 'open sesame now'));
    assert.equal(byPassword.store_id, opened.store_id);
  });

  it('keep the newest complete set of the hour when written back to back', async () => {
    const store = await started({ env: { VORTHANE_TEST_SNAPSHOT_SECONDS: '0.02' } });
    const backups = join(store.dataDir, 'backups');
    const seen = new Set();
    for (let i = 0; i < 1200; i++) {
      manifests(backups).forEach((m) => seen.add(m));
      if (seen.size > 60) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal((await store.stop()).code, 0);
    assert.ok(seen.size > 60, `only ${seen.size} sets were written`);
    const kept = manifests(backups);
    // All within an hour (two, when the clock turned over meanwhile): the
    // newest set of each, a row of near copies being no history.
    assert.ok(kept.length >= 1 && kept.length <= 2, `${kept.length} sets kept`);
    const all = [...new Set([...seen, ...kept])].sort();
    const hourOf = (m) => m.slice('vorthane-store-'.length, 'vorthane-store-'.length + 11);  // YYYYMMDD-HH
    assert.equal(kept.at(-1), all.at(-1));
    for (const k of kept) assert.equal(k, all.filter((m) => hourOf(m) === hourOf(k)).at(-1));
    const members = readdirSync(backups).filter((n) => !n.endsWith('.db.snapshot.json'));
    for (const m of members) {
      const stem = m.slice(0, m.indexOf('.db.'));
      assert.ok(kept.some((k) => k.startsWith(stem)), `${m} outlived its set`);
    }
  });
});

describe('store restore', () => {
  it('rebuilds a store from its own set, once, and not on another PC', async () => {
    const source = await started();
    const backups = join(source.dataDir, 'backups');
    for (let i = 0; i < 600 && manifests(backups).length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    const storeId = (await source.get('/health')).json.storeId;
    assert.equal((await source.stop()).code, 0);
    const manifest = join(backups, manifests(backups)[0]);

    const elsewhere = await runStore([`--store-data-dir=${join(scratch(), 'store')}`, `--store-restore-manifest=${manifest}`, `--store-listen=127.0.0.1:${await freePort()}`], { machineId: OTHER_PC });
    assert.equal(elsewhere.code, 1);
    assert.equal(elsewhere.stderr, 'Vorthane store server: Decryption failed — wrong machine\n');

    const dataDir = join(scratch(), 'store');
    const restored = await started({ dataDir, args: [`--store-restore-manifest=${manifest}`] });
    assert.equal((await restored.get('/health')).json.storeId, storeId);
    assert.equal(restored.certificate(), readFileSync(join(source.dataDir, 'store-certificate.pem'), 'utf8'));
    assert.equal((await restored.stop()).code, 0);
    const again = await runStore([`--store-data-dir=${dataDir}`, `--store-restore-manifest=${manifest}`, `--store-listen=127.0.0.1:${await freePort()}`]);
    assert.equal(again.code, 1);
    assert.equal(again.stderr, 'Vorthane store server: Restore needs an empty store directory; existing files are preserved\n');
  });

  it('restores a set written by another implementation, with keys in each PEM form', async () => {
    // A store database to start from, decrypted from a stopped store.
    const seed = await started();
    assert.equal((await seed.stop()).code, 0);
    const plain = join(scratch(), 'seed.db');
    writeFileSync(plain, readAtRest(seed.dataDir, 'pos.db.enc'));
    const pass = join(scratch(), 'pass');
    writeFileSync(pass, 'restore me please\r\n');
    for (const form of ['pkcs8', 'sec1', 'pkcs1']) {
      const set = JSON.parse(python(STORE_FILES, 'write-set', join(scratch(), 'set'), plain, 'restore me please', form));
      const store = await started({
        args: [`--store-restore-manifest=${set.manifest}`, `--store-recovery-passphrase-file=${pass}`],
      });
      assert.equal(store.certificate(), set.certificate, form);
      const health = await store.get('/health');
      assert.equal(health.json.storeId, set.store_id, form);
      assert.equal(localRegister(store.dataDir).credential, set.credential, form);
      assert.equal((await store.stop()).code, 0, form);
      assert.deepEqual(restingRows(store.dataDir, "SELECT title FROM products WHERE id='py-1'"), [{ title: 'Cardamom pods' }], form);
    }
  });
});
