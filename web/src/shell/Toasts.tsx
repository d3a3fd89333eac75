// The toasts, drawn over every screen in the order they were raised, the
// newest nearest the corner. They sit at the inline-start foot of the window:
// over the checkout's cart column, never over its total or payment buttons,
// and over the empty start of a dialog's action row, whose buttons stand at
// its end. They let clicks through to what lies under them. Numbers in a
// toast given as a key are isolated like everywhere else on the page.
import { onToastsChange, visibleToasts } from '../lib/i18n/toast';
import { Message } from '../ui/bidi';
import { useObserved } from '../ui/useRunner';

const toastList = { subscribe: onToastsChange };

export function ToastStack() {
  useObserved(toastList);
  const toasts = visibleToasts();
  return (
    <div class="toast-stack" id="toasts">
      {toasts.map((toast) => (
        <div
          key={toast.id}
          class={`toast toast-${toast.kind}`}
          data-kind={toast.kind}
          role={toast.kind === 'error' || toast.kind === 'warning' ? 'alert' : 'status'}
        >
          {typeof toast.message === 'string' ? (
            toast.message
          ) : (
            <Message k={toast.message.key} values={toast.message.values} />
          )}
        </div>
      ))}
    </div>
  );
}
