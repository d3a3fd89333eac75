// What the inventory page's parts share: the view the staff left it in (kept
// across visits) and the dialog open over it.
import type { Product } from '../../../lib/db/repositories/products.repo';
import type { StockFilter, StockSort } from '../../../lib/inventory/inventoryList';
import type { PreviewResult } from '../../../lib/inventory/productsCsv';
import type { EditorMode } from '../ProductEditor';

export interface ViewState {
  term: string;
  selectedCategoryId: string | null;
  stockFilter: StockFilter;
  stockSort: StockSort;
  purchaseView: 'recent' | 'archived';
}

export const DEFAULT_VIEW: ViewState = {
  term: '',
  selectedCategoryId: null,
  stockFilter: 'all',
  stockSort: 'name',
  purchaseView: 'recent',
};

export type SetView = (change: (view: ViewState) => ViewState) => void;

export type Dialog =
  | { kind: 'editor'; mode: EditorMode }
  | { kind: 'adjust' | 'archive' | 'history'; product: Product }
  | { kind: 'categories' }
  | { kind: 'preview'; path: string; preview: PreviewResult };
