// A shop LAN inside the test's own network namespace: a bridge, and for each
// program a child network namespace joined to the bridge by a veth pair.
// Every register listens on 0.0.0.0:43197, so two of them need two
// namespaces; the WebDriver server runs inside the program's namespace (it
// reaches the program over that namespace's loopback) and answers the test
// on the register's LAN address.
//
//   const lan = makeLan();
//   const host = await launchNewStandalonePc({ driver: lan.driver(2) });   // 10.77.0.2
//   ...
//   lan.close();
import { execFileSync, spawn } from 'node:child_process';
import { awaitDriver } from './webdriver.mjs';

const SUBNET = '10.77.0';
const DRIVER_PORT = 4444;

function ip(...args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The first line a child writes, or its exit.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (chunk) => {
      seen += chunk.toString();
      const at = seen.indexOf('\n');
      if (at < 0) return;
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      resolve(seen.slice(0, at));
    };
    const onExit = (code) => reject(new Error(`The namespace helper ended (${code}) before it was ready`));
    child.stdout.on('data', onData);
    child.once('exit', onExit);
  });
}

export function makeLan() {
  const tag = String(process.pid % 100000);
  const bridge = `vplan${tag}`;
  ip('link', 'add', bridge, 'type', 'bridge');
  ip('link', 'set', bridge, 'type', 'bridge', 'mcast_snooping', '0');
  ip('addr', 'add', `${SUBNET}.1/24`, 'dev', bridge);
  ip('link', 'set', bridge, 'up');
  return {
    address: (n) => `${SUBNET}.${n}`,
    /** A driver starter for launchApp: the program runs in namespace n, at 10.77.0.n. */
    driver(n) {
      const address = `${SUBNET}.${n}`;
      const outer = `vpo${tag}n${n}`;
      const inner = `vpi${tag}n${n}`;
      return async ({ env, cwd, log }) => {
        // unshare runs the shell in the new namespace under its own pid; the
        // shell says so, waits for its end of the veth, then becomes the driver.
        const child = spawn(
          'unshare',
          ['-n', '--', 'bash', '-c',
            'echo ready; read -r go || exit 1; ip link set lo up && ip addr add "$1/24" dev "$2" && ip link set "$2" up && ' +
            'exec WebKitWebDriver --port="$3" --host="$1"',
            'lan', address, inner, String(DRIVER_PORT)],
          { env, cwd, stdio: ['pipe', 'pipe', 'pipe'], detached: true },
        );
        try {
          if ((await firstLine(child)) !== 'ready') throw new Error('The namespace helper did not start');
          ip('link', 'add', outer, 'type', 'veth', 'peer', 'name', inner);
          ip('link', 'set', inner, 'netns', String(child.pid));
          ip('link', 'set', outer, 'master', bridge);
          ip('link', 'set', outer, 'up');
          child.stdin.end('go\n');
        } catch (e) {
          try {
            process.kill(-child.pid, 'SIGKILL');
          } catch {}
          throw e;
        }
        // The veth pair goes with the namespace when the driver ends.
        return awaitDriver(child, `http://${address}:${DRIVER_PORT}`, log);
      };
    },
    close() {
      try {
        ip('link', 'del', bridge);
      } catch {}
    },
  };
}
