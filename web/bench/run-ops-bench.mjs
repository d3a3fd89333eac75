// Benchmark of the shift close and the sellable-quantity read on a real
// migrated SQLite database. Plain node: bundles the TypeScript entry with
// esbuild next to this file, runs it, and removes the bundle.
//   cd web && node bench/run-ops-bench.mjs
import { build } from 'esbuild';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
process.env.VORTHANE_MIGRATIONS_DIR ??= join(here, '..', '..', 'src', 'migrations');
const outfile = join(here, `.ops-bench-${process.pid}.mjs`);
try {
  await build({
    entryPoints: [join(here, 'ops-bench.ts')],
    bundle: true,
    format: 'esm',
    platform: 'node',
    target: 'node20',
    outfile,
    packages: 'external',
    logLevel: 'warning',
  });
  const { main } = await import(pathToFileURL(outfile).href);
  process.exitCode = await main();
} finally {
  rmSync(outfile, { force: true });
}
