// Builds the store bundle, dist-store/store-bundle.js: the business operations,
// the store glue and what they import, in one classic script for the store
// server's JavaScript engine. Then proves it loads as the engine loads it and
// writes the command policy table its describe() gives.
//
// Each repository module src/lib/db/repositories/<area>.repo.ts, and the
// register module src/store-service/register/store.ts as the area 'store',
// joins the bundle under its area name (the import 'store-repositories' of the
// entry) with the operations the command table names for that area, so a new
// operation needs no change here or in the glue.
//
// The engine evaluates the bundle afresh for every command, so what loading
// it costs is paid on each one. The bundle therefore carries the code of each
// module that declares an operation, and of the modules those share, as text
// that is compiled only when a command first needs it (see "parts" below): a
// command compiles the entry (glue, command map, dispatch) and its own
// operation's module with what that imports, and nothing else.
//
// The build stops when
//   - evaluating the bundle, or loading any of its parts, throws;
//   - either touches the host functions, the operation's context or request,
//     window, localStorage, a timer or crypto (loading only defines);
//   - an area lacks an operation the command table names, or has one listed
//     as missing (see missingCommands.ts);
//   - a command cannot reach its operation through the bundle's loader;
//   - the bundle has characters beyond ASCII;
//   - describe() differs from the table both programs embed,
//     src/store_service/policy/command_policy.json.
import { build, transform } from 'esbuild';
import { rawGlobPlugin, rawTextPlugin } from './raw-imports.mjs';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const entry = join(web, 'src/store-service/runtime/entry.ts');
const repositoriesDir = join(web, 'src/lib/db/repositories');
const registerModule = join(web, 'src/store-service/register/store.ts');
const outDir = join(web, 'dist-store');
const bundlePath = join(outDir, 'store-bundle.js');
const policyPath = join(outDir, 'store-command-policy.json');
const embeddedPolicyPath = resolve(web, '../src/store_service/policy/command_policy.json');

function fail(message) {
  console.error(`store bundle: ${message}`);
  process.exit(1);
}

function messageOf(error) {
  return error instanceof Error ? error.message : String(error);
}

// A module of the web sources, bundled and imported here in Node.
async function importForNode(path) {
  const compiled = await build({
    entryPoints: [join(web, path)],
    bundle: true,
    format: 'esm',
    platform: 'neutral',
    write: false,
    logLevel: 'warning',
  });
  const source = Buffer.from(compiled.outputFiles[0].text).toString('base64');
  return import(`data:text/javascript;base64,${source}`);
}

// The operations the store runs, by area, in the command table's order.
async function commandTableOperations() {
  const { COMMAND_GROUPS } = await importForNode('src/store-service/domain/commandTable.ts');
  const byArea = new Map();
  for (const group of COMMAND_GROUPS) {
    const operations = byArea.get(group.area) ?? new Set();
    for (const operation of group.operations) operations.add(operation);
    byArea.set(group.area, operations);
  }
  return byArea;
}

const tableOperations = await commandTableOperations();

function areaModule(area) {
  return area === 'store' ? registerModule : join(repositoriesDir, `${area}.repo.ts`);
}

// Where an operation is written: the module that declares the name an area
// module exports, following the area module's re-exports (export * from,
// export { ... } from) to the file that holds it. null when none does.
function definingModule(file, name, seen = new Set()) {
  if (seen.has(file)) return null;
  seen.add(file);
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    return null;
  }
  const word = name.replace(/[$]/g, '\\$&');
  if (new RegExp(`^export\\s+(?:async\\s+)?(?:function\\*?|const|let|var|class)\\s+${word}\\b`, 'm').test(text))
    return { file, name };
  const named = (list) =>
    list
      .split(',')
      .map((e) =>
        e
          .trim()
          .replace(/^type\s+/, '')
          .split(/\s+as\s+/),
      )
      .filter((e) => e[0]);
  for (const [, list] of text.matchAll(/^export\s*\{([^}]*)\}\s*;/gm))
    for (const [local, exported = local] of named(list)) if (exported === name) return { file, name: local };
  const target = (spec) => {
    const base = resolve(dirname(file), spec);
    return [`${base}.ts`, join(base, 'index.ts')].find((f) => existsSync(f)) ?? `${base}.ts`;
  };
  for (const [, list, spec] of text.matchAll(/^export\s*\{([^}]*)\}\s*from\s*'([^']+)'/gm))
    for (const [source, exported = source] of named(list))
      if (exported === name) return definingModule(target(spec), source, seen);
  for (const [, spec] of text.matchAll(/^export\s*\*\s*from\s*'([^']+)'/gm)) {
    const found = definingModule(target(spec), name, seen);
    if (found) return found;
  }
  return null;
}

