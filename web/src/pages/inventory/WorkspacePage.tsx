// The inventory workspace ("Set up & count"): type or scan a shelf of new
// products, or count the shelves and apply the differences. The work is a
// draft saved after every change; the final save is one exactly-once request.
// This page holds the draft, the message line and the review; the two modes,
// the CSV door and the keyboard live in workspace/.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { uid } from '../../lib/runtime';
import {
  clearProductSearchCache,
  commitInventoryWorkspace,
  inventoryWorkspaceOutcome,
  listStockCountProducts,
  loadInventoryWorkspaceDraft,
  saveInventoryWorkspaceDraft,
  type InventoryWorkspaceRequest,
} from '../../lib/db/repositories/products.repo';
import { listCategories, type Category } from '../../lib/db/repositories/categories.repo';
import {
  isBlankRow,
  knownCodes,
  newSetupRow,
  reviewCount,
  reviewSetup,
  WorkspaceState,
  type CommitOutcome,
  type ReviewOutcome,
  type WorkspaceMode,
} from '../../lib/inventory/workspace';
import { rebuildScanCatalogue, setInventoryScanTarget } from '../../lib/checkout/liveScanCatalogue';
import { router, session } from '../../shell/desktop';
import { useObserved, useRunner } from '../../ui/useRunner';
import { Confirm } from '../../ui/Modal';
import { actionContext } from '../../ui/catalogueGuard';
import { CsvPreviewDialog } from './InventoryDialogs';
import { InventoryNav } from '../../ui/InventoryNav';
import { fieldId, focusById, PAGE, type WorkspaceMessage } from './workspace/common';
import { CountPanel, useCountList } from './workspace/CountPanel';
import { ReviewDialog } from './workspace/ReviewDialog';
import { SetupPanel, useSetupRows } from './workspace/SetupPanel';
import { useWorkspaceCsv } from './workspace/useWorkspaceCsv';
import { useWorkspaceKeys, WorkspaceTabs } from './workspace/workspaceKeys';
import './inventory.css';

