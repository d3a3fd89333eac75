// A file imported with the ?raw suffix is its text (the web build and the
// store bundle's build both serve it so).
declare module '*?raw' {
  const text: string;
  export default text;
}
