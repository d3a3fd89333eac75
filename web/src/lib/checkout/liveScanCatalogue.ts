// The till's one live scan catalogue, bound to the products repository: the
// checkout resolves scans from it, and the catalogue screens rebuild it after
// every change they make. While an inventory page is shown it names itself
// here as the taker of scans (the checkout's scan routing asks for it).
import { ScanCatalog } from './scanCatalog';
import { isStoreRegister } from '../store/callPath';
import { listScanCatalogue } from '../db/repositories/products.repo';
import { lanReceivedMark } from '../db/repositories/lanSync.repo';

export const scanCatalog = new ScanCatalog({ listScanCatalogue });

/** Rebuilds the scan maps; the catalogue screens call it after every change they make. */
export function rebuildScanCatalogue(): Promise<boolean> {
  return scanCatalog.rebuild();
}

let lanSeen: string | null = null;

/**
 * The shell's periodic refresh. A register reads its store's catalogue again
 * (changes made at other registers; a failure means the store is out of
 * reach). Standalone, the catalogue changes under this page only when rows
 * arrive from a LAN peer, so it is read again once the received mark moved.
 */
export async function refreshScanCatalogue(): Promise<void> {
  if (isStoreRegister()) {
    await scanCatalog.refresh({ join: true });
    return;
  }
  // A build that began before the mark was read may have missed those rows.
  const mark = await lanReceivedMark();
  if (mark === lanSeen) return;
  await scanCatalog.refresh();
  lanSeen = mark;
}

let inventoryTarget: ((skuOrCode: string) => void) | null = null;

/**
 * The inventory pages take scans for themselves while they are shown: they
 * get the product's SKU (or the raw code) instead of the cart getting a line.
 */
export function setInventoryScanTarget(target: (skuOrCode: string) => void): () => void {
  inventoryTarget = target;
  return () => {
    if (inventoryTarget === target) inventoryTarget = null;
  };
}

/** The inventory page's taker of scans while one is set, else null. */
export function inventoryScanTarget(): ((skuOrCode: string) => void) | null {
  return inventoryTarget;
}
