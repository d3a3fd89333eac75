// The two import forms of the web build (Vite) that the message dictionaries
// use, for the builds that bundle with esbuild alone: the store bundle
// (build-store-bundle.mjs) and the benchmarks' loader (bench/bundle.mjs).
// Both must read the dictionaries exactly as the web build does.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';

// A file imported with ?raw is its text, as the web build serves it. The
// message dictionaries come so: a string literal costs the engine next to
// nothing to load, and i18n parses it on the first lookup. A JSON file's
// text is written compact.
export const rawTextPlugin = {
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

// import.meta.glob(pattern, { query: '?raw', import: 'default', eager: true })
// as the web build reads it: an object of each matching file's text by its
// path relative to the module, in path order. The texts come as ?raw imports,
// which the raw-text plugin serves. Only this form is understood; any other
// use of import.meta.glob stops the build rather than bundle something the
// web build would read otherwise.
const globPattern =
  /import\.meta\.glob\(\s*'(\.\/[^'*]*)\*(\.[a-z]+)'\s*,\s*\{\s*query:\s*'\?raw',\s*import:\s*'default',\s*eager:\s*true\s*\}\s*\)/g;
export const rawGlobPlugin = {
  name: 'raw-glob',
  setup(b) {
    b.onLoad({ filter: /\.tsx?$/, namespace: 'file' }, (args) => {
      const source = readFileSync(args.path, 'utf8');
      if (!source.includes('import.meta.glob')) return undefined;
      const imports = [];
      const contents = source.replace(globPattern, (_, folder, suffix) => {
        const names = readdirSync(resolve(dirname(args.path), folder))
          .filter((name) => name.endsWith(suffix))
          .sort();
        const entries = names.map((name) => {
          const local = `__glob_${imports.length}`;
          imports.push(`import ${local} from ${JSON.stringify(`${folder}${name}?raw`)};`);
          return `${JSON.stringify(folder + name)}: ${local}`;
        });
        return `{ ${entries.join(', ')} }`;
      });
      if (contents.includes('import.meta.glob'))
        throw new Error(`${args.path}: an import.meta.glob of a form these builds do not read`);
      return {
        contents: `${imports.join('\n')}\n${contents}`,
        loader: args.path.endsWith('x') ? 'tsx' : 'ts',
        resolveDir: dirname(args.path),
      };
    });
  },
};
