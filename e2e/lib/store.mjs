// Starts the real vorthane-store for end-to-end tests, inside the test
// network namespace (e2e/run.sh runs there): its own data directory, a free
// loopback port, ready once /health answers over TLS pinned to the store's
// own certificate.
//
//   const store = await startStore();            // new data directory
//   const r = await store.get('/health');        // {status, headers, body, json}
//   const { code, stderr } = await store.stop(); // SIGTERM, waits for the exit
//   const out = await runStore(['--store-data-dir=/x']);  // runs to its exit
//
// machineId: run the store as on another PC, in a mount namespace of its own
// where both machine-id files read that text.
//
//   const host = standInHost();                  // loginctl, pkexec, systemctl first on PATH
//   const app = await launchApp({ env: host.env });
//   host.approve();                              // lingering may now be turned on
//   await retryStoreStart(app, host);            // the setup screen's retry, until it restarts
//   await host.stopStore();                      // SIGTERM to the store systemd started
import { spawn, spawnSync } from 'node:child_process';
import { createDecipheriv, createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { clickOn, typeByHandChecked } from './pos.mjs';
import { PATIENCE_MS, until } from './webdriver.mjs';

export const STORE_HOST = 'store.vorthanepos.invalid';
export const STORE_FILES = resolve('tests/fixtures/store/store_files.py');
export const ENCRYPTED_FILE = resolve('tests/fixtures/db_crypto/encrypted_file.py');

export function storeBinary() {
  const binary = process.env.VORTHANE_STORE_BIN;
  if (!binary) throw new Error('VORTHANE_STORE_BIN is not set (run the tests through e2e/run.sh)');
  return binary;
}

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.unref();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

export function tempDir(prefix = 'vpos-store-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// The command that runs the store, in another PC's identity when asked.
function command(args, machineId) {
  if (!machineId) return [storeBinary(), args];
  const idFile = join(tempDir('vpos-machine-'), 'machine-id');
  writeFileSync(idFile, `${machineId}\n`);
  const script =
    'mount --make-rprivate / && mount --bind "$0" /etc/machine-id && ' +
    '{ [ ! -e /var/lib/dbus/machine-id ] || mount --bind "$0" /var/lib/dbus/machine-id; } && exec "$@"';
  return ['unshare', ['-m', 'sh', '-c', script, idFile, storeBinary(), ...args]];
}

function collect(child) {
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  return out;
}

// Runs the store to its exit: {code, stdout, stderr}.
export function runStore(args, { machineId, env, timeoutMs = 60_000 } = {}) {
  const [cmd, argv] = command(args, machineId);
  return new Promise((done) => {
    const child = spawn(cmd, argv, { env: { ...process.env, ...env } });
    const out = collect(child);
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      done({ code, signal, ...out });
    });
  });
}

