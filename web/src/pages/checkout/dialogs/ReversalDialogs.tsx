// The void dialog of the reports transaction list and the archive dialog of
// the checkout transaction history.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { t } from '../../../lib/i18n';
import {
  createArchiveController,
  createVoidController,
  type ArchiveDialogDeps,
  type ReversalDialogState,
  type ReversalTarget,
  type VoidDialogDeps,
} from './saleReversalController';

const BACKDROP = {
  position: 'fixed',
  inset: '0',
  background: 'rgba(15, 20, 30, 0.45)',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  zIndex: '50',
} as const;

const PANEL = { background: '#fff', borderRadius: '10px', padding: '1.4rem', width: 'min(32rem, 92vw)' } as const;

interface FrameProps {
  id: string;
  title: string;
  busy: boolean;
  onCancel(): void;
  children: ComponentChildren;
}

function DialogFrame({ id, title, busy, onCancel, children }: FrameProps) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        onCancel();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onCancel]);
  return (
    <div class="dialog-backdrop" style={BACKDROP}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby={`${id}-title`} aria-busy={busy} id={id} style={PANEL}>
        <h2 id={`${id}-title`}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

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
    <DialogFrame id="void-sale-dialog" title={t('saleVoid.voidTitle', { receipt: sale.receipt_no })} busy={running} onCancel={cancel}>
      <p>{t('saleVoid.voidBody')}</p>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void controller.confirm();
        }}
      >
        <label class="dialog-field">
          <span>{t('saleVoid.reason')}</span>
          <input
            ref={field}
            required
            value={reason}
            disabled={running}
            onInput={(event) => controller.setReason((event.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <div class="dialog-actions">
          <button type="button" onClick={cancel} disabled={running}>
            {t('common.cancel')}
          </button>
          <button type="submit" class="danger" disabled={!controller.canConfirm()}>
            {t('saleVoid.voidConfirm')}
          </button>
        </div>
      </form>
    </DialogFrame>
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
    <DialogFrame id="archive-sale-dialog" title={t('saleVoid.archiveTitle', { receipt: sale.receipt_no })} busy={running} onCancel={cancel}>
      <p>{t('saleVoid.archiveBody')}</p>
      <div class="dialog-actions">
        <button type="button" onClick={cancel} disabled={running}>
          {t('common.cancel')}
        </button>
        <button type="button" ref={confirmButton} class="danger" disabled={running} onClick={() => void controller.confirm()}>
          {t('saleVoid.archiveConfirm')}
        </button>
      </div>
    </DialogFrame>
  );
}