function makeState(): WorkspaceState {
  const current = actionContext(PAGE);
  return new WorkspaceState(
    {
      uid: () => uid(),
      loadItems: () => listStockCountProducts(),
      loadDraft: () => loadInventoryWorkspaceDraft(),
      saveDraft: (draft) => saveInventoryWorkspaceDraft(draft),
      commit: (request) => commitInventoryWorkspace(request),
      outcome: (request) => inventoryWorkspaceOutcome(request),
      stillCurrent: current,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
    session.user?.id ?? '',
  );
}

export function WorkspacePage() {
  const state = useMemo(makeState, []);
  useObserved(session, state);
  const { refresh } = useRunner();
  const [loadFailed, setLoadFailed] = useState(false);
  const [categories, setCategories] = useState<Category[]>([]);
  const [review, setReview] = useState<InventoryWorkspaceRequest | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [message, setMessage] = useState<WorkspaceMessage | null>(null);

  const open = async () => {
    setLoadFailed(false);
    try {
      const [opened, cats] = await Promise.all([state.open(), listCategories()]);
      if (opened) setCategories(cats);
    } catch {
      if (actionContext(PAGE)()) setLoadFailed(true);
    }
  };
  useEffect(() => {
    void open();
    return () => void state.leave();
  }, []);

  // A pending request holds the page until its outcome is known.
  useEffect(() => {
    if (!state.hasPending) return undefined;
    return router.acquireLeaveLock(() => toast.warning({ key: 'workspace.pendingLeave' }));
  }, [state.hasPending]);

  const draft = state.draft;
  const mode: WorkspaceMode = draft.mode;
  const known = useMemo(() => knownCodes(state.items), [state.items]);
  const editable = !state.hasPending && !busy;
  const setup = useSetupRows(state, known, setMessage);
  const count = useCountList(state, setMessage);

  const setMode = (next: WorkspaceMode) => {
    if (next !== mode) state.update({ mode: next });
  };

  /** After the catalogue changed: the scan maps, then the products the workspace shows. */
  const refreshItems = async () => {
    const current = actionContext(PAGE);
    const refreshed = await rebuildScanCatalogue().catch(() => false);
    if (!current()) return;
    if (!refreshed) toast.warning({ key: 'workspace.cacheRefreshFailed' });
    const items = await listStockCountProducts().catch(() => null);
    if (items && current()) {
      state.setItems(items);
      refresh();
    }
  };
  const csv = useWorkspaceCsv(setBusy, async () => {
    clearProductSearchCache();
    await refreshItems();
  });

  const scanHandler = useRef<(code: string) => void>(() => undefined);
  scanHandler.current = (code) => {
    if (!state.loaded || !editable) return;
    if (mode === 'setup') setup.scan(code);
    else count.scan(code);
  };
  useEffect(() => setInventoryScanTarget((code) => scanHandler.current(code)), []);

  // ---- review and apply --------------------------------------------------
  const startReview = () => {
    if (!state.loaded || !editable) return;
    setMessage(null);
    const outcome: ReviewOutcome =
      mode === 'setup' ? reviewSetup(uid(), draft.rows, known) : reviewCount(uid(), draft.counts, state.itemsById);
    if (outcome.kind === 'request') {
      setup.showErrors(new Map());
      setReview(outcome.request);
    } else if (outcome.kind === 'invalidRows') {
      setup.showErrors(outcome.rowErrors);
      setMessage({ key: 'workspace.checkRows', level: 'error' });
    } else if (outcome.kind === 'invalidCount' || outcome.kind === 'staleCount') {
      setMessage({
        key: outcome.kind === 'invalidCount' ? 'workspace.invalidCount' : 'workspace.staleEntry',
        level: 'error',
      });
      count.showInvalid(outcome.productId);
    } else {
      setMessage({ key: 'workspace.nothingToReview', level: 'info' });
    }
  };

  const afterOutcome = async (outcome: CommitOutcome) => {
    if (outcome.kind === 'dropped') return;
    if (outcome.kind === 'saved') {
      setMessage(null);
      toast.success({ key: 'workspace.saved', values: { count: outcome.result.changed } });
      await refreshItems();
    } else if (outcome.kind === 'stale') {
      setMessage({ key: 'workspace.staleEntry', level: 'error' });
    } else if (outcome.kind === 'conflict') {
      setMessage({
        key: outcome.identifier === 'barcode' ? 'editor.err.barcodeExists' : 'editor.err.skuExists',
        level: 'error',
      });
    } else if (outcome.kind === 'failed') {
      setMessage({ key: 'workspace.saveFailed', level: 'error' });
    }
  };

  /** Runs a save, a retry or an outcome check with the page held. */
  const holding = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };
  const apply = async () => {
    if (!review) return;
    const request = review;
    setReview(null);
    await holding(async () => afterOutcome(await state.apply(request)));
  };
  const retry = () => holding(async () => afterOutcome(await state.retry()));
  const checkOutcome = () =>
    holding(async () => {
      const outcome = await state.checkOutcome();
      if (outcome.kind === 'released') setMessage({ key: 'workspace.released', level: 'info' });
      else await afterOutcome(outcome);
    });
  const clearDraft = () => {
    setConfirmClear(false);
    if (mode === 'setup') state.update({ rows: [newSetupRow(uid())] });
    else state.update({ counts: {} });
    setup.showErrors(new Map());
  };

  useWorkspaceKeys({
    mode,
    setMode,
    review: startReview,
    focusStart: () => {
      if (mode === 'count') focusById('ws-search');
      else {
        const blank = draft.rows.find(isBlankRow) ?? draft.rows[0];
        if (blank) focusById(fieldId(blank.id, 'title'));
      }
    },
    focusBack: () => {
      if (mode === 'count') focusById('ws-search');
      else {
        const rowId = (document.activeElement as HTMLElement | null)?.dataset?.row;
        if (rowId) focusById(fieldId(rowId, 'title'));
      }
    },
    addRow: () => {
      if (!editable) return false;
      setup.addRowAndFocus();
      return true;
    },
  });

  if (loadFailed) {
    return (
      <section class="inv-page" id="workspace-page">
        <p class="co-error" role="alert" id="workspace-load-failed">
          {t('workspace.loadFailed')}
        </p>
        <button type="button" class="primary" onClick={() => void open()}>
          {t('common.retry')}
        </button>
      </section>
    );
  }
  if (!state.loaded) {
    return (
      <section class="inv-page" id="workspace-page">
        <p>{t('common.loading')}</p>
      </section>
    );
  }

  const saveText =
    state.saveStatus === 'saving'
      ? t('workspace.draftSaving')
      : state.saveStatus === 'failed'
        ? t('workspace.draftFailed')
        : state.saveStatus === 'saved'
          ? t('workspace.draftSaved')
          : '';
  const readyCount =
    mode === 'setup'
      ? draft.rows.filter((row) => !isBlankRow(row)).length
      : Object.values(draft.counts).filter((entry) => entry.value.trim() !== '').length;

  return (
    <section class="inv-page ws-page" id="workspace-page" data-mode={mode}>
      <InventoryNav />
      <header class="inv-header">
        <div>
          <h1>{t('workspace.title')}</h1>
          <p class="inv-hint">{t('workspace.subtitle')}</p>
        </div>
        <p class={`ws-save-status ${state.saveStatus}`} id="workspace-save-status" role="status">
          {saveText}
          {state.saveStatus === 'failed' && (
            <>
              {' '}
              <small>{t('workspace.draftFailedHint')}</small>{' '}
              <button type="button" id="workspace-save-retry" onClick={() => void state.saveNow()}>
                {t('common.retry')}
              </button>
            </>
          )}
        </p>
      </header>

      <WorkspaceTabs mode={mode} setMode={setMode} />

      {state.hasPending && (
        <div class="co-warning ws-pending" id="workspace-pending" role="alert">
          <p>{t('workspace.pendingLeave')}</p>
          <button type="button" class="primary" id="workspace-retry" disabled={busy} onClick={() => void retry()}>
            {t('workspace.retrySave')}
          </button>
          <button type="button" id="workspace-check-outcome" disabled={busy} onClick={() => void checkOutcome()}>
            {t('workspace.checkOutcome')}
          </button>
        </div>
      )}
      {message && (
        <p
          class={message.level === 'error' ? 'co-error' : 'inv-hint'}
          role={message.level === 'error' ? 'alert' : 'status'}
          id="workspace-message"
        >
          {t(message.key, message.values)}
        </p>
      )}

      {mode === 'setup' ? (
        <SetupPanel state={state} setup={setup} csv={csv} categories={categories} editable={editable} busy={busy} />
      ) : (
        <CountPanel state={state} count={count} categories={categories} editable={editable} />
      )}

      <footer class="ws-footer">
        <span>{t(mode === 'setup' ? 'workspace.readyProducts' : 'workspace.readyCounts', { count: readyCount })}</span>
        <button
          type="button"
          id="ws-clear"
          disabled={!editable || readyCount === 0}
          onClick={() => setConfirmClear(true)}
        >
          {t('workspace.clearDraft')}
        </button>
        <button type="button" class="primary" id="ws-review" disabled={!editable} onClick={startReview}>
          {t('workspace.review')}
        </button>
      </footer>

      {review && (
        <ReviewDialog review={review} state={state} onClose={() => setReview(null)} onApply={() => void apply()} />
      )}
      {confirmClear && (
        <Confirm
          id="ws-clear-confirm"
          title={t('workspace.clearDraft')}
          body={t('workspace.clearHint')}
          confirmLabel={t('workspace.clearDraft')}
          onConfirm={clearDraft}
          onCancel={() => setConfirmClear(false)}
        />
      )}
      {csv.preview && (
        <CsvPreviewDialog
          preview={csv.preview.result}
          busy={busy}
          onCancel={csv.cancelPreview}
          onConfirm={() => void csv.confirmImport()}
        />
      )}
    </section>
  );
}