// One HTTPS request to the store, trusting only its certificate and naming
// the store's fixed host name: {status, headers, body, json}.
export function storeRequest(port, certificate, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((done, fail) => {
    const req = request(
      {
        host: '127.0.0.1',
        port,
        path,
        method,
        headers,
        ca: certificate,
        servername: STORE_HOST,
        checkServerIdentity: (host, cert) => (cert.subjectaltname === `DNS:${STORE_HOST}` ? undefined : new Error('wrong name')),
        agent: false,
        timeout: 30_000,
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => {
          let json;
          try {
            json = JSON.parse(text);
          } catch {}
          done({ status: res.statusCode, headers: res.headers, body: text, json });
        });
      },
    );
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', fail);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function startStore({ args = [], dataDir, machineId, env, port } = {}) {
  dataDir ??= join(tempDir(), 'store');
  port ??= await freePort();
  // The test's own arguments come first, so that they win over these.
  const [cmd, argv] = command([...args, `--store-data-dir=${dataDir}`, `--store-listen=127.0.0.1:${port}`], machineId);
  const child = spawn(cmd, argv, { env: { ...process.env, ...env } });
  const out = collect(child);
  let exited = null;
  const exit = new Promise((done) =>
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      done({ code, signal, ...out });
    }),
  );
  const store = {
    child,
    dataDir,
    port,
    output: out,
    exit,
    certificate: () => readFileSync(join(dataDir, 'store-certificate.pem'), 'utf8'),
    get: (path, options) => storeRequest(port, store.certificate(), path, options),
    request: (path, options) => storeRequest(port, store.certificate(), path, options),
    async stop(signal = 'SIGTERM') {
      if (!exited) child.kill(signal);
      return exit;
    },
    curl(extra) {
      const r = spawnSync('curl', ['-sS', '--max-time', '30', '--cacert', join(dataDir, 'store-certificate.pem'),
        '--resolve', `${STORE_HOST}:${port}:127.0.0.1`, ...extra], { encoding: 'utf8' });
      return { code: r.status, stdout: r.stdout, stderr: r.stderr };
    },
    url: (path) => `https://${STORE_HOST}:${port}${path}`,
  };
  // Ready when /health answers; a store that exits first fails the start.
  const deadline = Date.now() + 60_000;
  for (;;) {
    if (exited) throw new Error(`vorthane-store exited (${exited.code ?? exited.signal}): ${out.stderr}`);
    try {
      const health = await store.get('/health');
      if (health.status === 200) return store;
    } catch {}
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`vorthane-store did not answer /health: ${out.stderr}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function python(...args) {
  const r = spawnSync('python3', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`python3 ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

// The data-protection secret as the store reads it: the trimmed text of the
// first machine-id file there is.
export function machineSecret() {
  for (const p of ['/var/lib/dbus/machine-id', '/etc/machine-id']) {
    try {
      return readFileSync(p, 'utf8').trim();
    } catch {}
  }
  return '';
}

// A file kept encrypted at rest, opened by this independent reader: salt(16)
// nonce(12) ciphertext tag(16) with key SHA-256(secret | salt), else the
// older nonce-first layout with key SHA-256(secret).
export function decryptAtRest(data, secret = machineSecret()) {
  const open = (key, nonce, body) => {
    const d = createDecipheriv('aes-256-gcm', key, nonce);
    d.setAuthTag(body.subarray(body.length - 16));
    return Buffer.concat([d.update(body.subarray(0, body.length - 16)), d.final()]);
  };
  try {
    const key = createHash('sha256').update(Buffer.concat([Buffer.from(secret), data.subarray(0, 16)])).digest();
    return open(key, data.subarray(16, 28), data.subarray(28));
  } catch {}
  const key = createHash('sha256').update(secret).digest();
  return open(key, data.subarray(0, 12), data.subarray(12));
}

export function readAtRest(dataDir, name) {
  return decryptAtRest(readFileSync(join(dataDir, name)));
}

// A running store as its owner leaves it for a new PC to join: onboarded
// through its main register's credential, the owner signed in with pin, the
// pairing window open. Returns the store and the owner's request headers.
export async function startStoreOpenForPairing({ pin }) {
  const store = await startStore();
  const main = JSON.parse(readAtRest(store.dataDir, 'local-register.enc').toString('utf8'));
  const bearer = { authorization: `Bearer ${main.credential}`, 'content-type': 'application/json' };
  const onboard = await store.request('/v1/onboarding', {
    method: 'POST',
    headers: bearer,
    body: JSON.stringify({ storeName: 'Corner shop', adminName: 'Mona', adminEmail: 'mona@example.com', pin }),
  });
  if (onboard.status !== 200) throw new Error(`onboarding: ${onboard.status} ${onboard.body}`);
  const login = await store.request('/v1/login', { method: 'POST', headers: bearer, body: JSON.stringify({ pin }) });
  if (login.status !== 200) throw new Error(`owner sign-in: ${login.status} ${login.body}`);
  const owner = { ...bearer, 'x-vorthane-session': login.json.session_token };
  const open = await store.request('/v1/pairing/open', { method: 'POST', headers: owner });
  if (open.status !== 200) throw new Error(`pairing window: ${open.status} ${open.body}`);
  return { store, owner };
}

// Rows of a query on the database at rest (pos.db.enc), through the sqlite3 program.
export function restingRows(dataDir, sql) {
  const dir = tempDir('vpos-rest-');
  try {
    const plain = join(dir, 'rest.db');
    writeFileSync(plain, readAtRest(dataDir, 'pos.db.enc'));
    const r = spawnSync('sqlite3', ['-json', plain, sql], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
    return r.stdout.trim() ? JSON.parse(r.stdout) : [];
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// loginctl, pkexec and systemctl as far as the host plan of a main PC uses
// them. Until approve(), lingering cannot be turned on (as when the
// administrator prompt is dismissed); "enable --now" starts the unit's
// ExecStart line in the background, as systemd would, unless the store it
// started last still runs.
const LOGINCTL = `#!/bin/sh
[ -e "$VPOS_STANDIN_STATE/approved" ] || exit 1
[ "$1" = show-user ] && echo yes
exit 0
`;
const PKEXEC = '#!/bin/sh\nexit 126\n';
const SYSTEMCTL = `#!/usr/bin/env python3
import os, re, shlex, subprocess, sys
state = os.environ["VPOS_STANDIN_STATE"]
args = sys.argv[1:]
def running():
    try:
        stat = open("/proc/%s/stat" % open(os.path.join(state, "pid")).read()).read()
    except OSError:
        return False
    return not re.match(r"^\\S+ \\(.*\\) Z", stat)
if args[:2] == ["--user", "link"]:
    open(os.path.join(state, "unit"), "w").write(args[2])
elif args[:3] == ["--user", "enable", "--now"] and not running():
    unit = open(open(os.path.join(state, "unit")).read()).read()
    line = next(l for l in unit.splitlines() if l.startswith("ExecStart="))
    words = [w.replace("%%", "%").replace("$$", "$") for w in shlex.split(line[len("ExecStart="):])]
    log = open(os.path.join(state, "store.log"), "ab")
    p = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    open(os.path.join(state, "pid"), "w").write(str(p.pid))
`;

function processGone(pid) {
  try {
    return /^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
}

export function standInHost({ approved = false } = {}) {
  const work = tempDir('vpos-host-');
  const bin = join(work, 'bin');
  const state = join(work, 'state');
  mkdirSync(bin);
  mkdirSync(state);
  for (const [name, text] of [['loginctl', LOGINCTL], ['pkexec', PKEXEC], ['systemctl', SYSTEMCTL]]) {
    writeFileSync(join(bin, name), text);
    chmodSync(join(bin, name), 0o700);
  }
  const host = {
    work,
    env: { PATH: `${bin}:${process.env.PATH}`, VPOS_STANDIN_STATE: state },
    approve: () => writeFileSync(join(state, 'approved'), ''),
    // What the stores started so far said.
    storeLog: () => (existsSync(join(state, 'store.log')) ? readFileSync(join(state, 'store.log'), 'utf8') : ''),
    // The store started last, or null.
    storePid: () => (existsSync(join(state, 'pid')) ? Number(readFileSync(join(state, 'pid'), 'utf8')) : null),
    // SIGTERM to the store started last, and the wait for its end: its stop
    // leaves the database encrypted at rest.
    async stopStore() {
      const pid = host.storePid();
      if (!pid || processGone(pid)) return;
      process.kill(pid, 'SIGTERM');
      await until('the store to end after SIGTERM', () => processGone(pid));
    },
    async remove() {
      await host.stopStore().catch(() => undefined);
      removeDir(work);
    },
  };
  if (approved) host.approve();
  return host;
}

// Presses the setup screen's retry on a main PC whose store has not started
// until the program restarts itself (the retry succeeded), then starts it
// again. A store that takes longer than the host plan's wait to answer
// leaves the screen on its step with its message: the owner retries.
export async function retryStoreStart(app, host) {
  const deadline = Date.now() + 4 * PATIENCE_MS;
  for (;;) {
    const clicked = await app.session
      .execute("const b = document.querySelector('#store-setup-finish'); if (!b || b.disabled) return false; b.click(); return true;")
      .catch(() => null);
    if (clicked === null || !app.appPid()) break;
    if (Date.now() > deadline) throw new Error(`The store did not start:\n${host.storeLog()}`);
    // The retry holds the button until the store answers or the plan's
    // wait ends; the next try comes once it is offered again.
    await app.session
      .waitFor("return !document.querySelector('#store-setup-finish') || document.querySelector('#store-setup-finish').disabled === true", {
        timeoutMs: PATIENCE_MS,
      })
      .catch(() => undefined);
    await app.session
      .waitFor("return !document.querySelector('#store-setup-finish') || document.querySelector('#store-setup-finish').disabled === false", {
        timeoutMs: PATIENCE_MS,
      })
      .catch(() => undefined);
  }
  await app.relaunchAfterExit();
}

// The main step of the setup screen: the recovery password typed twice, then
// start. The setup installs the store component and the page restarts the
// program; a refusal would stay on the step with its message. `beforeStart`
// runs once the form is filled (a screenshot of it, say). Ends with the
// program started again.
export async function startMainPc(app, password, { beforeStart } = {}) {
  // Typed at a person's pace: a faster burst is taken for a scanner's.
  await typeByHandChecked(app, '#store-setup-password', password);
  await typeByHandChecked(app, '#store-setup-password-confirm', password);
  await beforeStart?.();
  await clickOn(app, '#store-setup-start-main');
  await until('the program to restart itself', async () => {
    const error = await app.session
      .execute("return document.querySelector('#store-setup-error')?.textContent ?? null")
      .catch(() => null);
    if (error !== null) throw new Error(`The main PC setup was refused: ${error}`);
    return !app.appPid();
  });
  await app.relaunchAfterExit();
}