// Each operation of the command table, by area, with the module that
// declares it (its area module when none is found, so that a missing
// operation arrives as undefined and the area check reports it).
const operationModules = new Map();
for (const area of [...tableOperations.keys()].sort()) {
  const byOperation = new Map();
  for (const op of tableOperations.get(area)) {
    const file = areaModule(area);
    byOperation.set(op, definingModule(file, op) ?? { file, name: op });
  }
  operationModules.set(area, byOperation);
}

// What a command loads is the module that declares its operation, reached
// only through import(), so that each such module becomes a part of its own
// and a command compiles that module and what it imports, not its whole
// area. The module 'store-module:<file>' offers the operations the
// table finds in that file, under "<area>.<operation>", read as members of
// the file, so that one the file lacks arrives as undefined; what else a
// repository exports for the desktop alone stays out of the bundle.
// 'store-repositories' offers loadOperation(area, operation): the promise of
// the operation, or undefined for one the table does not name.
const modulePrefix = 'store-module:';
const repositoriesPlugin = {
  name: 'store-repositories',
  setup(b) {
    b.onResolve({ filter: /^store-repositories$/ }, () => ({
      path: 'store-repositories',
      namespace: 'store-repositories',
    }));
    b.onResolve({ filter: /^store-module:/ }, (args) => ({ path: args.path, namespace: 'store-repositories' }));
    b.onLoad({ filter: /.*/, namespace: 'store-repositories' }, (args) => {
      if (args.path.startsWith(modulePrefix)) {
        const file = args.path.slice(modulePrefix.length);
        const members = [];
        for (const [area, byOperation] of operationModules)
          for (const [op, where] of byOperation)
            if (where.file === file)
              members.push(`${JSON.stringify(`${area}.${op}`)}: r[${JSON.stringify(where.name)}]`);
        return {
          contents: `import * as r from ${JSON.stringify(file)};\nexport const operations = { ${members.join(', ')} };`,
          loader: 'js',
          resolveDir: dirname(file),
        };
      }
      // One loader for each declaring module, and where each operation is,
      // as a JSON text (cheaper to load than the same table as code).
      const files = [...new Set([...operationModules.values()].flatMap((m) => [...m.values()].map((w) => w.file)))];
      const where = Object.fromEntries(
        [...operationModules].map(([area, byOperation]) => [
          area,
          Object.fromEntries([...byOperation].map(([op, w]) => [op, files.indexOf(w.file)])),
        ]),
      );
      const loaders = files.map((file) => `() => import(${JSON.stringify(modulePrefix + file)})`);
      return {
        contents: [
          `const modules = [${loaders.join(', ')}];`,
          `const where = JSON.parse(${JSON.stringify(JSON.stringify(where))});`,
          'const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);',
          'export function loadOperation(area, op) {',
          '  if (!own(where, area) || !own(where[area], op)) return undefined;',
          '  return modules[where[area][op]]().then((m) => m.operations[`${area}.${op}`]);',
          '}',
        ].join('\n'),
        loader: 'js',
        resolveDir: repositoriesDir,
        watchDirs: [repositoriesDir],
      };
    });
  },
};

// The repositories' re-exports of one another (a module offering its
// neighbours' operations to the desktop's screens) are left out of this
// build: each operation is reached in the module that declares it, and a
// re-export would tie a module's part to its neighbours' parts, so that a
// command would load them all. A module here that reads a name through such
// a re-export fails the build.
const reexportPattern = /^export\s*(?:\*|\{[^}]*\})\s*from\s*'\.\/[^']+';\s*$/gm;
const withoutReexportsPlugin = {
  name: 'without-reexports',
  setup(b) {
    b.onLoad({ filter: /[\\/]src[\\/]lib[\\/]db[\\/]repositories[\\/][^\\/]+\.ts$/ }, (args) => ({
      contents: readFileSync(args.path, 'utf8').replace(reexportPattern, ''),
      loader: 'ts',
    }));
  },
};

// A JSON text read by JSON.parse loads several times faster than the same
// data written as an object literal, which the engine must compile to
// bytecode first. The value is the same plain object, keys in the same order.
const jsonAsParsedTextPlugin = {
  name: 'json-as-parsed-text',
  setup(b) {
    b.onLoad({ filter: /\.json$/, namespace: 'file' }, (args) => {
      const data = JSON.parse(readFileSync(args.path, 'utf8'));
      return { contents: `export default JSON.parse(${JSON.stringify(JSON.stringify(data))});`, loader: 'js' };
    });
  },
};

