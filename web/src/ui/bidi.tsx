// Numbers on a page that may run right to left. An amount, a receipt number
// or a quantity standing next to words or to other numbers is drawn isolated
// (<bdi>), so that "590.00 · -1.00 short" reads as two amounts in Arabic too
// instead of one run of digits and signs. Use these wherever a screen shows
// such a value:
//
//   <Amount minor={total} />          money in the locale's digits
//   <Quantity milli={qtyMilli} />     a quantity in units
//   <Num>{receiptNo}</Num>            any other number or code
//   <Message k="shift.short" values={{ amount: <Amount minor={v} /> }} />
//                                     a dictionary text whose values are isolated
//   <Amount minor={a} /><Sep /><Amount minor={b} />
//                                     two figures on one line, kept apart
//
// Plain strings (attributes, toasts built by `t`, receipts) keep using `t`
// and `formatMoney`; isolation is for what the page draws.
import type { ComponentChildren, VNode } from 'preact';
import { isValidElement } from 'preact';
import { currentLocale, localeDigits, messageText, separator, shownValue, type MessageValues } from '../lib/i18n';
import { formatMoney, formatQuantity } from '../lib/checkout/text';

/** A number given as a number is written in the locale's digits; a text (a code, a barcode) is kept as written. */
export function Num({ children }: { children: ComponentChildren }) {
  const shown = (child: ComponentChildren) => (typeof child === 'number' ? localeDigits(child) : child);
  return <bdi class="num">{Array.isArray(children) ? children.map(shown) : shown(children)}</bdi>;
}

/** What stands between two items on one line (see `separator`). */
export function Sep() {
  return <span class="sep">{separator()}</span>;
}

export function Amount({ minor }: { minor: number }) {
  return <Num>{formatMoney(minor, currentLocale())}</Num>;
}

export function Quantity({ milli }: { milli: number }) {
  return <Num>{formatQuantity(milli, currentLocale())}</Num>;
}

export type MessageParts = Record<string, ComponentChildren | MessageValues[string]>;

/**
 * The dictionary text of `k` as a list of text and isolated values: every
 * placeholder that has a value becomes that value inside a <bdi>, which may
 * wrap like the words around it (an element given as a value is kept as it
 * is when it isolates itself); a placeholder without a value stays as
 * written, as `t` leaves it.
 */
export function messageParts(k: string, values: MessageParts = {}): ComponentChildren[] {
  const text = messageText(currentLocale(), k, values);
  const parts: ComponentChildren[] = [];
  let last = 0;
  for (const match of text.matchAll(/\{([A-Za-z0-9_]+)\}/g)) {
    const name = match[1];
    if (!Object.prototype.hasOwnProperty.call(values, name)) continue;
    const at = match.index ?? 0;
    if (at > last) parts.push(text.slice(last, at));
    const value = values[name];
    parts.push(
      isIsolated(value) ? value : <bdi>{isValidElement(value) ? value : shownValue(value, currentLocale())}</bdi>,
    );
    last = at + match[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}

function isIsolated(value: unknown): value is VNode {
  return (
    isValidElement(value) &&
    (value.type === Num || value.type === Amount || value.type === Quantity || value.type === 'bdi')
  );
}

export function Message({ k, values }: { k: string; values?: MessageParts }) {
  return <>{messageParts(k, values)}</>;
}
