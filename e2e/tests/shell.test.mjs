// The desktop window: the embedded UI loads from the application scheme
// under its content security policy, and page calls reach the native
// command dispatcher.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ENTRY_URL, launchApp } from '../lib/harness.mjs';

describe('desktop window', () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  it('loads the embedded entry page from the application scheme', async () => {
    assert.equal(await app.session.url(), ENTRY_URL);
    assert.equal(await app.session.title(), 'VorthanePOS');
    assert.deepEqual(await app.session.execute('return [innerWidth, innerHeight]'), [1280, 800]);
    await app.session.waitFor("return document.querySelector('#vorthane-root[data-ready=\"true\"]') !== null");
    await app.screenshot('desktop-window');
  });

  it('serves assets with their types and answers unknown paths with 404', async () => {
    const r = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const script = document.querySelector('script[type=module]').getAttribute('src');
      Promise.all([fetch(script), fetch('./no-such-file.js')]).then(
        ([a, b]) => done({ type: a.headers.get('content-type'), status: a.status, missing: b.status }),
        (e) => done({ error: String(e) }));`);
    assert.deepEqual(r, { type: 'text/javascript; charset=utf-8', status: 200, missing: 404 });
  });

  it('enforces the content security policy', async () => {
    const r = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      let evalBlocked = false;
      try { eval('1'); } catch (e) { evalBlocked = e instanceof EvalError || /unsafe-eval|Content Security/i.test(String(e)); }
      fetch('http://127.0.0.1:9/').then(() => done({ evalBlocked, remoteBlocked: false }),
                                         () => done({ evalBlocked, remoteBlocked: true }));`);
    assert.deepEqual(r, { evalBlocked: true, remoteBlocked: true });
  });

  it('round-trips a command through the dispatcher', async () => {
    assert.deepEqual(await app.invoke('get_startup_warning', {}), { ok: true, value: null });
    // An asynchronous command answers from the worker pool; a key it does not
    // take is ignored.
    assert.deepEqual(await app.invoke('store_setup_retry', { extra: 1 }), {
      ok: false,
      error: 'Main PC required',
    });
  });

  it('rejects unknown commands and bad arguments with their texts', async () => {
    assert.deepEqual(await app.invoke('no_such_command', {}), { ok: false, error: 'Command no_such_command not found' });
    assert.deepEqual(await app.invoke('GET_STARTUP_WARNING', {}), {
      ok: false,
      error: 'Command GET_STARTUP_WARNING not found',
    });
    assert.deepEqual(await app.invoke('rollback_transaction', { token: 7 }), {
      ok: false,
      error: 'Invalid argument token for command rollback_transaction: expected text, found an integer',
    });
  });

  it('exposes one frozen scripting object', async () => {
    const r = await app.session.execute(
      "return [typeof window.vorthane.invoke, Object.isFrozen(window.vorthane), Object.keys(window.vorthane).sort().join(',')]",
    );
    assert.deepEqual(r, ['function', true, 'dialog,fs,invoke,updater,window']);
  });

  it('reads and writes files and moves the window through the shell operations', async () => {
    const file = `${app.home}/export.csv`;
    const text = 'name,qty\nشاي,2\n';
    const r = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const v = window.vorthane;
       (async () => {
         const wrote = await v.fs.writeTextFile(arguments[0], arguments[1]);
         const back = await v.fs.readTextFile(arguments[0]);
         const bytes = await v.fs.readFile(arguments[0]);
         const relative = await v.fs.readTextFile('export.csv').catch((e) => 'refused: ' + e);
         const missing = await v.fs.readFile(arguments[0] + '.none').then(() => 'read', () => 'refused');
         const moves = [];
         for (const op of ['maximize', 'focus', 'show', 'unminimize']) moves.push(await v.window[op]());
         return { wrote, back, size: bytes.length, first: bytes[0], relative, missing, moves };
       })().then(done, (e) => done({ error: String(e) }));`,
      [file, text],
    );
    assert.deepEqual(r, {
      wrote: null,
      back: text,
      size: Buffer.byteLength(text),
      first: 'n'.charCodeAt(0),
      relative: 'refused: The file path must be absolute',
      missing: 'refused',
      moves: [null, null, null, null],
    });
  });

  it('answers the file dialogs from the test answer queue', async () => {
    await app.answerNextDialog('open', '/tmp/products.csv');
    await app.answerNextDialog('save', '/tmp/export.csv');
    await app.answerNextDialog('open', null);
    const r = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const d = window.vorthane.dialog;
       (async () => [await d.open({ filters: [{ name: 'CSV', extensions: ['csv'] }] }), await d.save({}),
                     await d.open({ multiple: true })])().then(done, (e) => done({ error: String(e) }));`,
    );
    assert.deepEqual(r, ['/tmp/products.csv', '/tmp/export.csv', null]);
    assert.deepEqual(await app.invoke('shell:dialog.queueAnswer', { kind: 'open', answer: 'relative.csv' }), {
      ok: false,
      error: 'A dialog answer must be an absolute path, a list of them for an open dialog, or null',
    });
  });
});
