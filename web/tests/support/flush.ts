// Lets every promise continuation already queued run to its end: each turn
// of the event loop through setImmediate runs the whole microtask queue, and
// no timer is involved, so it does not depend on how busy the machine is.
export async function flushAsync(turns = 5): Promise<void> {
  for (let i = 0; i < turns; i++) await new Promise<void>((resolve) => setImmediate(resolve));
}
