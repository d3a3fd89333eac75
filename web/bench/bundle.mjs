// Loads TypeScript modules for a plain-node benchmark: bundles `contents` (an
// ES module of re-exports, resolved from web/) with esbuild into a temporary
// directory, keeping the native SQLite binding external, points the test
// database at the repository's migrations, imports the bundle and removes it.
import { build } from 'esbuild';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { rawGlobPlugin, rawTextPlugin } from '../scripts/raw-imports.mjs';

const web = fileURLToPath(new URL('..', import.meta.url));
const require = createRequire(join(web, 'package.json'));

export async function importBundled(contents, tempPrefix) {
  const out = mkdtempSync(join(tmpdir(), tempPrefix));
  const bundle = join(out, 'bench-entry.mjs');
  await build({
    stdin: { contents, resolveDir: web, loader: 'ts' },
    bundle: true,
    format: 'esm',
    platform: 'node',
    target: 'node20',
    outfile: bundle,
    logLevel: 'error',
    plugins: [
      rawGlobPlugin,
      rawTextPlugin,
      {
        name: 'native-sqlite',
        setup(b) {
          b.onResolve({ filter: /^better-sqlite3$/ }, () => ({
            path: require.resolve('better-sqlite3'),
            external: true,
          }));
        },
      },
    ],
  });
  process.env.VORTHANE_MIGRATIONS_DIR ??= join(web, '..', 'src', 'migrations');
  const m = await import(pathToFileURL(bundle).href);
  rmSync(out, { recursive: true, force: true });
  return m;
}
