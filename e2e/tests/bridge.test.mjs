// The window shows only the app, and native code answers only the app: an
// outside page served on loopback is never loaded (in the main frame, in a
// new window or framed), and a frame of another origin finds no way in.
// A printer that never answers does not hold the window up.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ENTRY_URL, launchApp } from '../lib/harness.mjs';

// The outside site: it records every request and serves a page that would
// use the bridge if it had one.
function outsideSite() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.setHeader('content-type', 'text/html');
    res.end('<!doctype html><title>outside</title><script>window.vorthane && window.vorthane.invoke("sync_now")</script>');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, hits, base: `http://127.0.0.1:${server.address().port}` }));
  });
}

// Waits until the program's log holds more lines matching pattern than
// `before` (the window logs every refusal).
async function waitForLog(app, pattern, before) {
  const file = join(app.dataDir, 'logs', 'vorthanepos.log');
  const count = () => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((l) => pattern.test(l)).length : 0);
  if (before === undefined) return count();
  const deadline = Date.now() + 20_000;
  while (count() <= before) {
    if (Date.now() > deadline) throw new Error(`the log never showed ${pattern}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return count();
}

// A printer host that takes no connection: a listener whose one-place queue
// is already full, so the kernel drops every further SYN.
async function deadPrinter() {
  const child = spawn('python3', ['-c', `
import socket, sys
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(0)
filler = socket.create_connection(s.getsockname())
print(s.getsockname()[1], flush=True)
sys.stdin.read()
`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await once(child.stdout, 'data');
  return { port: Number(String(line).trim()), stop: () => child.kill() };
}

const REFUSED = /Refused (a navigation|a new window) to/;

describe('the native bridge answers only the app', () => {
  let app;
  let site;
  before(async () => {
    site = await outsideSite();
    app = await launchApp({
      prepare: ({ dataDir }) => {
        mkdirSync(dataDir, { recursive: true });
        writeFileSync(join(dataDir, 'keep.bin'), 'KEEP');
      },
    });
    await app.session.waitFor("return document.querySelector('#vorthane-root[data-ready=\"true\"]') !== null");
  });
  after(async () => {
    await app?.close();
    site?.server.close();
  });

  it('keeps the app page in the main frame whatever it is sent to', async () => {
    await app.session.execute('window.__sameDocument = true');
    for (const target of [`${site.base}/main`, 'data:text/html,<p>outside</p>']) {
      const before = await waitForLog(app, REFUSED);
      await app.session.execute('location.href = arguments[0]', [target]);
      await waitForLog(app, REFUSED, before);
      assert.equal(await app.session.url(), ENTRY_URL, target);
      assert.equal(await app.session.execute('return window.__sameDocument === true'), true, target);
    }
    assert.deepEqual(site.hits, []);
  });

  it('opens no new window, from a link or from script, even on a click', async () => {
    await app.session.execute(`
      const style = 'position:fixed;left:0;width:200px;height:40px;z-index:99999;display:block;background:#fff';
      const a = Object.assign(document.createElement('a'), { id: 'outside-link', href: arguments[0] + '/link', target: '_blank', textContent: 'link' });
      a.style.cssText = style + ';top:0';
      const b = Object.assign(document.createElement('button'), { id: 'outside-popup', textContent: 'popup' });
      b.style.cssText = style + ';top:50px';
      b.onclick = () => { window.__opened = window.open(arguments[0] + '/popup'); };
      document.body.append(a, b);`, [site.base]);
    for (const id of ['outside-link', 'outside-popup']) {
      const before = await waitForLog(app, REFUSED);
      await app.session.click(await app.session.findCss('#' + id));
      await waitForLog(app, REFUSED, before);
    }
    assert.equal(await app.session.execute('return window.__opened === null'), true);
    assert.equal(await app.session.url(), ENTRY_URL);
    assert.deepEqual(site.hits, []);
    await app.session.execute("for (const id of ['outside-link', 'outside-popup']) document.getElementById(id).remove()");
  });

  it('loads no outside page into a frame', async () => {
    const before = await waitForLog(app, REFUSED);
    await app.session.execute(`
      window.__blocked = 0;
      document.addEventListener('securitypolicyviolation', () => window.__blocked++);
      const f = document.createElement('iframe');
      f.id = 'outside-frame';
      f.src = arguments[0] + '/framed';
      document.body.append(f);`, [site.base]);
    // Whichever refuses first, the page's policy or the window's: nothing is fetched.
    const deadline = Date.now() + 20_000;
    while (!(await app.session.execute('return window.__blocked > 0')) && (await waitForLog(app, REFUSED)) <= before) {
      if (Date.now() > deadline) throw new Error('the outside frame was neither blocked nor refused');
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(site.hits, []);
    await app.session.execute("document.getElementById('outside-frame').remove()");
  });

  it('gives a frame of another origin no way to run a command', async () => {
    const victim = join(app.home, 'framed-write.txt');
    await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const f = document.createElement('iframe');
      f.id = 'foreign-frame';
      f.sandbox = 'allow-scripts';  // an opaque origin: not the app's
      f.srcdoc = '<p>foreign</p>';
      f.onload = () => done(true);
      document.body.append(f);`);
    await app.session.switchToFrame(await app.session.findCss('#foreign-frame'));
    const seen = await app.session.execute(`
      const call = JSON.stringify({ command: 'shell:fs.writeTextFile', args: { path: arguments[0], contents: 'x' } });
      const attempt = (fn) => { try { return String(fn()); } catch (e) { return 'refused: ' + e.name; } };
      return {
        origin: String(window.origin),
        bridge: typeof window.vorthane,
        handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorthane),
        parentBridge: attempt(() => window.parent.vorthane.invoke('shell:fs.writeTextFile', { path: arguments[0], contents: 'x' })),
        parentEvent: attempt(() => window.parent.document.dispatchEvent(
          new CustomEvent('vorthane:invoke', { detail: '1:' + call, cancelable: true }))),
        ownEvent: attempt(() => document.dispatchEvent(new CustomEvent('vorthane:invoke', { detail: '1:' + call, cancelable: true }))),
      };`, [victim]);
    await app.session.switchToParent();
    assert.deepEqual(seen, {
      origin: 'null',
      bridge: 'undefined',
      handler: 'undefined',
      parentBridge: 'refused: SecurityError',
      parentEvent: 'refused: SecurityError',
      ownEvent: 'true', // dispatched and not taken: nothing listens there
    });
    // The app's own call, made after the frame's attempts, is answered; the
    // frame's file was never written.
    const own = join(app.home, 'own-write.txt');
    assert.deepEqual(await app.invoke('shell:fs.writeTextFile', { path: own, contents: 'ok' }), { ok: true, value: null });
    assert.equal(readFileSync(own, 'utf8'), 'ok');
    assert.equal(existsSync(victim), false);
  });

  it('keeps answering other commands while a printer host never answers', async () => {
    const printer = await deadPrinter();
    try {
      const r = await app.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        let printed = null;
        window.vorthane.invoke('kick_cash_drawer', { target: arguments[0] })
          .then(() => { printed = 'ok'; }, (e) => { printed = String(e); });
        (async () => {
          const answeredWhilePrinting = [];
          for (let i = 0; i < 3; i++) {
            await window.vorthane.invoke('get_startup_warning', {});
            answeredWhilePrinting.push(printed === null);
          }
          while (printed === null) await new Promise((r) => setTimeout(r, 50));
          done({ answeredWhilePrinting, printed });
        })();`, [`tcp://127.0.0.1:${printer.port}`]);
      assert.deepEqual(r.answeredWhilePrinting, [true, true, true]);
      assert.match(r.printed, /^Printer connect: /);
    } finally {
      printer.stop();
    }
  });

  it('refuses page paths that are relative, cut short by a NUL or inside the data directory', async () => {
    const kept = join(app.dataDir, 'keep.bin');
    const cut = join(app.home, 'victim.txt');
    const answers = [];
    for (const [command, args] of [
      ['shell:fs.writeTextFile', { path: `${cut}\u0000.x`, contents: 'x' }],
      ['shell:fs.writeTextFile', { path: kept, contents: 'x' }],
      ['shell:fs.readFile', { path: kept }],
      ['kick_cash_drawer', { target: 'keep.bin' }],
      ['kick_cash_drawer', { target: kept }],
      ['kick_cash_drawer', { target: `${cut}\u0000.x` }],
    ]) {
      answers.push(await app.invoke(command, args));
    }
    assert.deepEqual(answers.map((a) => a.ok), [false, false, false, false, false, false]);
    assert.match(answers[0].error, /The file path contains a NUL byte/);
    assert.match(answers[1].error, /inside the application's data directory/);
    assert.equal(answers[3].error, 'Printer write: The file path must be absolute');
    assert.equal(readFileSync(kept, 'utf8'), 'KEEP');
    assert.equal(existsSync(cut), false);
  });
});
