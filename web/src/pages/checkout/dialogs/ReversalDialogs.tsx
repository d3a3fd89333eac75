// The void dialog of the reports transaction list and the archive dialog of
// the checkout transaction history.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { Modal } from '../../../ui/Modal';
import { Message } from '../../../ui/bidi';
import {
  createArchiveController,
  createVoidController,
  type ArchiveDialogDeps,
  type ReversalDialogState,
  type ReversalTarget,
  type VoidDialogDeps,
} from './saleReversalController';

export interface VoidSaleDialogProps extends VoidDialogDeps {
  sale: ReversalTarget;
  onClose(): void;
}

/** Shown for a completed transaction to an employee with `void_item`. */
export function VoidSaleDialog({ sale, onClose, ...deps }: VoidSaleDialogProps) {
  const controller = useReversalController(sale, deps, (latest, setState) =>
    createVoidController(
      sale,
      { voidSale: deps.voidSale, notify: deps.notify, onDone: () => latest.current.onDone() },
      setState,
    ),
  );
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const { reason, running } = controller.state;
  return (
    <ReversalModal
      id="void-sale-dialog"
      titleKey="saleVoid.voidTitle"
      sale={sale}
      controller={controller}
      onClose={onClose}
      confirm={
        <button type="submit" form="void-sale-form" class="danger" disabled={!controller.canConfirm()}>
          {t('saleVoid.voidConfirm')}
        </button>
      }
    >
      <p>{t('saleVoid.voidBody')}</p>
      <form
        id="void-sale-form"
        onSubmit={(event) => {
          event.preventDefault();
          void controller.confirm();
        }}
      >
        <label class="co-field">
          <span>{t('saleVoid.reason')}</span>
          <input
            ref={field}
            required
            value={reason}
            disabled={running}
            onInput={(event) => controller.setReason((event.currentTarget as HTMLInputElement).value)}
          />
        </label>
      </form>
    </ReversalModal>
  );
}

export interface ArchiveSaleDialogProps extends ArchiveDialogDeps {
  sale: ReversalTarget;
  onClose(): void;
}

/** Shown for a completed transaction to an employee with `archive_sale`; it cannot be closed while it runs. */
export function ArchiveSaleDialog({ sale, onClose, ...deps }: ArchiveSaleDialogProps) {
  const controller = useReversalController(sale, deps, (latest, setState) =>
    createArchiveController(
      sale,
      {
        archiveSale: deps.archiveSale,
        notify: deps.notify,
        isCurrent: () => latest.current.isCurrent?.() ?? true,
        onDone: () => latest.current.onDone(),
      },
      setState,
    ),
  );
  const confirmButton = useRef<HTMLButtonElement>(null);
  useEffect(() => confirmButton.current?.focus(), []);
  const { running } = controller.state;
  return (
    <ReversalModal
      id="archive-sale-dialog"
      titleKey="saleVoid.archiveTitle"
      sale={sale}
      controller={controller}
      onClose={onClose}
      confirm={
        <button
          type="button"
          ref={confirmButton}
          class="danger"
          disabled={running}
          onClick={() => void controller.confirm()}
        >
          {t('saleVoid.archiveConfirm')}
        </button>
      }
    >
      <p>{t('saleVoid.archiveBody')}</p>
    </ReversalModal>
  );
}

/**
 * The dialog's controller, made once per sale; the callbacks it is given read
 * the latest props through `latest`, and every state it reports re-renders.
 */
function useReversalController<D, C>(
  sale: ReversalTarget,
  deps: D,
  create: (latest: { readonly current: D }, setState: (state: ReversalDialogState) => void) => C,
): C {
  const [, setState] = useState<ReversalDialogState | null>(null);
  const latest = useRef(deps);
  latest.current = deps;
  return useMemo(() => create(latest, setState), [sale.id]);
}

interface ReversalModalProps {
  id: string;
  titleKey: string;
  sale: ReversalTarget;
  controller: { readonly state: ReversalDialogState; canClose(): boolean };
  onClose(): void;
  confirm: ComponentChildren;
  children: ComponentChildren;
}

/** The frame both dialogs share: the receipt's title, Cancel (refused while running) and the dialog's own confirm. */
function ReversalModal({ id, titleKey, sale, controller, onClose, confirm, children }: ReversalModalProps) {
  const running = controller.state.running;
  const cancel = () => {
    if (controller.canClose()) onClose();
  };
  return (
    <Modal
      id={id}
      editor
      title={<Message k={titleKey} values={{ receipt: sale.receipt_no }} />}
      busy={running}
      onClose={cancel}
      actions={
        <>
          <button type="button" onClick={cancel} disabled={running}>
            {t('common.cancel')}
          </button>
          {confirm}
        </>
      }
    >
      {children}
    </Modal>
  );
}
