// The scan catalogue: barcode and scale-code maps over the live, active
// products, so that a scan resolves without a database or store round trip.
// A newer build makes an older one still running discard its result.
import { parseScaleBarcode } from './scale';
import { normalizeEntry } from './text';
import type { CartProduct } from './types';

export interface ScanMaps {
  byBarcode: Map<string, CartProduct>;
  byScale: Map<string, CartProduct>;
}

export interface AdditionalBarcode {
  product_id: string;
  barcode: string;
}

const keyOf = (code: string) => normalizeEntry(code).trim();

export function buildScanMaps(products: readonly CartProduct[], additional: readonly AdditionalBarcode[]): ScanMaps {
  const byBarcode = new Map<string, CartProduct>();
  const byScale = new Map<string, CartProduct>();
  const byId = new Map<string, CartProduct>();
  for (const product of products) {
    byId.set(product.id, product);
    if (product.barcode) {
      const key = keyOf(product.barcode);
      if (key) byBarcode.set(key, product);
    }
    if (product.scale_prefix && product.scale_code) {
      byScale.set(`${keyOf(product.scale_prefix)}:${keyOf(product.scale_code)}`, product);
    }
  }
  // Additional barcodes go in last: one wins over an equal primary barcode of another product.
  for (const entry of additional) {
    const product = byId.get(entry.product_id);
    const key = keyOf(entry.barcode);
    if (product && key) byBarcode.set(key, product);
  }
  return { byBarcode, byScale };
}

export interface ScanCatalogSource {
  /** The live, active products and the live additional barcodes. */
  listScanCatalogue(): Promise<{ products: CartProduct[]; aliases: AdditionalBarcode[] }>;
}

/**
 * Two kinds of build: a rebuild, which a scan arriving meanwhile waits for
 * (the first build, and one after a catalogue change made here), and a
 * background refresh (changes made elsewhere: the store, another register),
 * which holds no scan up, since the maps it replaces are current as far as
 * this till knows. A refresh that supersedes a rebuild still running is
 * waited for in its place, so a scan never goes ahead on maps that lack a
 * change made here.
 */
export class ScanCatalog {
  maps: ScanMaps = { byBarcode: new Map(), byScale: new Map() };
  private build = 0;
  /** The newest build of either kind, until it settles. */
  private latest: Promise<boolean> | null = null;
  /** The newest rebuild, until it settles. */
  private awaited: Promise<boolean> | null = null;

  constructor(private readonly source: ScanCatalogSource) {}

  /** The rebuild still running, or null once the maps are current. */
  pending(): Promise<unknown> | null {
    return this.awaited;
  }

  rebuild(): Promise<boolean> {
    return this.start(true);
  }

  /**
   * Reads the catalogue again in the background. join: a build already
   * running serves instead of a new one, so a slow store is not asked again
   * while it still answers.
   */
  refresh({ join = false } = {}): Promise<boolean> {
    if (join && this.latest) return this.latest;
    return this.start(false);
  }

  private start(awaited: boolean): Promise<boolean> {
    const run = this.load();
    this.latest = run;
    if (awaited || this.awaited) this.awaited = run;
    const settle = () => {
      if (this.latest === run) this.latest = null;
      if (this.awaited === run) this.awaited = null;
    };
    run.then(settle, settle);
    return run;
  }

  private async load(): Promise<boolean> {
    this.build += 1;
    const mine = this.build;
    const { products, aliases } = await this.source.listScanCatalogue();
    if (mine !== this.build) return false;
    this.maps = buildScanMaps(products, aliases);
    return true;
  }

  lookupBarcode(code: string): CartProduct | null {
    return this.maps.byBarcode.get(keyOf(code)) ?? null;
  }

  lookupScale(key: string): CartProduct | null {
    return this.maps.byScale.get(key) ?? null;
  }

  /** What an inventory page is handed for a scan: the product's SKU, or the code as scanned. */
  inventoryCode(raw: string): string {
    const scale = parseScaleBarcode(raw);
    const product = scale ? this.lookupScale(scale.key) : this.lookupBarcode(raw);
    return product?.sku ?? raw.trim();
  }
}
