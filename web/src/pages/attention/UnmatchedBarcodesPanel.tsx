// The review of barcodes the checkout could not match: link one to a product
// as an extra barcode, dismiss it, or create the product it belongs to.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import {
  dismissUnmatchedBarcode,
  linkUnmatchedBarcode,
  listUnmatchedBarcodes,
  resolveUnmatchedBarcode,
  type UnmatchedBarcode,
} from '../../lib/db/repositories/unmatchedBarcodes.repo';
import { getProduct, searchProducts, type Product } from '../../lib/db/repositories/products.repo';
import { rebuildScanCatalogue } from '../../lib/checkout/liveScanCatalogue';
import { session } from '../../shell/desktop';
import { Modal } from '../../ui/Modal';
import { RetryNote } from '../../ui/RetryNote';
import { actionContext } from '../../ui/catalogueGuard';
import { ProductEditor } from '../inventory/ProductEditor';

const SEARCH_DELAY_MS = 180;
const PAGE = 'attention';

export function mayReviewBarcodes(): boolean {
  return session.can('view_admin_attention') && session.can('manage_inventory');
}

async function refreshScanner(): Promise<void> {
  const built = await rebuildScanCatalogue().catch(() => false);
  if (!built) toast.warning({ key: 'barcode.cacheRefreshError' });
}

function LinkDialog(props: { code: string; onDone: (linked: boolean) => void }) {
  const [term, setTerm] = useState('');
  const [results, setResults] = useState<{ term: string; products: Product[] } | null>(null);
  const [failed, setFailed] = useState(false);
  const latest = useRef('');
  latest.current = term.trim();

  useEffect(() => {
    const text = term.trim();
    if (text.length < 2) {
      setResults(null);
      return undefined;
    }
    const current = actionContext(PAGE);
    const timer = setTimeout(() => {
      searchProducts(text, 10).then(
        (list) => {
          if (!current() || latest.current !== text) return;
          setFailed(false);
          setResults({ term: text, products: list.filter((p) => p.active === 1) });
        },
        () => current() && setFailed(true),
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [term]);

  const choose = async (product: Product) => {
    // Only results that still belong to the text on screen.
    if (!results || results.term !== term.trim()) return;
    const current = actionContext(PAGE);
    try {
      await linkUnmatchedBarcode(props.code, product.id);
      if (!current()) return;
      toast.success({ key: 'barcode.linked', values: { barcode: props.code, title: product.title } });
      await refreshScanner();
      props.onDone(true);
    } catch {
      if (current()) toast.error({ key: 'barcode.linkFailed' });
    }
  };

  return (
    <Modal
      id="barcode-link-dialog"
      editor
      title={t('barcode.linkTitle', { barcode: props.code })}
      onClose={() => props.onDone(false)}
      actions={
        <>
          <button type="button" onClick={() => props.onDone(false)}>
            {t('common.cancel')}
          </button>
        </>
      }
    >
      <label class="inv-field">
        <span>{t('barcode.searchProduct')}</span>
        <input
          id="barcode-link-search"
          value={term}
          autoFocus
          onInput={(e) => setTerm((e.target as HTMLInputElement).value)}
        />
      </label>
      {failed && <p class="co-error">{t('barcode.searchError')}</p>}
      {results && results.products.length === 0 && <p>{t('barcode.noMatches')}</p>}
      {results && results.products.length > 0 && (
        <ul class="inv-pick-list" id="barcode-link-results">
          {results.products.map((p) => (
            <li key={p.id}>
              <button type="button" data-product={p.id} onClick={() => void choose(p)}>
                <bdi>{p.title}</bdi> <small dir="ltr">{p.sku}</small>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Modal>
  );
}

export function UnmatchedBarcodesPanel() {
  const [list, setList] = useState<UnmatchedBarcode[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [linking, setLinking] = useState<string | null>(null);
  const [creating, setCreating] = useState<string | null>(null);

  const reload = () => {
    const current = actionContext(PAGE);
    listUnmatchedBarcodes().then(
      (rows) => {
        if (!current()) return;
        setFailed(false);
        setList(rows);
      },
      () => current() && setFailed(true),
    );
  };
  useEffect(reload, []);

  const dismiss = async (code: string) => {
    const current = actionContext(PAGE);
    try {
      await dismissUnmatchedBarcode(code);
      if (current()) reload();
    } catch {
      if (current()) toast.error({ key: 'barcode.dismissFailed' });
    }
  };

  const created = async (code: string, productId: string) => {
    setCreating(null);
    const current = actionContext(PAGE);
    try {
      const product = await getProduct(productId);
      if (!current()) return;
      if (product && (product.barcode === code || (product.barcodes ?? []).includes(code)))
        await resolveUnmatchedBarcode(code);
    } catch {
      // The product is saved; the code simply stays in the review list.
    }
    if (!current()) return;
    await refreshScanner();
    reload();
  };

  return (
    <section class="inv-panel attention-barcodes" id="unmatched-barcodes">
      <h2>{t('barcode.reviewTitle')}</h2>
      <p class="inv-hint">{t('barcode.reviewHint')}</p>
      {failed ? (
        <RetryNote message={t('barcode.reviewError')} onRetry={reload} />
      ) : list === null ? (
        <p>{t('common.loading')}</p>
      ) : list.length === 0 ? (
        <p id="unmatched-barcodes-empty">{t('barcode.none')}</p>
      ) : (
        <ul class="attention-barcode-list">
          {list.map((row) => (
            <li key={row.barcode} data-barcode={row.barcode}>
              <span class="inv-code" dir="ltr">
                {row.barcode}
              </span>
              <small>{t('barcode.scanCount', { count: row.scan_count })}</small>
              <span class="attention-barcode-actions">
                <button type="button" data-action="link" onClick={() => setLinking(row.barcode)}>
                  {t('barcode.link')}
                </button>
                <button type="button" data-action="create" onClick={() => setCreating(row.barcode)}>
                  {t('barcode.create')}
                </button>
                <button type="button" data-action="dismiss" onClick={() => void dismiss(row.barcode)}>
                  {t('barcode.dismiss')}
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      {linking !== null && (
        <LinkDialog
          code={linking}
          onDone={(linked) => {
            setLinking(null);
            if (linked) reload();
          }}
        />
      )}
      {creating !== null && (
        <ProductEditor
          page={PAGE}
          mode={{ kind: 'new', code: creating }}
          onClose={() => setCreating(null)}
          onSaved={(id) => void created(creating, id)}
        />
      )}
    </section>
  );
}
