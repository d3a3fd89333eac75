// The reorder planner page: suggestions and the catalogue on one side, the
// order being planned on the other, saved orders below it. The flows live in
// ./reorderLogic; this view draws them, copies the summary and hands the
// order to the receive-stock screen.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { uid } from '../../lib/runtime';
import { formatMoney, formatQuantity } from '../../lib/checkout/text';
import { listProducts, searchProducts } from '../../lib/db/repositories/products.repo';
import {
  listReorderDrafts,
  listReorderSuggestions,
  saveReorderDraft,
  type ReorderDraft,
} from '../../lib/db/repositories/reorder.repo';
import { listSuppliers } from '../../lib/db/repositories/suppliers.repo';
import { router, session } from '../../shell/desktop';
import { DangerConfirm } from '../../ui/Modal';
import { Message } from '../../ui/bidi';
import { useObserved, useRunner } from '../../ui/useRunner';
import { InventoryNav } from '../../ui/InventoryNav';
import { mayHandOver, offerReorderHandoff, type HandoffContext } from '../receive-stock/reorderHandoff';
import { orderSummary, PAGE_STEP, ReorderController, SEARCH_DELAY_MS } from './reorderLogic';
import { ProductLibrary, type LibrarySource } from './ProductLibrary';
import { OrderPanel } from './OrderPanel';
import { DraftList } from './DraftList';
import '../inventory/inventory.css';
import './reorder.css';

export function ReorderPage() {
  useObserved(session);
  return <ReorderView key={session.generation} />;
}

function handoffContext(): HandoffContext {
  return {
    user: session.user,
    shiftId: session.shiftId,
    can: (p) => session.can(p),
    canVisitReceiveStock: () => router.canVisit('receive-stock'),
  };
}

function ReorderView() {
  const controller = useMemo(
    () =>
      new ReorderController({
        listReorderSuggestions: (date) => listReorderSuggestions(date),
        listReorderDrafts,
        saveReorderDraft,
        listSuppliers: () => listSuppliers(false),
        listProducts,
        searchProducts: (term, limit) => searchProducts(term, limit, false),
        uid: () => uid(),
        now: () => new Date(),
        session,
        log: (message, error) => console.warn(message, error),
      }),
    [],
  );
  const c = controller;
  const mounted = useRef(true);
  const { refresh, run } = useRunner(() => mounted.current);
  const [source, setSource] = useState<LibrarySource>('suggestions');
  const [term, setTerm] = useState('');
  const [shown, setShown] = useState(PAGE_STEP);
  const [draftTerm, setDraftTerm] = useState('');
  // What waits for the discard confirmation: a new order, or opening a saved one.
  const [confirmOpen, setConfirmOpen] = useState<{ draft: ReorderDraft | null; duplicate: boolean } | null>(null);

  useEffect(() => {
    mounted.current = true;
    void run(() => c.load());
    return () => {
      mounted.current = false;
    };
  }, []);

  // The catalogue search runs 150 ms after the last keystroke.
  useEffect(() => {
    setShown(PAGE_STEP);
    if (source !== 'catalogue') return undefined;
    const timer = setTimeout(() => void run(() => c.searchCatalogue(term)), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [term, source]);

  if (!session.can('manage_inventory')) {
    return (
      <div class="inv-page ro-page" id="reorder-page">
        <InventoryNav />
        <p class="co-error" role="alert">
          {t('reorder.denied')}
        </p>
      </div>
    );
  }
  if (c.loadFailed) {
    return (
      <div class="inv-page ro-page" id="reorder-page">
        <InventoryNav />
        <h1>{t('reorder.title')}</h1>
        <p class="co-error" role="alert" id="reorder-load-failed">
          {t('reorder.loadError')}
        </p>
        <button type="button" class="primary" onClick={() => void run(() => c.load())}>
          {t('common.retry')}
        </button>
      </div>
    );
  }
  if (!c.loaded) return <p class="inv-page">{t('common.loading')}</p>;

  const money = (minor: number) => formatMoney(minor, currentLocale());
  const quantity = (milli: number) => formatQuantity(milli, currentLocale());
  const order = c.order;
  const canReceive = mayHandOver(handoffContext());

  const copy = () => {
    const text = orderSummary(order, c.supplierName(order.supplierId), { t, money, quantity });
    if (text === null) {
      c.notice = { key: 'reorder.invalidLines', kind: 'error' };
      refresh();
      return;
    }
    // Written here, inside the click: the webview refuses the clipboard outside the user's gesture.
    let written: Promise<void>;
    try {
      written = navigator.clipboard.writeText(text);
    } catch (error) {
      written = Promise.reject(error);
    }
    written.then(
      () => {
        if (!mounted.current) return;
        c.notice = { key: 'reorder.copied', kind: 'success' };
        refresh();
      },
      (error: unknown) => {
        console.warn('[reorder] clipboard write failed', error);
        if (!mounted.current) return;
        c.notice = { key: 'reorder.copyError', kind: 'error' };
        refresh();
      },
    );
  };

  const prepareReceiving = async () => {
    const handed = await c.prepareReceiving();
    if (!handed || !mounted.current) return;
    // The slot is filled only once the page really opened.
    if (router.go('receive-stock')) offerReorderHandoff(handoffContext(), handed);
  };

  const newOrder = () => {
    if (c.dirty()) setConfirmOpen({ draft: null, duplicate: false });
    else {
      c.newOrder();
      refresh();
    }
  };

  const openDraft = (draft: ReorderDraft, duplicate: boolean) => {
    if (c.dirty()) setConfirmOpen({ draft, duplicate });
    else {
      c.openDraft(draft, duplicate);
      refresh();
    }
  };

  return (
    <div class="inv-page ro-page" id="reorder-page">
      <InventoryNav />
      <header class="inv-header">
        <div>
          <h1>{t('reorder.title')}</h1>
          <p class="inv-hint">{t('reorder.subtitle')}</p>
        </div>
      </header>

      {c.notice && (
        <p
          class={`ro-notice ${c.notice.kind}`}
          id="reorder-notice"
          role={c.notice.kind === 'error' ? 'alert' : 'status'}
        >
          {c.notice.values ? <Message k={c.notice.key} values={c.notice.values} /> : t(c.notice.key)}
        </p>
      )}

      <div class="ro-body">
        <ProductLibrary
          c={c}
          refresh={refresh}
          source={source}
          setSource={setSource}
          term={term}
          setTerm={setTerm}
          shown={shown}
          setShown={setShown}
        />

        <div class="ro-side">
          <OrderPanel
            c={c}
            refresh={refresh}
            run={run}
            canReceive={canReceive}
            onNew={newOrder}
            copy={copy}
            prepareReceiving={prepareReceiving}
          />

          <DraftList c={c} draftTerm={draftTerm} setDraftTerm={setDraftTerm} openDraft={openDraft} />
        </div>
      </div>

      {confirmOpen && (
        <DangerConfirm
          id="ro-discard"
          title={t('reorder.discardTitle')}
          body={t('reorder.discardHint')}
          confirmId="ro-discard-confirm"
          confirmLabel={t('reorder.discardChanges')}
          cancelLabel={t('reorder.keepEditing')}
          primary
          onCancel={() => setConfirmOpen(null)}
          onConfirm={() => {
            if (confirmOpen.draft === null) c.newOrder();
            else c.openDraft(confirmOpen.draft, confirmOpen.duplicate);
            setConfirmOpen(null);
          }}
        />
      )}
    </div>
  );
}
