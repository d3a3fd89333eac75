// Starts the real vorthanepos window under WebDriver for one test file.
//
//   const app = await launchApp();          // private HOME and data dir
//   const app = await launchApp({ env: { VORTHANE_TEST_API_URL: url } });  // extra or replaced variables
//   const r = await app.invoke('get_startup_warning', {});
//   await app.screenshot('name');           // artifacts/e2e/name.png
//   await app.close();
//   await app.relaunchAfterExit();          // after the page restarted the program
//   app.output();                           // what the driver and program wrote in this run
//   const app = await launchApp({ driver: inNamespace });  // a driver (and so the program) started elsewhere, e2e/lib/lan.mjs
//   const app = await launchApp({ binary: ({ home }) => path });  // a program installed in the private home by prepare
//   await app.relaunchAfterExit({ beforeStart });  // beforeStart runs once the program has ended
//
// Needs VORTHANE_BIN (the program) and DISPLAY; e2e/run.sh provides both,
// inside the test network namespace.
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { PATIENCE_MS, Session, startDriver, stopDriver, until } from './webdriver.mjs';

export const ENTRY_URL = 'vorthane://app/index.html';
const ARTIFACTS = resolve(process.env.VORTHANE_ARTIFACTS ?? 'artifacts/e2e');

// The driver and the window for one run of the program in a prepared home.
async function startWindow(binary, env, home, args, start = startDriver) {
  const driver = await start({ env, cwd: home, log: process.env.VORTHANE_E2E_VERBOSE ? (s) => process.stderr.write(s) : undefined });
  let session;
  try {
    session = await Session.create(driver.base, {
      'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
    });
    await session.setTimeouts({ script: PATIENCE_MS, pageLoad: PATIENCE_MS });
    await session.waitFor("return document.readyState === 'complete' && location.href");
    session.explain = () => explainFailure(driver, binary);
  } catch (e) {
    await session?.delete();
    await stopDriver(driver);
    // What the driver and the program said is what tells a slow start from a stuck one.
    const said = driver.output.join('').slice(-4000);
    throw new Error(`Starting the window: ${e.message}${said ? `\nDriver and program output:\n${said}` : ''}`, { cause: e });
  }
  return { driver, session };
}

function childPid(driver, binary) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === driver.child.pid && readFileSync(`/proc/${entry}/cmdline`, 'utf8').startsWith(binary)) {
        return Number(entry);
      }
    } catch {}
  }
  return null;
}

// The program's web process (the page), if it runs: a child of the program.
function webProcessPid(appPid) {
  if (!appPid) return null;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === appPid && readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes('WebKitWebProcess')) return Number(entry);
    } catch {}
  }
  return null;
}

// What a failed WebDriver command is told of the program. WebKitWebDriver
// answers "Could not parse script result" to a script that was waiting when
// the page's web process ended (a crash, or a kill from outside), and
// "invalid session id" to every command after that; the web process's state
// and the last output of the driver and the program tell that apart from a
// fault of the test.
function explainFailure(driver, binary) {
  const appPid = childPid(driver, binary);
  const page = !appPid ? 'the program is not running' : webProcessPid(appPid) ? 'its web process runs' : 'its web process is gone';
  const said = driver.output.join('').slice(-3000);
  return `\n(the program: ${page})${said ? `\nDriver and program output:\n${said}` : ''}`;
}

function gone(pid) {
  try {
    return /^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
}

export async function launchApp({ args = [], prepare, env: extraEnv = {}, driver: start, binary: binaryOption = process.env.VORTHANE_BIN } = {}) {
  if (!binaryOption) throw new Error('VORTHANE_BIN is not set (run the tests through e2e/run.sh)');
  const home = mkdtempSync(join(tmpdir(), 'vpos-e2e-'));
  const dataHome = join(home, 'data');
  mkdirSync(dataHome, { recursive: true });
  if (prepare) await prepare({ home, dataDir: join(dataHome, 'com.vorthanetech.vorthanepos') });
  // A path, or a function of the private home (a program installed there by prepare).
  const binary = typeof binaryOption === 'function' ? binaryOption({ home }) : binaryOption;
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    // Maker API calls go to a loopback port where nothing listens, unless
    // the test names its own stand-in.
    VORTHANE_TEST_API_URL: 'https://127.0.0.1:1',

    ...extraEnv,
  };
  let current;
  try {
    current = await startWindow(binary, env, home, args, start);
  } catch (e) {
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  const app = {
    session: current.session,
    home,
    dataDir: join(dataHome, 'com.vorthanetech.vorthanepos'),
    // Calls window.vorthane.invoke in the page; resolves to {ok, value} or
    // {ok: false, error} so a test sees rejections as data.
    invoke(command, args) {
      return app.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.vorthane.invoke(arguments[0], arguments[1]).then(
           (value) => done({ ok: true, value: value === undefined ? null : value }),
           (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));`,
        [command, args],
      );
    },
    // Queues what the next open or save dialog answers instead of showing
    // the chooser (an absolute path, a list of them for an open dialog, or
    // null for a cancelled one); only the automation build serves this.
    async answerNextDialog(kind, answer) {
      const r = await this.invoke('shell:dialog.queueAnswer', { kind, answer });
      if (!r.ok) throw new Error(`Dialog answer refused: ${r.error}`);
    },
    // What the driver and the program have written so far in this run.
    output() {
      return current.driver.output.join('');
    },
    // The program's process id (a child of the driver).
    appPid() {
      return childPid(current.driver, binary);
    },
    // Kills the program outright (SIGKILL: no exit sequence runs) and starts
    // it again on the same data directory, as after a power cut. afterKill
    // runs once the program has gone, before the new start.
    async killAndRelaunch({ afterKill } = {}) {
      const pid = childPid(current.driver, binary);
      if (!pid) throw new Error('The program is not running');
      process.kill(pid, 'SIGKILL');
      await until('the program to end after SIGKILL', () => gone(pid));
      await afterKill?.();
      await current.session.delete();
      await stopDriver(current.driver);
      current = await startWindow(binary, env, home, args, start);
      app.session = current.session;
    },
    // Waits for the program to end by itself (a restart the page asked for:
    // under WebDriver the next run is the driver's to start), then starts it
    // again on the same data directory. beforeStart runs once the program
    // has ended, before the new start.
    async relaunchAfterExit({ beforeStart } = {}) {
      await until('the program to end by itself', () => {
        const pid = childPid(current.driver, binary);
        return !pid || gone(pid);
      });
      await current.session.delete().catch(() => undefined);
      await stopDriver(current.driver);
      await beforeStart?.();
      current = await startWindow(binary, env, home, args, start);
      app.session = current.session;
    },
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      const file = join(ARTIFACTS, `${name}.png`);
      writeFileSync(file, await app.session.screenshotPng());
      return file;
    },
    async close() {
      await app.session.delete();
      await stopDriver(current.driver);
      rmSync(home, { recursive: true, force: true });
    },
  };
  return app;
}
