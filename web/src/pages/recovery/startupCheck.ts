import { getStartupWarning } from '../../lib/db/standalone';

/**
 * The first start-up step: a recovery notice means only the recovery screen
 * may be shown. Returns the notice (logged for support), or null.
 */
export async function startupRecoveryWarning(): Promise<string | null> {
  const warning = await getStartupWarning();
  if (warning !== null) console.warn('[startup recovery]', warning);
  return warning;
}
