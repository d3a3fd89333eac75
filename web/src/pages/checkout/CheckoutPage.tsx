// The checkout page: it composes the search input, the cart, the sale
// summary with the payment dialog, the shift's history and the keyboard
// shortcuts, each in its own file, and holds what they share: the open
// dialog, the selected line and the page's entry and exit. Decisions live in
// the checkout modules; this page wires them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import type { CheckoutAction } from '../../lib/checkout/keys';
import { SALE_MODE, toggleMode } from '../../lib/checkout/modes';
import type { CartSnapshot } from '../../lib/checkout/types';
import type { SaleSummary } from '../../lib/db/repositories/sales.repo';
import { getSetting } from '../../lib/db/repositories/settings.repo';
import { router, session } from '../../shell/desktop';
import { Confirm } from '../../ui/Modal';
import { ArchiveSaleDialog } from './dialogs/ReversalDialogs';
import { PaymentDialogView } from './PaymentDialogView';
import { CartTable, canVoid, useQuantityEntries } from './CheckoutCart';
import { HistoryDialog, HistoryPanel, useShiftHistory } from './CheckoutHistory';
import {
  DiscountDialog,
  SaleBanner,
  SaleSummaryPanel,
  useAttachedCustomer,
  type SaleBannerState,
} from './CheckoutPayment';
import { CheckoutSearch, ModeBar, useCheckoutSearch } from './CheckoutSearch';
import { HeldDialog, RecoveryDialog, useRecoveryOffer } from './HeldCarts';
import { useCheckoutShortcuts } from './checkoutShortcuts';
import { checkoutCart, checkoutInput, pageState, paymentDialog } from './services';
import { useObserved } from '../../ui/useRunner';
import './checkout.css';

type Dialog =
  | null
  | { kind: 'payment' }
  | { kind: 'held' }
  | { kind: 'recovery'; draft: CartSnapshot | null; error: boolean }
  | { kind: 'discount'; target: 'line' | 'cart'; index: number }
  | { kind: 'cancel' }
  | { kind: 'history' }
  | { kind: 'archive'; sale: SaleSummary };

/** The modes a cart starts in: returns stay on for a cart that only gives back. */
const startingModes = () =>
  checkoutCart.isReturnOnly ? { quantity: 'off' as const, return: 'sticky' as const } : SALE_MODE;

/** The same user, shift and page as when an action started. */
const stillHere = () => {
  const user = session.user;
  const shift = session.shiftId;
  return () =>
    session.user === user && session.shiftId === shift && router.current === 'checkout' && session.can('page_checkout');
};

