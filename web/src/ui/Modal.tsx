// A dialog over the current screen: a title, a body that scrolls when the
// window is short, and an action row that always stays in view (the window
// may be as small as 1024 × 640). While any dialog is open the frame knows it
// (`dialogOpen`), so shortcuts and scans step aside. Escape closes a dialog
// that has `onClose`, unless it is busy. An editor (`editor`) that has been
// typed into asks before Escape throws its input away.
//
//   <Modal id="x" title={t('…')} onClose={close} actions={<>…buttons…</>}>…</Modal>
//
// The action buttons go in `actions`, never in the body: the body may scroll
// them out of sight. A message (role "alert") that appears in the body is
// scrolled into view, also when the window gets shorter, so a short window
// never hides it. The styles are in shell/shell.css under "Dialogs".
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { shellStore } from '../shell/desktop';

export interface ModalProps {
  id: string;
  /** Text, or a `Message` when it carries a number. */
  title: ComponentChildren;
  /** While true the dialog cannot be closed with Escape. */
  busy?: boolean;
  wide?: boolean;
  /** Absent for a dialog that must be answered with one of its actions. */
  onClose?(): void;
  children?: ComponentChildren;
  /** The buttons at the foot of the dialog. */
  actions?: ComponentChildren;
  /** Shown between the title and the body (a progress bar, a status line). */
  header?: ComponentChildren;
  onKeyDown?: JSX.KeyboardEventHandler<HTMLDivElement>;
  /**
   * A form whose input is lost when it closes: once anything has been typed
   * or chosen in it, Escape asks "Discard changes?" instead of closing. Its
   * own Cancel button still closes at once (that is a choice, not a slip).
   */
  editor?: boolean;
}

/** The open dialogs, the topmost last; Escape goes to the topmost only. */
const openDialogs: object[] = [];

/** How many dialogs are open now (nested ones count each). */
export function openDialogCount(): number {
  return openDialogs.length;
}

export function Modal({
  id,
  title,
  busy = false,
  wide = false,
  onClose,
  children,
  actions,
  header,
  onKeyDown,
  editor = false,
}: ModalProps) {
  const token = useMemo(() => ({}), []);
  const typed = useRef(false);
  const [askDiscard, setAskDiscard] = useState(false);
  const body = useRef<HTMLDivElement>(null);
  const shownAlert = useRef<string | null>(null);
  const alertOf = () => body.current?.querySelector<HTMLElement>('[role="alert"]') ?? null;
  useEffect(() => {
    const alert = alertOf();
    const text = alert ? `${alert.id}:${alert.textContent}` : null;
    if (alert && text !== shownAlert.current) alert.scrollIntoView?.({ block: 'nearest' });
    shownAlert.current = text;
  });
  useEffect(() => {
    const onResize = () => alertOf()?.scrollIntoView?.({ block: 'nearest' });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  // Registered as the dialog is put on screen, not a frame later: a click or
  // a key that reaches the page once the dialog shows must already find it
  // counted (the update's guard, the shortcuts and the scanner read this).
  useLayoutEffect(() => {
    openDialogs.push(token);
    shellStore.update({ dialogOpen: true });
    return () => {
      openDialogs.splice(openDialogs.indexOf(token), 1);
      shellStore.update({ dialogOpen: openDialogs.length > 0 });
    };
  }, []);
  useEffect(() => {
    if (!onClose) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || busy) return;
      if (openDialogs[openDialogs.length - 1] !== token) return;
      event.preventDefault();
      if (editor && typed.current) setAskDiscard(true);
      else onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose, busy, editor]);
  return (
    <div class="modal-backdrop">
      <div
        class={`modal${wide ? ' modal-wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        aria-busy={busy}
        id={id}
        onKeyDown={onKeyDown}
        onInput={editor ? () => (typed.current = true) : undefined}
        inert={askDiscard}
      >
        <h2 class="modal-title" id={`${id}-title`}>
          {title}
        </h2>
        {header}
        <div class="modal-body" ref={body}>
          {children}
        </div>
        {actions !== undefined && <div class="modal-actions">{actions}</div>}
      </div>
      {askDiscard && onClose && (
        <DiscardQuestion id={`${id}-discard`} onKeep={() => setAskDiscard(false)} onDiscard={onClose} />
      )}
    </div>
  );
}

function DiscardQuestion(props: { id: string; onKeep: () => void; onDiscard: () => void }) {
  return (
    <Modal
      id={props.id}
      title={t('common.discardTitle')}
      onClose={props.onKeep}
      actions={
        <>
          <button type="button" id={`${props.id}-keep`} onClick={props.onKeep}>
            {t('common.keepEditing')}
          </button>
          <button type="button" class="primary danger" id={`${props.id}-confirm`} onClick={props.onDiscard}>
            {t('common.discardChanges')}
          </button>
        </>
      }
    >
      <p>{t('common.discardHint')}</p>
    </Modal>
  );
}

/**
 * The usual actions of a dialog: Cancel, anything `between`, then the one
 * action. With `form` the action submits that form; otherwise it runs
 * `onConfirm`.
 */
export function DialogActions(props: {
  onCancel: () => void;
  cancelLabel?: string;
  cancelId?: string;
  cancelDisabled?: boolean;
  between?: ComponentChildren;
  confirmLabel: string;
  confirmId?: string;
  /** The action button's class. */
  confirmClass?: string;
  confirmDisabled?: boolean;
  autoFocus?: boolean;
  form?: string;
  onConfirm?: () => void;
}) {
  return (
    <>
      <button type="button" id={props.cancelId} onClick={props.onCancel} disabled={props.cancelDisabled}>
        {props.cancelLabel ?? t('common.cancel')}
      </button>
      {props.between}
      <button
        type={props.form ? 'submit' : 'button'}
        form={props.form}
        class={props.confirmClass ?? 'primary'}
        id={props.confirmId}
        disabled={props.confirmDisabled}
        onClick={props.onConfirm}
        autoFocus={props.autoFocus}
      >
        {props.confirmLabel}
      </button>
    </>
  );
}

/** A question with Cancel and one confirming action (and optionally one more). */
export function Confirm(props: {
  id: string;
  title: string;
  body: ComponentChildren;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  extra?: ComponentChildren;
  cancelLabel?: string;
  confirmId?: string;
  /** The confirming button's class. */
  confirmClass?: string;
  /** Whether the confirming button takes the focus on opening. */
  focusConfirm?: boolean;
}) {
  return (
    <Modal
      id={props.id}
      title={props.title}
      onClose={props.onCancel}
      actions={
        <DialogActions
          onCancel={props.onCancel}
          cancelLabel={props.cancelLabel}
          between={props.extra}
          confirmLabel={props.confirmLabel}
          confirmId={props.confirmId}
          confirmClass={props.confirmClass}
          autoFocus={props.focusConfirm ?? true}
          onConfirm={props.onConfirm}
        />
      }
    >
      <p>{props.body}</p>
    </Modal>
  );
}

/**
 * A question before something that is not taken back (a removal, lost
 * changes): no button is focused first, and the confirming one, with the id
 * `confirmId`, is marked as dangerous (`primary` also makes it the default).
 */
export function DangerConfirm(props: {
  id: string;
  title: string;
  body: ComponentChildren;
  confirmId: string;
  confirmLabel: string;
  cancelLabel?: string;
  primary?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const { primary, ...question } = props;
  return <Confirm {...question} confirmClass={primary ? 'primary danger' : 'danger'} focusConfirm={false} />;
}
