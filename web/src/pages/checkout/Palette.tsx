// The command palette (Ctrl+K): products, customers, receipts for a linked
// return, pages and cart actions at the checkout; a management search
// elsewhere for managers.
import { render, type ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { PALETTE_DELAY_MS, parsePaletteTerm, type PaletteQuery } from '../../lib/checkout/palette';
import { moveHighlight } from '../../lib/checkout/search';
import type { CartProduct } from '../../lib/checkout/types';
import { searchProducts } from '../../lib/db/repositories/productSearch';
import { searchCustomers, type CustomerRecord } from '../../lib/db/repositories/customers.repo';
import { searchSalesForReturn } from '../../lib/db/repositories/returns.repo';
import type { SaleSummary } from '../../lib/db/repositories/sales.repo';
import { PAGES, type PageId } from '../../shell/router';
import { router, session, shellStore } from '../../shell/desktop';
import { isWeightProduct } from '../../lib/checkout/cart';
import { checkoutCart, checkoutInput } from './services';
import { useObserved } from '../../ui/useRunner';
import { Amount, Num, Sep } from '../../ui/bidi';
import { foldArabicLetters } from '../../lib/domain/util';
import { openLinkedReturnDialog } from './LinkedReturnDialogView';

type Entry =
  | { kind: 'product'; product: CartProduct; count: number }
  | { kind: 'customer'; customer: CustomerRecord }
  | { kind: 'receipt'; sale: SaleSummary }
  | { kind: 'page'; page: PageId; labelKey: string }
  | { kind: 'action'; action: 'startReturn' | 'hold' | 'undo' };

function atCheckout(): boolean {
  return router.current === 'checkout' && session.shiftId !== null;
}

function management(): boolean {
  const role = session.user?.role;
  return !atCheckout() && (role === 'manager' || role === 'admin') && session.can('page_dashboard');
}

async function lookup(query: PaletteQuery): Promise<Entry[]> {
  if (query.kind === 'returnSearch') {
    if (!session.can('refund_sale')) return [];
    return (await searchSalesForReturn(query.term, 5)).map((sale) => ({ kind: 'receipt' as const, sale }));
  }
  if (query.kind === 'quantity') {
    if (!atCheckout()) return [];
    return ((await searchProducts(query.term, 5)) as CartProduct[]).map((product) => ({
      kind: 'product' as const,
      product,
      count: query.count,
    }));
  }
  const manager = management();
  const [products, customers, receipts] = await Promise.all([
    !manager || session.can('manage_inventory') ? searchProducts(query.term, 5) : Promise.resolve([]),
    searchCustomers(query.term, 5),
    !manager && session.can('refund_sale')
      ? searchSalesForReturn(query.term, 5).then((r) => r.filter((s) => s.status === 'completed'))
      : Promise.resolve([]),
  ]);
  // Page names are matched as products are: Arabic letter variants folded.
  const term = foldArabicLetters(query.term.toLowerCase());
  const pages = PAGES.filter(
    (p) => router.canVisit(p.id) && foldArabicLetters(t(p.labelKey).toLowerCase()).includes(term),
  ).map((p) => ({
    kind: 'page' as const,
    page: p.id,
    labelKey: p.labelKey,
  }));
  const actions: Entry[] = [];
  if (!manager) {
    if (session.can('refund_sale')) actions.push({ kind: 'action', action: 'startReturn' });
    if (!checkoutCart.isEmpty && !checkoutCart.recoveryPending) actions.push({ kind: 'action', action: 'hold' });
    actions.push({ kind: 'action', action: 'undo' });
  }
  return [
    ...(products as CartProduct[]).map((product) => ({ kind: 'product' as const, product, count: 1 })),
    ...customers.map((customer) => ({ kind: 'customer' as const, customer })),
    ...receipts.map((sale) => ({ kind: 'receipt' as const, sale })),
    ...pages,
    ...actions,
  ];
}

const ACTION_KEYS = {
  startReturn: 'checkoutui.startReturn',
  hold: 'checkoutui.holdCurrent',
  undo: 'checkoutui.undoLast',
} as const;

async function choose(entry: Entry): Promise<void> {
  const manager = management();
  switch (entry.kind) {
    case 'product': {
      if (manager) {
        session.setPendingRequest('productEdit', entry.product.id);
        router.go('inventory');
        return;
      }
      if (checkoutCart.recoveryPending) {
        toast.warning({ key: 'checkoutui.restoreFirst' });
        return;
      }
      if (!session.shiftId) return;
      const result = await checkoutCart.addProductWhenAvailable(entry.product, {
        qtyMilli: entry.count * 1000,
        isWeightLine: isWeightProduct(entry.product),
        isReturn: checkoutInput.returnMode,
      });
      if (result.status === 'added')
        toast.success({ key: 'checkoutui.addedCount', values: { count: entry.count, item: entry.product.title } });
      else if (result.status === 'out-of-stock') toast.warning({ key: 'checkoutui.noStock' });
      else if (result.status === 'invalid') toast.error({ key: 'checkoutui.cannotAdd' });
      return;
    }
    case 'customer':
      if (manager) {
        router.go('customers');
        return;
      }
      if (checkoutCart.recoveryPending) {
        toast.warning({ key: 'checkoutui.restoreFirst' });
        return;
      }
      if (checkoutCart.setCustomer(entry.customer.id))
        toast.success({ key: 'checkoutui.customerAttached', values: { name: entry.customer.name } });
      return;
    case 'receipt':
      if (session.shiftId && session.can('view_reports') && session.can('refund_sale') && router.go('reports')) {
        void openLinkedReturnDialog(entry.sale.id, entry.sale.receipt_no);
      }
      return;
    case 'page':
      router.go(entry.page);
      return;
    case 'action':
      if (entry.action === 'startReturn') {
        session.setPendingRequest('return', 'start');
        if (router.current === 'checkout') checkoutInput.setModes({ quantity: 'off', return: 'sticky' });
        else router.go('checkout');
      } else if (entry.action === 'hold') {
        await checkoutCart.hold().then(
          () => toast.success({ key: 'checkoutui.held' }),
          () => toast.error({ key: 'checkoutui.genericError' }),
        );
      } else if (checkoutCart.undoDraft()) {
        toast.info({ key: 'checkoutui.draftUndone' });
      }
  }
}

function label(entry: Entry): ComponentChildren {
  switch (entry.kind) {
    case 'product':
      return (
        <>
          {entry.count > 1 && <Num>{`${entry.count} ×`}</Num>} {entry.product.title}
          <Sep />
          <Amount minor={entry.product.selling_price} />
        </>
      );
    case 'customer':
      return (
        <>
          {entry.customer.name}
          <Sep />
          <Num>{entry.customer.phone ?? ''}</Num>
        </>
      );
    case 'receipt':
      return (
        <>
          <Num>#{entry.sale.receipt_no}</Num>
          <Sep />
          <Amount minor={entry.sale.total} />
        </>
      );
    case 'page':
      return t(entry.labelKey);
    default:
      return t(ACTION_KEYS[entry.action]);
  }
}

function PaletteView(props: { onClose: () => void }) {
  useObserved();
  const [text, setText] = useState('');
  const [entries, setEntries] = useState<Entry[]>([]);
  const [highlight, setHighlight] = useState(-1);
  const request = useRef(0);
  useEffect(() => {
    const query = parsePaletteTerm(text);
    const mine = ++request.current;
    if (!query) {
      setEntries([]);
      return undefined;
    }
    const timer = setTimeout(() => {
      lookup(query).then(
        (found) => mine === request.current && (setEntries(found), setHighlight(found.length ? 0 : -1)),
        () => mine === request.current && setEntries([]),
      );
    }, PALETTE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text]);
  const pick = async (entry: Entry | undefined) => {
    if (!entry) return;
    props.onClose();
    await choose(entry);
  };
  return (
    <div class="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        class="modal modal-wide"
        role="dialog"
        aria-modal="true"
        id="command-palette"
        aria-label={t('checkoutui.paletteTitle')}
      >
        <input
          autoFocus
          value={text}
          placeholder={t('checkoutui.palettePlaceholder')}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              props.onClose();
            } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              setHighlight((h) => moveHighlight(h, entries.length, e.key === 'ArrowDown' ? 1 : -1));
            } else if (e.key === 'Enter') {
              e.preventDefault();
              void pick(entries[highlight]);
            }
          }}
        />
        <ul class="co-results modal-body" style={{ position: 'static' }}>
          {entries.map((entry, i) => (
            <li key={i} class={i === highlight ? 'active' : ''} onMouseDown={() => void pick(entry)}>
              {label(entry)}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

let host: HTMLElement | null = null;

export function openPalette(): void {
  if (typeof document === 'undefined' || host) return;
  host = document.createElement('div');
  host.id = 'palette-host';
  document.body.appendChild(host);
  shellStore.update({ paletteOpen: true });
  const close = () => {
    if (!host) return;
    render(null, host);
    host.remove();
    host = null;
    shellStore.update({ paletteOpen: false });
  };
  render(<PaletteView onClose={close} />, host);
}
