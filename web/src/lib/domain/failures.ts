// The failures a screen tells apart by kind rather than by text, and how one
// is rebuilt from its message alone. A failure at the store reaches the
// register as the message it was thrown with (the engine keeps no name and
// no fields), so each kind's message names it and carries its fields, and
// `typedFailure` turns the message back into the same kind: a screen reads a
// store failure exactly as it reads the same failure on a standalone PC.
//
// Invariant: for every kind here, typedFailure(new Kind(...).message) is an
// equal Kind; a message of no kind gives null.

/** The refusal of a PIN that another active employee already signs in with. */
export const PIN_IN_USE = 'This PIN is already in use';
/** A quick run of PIN checks, refused like a run of wrong logins. */
export const PIN_CHECKS_LOCKED = 'Too many PIN checks; try again in a few minutes';

export type ProductIdentifierKind = 'sku' | 'barcode';

/** A SKU or barcode already used by another live product; the UI names the field from `kind`. */
export class ProductIdentifierConflictError extends Error {
  readonly kind: ProductIdentifierKind;
  readonly value: string;
  constructor(kind: ProductIdentifierKind, value: string) {
    super(`Product ${kind} is already in use: ${value}`);
    this.name = 'ProductIdentifierConflictError';
    this.kind = kind;
    this.value = value;
  }
}

export const STOCK_COUNT_CHANGED = 'Stock changed; recount the affected products';

/** A count typed against stock that has moved since. */
export class StockCountChangedError extends Error {
  constructor() {
    super(STOCK_COUNT_CHANGED);
    this.name = 'StockCountChangedError';
  }
}

const IDENTIFIER_CONFLICT = /^Product (sku|barcode) is already in use: (.*)$/s;

/** The failure of a known kind that this message was thrown with, or null. */
export function typedFailure(message: string): Error | null {
  const conflict = IDENTIFIER_CONFLICT.exec(message);
  if (conflict) return new ProductIdentifierConflictError(conflict[1] as ProductIdentifierKind, conflict[2]);
  if (message === STOCK_COUNT_CHANGED) return new StockCountChangedError();
  return null;
}
