// Operations of the command table that no repository exports yet. Until one
// is written, dispatching it fails with "Missing store command: <name>"; any
// other operation runs. Once an operation exists, remove it from this list:
// the store bundle build stops while a listed operation is present, so the
// list can only shrink. When it is empty, a missing operation fails every
// run again, as the command map requires.
export const KNOWN_MISSING_COMMANDS: readonly string[] = [];
