// The checkout's one search field: products and customers together, exact
// code and phone matches first, each result labelled by how it matched; a
// multiplier or arithmetic term searches products only and may turn into a
// calculation instead.
import { normalizePhoneNumber } from '../db/repositories/customers.repo';
import { evaluateCalculation, looksLikeArithmetic, type Calculation } from './calculator';
import { isMultiplierTerm, normalizeEntry } from './text';
import { searchFold } from '../domain/util';
import type { CartProduct } from './types';

export const SEARCH_DELAY_MS = 150;
export const PRODUCT_RESULTS = 8;
export const CUSTOMER_RESULTS = 8;

export interface SearchCustomer {
  id: string;
  name: string;
  phone: string | null;
}

export type ProductMatch = 'barcode' | 'sku' | 'name' | 'similar';
export type CustomerMatch = 'phone' | 'name' | 'similar';

export type SearchResult =
  | { kind: 'product'; product: CartProduct; match: ProductMatch; exact: boolean }
  | { kind: 'customer'; customer: SearchCustomer; match: CustomerMatch; exact: boolean };

export type SearchOutcome = { results: SearchResult[]; calculation: Calculation | null };

export function searchesProductsOnly(term: string): boolean {
  return isMultiplierTerm(term) || looksLikeArithmetic(term);
}

function productMatch(product: CartProduct, term: string): { match: ProductMatch; exact: boolean } {
  const lower = term.toLowerCase();
  const codes = [product.barcode, ...(product.barcodes ?? [])]
    .filter((c): c is string => !!c)
    .map((c) => c.toLowerCase());
  const sku = (product.sku ?? '').toLowerCase();
  const exact = codes.includes(lower) || sku === lower;
  if (codes.includes(lower) || codes.some((c) => c.includes(lower))) return { match: 'barcode', exact };
  if (sku === lower || (lower && sku.includes(lower))) return { match: 'sku', exact };
  if (searchFold(product.title).includes(searchFold(term))) return { match: 'name', exact };
  return { match: 'similar', exact };
}

function customerMatch(customer: SearchCustomer, term: string): { match: CustomerMatch; exact: boolean } {
  const phone = normalizePhoneNumber(customer.phone ?? '');
  const wanted = normalizePhoneNumber(term);
  const exact = wanted !== '' && phone === wanted;
  if (wanted !== '' && phone.includes(wanted)) return { match: 'phone', exact };
  if (searchFold(customer.name).includes(searchFold(term))) return { match: 'name', exact };
  return { match: 'similar', exact };
}

/** Orders and labels the answers of both searches for a term. */
export function rankSearch(
  rawTerm: string,
  products: readonly CartProduct[],
  customers: readonly SearchCustomer[],
): SearchOutcome {
  const term = normalizeEntry(rawTerm).trim();
  const productsOnly = searchesProductsOnly(term);
  const all: SearchResult[] = [
    ...products
      .slice(0, PRODUCT_RESULTS)
      .map((product) => ({ kind: 'product' as const, product, ...productMatch(product, term) })),
    ...(productsOnly ? [] : customers.slice(0, CUSTOMER_RESULTS)).map((customer) => ({
      kind: 'customer' as const,
      customer,
      ...customerMatch(customer, term),
    })),
  ];
  const exact = all.filter((r) => r.exact);
  if (exact.length > 0) return { results: [...exact, ...all.filter((r) => !r.exact)], calculation: null };
  if (isMultiplierTerm(term)) return { results: [], calculation: null };
  const calculation = evaluateCalculation(term);
  if (calculation.kind !== 'none' || looksLikeArithmetic(term)) {
    return { results: [], calculation: calculation.kind === 'none' ? { kind: 'invalid' } : calculation };
  }
  return { results: all, calculation: null };
}

export interface SearchSources {
  /** The signal is aborted once a newer keystroke replaces this search. */
  searchProducts(term: string, limit: number, signal: AbortSignal): Promise<CartProduct[]>;
  searchCustomers(term: string, limit: number): Promise<SearchCustomer[]>;
}

export interface SearchAnswer extends SearchOutcome {
  term: string;
  productsFailed: boolean;
  customersFailed: boolean;
}

/**
 * Runs the search a fixed time after the last keystroke and delivers only the
 * newest request's answer; an older one that arrives late is dropped, and its
 * product search is told to stop.
 */
export class DebouncedSearch {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private request = 0;
  private running: AbortController | null = null;

  constructor(
    private readonly sources: SearchSources,
    private readonly deliver: (answer: SearchAnswer) => void,
    private readonly delayMs = SEARCH_DELAY_MS,
  ) {}

  input(term: string): void {
    if (this.timer) clearTimeout(this.timer);
    this.stopRunning();
    const mine = ++this.request;
    if (term.trim() === '') {
      this.timer = null;
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run(term, mine);
    }, this.delayMs);
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.stopRunning();
    this.request += 1;
  }

  private stopRunning(): void {
    this.running?.abort();
    this.running = null;
  }

  private async run(term: string, mine: number): Promise<void> {
    const normal = normalizeEntry(term).trim();
    const productsOnly = searchesProductsOnly(normal);
    const stop = new AbortController();
    this.running = stop;
    const [products, customers] = await Promise.allSettled([
      this.sources.searchProducts(normal, PRODUCT_RESULTS, stop.signal),
      productsOnly ? Promise.resolve([]) : this.sources.searchCustomers(normal, CUSTOMER_RESULTS),
    ]);
    if (this.running === stop) this.running = null;
    if (mine !== this.request) return;
    const outcome = rankSearch(
      normal,
      products.status === 'fulfilled' ? products.value : [],
      customers.status === 'fulfilled' ? customers.value : [],
    );
    this.deliver({
      ...outcome,
      term,
      productsFailed: products.status === 'rejected',
      customersFailed: customers.status === 'rejected',
    });
  }
}

/** Arrow-key movement through results, wrapping at both ends; -1 is "nothing highlighted". */
export function moveHighlight(current: number, count: number, step: 1 | -1): number {
  if (count === 0) return -1;
  if (current < 0) return step === 1 ? 0 : count - 1;
  return (current + step + count) % count;
}
