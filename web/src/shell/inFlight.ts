// Writes still running for an employee. A screen registers every write it
// starts; a check that must see their outcome (a recovery check, a reload)
// first waits until all of them settled, so a slow write cannot answer after
// the check looked and found nothing. Failures are the writer's to report:
// waiting only observes that the write finished.
const running = new Map<string, Set<Promise<unknown>>>();

/** Registers the write for the employee and returns it unchanged. */
export function trackWrite<T>(employeeId: string, write: Promise<T>): Promise<T> {
  let writes = running.get(employeeId);
  if (!writes) {
    writes = new Set();
    running.set(employeeId, writes);
  }
  const entry: Promise<unknown> = write.then(
    () => undefined,
    () => undefined,
  );
  writes.add(entry);
  void entry.then(() => {
    const current = running.get(employeeId);
    current?.delete(entry);
    if (current && current.size === 0) running.delete(employeeId);
  });
  return write;
}

/** Resolves once every write registered for the employee so far, and any registered meanwhile, settled. */
export async function writesSettled(employeeId: string): Promise<void> {
  for (;;) {
    const writes = running.get(employeeId);
    if (!writes || writes.size === 0) return;
    await Promise.all([...writes]);
  }
}
