// The CSV door of "Add products": choose a file, preview it, import it with
// a snapshot that one undo restores, and write the template. Each step is
// dropped when the page, the employee or the shift changed while it ran.
import { useState } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { toast } from '../../../lib/i18n/toast';
import {
  chooseCsvDestination,
  chooseCsvToImport,
  importProductsCsvWithUndo,
  previewProductsCsv,
  undoProductsCsvImport,
  writeCsvTemplate,
  type PreviewResult,
} from '../../../lib/inventory/productsCsv';
import { actionContext } from '../../../ui/catalogueGuard';
import { PAGE } from './common';

export type WorkspaceCsv = ReturnType<typeof useWorkspaceCsv>;

/** `setBusy` holds the page while an import or an undo runs; `afterChange` refreshes what the catalogue change touched. */
export function useWorkspaceCsv(setBusy: (busy: boolean) => void, afterChange: () => Promise<void>) {
  const [preview, setPreview] = useState<{ path: string; result: PreviewResult } | null>(null);
  const [snapshotId, setSnapshotId] = useState<string | null>(null);
  const failed = () => toast.error({ key: 'workspace.csvFailed' });

  const importCsv = async () => {
    const current = actionContext(PAGE);
    try {
      const path = await chooseCsvToImport();
      if (!path || !current()) return;
      const result = await previewProductsCsv(path);
      if (current()) setPreview({ path, result });
    } catch {
      if (current()) failed();
    }
  };

  /** Runs an import or its undo with the page held; `work` returns false when the page moved on. */
  const holding = async (work: (current: () => boolean) => Promise<boolean>) => {
    const current = actionContext(PAGE);
    setBusy(true);
    try {
      if (await work(current)) await afterChange();
    } catch {
      if (current()) failed();
    } finally {
      setBusy(false);
    }
  };

  const confirmImport = async () => {
    if (!preview) return;
    await holding(async (current) => {
      const result = await importProductsCsvWithUndo(preview.path);
      if (!current()) return false;
      setPreview(null);
      setSnapshotId(result.snapshot_id);
      toast.success({ key: 'inventory.importedSummary', values: { ...result.summary } });
      return true;
    });
  };

  const undoImport = async () => {
    if (!snapshotId) return;
    await holding(async (current) => {
      await undoProductsCsvImport(snapshotId);
      if (!current()) return false;
      setSnapshotId(null);
      toast.success({ key: 'workspace.importRestored' });
      return true;
    });
  };

  const downloadTemplate = async () => {
    const current = actionContext(PAGE);
    try {
      const path = await chooseCsvDestination('products-template.csv', t('workspace.downloadTemplate'));
      if (!path || !current()) return;
      await writeCsvTemplate(path);
      if (current()) toast.success({ key: 'workspace.templateSaved' });
    } catch {
      if (current()) failed();
    }
  };

  return {
    preview,
    cancelPreview: () => setPreview(null),
    snapshotId,
    importCsv,
    confirmImport,
    undoImport,
    downloadTemplate,
  };
}
