// Bundles the business operations and the store glue into one IIFE script for
// the store server's JavaScript engine (dist-store/store-bundle.js).
import { build } from 'esbuild';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';

const entry = 'src/store-service/runtime/entry.ts';
mkdirSync('dist-store', { recursive: true });
if (!existsSync(entry)) {
  writeFileSync('dist-store/store-bundle.js', '/* no store operations yet */\n');
} else {
  await build({
    entryPoints: [entry],
    bundle: true,
    format: 'iife',
    platform: 'neutral',
    target: 'es2022',
    outfile: 'dist-store/store-bundle.js',
    legalComments: 'none',
  });
}
