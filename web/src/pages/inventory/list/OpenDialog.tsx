// The dialog open over the inventory page, if any. `onDone(changed)` closes
// it and, when it changed the catalogue, has the page read it again.
import {
  AdjustStockDialog,
  ArchiveDialog,
  CategoriesDialog,
  CsvPreviewDialog,
  HistoryDialog,
} from '../InventoryDialogs';
import { ProductEditor } from '../ProductEditor';
import type { Dialog } from './common';
import type { ProductsCsv } from './useProductsCsv';

export function OpenDialog({
  dialog,
  csv,
  onDone,
}: {
  dialog: Dialog | null;
  csv: ProductsCsv;
  onDone: (changed: boolean) => void;
}) {
  const close = () => onDone(false);
  switch (dialog?.kind) {
    case 'editor':
      return <ProductEditor mode={dialog.mode} onClose={close} onSaved={() => onDone(true)} />;
    case 'adjust':
      return <AdjustStockDialog product={dialog.product} onDone={onDone} />;
    case 'archive':
      return <ArchiveDialog product={dialog.product} onDone={onDone} />;
    case 'history':
      return <HistoryDialog product={dialog.product} onClose={close} />;
    case 'categories':
      return <CategoriesDialog onClose={onDone} />;
    case 'preview':
      return (
        <CsvPreviewDialog
          preview={dialog.preview}
          busy={csv.busy}
          onCancel={close}
          onConfirm={() => void csv.confirmImport(dialog.path)}
        />
      );
    default:
      return null;
  }
}