// The bundle is made in two steps. esbuild first splits the modules into
// parts, as ES modules that import one another: the entry's (glue, command
// map, dispatch), one for each module that declares operations, and the ones
// those share. Each part is
// then written as the body of a CommonJS-style function, and the bundle
// carries every part as text beside a small loader that compiles a part when
// it is first required. Text costs the engine a fraction of what code of the
// same length costs to parse. The text is carried as the comment of an empty
// function, which the engine skips without building a string, and read back
// through the function's source text when the part is loaded; a part whose
// code holds "*/" (which would end the comment) is carried as a string.
mkdirSync(outDir, { recursive: true });
const split = await build({
  entryPoints: { entry },
  bundle: true,
  splitting: true,
  format: 'esm',
  platform: 'neutral',
  mainFields: ['module', 'main'],
  target: 'es2022',
  outdir: join(outDir, 'parts'),
  chunkNames: '[hash]',
  write: false,
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
  // Less text to carry and to parse. Names are not kept (keepNames): the
  // engine's stack traces name a function by its source name, never by the
  // name property that keepNames would set, with one call per function on
  // every load.
  minify: true,
  plugins: [repositoriesPlugin, withoutReexportsPlugin, rawGlobPlugin, rawTextPlugin, jsonAsParsedTextPlugin],
});

// Parts by the name the others require them by ('./<file>'), in a stable
// order; and the part of each declaring module.
const parts = {};
const moduleParts = {};
// A part's code cut at each separator outside brackets and string literals.
// Joining the pieces with the separator gives the code back whatever it
// holds. Only the helpers at the head are read from the pieces; they hold no
// regular expression or template, and a copy read wrongly stops the build
// (see withoutHelpers).
function splitTopLevel(code, separator) {
  const pieces = [];
  let depth = 0;
  let quote = null;
  let start = 0;
  for (let i = 0; i < code.length; i++) {
    const c = code[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = null;
    } else if (c === '"' || c === "'" || c === '`') quote = c;
    else if (c === '(' || c === '[' || c === '{') depth++;
    else if (c === ')' || c === ']' || c === '}') depth--;
    else if (c === separator && depth === 0) {
      pieces.push(code.slice(start, i));
      start = i + 1;
    }
  }
  pieces.push(code.slice(start));
  return pieces;
}

// esbuild writes its module helpers (__defProp, __export, __toESM, ...) at
// the head of every part, and a fresh engine compiles each copy again: about
// half of what loading a small part costs. So each part's copies are taken
// off and the loader hands every part one set, compiled once per engine.
// Each copy taken must read exactly as the set's, or the build stops.
const sharedHelpers = new Map();
function withoutHelpers(name, code) {
  const statements = splitTopLevel(code, ';');
  let kept = 0;
  for (; kept < statements.length; kept++) {
    const statement = statements[kept];
    if (!statement.startsWith('var __')) break;
    const declarations = splitTopLevel(statement.slice(4), ',');
    if (!declarations.every((d) => /^__[A-Za-z]+=/.test(d))) break;
    for (const declaration of declarations) {
      const helper = declaration.slice(0, declaration.indexOf('='));
      const known = sharedHelpers.get(helper);
      if (known === undefined) sharedHelpers.set(helper, declaration);
      else if (known !== declaration) fail(`the part ${name} defines the helper ${helper} differently`);
    }
  }
  return statements.slice(kept).join(';');
}

for (const file of [...split.outputFiles].sort((a, b) => a.path.localeCompare(b.path))) {
  const name = `./${basename(file.path)}`;
  // import() of another part becomes its require, settled as a promise.
  // Identifiers are kept so that the helpers keep their own names; the split
  // build has already shortened every other name.
  const cjs = await transform(file.text, {
    format: 'cjs',
    target: 'es2022',
    supported: { 'dynamic-import': false },
    minifyWhitespace: true,
    minifySyntax: true,
    legalComments: 'none',
  });
  parts[name] = `"use strict";${withoutHelpers(name, cjs.code)}`;
  const entryPoint = split.metafile.outputs[relative(web, file.path)]?.entryPoint ?? '';
  if (entryPoint.includes(modulePrefix))
    moduleParts[entryPoint.slice(entryPoint.indexOf(modulePrefix) + modulePrefix.length)] = name;
}
if (!parts['./entry.js']) fail('esbuild made no entry part');

