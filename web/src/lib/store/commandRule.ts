// Which business operations are reads. One rule, used by the register's call
// path (reads are not journalled) and by the store's command policy table
// (reads are not recorded as mutations), so the two can never disagree.

export const READ_OPERATION_PREFIXES: readonly string[] = [
  'get',
  'list',
  'find',
  'search',
  'build',
  'compute',
  'is',
  'audit',
  'export',
  'salesBy',
  'salesBetween',
  'salesCalendar',
  'paymentsBy',
  'inventoryWorkspaceOutcome',
  'customerSetupOutcome',
  'load',
];

/** The operation part of "area.operation" (up to a further "." if any); "" without a ".". */
export function operationName(command: string): string {
  const dot = command.indexOf('.');
  if (dot < 0) return '';
  const rest = command.slice(dot + 1);
  const next = rest.indexOf('.');
  return next < 0 ? rest : rest.slice(0, next);
}

/** True unless the operation name starts with one of the read prefixes; a name without "." is a mutation. */
export function isStoreMutation(command: string): boolean {
  if (command.indexOf('.') < 0) return true;
  const operation = operationName(command);
  return !READ_OPERATION_PREFIXES.some((prefix) => operation.startsWith(prefix));
}
