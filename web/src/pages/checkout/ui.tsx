// Small pieces shared by the checkout and shift screens: a modal frame that
// counts itself as an open dialog, re-rendering on observable changes, and
// money shown in the current language.
import type { ComponentChildren } from 'preact';
import { useEffect, useReducer } from 'preact/hooks';
import { currentLocale, onLocaleChange, t } from '../../lib/i18n';
import { formatMoney } from '../../lib/checkout/text';
import { shellStore } from '../../shell/desktop';
import { pageState } from './services';

type Subscribable = { subscribe(listener: () => void): () => void };

const localeSource: Subscribable = {
  subscribe: (listener) => onLocaleChange(() => listener()),
};

/**
 * Re-renders the component whenever any of the given objects reports a
 * change, and on a language switch (dialogs drawn in roots of their own
 * would otherwise keep the old language).
 */
export function useObserved(...sources: (Subscribable | null | undefined)[]): void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const offs = [localeSource, ...sources].filter((s): s is Subscribable => !!s).map((s) => s.subscribe(() => bump(undefined)));
    return () => offs.forEach((off) => off());
  }, sources);
}

export function money(minor: number): string {
  return formatMoney(minor, currentLocale());
}

let openDialogs = 0;

export function Modal(props: { id: string; title: string; onClose?: () => void; children: ComponentChildren; wide?: boolean }) {
  useEffect(() => {
    openDialogs += 1;
    pageState.dialogs += 1;
    shellStore.update({ dialogOpen: true });
    return () => {
      openDialogs -= 1;
      pageState.dialogs -= 1;
      shellStore.update({ dialogOpen: openDialogs > 0 });
    };
  }, []);
  useEffect(() => {
    if (!props.onClose) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !event.defaultPrevented) {
        event.preventDefault();
        props.onClose?.();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [props.onClose]);
  return (
    <div class="co-backdrop">
      <div class={`co-dialog${props.wide ? ' wide' : ''}`} role="dialog" aria-modal="true" aria-labelledby={`${props.id}-title`} id={props.id}>
        <h2 id={`${props.id}-title`}>{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}

export function Confirm(props: {
  id: string;
  title: string;
  body: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  extra?: ComponentChildren;
}) {
  return (
    <Modal id={props.id} title={props.title} onClose={props.onCancel}>
      <p>{props.body}</p>
      <div class="co-actions">
        <button type="button" onClick={props.onCancel}>
          {t('common.cancel')}
        </button>
        {props.extra}
        <button type="button" class="primary" onClick={props.onConfirm} autoFocus>
          {props.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
