// A file imported with the ?raw suffix is its text (the web build and the
// store bundle's build both serve it so).
declare module '*?raw' {
  const text: string;
  export default text;
}

// The one form of import.meta.glob the code uses, which the web build and
// the store bundle's build both understand: every file matching a pattern
// relative to the module, as its text, by its path.
interface ImportMeta {
  glob(pattern: string, options: { query: '?raw'; import: 'default'; eager: true }): Record<string, string>;
}
