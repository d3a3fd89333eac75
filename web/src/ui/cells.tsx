// Table cells the stock and supplier tables share: a name kept in its own
// direction, a quantity with its unit, and an amount of money, each in a
// ScrollTable row.
import { t } from '../lib/i18n';
import { Amount, Quantity } from './bidi';

export function TextCell(props: { text: string }) {
  return (
    <td>
      <bdi>{props.text}</bdi>
    </td>
  );
}

export function QuantityCell(props: { milli: number; unit: string }) {
  return (
    <td class="inv-num">
      <Quantity milli={props.milli} /> <small>{t(`inventory.unit.${props.unit}`)}</small>
    </td>
  );
}

export function AmountCell(props: { minor: number }) {
  return (
    <td class="inv-num">
      <Amount minor={props.minor} />
    </td>
  );
}
