// Per-employee page state that outlives a visit to the page but not the
// application: kept in memory under the employee id and the page's name.
const views = new Map<string, unknown>();

const keyOf = (employeeId: string, page: string) => `${employeeId}\u0000${page}`;

export function readView<T>(employeeId: string, page: string): T | undefined {
  return views.get(keyOf(employeeId, page)) as T | undefined;
}

export function saveView<T>(employeeId: string, page: string, value: T): void {
  views.set(keyOf(employeeId, page), value);
}

/** For tests. */
export function clearViews(): void {
  views.clear();
}
