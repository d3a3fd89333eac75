// What the report, attention and dashboard screens draw alike: the table
// their rows stand in, under a header row of plain titles (a false entry
// leaves its column out), a short list of products with their stock, a
// short list of labelled amounts, the card of one figure, and how many of a
// bar chart's bars carry a label.
import type { ComponentChildren } from 'preact';
import { t } from '../lib/i18n';
import { Amount, Quantity } from './bidi';

export function ReportTable(props: {
  id?: string;
  view?: string;
  headers: readonly (string | false)[];
  children: ComponentChildren;
}) {
  return (
    <table class="rp-table" id={props.id} data-view={props.view}>
      <thead>
        <tr>{props.headers.map((header, i) => header !== false && <th key={i}>{header}</th>)}</tr>
      </thead>
      <tbody>{props.children}</tbody>
    </table>
  );
}

export function StockList(props: {
  products: readonly { id: string; title: string; stock_qty_milli: number; unit: string }[];
}) {
  return (
    <ul class="rp-list">
      {props.products.map((p) => (
        <li key={p.id}>
          <span>{p.title}</span>
          <span>
            <Quantity milli={p.stock_qty_milli} /> {t(`unit.${p.unit}`)}
          </span>
        </li>
      ))}
    </ul>
  );
}

/** A short list of amounts, each after its label. */
export function AmountList(props: { rows: readonly (readonly [string, number])[] }) {
  return (
    <ul class="rp-list">
      {props.rows.map(([label, minor]) => (
        <li key={label}>
          <span>{label}</span>
          <Amount minor={minor} />
        </li>
      ))}
    </ul>
  );
}

/** The card of one figure: its label, the figure, anything `children` adds, then the hint when there is one. */
export function FigureCard(props: {
  id?: string;
  label: ComponentChildren;
  value: ComponentChildren;
  hint?: ComponentChildren;
  children?: ComponentChildren;
}) {
  return (
    <div class="rp-card" id={props.id}>
      <span class="rp-card-label">{props.label}</span>
      <strong>{props.value}</strong>
      {props.children}
      {props.hint !== undefined && <span class="rp-card-hint">{props.hint}</span>}
    </div>
  );
}

/** Every bar up to 12, else about eight labels across the chart. */
export function labelStep(count: number): number {
  return count <= 12 ? 1 : Math.ceil(count / 8);
}
