// The purchasing part of the inventory page: its entry points (receive stock,
// return to supplier, the two supplier dialogs), the recent and archived
// purchases with their return, void, archive and restore actions, and the
// supplier stock returns recorded without a receipt. Every action needs
// manage_inventory and is dropped when the page, the employee or the shift
// changed while it ran.
import { useEffect, useRef, useState } from 'preact/hooks';
import { localeDigits, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import {
  archivePurchase,
  listPurchases,
  unarchivePurchase,
  voidPurchase,
  type PurchaseListRow,
} from '../../lib/db/repositories/purchases.repo';
import {
  getSupplierStockReturn,
  listSupplierStockReturns,
  type SupplierStockReturnDetail,
  type SupplierStockReturnRow,
} from '../../lib/db/repositories/supplierReturns.repo';
import { DialogActions, Modal } from '../../ui/Modal';
import { router, session } from '../../shell/desktop';
import { Amount, Message, Num } from '../../ui/bidi';
import { actionContext } from '../../ui/catalogueGuard';
import { ScrollTable } from '../../ui/ScrollTable';
import { AmountCell, QuantityCell, TextCell } from '../../ui/cells';
import { RetryNote } from '../../ui/RetryNote';
import { PurchaseReturnDialog, StockReturnDialog } from './ReturnDialogs';
import { SupplierAccountsDialog } from './SupplierAccountsDialog';
import { SupplierManagementDialog } from './SupplierManagementDialog';
import { purchaseViewAfterLoad, type PurchaseView } from './supplierLogic';
import './suppliers.css';

export const RECENT_PURCHASES = 8;
export const ARCHIVED_PURCHASES = 50;
export const STOCK_RETURNS = 20;

type Dialog =
  | { kind: 'stock-return' | 'manage' | 'accounts' }
  | { kind: 'return'; purchase: PurchaseListRow }
  | { kind: 'void'; purchase: PurchaseListRow; reason: string; problem: string | null }
  | { kind: 'return-detail'; detail: SupplierStockReturnDetail | null };

export function PurchaseSections(props: {
  view: PurchaseView;
  onView(view: PurchaseView): void;
  /** After a change that also moves products' stock or cost. */
  onCatalogueChange(): void;
}) {
  const [recent, setRecent] = useState<PurchaseListRow[] | null>(null);
  const [archived, setArchived] = useState<PurchaseListRow[]>([]);
  const [purchasesFailed, setPurchasesFailed] = useState(false);
  const [returns, setReturns] = useState<SupplierStockReturnRow[] | null>(null);
  const [returnsFailed, setReturnsFailed] = useState(false);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [busy, setBusy] = useState(false);
  const purchaseLoads = useRef(0);
  const returnLoads = useRef(0);
  const viewRef = useRef(props.view);
  viewRef.current = props.view;

  const loadPurchases = async () => {
    const load = ++purchaseLoads.current;
    const current = actionContext('inventory');
    setPurchasesFailed(false);
    try {
      const [r, a] = await Promise.all([
        listPurchases(RECENT_PURCHASES),
        listPurchases(ARCHIVED_PURCHASES, { archived: true }),
      ]);
      if (load !== purchaseLoads.current || !current()) return;
      setRecent(r);
      setArchived(a);
      const next = purchaseViewAfterLoad(viewRef.current, r.length, a.length);
      if (next !== viewRef.current) props.onView(next);
    } catch (error) {
      console.warn('[inventory] purchases failed to load', error);
      if (load === purchaseLoads.current && current()) setPurchasesFailed(true);
    }
  };
  const loadReturns = async () => {
    const load = ++returnLoads.current;
    const current = actionContext('inventory');
    setReturnsFailed(false);
    try {
      const rows = await listSupplierStockReturns(STOCK_RETURNS);
      if (load === returnLoads.current && current()) setReturns(rows);
    } catch (error) {
      console.warn('[inventory] supplier returns failed to load', error);
      if (load === returnLoads.current && current()) setReturnsFailed(true);
    }
  };
  const reloadAll = () => {
    props.onCatalogueChange();
    void loadPurchases();
    void loadReturns();
  };
  useEffect(() => {
    void loadPurchases();
    void loadReturns();
  }, []);

  const archive = async (purchase: PurchaseListRow, restore: boolean) => {
    if (busy) return;
    const current = actionContext('inventory');
    setBusy(true);
    try {
      await (restore ? unarchivePurchase : archivePurchase)(purchase.id, session.user?.id ?? '');
      if (!current()) return;
      toast.success({
        key: restore ? 'purchases.restored' : 'purchases.archived',
        values: { number: purchase.purchase_no },
      });
      reloadAll();
    } catch (error) {
      console.warn('[inventory] purchase archive or restore failed', error);
      if (current()) toast.error({ key: 'common.unexpectedError' });
    } finally {
      setBusy(false);
    }
  };

  const confirmVoid = async () => {
    if (dialog?.kind !== 'void' || busy) return;
    const { purchase } = dialog;
    const reason = dialog.reason.trim();
    if (reason === '') return setDialog({ ...dialog, problem: 'purchases.voidReasonRequired' });
    const current = actionContext('inventory');
    setBusy(true);
    try {
      await voidPurchase(purchase.id, session.user?.id ?? '', reason);
      if (!current()) return;
      setDialog(null);
      toast.success({ key: 'purchases.voided', values: { number: purchase.purchase_no } });
      reloadAll();
    } catch (error) {
      console.warn('[inventory] purchase not voided', error);
      if (current()) setDialog({ ...dialog, problem: 'purchases.voidFailed' });
    } finally {
      setBusy(false);
    }
  };

  const openReturn = async (returnId: string) => {
    const current = actionContext('inventory');
    try {
      const detail = await getSupplierStockReturn(returnId);
      if (current()) setDialog({ kind: 'return-detail', detail });
    } catch (error) {
      console.warn('[inventory] supplier return failed to load', error);
      if (current()) setDialog({ kind: 'return-detail', detail: null });
    }
  };

  const canManage = session.can('manage_inventory');
  const list = props.view === 'archived' ? archived : (recent ?? []);
  const close = () => setDialog(null);

  return (
    <>
      <section class="inv-panel" id="inventory-purchasing">
        <h2>{t('inventory.purchaseHistory')}</h2>
        {canManage && (
          <div class="inv-toolbar sup-entry-points">
            {router.canVisit('receive-stock') && (
              <button type="button" class="primary" id="inventory-receive" onClick={() => router.go('receive-stock')}>
                {t('inventory.receiveStock')}
              </button>
            )}
            <button type="button" id="inventory-stock-return" onClick={() => setDialog({ kind: 'stock-return' })}>
              {t('inventory.stockReturnAction')}
            </button>
            {session.can('manage_suppliers') && (
              <button type="button" id="inventory-manage-suppliers" onClick={() => setDialog({ kind: 'manage' })}>
                {t('inventory.manageSuppliers')}
              </button>
            )}
            {session.can('manage_supplier_payments') && (
              <button type="button" id="inventory-supplier-accounts" onClick={() => setDialog({ kind: 'accounts' })}>
                {t('suppliers.accountsTitle')}
              </button>
            )}
          </div>
        )}
        <div class="inv-stock-filters" role="group" aria-label={t('inventory.purchaseHistory')}>
          <button
            type="button"
            id="purchases-recent"
            class={props.view === 'recent' ? 'on' : ''}
            aria-pressed={props.view === 'recent'}
            onClick={() => props.onView('recent')}
          >
            {t('inventory.recentPurchases')}
          </button>
          <button
            type="button"
            id="purchases-archived"
            class={props.view === 'archived' ? 'on' : ''}
            aria-pressed={props.view === 'archived'}
            onClick={() => props.onView('archived')}
          >
            {t('inventory.purchaseArchive')} <bdi class="inv-count">{localeDigits(archived.length)}</bdi>
          </button>
        </div>
        {purchasesFailed ? (
          <RetryNote id="purchases-failed" message={t('purchases.loadFailed')} onRetry={() => void loadPurchases()} />
        ) : recent === null ? (
          <p>{t('common.loading')}</p>
        ) : list.length === 0 ? (
          <p class="inv-hint" id="purchases-empty">
            {t(props.view === 'archived' ? 'inventory.purchaseArchiveEmpty' : 'purchases.noRecent')}
          </p>
        ) : (
          <ScrollTable
            id="purchases-list"
            headers={[
              '#',
              t('inventory.supplier'),
              t('purchases.lines'),
              t('inventory.purchaseReturned'),
              t('inventory.purchasePaymentStatus'),
              t('common.total'),
              null,
            ]}
          >
            {list.map((p) => (
              <tr key={p.id} data-purchase={p.id} class={p.status === 'voided' ? 'inactive' : ''}>
                <td>
                  <Num>#{p.purchase_no}</Num>
                </td>
                <td>
                  <bdi>{p.supplier_name}</bdi>
                </td>
                <td class="inv-num">
                  <Num>{p.line_count}</Num>
                </td>
                <td class="inv-num">{p.returned_total === 0 ? '—' : <Amount minor={p.returned_total} />}</td>
                <td>{t(`inventory.purchasePayment.${p.payment_status}`)}</td>
                <td class="inv-num">
                  <Amount minor={p.total} />
                </td>
                <td class="inv-actions">
                  {canManage && p.archived_at !== null ? (
                    <button type="button" data-action="restore" disabled={busy} onClick={() => void archive(p, true)}>
                      {t('inventory.purchaseUnarchive')}
                    </button>
                  ) : canManage && p.status === 'received' ? (
                    <>
                      <button
                        type="button"
                        data-action="return"
                        disabled={busy}
                        onClick={() => setDialog({ kind: 'return', purchase: p })}
                      >
                        {t('purchases.returnStock')}
                      </button>
                      <button
                        type="button"
                        data-action="void"
                        class="danger"
                        disabled={busy}
                        onClick={() => setDialog({ kind: 'void', purchase: p, reason: '', problem: null })}
                      >
                        {t('purchases.void')}
                      </button>
                      <button
                        type="button"
                        data-action="archive"
                        disabled={busy}
                        onClick={() => void archive(p, false)}
                      >
                        {t('inventory.purchaseArchiveAction')}
                      </button>
                    </>
                  ) : p.status === 'voided' ? (
                    <span class="inv-status muted">{t('inventory.purchaseStatusVoided')}</span>
                  ) : null}
                </td>
              </tr>
            ))}
          </ScrollTable>
        )}
      </section>

      <section class="inv-panel" id="inventory-stock-returns">
        <h2>{t('inventory.stockReturnHistory')}</h2>
        {returnsFailed ? (
          <RetryNote message={t('purchases.returnsFailed')} onRetry={() => void loadReturns()} />
        ) : returns === null ? (
          <p>{t('common.loading')}</p>
        ) : returns.length === 0 ? (
          <p class="inv-hint" id="stock-returns-empty">
            {t('purchases.noStockReturns')}
          </p>
        ) : (
          <ScrollTable
            id="stock-returns-list"
            headers={[
              '#',
              t('inventory.supplier'),
              t('supplierReturns.reason'),
              t('purchases.stockValue'),
              t('inventory.stockReturnCredit'),
              null,
            ]}
          >
            {returns.map((r) => (
              <tr key={r.returnId} data-return={r.returnId}>
                <td>
                  <Num>#{r.returnNo}</Num>
                </td>
                <td>
                  <bdi>{r.supplierName}</bdi>
                </td>
                <td>
                  <bdi>{r.reason}</bdi>
                </td>
                <td class="inv-num">
                  <Amount minor={r.inventoryValue} />
                </td>
                <td class="inv-num">
                  <Amount minor={r.supplierCredit} />
                </td>
                <td class="inv-actions">
                  <button type="button" data-action="view" onClick={() => void openReturn(r.returnId)}>
                    {t('inventory.stockReturnView')}
                  </button>
                </td>
              </tr>
            ))}
          </ScrollTable>
        )}
      </section>

      {dialog?.kind === 'stock-return' && (
        <StockReturnDialog
          open
          onClose={close}
          onRecorded={() => {
            close();
            reloadAll();
          }}
        />
      )}
      {dialog?.kind === 'return' && (
        <PurchaseReturnDialog
          open
          purchase={dialog.purchase}
          onClose={close}
          onRecorded={() => {
            close();
            reloadAll();
          }}
        />
      )}
      {dialog?.kind === 'manage' && <SupplierManagementDialog open onClose={close} onChange={() => reloadAll()} />}
      {dialog?.kind === 'accounts' && (
        <SupplierAccountsDialog open onClose={close} onChange={() => void loadPurchases()} />
      )}
      {dialog?.kind === 'void' && (
        <Modal
          id="purchase-void"
          editor
          title={<Message k="purchases.voidTitle" values={{ number: <Num>{dialog.purchase.purchase_no}</Num> }} />}
          busy={busy}
          onClose={close}
          actions={
            <DialogActions
              onCancel={close}
              cancelId="purchase-void-cancel"
              cancelDisabled={busy}
              confirmClass="primary danger"
              confirmId="purchase-void-confirm"
              confirmDisabled={busy}
              confirmLabel={t('purchases.void')}
              onConfirm={() => void confirmVoid()}
            />
          }
        >
          <p>{t('purchases.voidBody')}</p>
          <label class="inv-field">
            <span>{t('inventory.purchaseVoidReason')}</span>
            <input
              id="purchase-void-reason"
              autoFocus
              value={dialog.reason}
              onInput={(e) => setDialog({ ...dialog, reason: (e.target as HTMLInputElement).value, problem: null })}
            />
          </label>
          {dialog.problem && (
            <p class="form-error" role="alert" id="purchase-void-error">
              {t(dialog.problem)}
            </p>
          )}
        </Modal>
      )}
      {dialog?.kind === 'return-detail' && (
        <Modal
          id="stock-return-detail"
          title={
            dialog.detail ? (
              <Message k="purchases.stockReturnTitle" values={{ number: <Num>{dialog.detail.returnNo}</Num> }} />
            ) : (
              t('inventory.stockReturnHistory')
            )
          }
          wide
          onClose={close}
          actions={
            <button type="button" id="stock-return-detail-close" onClick={close}>
              {t('common.close')}
            </button>
          }
        >
          {dialog.detail === null ? (
            <p class="form-error" role="alert" id="stock-return-detail-missing">
              {t('purchases.stockReturnUnavailable')}
            </p>
          ) : (
            <>
              <p class="inv-hint sup-parts">
                <bdi>{dialog.detail.supplierName}</bdi>
                <bdi>{dialog.detail.reason}</bdi>
                {dialog.detail.supplierReference && <bdi>{dialog.detail.supplierReference}</bdi>}
              </p>
              <ScrollTable
                id="stock-return-detail-lines"
                headers={[
                  t('inventory.col.title'),
                  t('supplierReturns.quantity'),
                  t('inventory.unitCost'),
                  t('supplierReturns.amount'),
                ]}
              >
                {dialog.detail.items.map((item) => (
                  <tr key={item.productId}>
                    <TextCell text={item.title} />
                    <QuantityCell milli={item.qtyMilli} unit={item.unit} />
                    <AmountCell minor={item.unitCost} />
                    <AmountCell minor={item.lineTotal} />
                  </tr>
                ))}
              </ScrollTable>
              <p class="sup-total sup-parts">
                <span>
                  {t('purchases.stockValue')}: <Amount minor={dialog.detail.inventoryValue} />
                </span>
                <span>
                  {t('inventory.stockReturnCredit')}: <Amount minor={dialog.detail.supplierCredit} />
                </span>
              </p>
              <p class="form-hint">{t('purchases.creditReducedBalance')}</p>
            </>
          )}
        </Modal>
      )}
    </>
  );
}