export function CheckoutPage() {
  const cart = checkoutCart;
  const input = checkoutInput;
  useObserved(cart, input, session);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [selected, setSelected] = useState(-1);
  const [flash, setFlash] = useState<string | null>(null);
  const [banner, setBanner] = useState<SaleBannerState | null>(null);
  const [autoPrint, setAutoPrint] = useState(false);
  const search = useCheckoutSearch();
  const quantities = useQuantityEntries(stillHere);
  const generation = useRef(cart.generation);
  const signedIn = session.user;
  const focusSearch = search.focus;

  // Page entry and exit.
  useEffect(() => {
    pageState.shown = true;
    const requested = session.takePendingRequest<string>('return');
    if (requested === 'start') input.setModes({ quantity: 'off', return: 'sticky' });
    else input.setModes(startingModes());
    void getSetting('auto_print_receipt').then(
      (v) => setAutoPrint(v !== '0'),
      () => setAutoPrint(true),
    );
    pageState.onLineAdded = (lineId, open) => {
      setFlash(lineId);
      setTimeout(() => setFlash((f) => (f === lineId ? null : f)), 2000);
      search.clear();
      if (open) quantities.openFor(lineId);
      else focusSearch();
    };
    focusSearch();
    return () => {
      pageState.shown = false;
      quantities.mergeOpen();
      input.setModes(SALE_MODE);
      search.cancel();
    };
  }, []);

  // Whenever the cart is replaced, the page's transient state goes with it.
  useEffect(() => {
    if (generation.current !== cart.generation) {
      generation.current = cart.generation;
      quantities.reset();
      setSelected(-1);
      search.clear();
      input.setMultiplier(1);
    }
  });

  // Recovery of a saved cart for a new (employee, shift) pair, the shift's
  // history and the attached customer.
  const recovery = useRecoveryOffer((draft, error) => setDialog({ kind: 'recovery', draft, error }));
  const { history, reload: loadHistory } = useShiftHistory(stillHere);
  const customer = useAttachedCustomer(stillHere);

  // Leaving the checkout is blocked while an attempt may have been recorded.
  useEffect(() => {
    if (!paymentDialog.blocksLeaving) return undefined;
    return router.acquireLeaveLock(() => toast.warning({ key: 'checkoutui.pay.retryPending' }));
  }, [paymentDialog.blocksLeaving]);

  const openTender = async () => {
    if (cart.recoveryPending || cart.transitionBusy || dialog || cart.isEmpty || !cart.hasContext) return;
    // A return-only cart is a refund; one that gives nothing back has nothing to tender.
    if (cart.isReturnOnly && cart.totals.total >= 0) return;
    await cart.flushDrafts();
    if (!(await quantities.commitAll())) return;
    paymentDialog.openFor();
    setDialog({ kind: 'payment' });
  };

  const hold = async () => {
    if (cart.isEmpty || !session.shiftId) return;
    await cart.flushDrafts();
    if (!(await quantities.commitAll())) return;
    try {
      await cart.hold();
      toast.success({ key: 'checkoutui.held' });
    } catch {
      toast.error({ key: 'checkoutui.genericError' });
    }
  };

  const undo = () => {
    if (cart.undoDraft()) toast.info({ key: 'checkoutui.draftUndone' });
  };

  const toggle = (which: 'quantity' | 'return', sticky: boolean) => {
    if (which === 'return' && !session.can('refund_sale')) return;
    const next = toggleMode(input.modes, which, sticky);
    if (which === 'return' && next.return !== 'off' && cart.isEmpty) cart.setCartDiscount(0);
    input.setModes(next);
  };

  const removeSelected = () => {
    const line = cart.lines[selected];
    if (line && canVoid(line.isReturn === true)) cart.removeLine(selected);
  };

  const run = (action: CheckoutAction) => {
    switch (action) {
      case 'focusSearch':
      case 'customerSearch':
        return search.prompt(action === 'customerSearch');
      case 'lineDiscount': {
        const index = selected >= 0 ? selected : cart.lines.length - 1;
        if (cart.lines[index] && !cart.lines[index].isReturn) setDialog({ kind: 'discount', target: 'line', index });
        return;
      }
      case 'quantityOnce':
        return toggle('quantity', false);
      case 'quantitySticky':
        return toggle('quantity', true);
      case 'returnOnce':
        return toggle('return', false);
      case 'returnSticky':
        return toggle('return', true);
      case 'hold':
        return void hold();
      case 'recall':
        return setDialog({ kind: 'held' });
      case 'tender':
        return void openTender();
      case 'removeLine':
        return removeSelected();
      case 'undo':
        return undo();
      default:
        return;
    }
  };

  useCheckoutShortcuts({
    selected,
    dialogOpen: dialog !== null,
    run,
    onCancelBill: () => canVoid(cart.isReturnOnly) && setDialog({ kind: 'cancel' }),
    canType: () => search.ref.current !== null,
    type: search.typeKey,
  });

  const lineDiscount = (index: number) => setDialog({ kind: 'discount', target: 'line', index });

  return (
    <div class="co-page" id="checkout-page" data-generation={cart.generation}>
      <section>
        {banner && <SaleBanner banner={banner} />}
        <CheckoutSearch search={search} />
        {cart.draftError !== null && <p class="co-warning">{t('checkoutui.draftNotSaved')}</p>}
        <ModeBar onToggle={toggle} onUndo={undo} />
        <h2>{t('checkoutui.currentCart')}</h2>
        {cart.isEmpty ? (
          <p id="cart-empty">{t('checkoutui.emptyCart')}</p>
        ) : (
          <CartTable
            quantities={quantities}
            selected={selected}
            onSelect={setSelected}
            flash={flash}
            onLineDiscount={lineDiscount}
            focusSearch={focusSearch}
          />
        )}
      </section>
      <aside>
        <SaleSummaryPanel
          customer={customer}
          onChangeCustomer={() => run('customerSearch')}
          onCartDiscount={() => setDialog({ kind: 'discount', target: 'cart', index: -1 })}
          onRecall={() => setDialog({ kind: 'held' })}
          onHold={() => void hold()}
          onPay={() => void openTender()}
        />
        <HistoryPanel
          history={history}
          onReload={loadHistory}
          onArchive={(sale) => setDialog({ kind: 'archive', sale })}
          onViewAll={() => setDialog({ kind: 'history' })}
        />
      </aside>

      {dialog?.kind === 'payment' && (
        <PaymentDialogView
          autoPrint={autoPrint}
          onClose={() => {
            setDialog(null);
            const sale = paymentDialog.lastSale;
            if (sale) {
              paymentDialog.lastSale = null;
              setBanner({ receipt: sale.receiptNo, change: sale.changeGiven, saleId: sale.saleId });
              setTimeout(() => setBanner((b) => (b?.saleId === sale.saleId ? null : b)), 6000);
            }
            if (paymentDialog.lastReturn) paymentDialog.lastReturn = null;
            loadHistory();
            focusSearch();
          }}
        />
      )}
      {dialog?.kind === 'held' && <HeldDialog onClose={() => setDialog(null)} onBeforeHold={quantities.commitAll} />}
      {dialog?.kind === 'recovery' && (
        <RecoveryDialog
          draft={dialog.draft}
          error={dialog.error}
          onDone={(restored) => {
            setDialog(null);
            if (restored) input.setModes(startingModes());
          }}
          onRetry={() => {
            recovery.retry();
            setDialog(null);
          }}
        />
      )}
      {dialog?.kind === 'discount' && (
        <DiscountDialog target={dialog.target} index={dialog.index} onClose={() => setDialog(null)} />
      )}
      {dialog?.kind === 'cancel' && (
        <Confirm
          id="cancel-bill"
          title={t('checkoutui.cancelBillTitle')}
          body={t('checkoutui.cancelBillBody')}
          confirmLabel={t('common.confirm')}
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            if (canVoid(cart.isReturnOnly)) cart.clear();
            setDialog(null);
          }}
        />
      )}
      {dialog?.kind === 'history' && <HistoryDialog onClose={() => setDialog(null)} />}
      {dialog?.kind === 'archive' && (
        <ArchiveSaleDialog
          sale={dialog.sale}
          onClose={() => setDialog(null)}
          onDone={() => {
            setDialog(null);
            loadHistory();
          }}
        />
      )}
      <span hidden>{signedIn?.id}</span>
    </div>
  );
}
