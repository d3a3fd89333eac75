// The tables of the catalogue screens: a scrolling frame, a header row that
// stays in view, and the rows the caller gives. A null label is a column
// without a visible heading (its name is read out only). The inventory,
// supplier and receiving screens draw their lists with it; the styles
// (`inv-scroll`, `inv-table`) are in pages/inventory/inventory.css.
import type { ComponentChildren } from 'preact';
import { t } from '../lib/i18n';

export function ScrollTable(props: {
  id: string;
  class?: string;
  headers: (string | null)[];
  children: ComponentChildren;
}) {
  return (
    <div class="inv-scroll">
      <table class={`inv-table${props.class ? ` ${props.class}` : ''}`} id={props.id}>
        <thead>
          <tr>
            {props.headers.map((label, i) => (
              <th key={i}>{label ?? <span class="sr-only">{t('common.actions')}</span>}</th>
            ))}
          </tr>
        </thead>
        <tbody>{props.children}</tbody>
      </table>
    </div>
  );
}
