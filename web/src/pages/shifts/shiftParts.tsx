// What the shift screens draw alike: a time stamp in the current language,
// a cash variance, a figures list, and the re-check that the same user is
// still signed in.
import { Fragment } from 'preact';
import { currentLocale, t } from '../../lib/i18n';
import { session } from '../../shell/desktop';
import { varianceLabel } from './shiftLogic';
import { Amount, Message } from '../../ui/bidi';

export function when(iso: string | null | undefined): string {
  if (!iso) return '';
  return new Date(iso).toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-US', {
    dateStyle: 'short',
    timeStyle: 'short',
  });
}

export function Variance({ value }: { value: number | null }) {
  if (value === null) return null;
  const label = varianceLabel(value);
  return (
    <bdi class="variance">
      <Message k={label.key} values={{ amount: <Amount minor={label.amount} /> }} />
    </bdi>
  );
}

/** A re-check made before each await: the same user object is still signed in. */
export function sameUser(): () => boolean {
  const user = session.user;
  return () => session.user === user;
}

/** Rows of a figures list: each label (a dictionary key) with its amount. */
export function AmountRows(props: { rows: readonly (readonly [string, number])[] }) {
  return (
    <>
      {props.rows.map(([label, minor]) => (
        <Fragment key={label}>
          <dt>{t(label)}</dt>
          <dd>
            <Amount minor={minor} />
          </dd>
        </Fragment>
      ))}
    </>
  );
}
