// A failed load told in place, with the button that tries it again: the
// supplier, inventory and attention screens use it beside a list that
// could not be read.
import { t } from '../lib/i18n';

export function RetryNote(props: { id?: string; message: string; onRetry: () => void; retryLabel?: string }) {
  return (
    <p class="co-error" role="alert" id={props.id}>
      {props.message}{' '}
      <button type="button" onClick={props.onRetry}>
        {props.retryLabel ?? t('common.retry')}
      </button>
    </p>
  );
}
