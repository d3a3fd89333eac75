// The void dialog of the reports transaction list and the archive dialog of
// the checkout transaction history.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { Modal } from '../../../shell/Modal';
import { Message } from '../../../shell/bidi';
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
  const [, setState] = useState<ReversalDialogState | null>(null);
  const latest = useRef(deps);
  latest.current = deps;
  const controller = useMemo(
    () =>
      createVoidController(
        sale,
        { voidSale: deps.voidSale, notify: deps.notify, onDone: () => latest.current.onDone() },
        setState,
      ),
    [sale.id],
  );
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const cancel = () => {
    if (controller.canClose()) onClose();
  };
  const { reason, running } = controller.state;
  return (
    <Modal
      id="void-sale-dialog"
      title={<Message k="saleVoid.voidTitle" values={{ receipt: sale.receipt_no }} />}
      busy={running}
      onClose={cancel}
      actions={
        <>
          <button type="button" onClick={cancel} disabled={running}>
            {t('common.cancel')}
          </button>
          <button type="submit" form="void-sale-form" class="danger" disabled={!controller.canConfirm()}>
            {t('saleVoid.voidConfirm')}
          </button>
        </>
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
    </Modal>
  );
}

export interface ArchiveSaleDialogProps extends ArchiveDialogDeps {
  sale: ReversalTarget;
  onClose(): void;
}

/** Shown for a completed transaction to an employee with `archive_sale`; it cannot be closed while it runs. */
export function ArchiveSaleDialog({ sale, onClose, ...deps }: ArchiveSaleDialogProps) {
  const [, setState] = useState<ReversalDialogState | null>(null);
  const latest = useRef(deps);
  latest.current = deps;
  const controller = useMemo(
    () =>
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
    [sale.id],
  );
  const confirmButton = useRef<HTMLButtonElement>(null);
  useEffect(() => confirmButton.current?.focus(), []);
  const cancel = () => {
    if (controller.canClose()) onClose();
  };
  const { running } = controller.state;
  return (
    <Modal
      id="archive-sale-dialog"
      title={<Message k="saleVoid.archiveTitle" values={{ receipt: sale.receipt_no }} />}
      busy={running}
      onClose={cancel}
      actions={
        <>
          <button type="button" onClick={cancel} disabled={running}>
            {t('common.cancel')}
          </button>
          <button type="button" ref={confirmButton} class="danger" disabled={running} onClick={() => void controller.confirm()}>
            {t('saleVoid.archiveConfirm')}
          </button>
        </>
      }
    >
      <p>{t('saleVoid.archiveBody')}</p>
    </Modal>
  );
}
