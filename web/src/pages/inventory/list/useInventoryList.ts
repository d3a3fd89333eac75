// The products the inventory page lists: the whole catalogue, or the best
// SEARCH_LIMIT for the search text (with a hint that there are more), and the
// categories beside them, read again at most every CATEGORY_REUSE_MS unless a
// change asks. A load overtaken by a newer one, or finishing after the staff
// left the page, changes nothing.
import { useRef, useState } from 'preact/hooks';
import { listProducts, searchProducts, type Product } from '../../../lib/db/repositories/products.repo';
import { listCategories, type Category } from '../../../lib/db/repositories/categories.repo';
import { actionContext } from '../../../ui/catalogueGuard';
import type { SetView } from './common';

export const SEARCH_LIMIT = 200;
const CATEGORY_REUSE_MS = 30_000;

let categoryCache: { list: Category[]; at: number } | null = null;

async function categoriesFor(force: boolean): Promise<Category[]> {
  if (!force && categoryCache && Date.now() - categoryCache.at < CATEGORY_REUSE_MS) return categoryCache.list;
  const list = await listCategories();
  categoryCache = { list, at: Date.now() };
  return list;
}

export function useInventoryList(setView: SetView) {
  const [products, setProducts] = useState<Product[] | null>(null);
  const [more, setMore] = useState(false);
  const [categories, setCategories] = useState<Category[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const loadSeq = useRef(0);

  const load = async (term: string, forceCategories = false) => {
    const seq = ++loadSeq.current;
    const current = actionContext('inventory');
    setLoadFailed(false);
    try {
      const text = term.trim();
      const [list, cats] = await Promise.all([
        text === '' ? listProducts() : searchProducts(text, SEARCH_LIMIT + 1, true),
        categoriesFor(forceCategories),
      ]);
      if (seq !== loadSeq.current || !current()) return;
      setMore(text !== '' && list.length > SEARCH_LIMIT);
      setProducts(text === '' ? list : list.slice(0, SEARCH_LIMIT));
      setCategories(cats);
      setView((v) =>
        v.selectedCategoryId !== null && !cats.some((c) => c.id === v.selectedCategoryId)
          ? { ...v, selectedCategoryId: null }
          : v,
      );
    } catch {
      if (seq === loadSeq.current && current()) setLoadFailed(true);
    }
  };

  return { products, more, categories, loadFailed, load };
}