// The loader: require(name) compiles a part once per engine, as a strict
// function of (require, module, exports) and the shared helpers, and returns
// its exports. Parts refer to one another only by the names above.
const helperNames = [...sharedHelpers.keys()];
const loader = `(parts) => {
  var ${[...sharedHelpers.values()].join(',')};
  const helperNames = ${JSON.stringify(helperNames)};
  const helpers = [${helperNames.join(',')}];
  const loaded = new Map();
  const require = (name) => {
    let part = loaded.get(name);
    if (!part) {
      if (!Object.prototype.hasOwnProperty.call(parts, name)) throw new Error("Missing store bundle part: " + name);
      part = { exports: {} };
      loaded.set(name, part);
      const carried = parts[name];
      let code = carried;
      if (typeof carried === "function") {
        const source = Function.prototype.toString.call(carried);
        code = source.slice(source.indexOf("/*") + 2, source.lastIndexOf("*/"));
      }
      new Function("require", "module", "exports", ...helperNames, code)(require, part, part.exports, ...helpers);
    }
    return part.exports;
  };
  return require;
}`;
const carriedParts = Object.entries(parts).map(
  ([name, code]) => `${JSON.stringify(name)}:${code.includes('*/') ? JSON.stringify(code) : `function(){/*${code}*/}`}`,
);
const carriedPartsText = `{${carriedParts.join(',')}}`;
const bundleText = `(${loader})(${carriedPartsText})("./entry.js");\n`;
// ASCII only (esbuild writes other characters as escapes), which the engine
// keeps one byte a character.
// eslint-disable-next-line no-control-regex
if (/[^\x00-\x7f]/.test(bundleText)) fail('the bundle has characters beyond ASCII');
writeFileSync(bundlePath, bundleText);

// Load it as the engine does: a strict classic script in a bare global with
// the host functions defined first. They answer nothing here; loading must
// not call them, nor read the operation's context or request: loading only
// defines. Then every part is loaded too, as a command loads the parts of its
// operation, under the same rule.
const bundle = readFileSync(bundlePath, 'utf8');
const touched = [];
const sandbox = {};
for (const name of ['__storeUid', 'atob', '__storeSql', '__storeTransaction', '__storeSale']) {
  sandbox[name] = () => {
    touched.push(name);
    throw new Error(`${name} called while the bundle loads`);
  };
}
for (const name of [
  '__contextJson',
  '__requestJson',
  '__storeContext',
  'window',
  'document',
  'localStorage',
  'sessionStorage',
  'crypto',
  'setTimeout',
  'setInterval',
  'clearTimeout',
  'clearInterval',
  'queueMicrotask',
  'requestAnimationFrame',
  'fetch',
  'navigator',
]) {
  Object.defineProperty(sandbox, name, {
    configurable: true,
    get() {
      touched.push(name);
      return undefined;
    },
  });
}
const context = vm.createContext(sandbox);
try {
  vm.runInContext(`"use strict";${bundle}`, context, { filename: 'store-bundle.js' });
} catch (error) {
  fail(`evaluating the bundle failed: ${messageOf(error)}`);
}
if (touched.length > 0) fail(`loading the bundle touched ${[...new Set(touched)].join(', ')}`);

const areas = {};
try {
  // The parts as the bundle carries them, read back by its own loader.
  const requirePart = vm.runInContext(`"use strict";(${loader})(${carriedPartsText})`, context);
  for (const name of Object.keys(parts)) requirePart(name);
  for (const [area, byOperation] of operationModules) {
    areas[area] = {};
    for (const [op, where] of byOperation)
      areas[area][op] = moduleParts[where.file]
        ? requirePart(moduleParts[where.file]).operations[`${area}.${op}`]
        : undefined;
  }
} catch (error) {
  fail(`loading a part of the bundle failed: ${messageOf(error)}`);
}
if (touched.length > 0) fail(`loading the parts of the bundle touched ${[...new Set(touched)].join(', ')}`);
const { checkCommandAreas } = await importForNode('src/store-service/domain/commandMap.ts');
try {
  checkCommandAreas(areas);
} catch (error) {
  fail(messageOf(error));
}

// Now as an operation: its context and request defined, describe() gives the
// command table, and a command that needs no host function reaches its
// area's operation through the bundle's own loader.
const employee = { id: 'build-check', full_name: 'Build check', role: 'admin' };
const operation = {
  __contextJson: JSON.stringify({ employee, shiftId: null, permissions: ['manage_data'] }),
  __requestJson: JSON.stringify({ operationId: '00000000-0000-7000-8000-000000000000', command: 'none', args: [] }),
  __storeContext: undefined,
};
for (const [name, value] of Object.entries(operation)) Object.defineProperty(sandbox, name, { value, writable: true });
let table;
try {
  vm.runInContext('"use strict"; globalThis.__storeContext = JSON.parse(__contextJson);', context);
  table = JSON.stringify(vm.runInContext('VorthaneStoreDomain.describe()', context));
  const answer = await vm.runInContext('VorthaneStoreDomain.dispatch("store.getMonitoringAuthorization", [])', context);
  if (answer !== true) throw new Error(`store.getMonitoringAuthorization answered ${JSON.stringify(answer)}`);
} catch (error) {
  fail(`running the bundle as an operation failed: ${messageOf(error)}`);
}
writeFileSync(policyPath, table);

const embedded = readFileSync(embeddedPolicyPath, 'utf8');
if (embedded !== table) {
  fail(
    `describe() differs from ${embeddedPolicyPath}; if the command table changed on purpose, ` +
      `copy ${policyPath} over it`,
  );
}
