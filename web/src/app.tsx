// The application frame. Screens join it as they are built.
export function App() {
  return (
    <main id="vorthane-root" data-ready="true">
      <h1>VorthanePOS</h1>
    </main>
  );
}
