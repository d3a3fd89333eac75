// Builds the store bundle, dist-store/store-bundle.js: the business operations,
// the store glue and what they import, in one classic script for the store
// server's JavaScript engine. Then proves it loads as the engine loads it and
// writes the command policy table its describe() gives.
//
// Each repository module src/lib/db/repositories/<area>.repo.ts joins the
// bundle by itself under its area name (the import 'store-repositories' of
// the entry), so a new operation needs no change here or in the glue.
//
// The build stops when
//   - evaluating the bundle throws (a command without its operation, or a
//     known-missing one that exists after all: see missingCommands.ts);
//   - loading it touches window, localStorage, a timer or crypto;
//   - describe() differs from the table both programs embed,
//     src/store_service/policy/command_policy.json.
import { build } from 'esbuild';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const entry = join(web, 'src/store-service/runtime/entry.ts');
const repositoriesDir = join(web, 'src/lib/db/repositories');
const outDir = join(web, 'dist-store');
const bundlePath = join(outDir, 'store-bundle.js');
const policyPath = join(outDir, 'store-command-policy.json');
const embeddedPolicyPath = resolve(web, '../src/store_service/policy/command_policy.json');

function fail(message) {
  console.error(`store bundle: ${message}`);
  process.exit(1);
}

const repositoriesPlugin = {
  name: 'store-repositories',
  setup(b) {
    b.onResolve({ filter: /^store-repositories$/ }, () => ({ path: 'store-repositories', namespace: 'store-repositories' }));
    b.onLoad({ filter: /.*/, namespace: 'store-repositories' }, () => {
      const areas = readdirSync(repositoriesDir)
        .filter((f) => f.endsWith('.repo.ts') && !f.endsWith('.test.ts'))
        .map((f) => f.slice(0, -'.repo.ts'.length))
        .sort();
      const lines = areas.map((area, i) => `import * as r${i} from ${JSON.stringify(join(repositoriesDir, `${area}.repo.ts`))};`);
      lines.push(`export const repositories = { ${areas.map((area, i) => `${JSON.stringify(area)}: r${i}`).join(', ')} };`);
      return { contents: lines.join('\n'), loader: 'js', resolveDir: repositoriesDir, watchDirs: [repositoriesDir] };
    });
  },
};

// The engine evaluates the bundle afresh for every command, so its load time
// is paid on each one. A JSON text read by JSON.parse loads several times
// faster than the same data written as an object literal, which the engine
// must compile to bytecode first. The value is the same plain object, keys in
// the same order.
const jsonAsParsedTextPlugin = {
  name: 'json-as-parsed-text',
  setup(b) {
    b.onLoad({ filter: /\.json$/, namespace: 'file' }, (args) => {
      const data = JSON.parse(readFileSync(args.path, 'utf8'));
      return { contents: `export default JSON.parse(${JSON.stringify(JSON.stringify(data))});`, loader: 'js' };
    });
  },
};

// A file imported with ?raw is its text, as the web build serves it. The
// message dictionaries come so (most of the bundle): a string literal costs
// the engine next to nothing to load, and i18n parses it on the first lookup.
// A JSON file's text is written compact.
const rawTextPlugin = {
  name: 'raw-text',
  setup(b) {
    b.onResolve({ filter: /\?raw$/ }, (args) => ({
      path: resolve(args.resolveDir, args.path.slice(0, -'?raw'.length)),
      namespace: 'raw-text',
    }));
    b.onLoad({ filter: /.*/, namespace: 'raw-text' }, (args) => {
      const text = readFileSync(args.path, 'utf8');
      return { contents: args.path.endsWith('.json') ? JSON.stringify(JSON.parse(text)) : text, loader: 'text' };
    });
  },
};

mkdirSync(outDir, { recursive: true });
await build({
  entryPoints: [entry],
  bundle: true,
  format: 'iife',
  globalName: 'VorthaneStoreDomain',
  platform: 'neutral',
  mainFields: ['module', 'main'],
  target: 'es2022',
  outfile: bundlePath,
  legalComments: 'none',
  logLevel: 'warning',
  // Less text to parse on every load. Names are kept so that the stack of a
  // failure, which the host passes on, still names the functions.
  minify: true,
  keepNames: true,
  plugins: [repositoriesPlugin, rawTextPlugin, jsonAsParsedTextPlugin],
});

// Load it as the engine does: a strict classic script in a bare global with
// the host functions defined first. They answer nothing here; loading must
// not call them. The store loads the bundle before its operation is known
// (the next operation's engine is made ahead), so loading must not read the
// operation's context or request either: those are defined afterwards.
const bundle = readFileSync(bundlePath, 'utf8');
const touched = [];
const sandbox = {};
for (const name of ['__storeUid', 'atob', '__storeSql', '__storeTransaction', '__storeSale']) {
  sandbox[name] = () => {
    touched.push(name);
    throw new Error(`${name} called while the bundle loads`);
  };
}
for (const name of ['__contextJson', '__requestJson', '__storeContext', 'window', 'document', 'localStorage',
  'sessionStorage', 'crypto', 'setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'queueMicrotask',
  'requestAnimationFrame', 'fetch', 'navigator']) {
  Object.defineProperty(sandbox, name, {
    configurable: true,
    get() {
      touched.push(name);
      return undefined;
    },
  });
}
let table;
try {
  const context = vm.createContext(sandbox);
  vm.runInContext(`"use strict";${bundle}`, context, { filename: 'store-bundle.js' });
  const operation = {
    __contextJson: JSON.stringify({ employee: null, shiftId: null, permissions: [] }),
    __requestJson: JSON.stringify({ operationId: '00000000-0000-7000-8000-000000000000', command: 'none', args: [] }),
    __storeContext: undefined,
  };
  for (const [name, value] of Object.entries(operation)) Object.defineProperty(sandbox, name, { value, writable: true });
  vm.runInContext('"use strict"; globalThis.__storeContext = JSON.parse(__contextJson);', context);
  table = JSON.stringify(vm.runInContext('VorthaneStoreDomain.describe()', context));
} catch (error) {
  fail(`evaluating the bundle failed: ${error instanceof Error ? error.message : String(error)}`);
}
if (touched.length > 0) fail(`loading the bundle touched ${[...new Set(touched)].join(', ')}`);
writeFileSync(policyPath, table);

const embedded = readFileSync(embeddedPolicyPath, 'utf8');
if (embedded !== table) {
  fail(
    `describe() differs from ${embeddedPolicyPath}; if the command table changed on purpose, ` +
      `copy ${policyPath} over it`,
  );
}
