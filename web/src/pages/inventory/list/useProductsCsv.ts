// The inventory page's products CSV actions: export, import after a preview,
// and undo of the last import. One runs at a time (`busy`); each says how it
// went in a toast, unless the staff have left the page meanwhile.
import { useState } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { toast } from '../../../lib/i18n/toast';
import {
  chooseCsvDestination,
  chooseCsvToImport,
  csvFailureText,
  exportProductsCsv,
  importProductsCsvWithUndo,
  previewProductsCsv,
  undoProductsCsvImport,
} from '../../../lib/inventory/productsCsv';
import { errorText } from '../../../lib/native/invoke';
import { actionContext } from '../../../ui/catalogueGuard';
import type { Dialog } from './common';

/** `reloadAfterChange(true)` reads the catalogue again after an import or an undo changed it outside the page's own writes. */
export function useProductsCsv(
  setDialog: (dialog: Dialog | null) => void,
  reloadAfterChange: (catalogueChangedOutside: boolean) => Promise<void>,
) {
  const [busy, setBusy] = useState(false);
  const [snapshotId, setSnapshotId] = useState<string | null>(null);

  const csvFailed = (error: unknown) => toast.error(csvFailureText(errorText(error)));

  const exportCsv = async () => {
    const current = actionContext('inventory');
    try {
      const path = await chooseCsvDestination('products.csv', t('inventory.exportCsv'));
      if (!path || !current()) return;
      setBusy(true);
      const count = await exportProductsCsv(path);
      if (current()) toast.success({ key: 'inventory.exported', values: { count } });
    } catch (error) {
      if (current()) csvFailed(error);
    } finally {
      setBusy(false);
    }
  };

  const importCsv = async () => {
    const current = actionContext('inventory');
    try {
      const path = await chooseCsvToImport();
      if (!path || !current()) return;
      setBusy(true);
      const preview = await previewProductsCsv(path);
      if (current()) setDialog({ kind: 'preview', path, preview });
    } catch (error) {
      if (current()) csvFailed(error);
    } finally {
      setBusy(false);
    }
  };

  const confirmImport = async (path: string) => {
    const current = actionContext('inventory');
    setBusy(true);
    try {
      const result = await importProductsCsvWithUndo(path);
      if (!current()) return;
      setSnapshotId(result.snapshot_id);
      setDialog(null);
      toast.success({ key: 'inventory.importedSummary', values: { ...result.summary } });
      await reloadAfterChange(true);
    } catch (error) {
      if (current()) csvFailed(error);
    } finally {
      setBusy(false);
    }
  };

  const undoImport = async () => {
    if (!snapshotId) return;
    const current = actionContext('inventory');
    setBusy(true);
    try {
      const count = await undoProductsCsvImport(snapshotId);
      if (!current()) return;
      setSnapshotId(null);
      toast.success({ key: 'inventory.undoSuccess', values: { count } });
      await reloadAfterChange(true);
    } catch (error) {
      if (current()) csvFailed(error);
    } finally {
      setBusy(false);
    }
  };

  return { busy, snapshotId, exportCsv, importCsv, confirmImport, undoImport };
}

export type ProductsCsv = ReturnType<typeof useProductsCsv>;
