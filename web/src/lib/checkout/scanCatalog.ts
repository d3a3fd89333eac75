// The scan catalogue: barcode and scale-code maps over the live, active
// products, so that a scan resolves without a database round trip. A newer
// rebuild makes an older one still running discard its result.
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
  /** Live products, each with its additional barcodes in `barcodes`. */
  listProducts(): Promise<CartProduct[]>;
}

export class ScanCatalog {
  maps: ScanMaps = { byBarcode: new Map(), byScale: new Map() };
  private build = 0;

  constructor(private readonly source: ScanCatalogSource) {}

  private inflight: Promise<unknown> | null = null;

  /** The build still running, or null once the maps are current. */
  pending(): Promise<unknown> | null {
    return this.inflight;
  }

  rebuild(): Promise<boolean> {
    const run = this.load();
    this.inflight = run;
    const settle = () => {
      if (this.inflight === run) this.inflight = null;
    };
    run.then(settle, settle);
    return run;
  }

  private async load(): Promise<boolean> {
    this.build += 1;
    const mine = this.build;
    const products = await this.source.listProducts();
    if (mine !== this.build) return false;
    const live = products.filter((p) => !p.deleted_at && Number(p.active ?? 1) === 1);
    const additional = live.flatMap((p) => (p.barcodes ?? []).map((barcode) => ({ product_id: p.id, barcode })));
    this.maps = buildScanMaps(live, additional);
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
