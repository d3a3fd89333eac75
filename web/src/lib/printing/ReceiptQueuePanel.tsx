// The waiting-receipts panel of the checkout screen: this register's jobs
// that are pending, printing or waiting for review, with a retry button.
// Checkout carries on beside it.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { listUnresolvedReceiptJobs, type UnresolvedReceiptJob } from '../db/repositories/receiptPrintJobs.repo';
import { separator, t } from '../i18n';
import { onReceiptQueueChange, reprintReceipt, reprintToast, startReceiptQueue, type ReprintOutcome } from './printing';

export interface ReceiptQueueState {
  jobs: UnresolvedReceiptJob[];
  failed: boolean;
}

export async function loadReceiptQueue(): Promise<ReceiptQueueState> {
  try {
    return { jobs: await listUnresolvedReceiptJobs(30), failed: false };
  } catch {
    return { jobs: [], failed: true };
  }
}

/** One retry through the reprint path; the toast says how it ended. */
export async function retryReceiptPrint(saleId: string): Promise<boolean> {
  let outcome: ReprintOutcome = 'failed';
  try {
    outcome = await reprintReceipt(saleId);
  } catch {
    outcome = 'failed';
  }
  reprintToast(outcome, { printed: 'payment.reprintDone', failed: 'payment.printFailed' });
  return outcome === 'printed';
}

function minorText(amount: number): string {
  const sign = amount < 0 ? '-' : '';
  const abs = Math.abs(amount);
  return `${sign}${Math.floor(abs / 100)}.${String(abs % 100).padStart(2, '0')}`;
}

export interface ReceiptQueuePanelProps {
  /** Someone is signed in and the register has an open shift. */
  active: boolean;
  formatMoney?: (minor: number) => string;
}

export function ReceiptQueuePanel({ active, formatMoney = minorText }: ReceiptQueuePanelProps) {
  const [state, setState] = useState<ReceiptQueueState>({ jobs: [], failed: false });
  const [retrying, setRetrying] = useState<string | null>(null);
  const started = useRef(false);

  const reload = useCallback(async () => setState(await loadReceiptQueue()), []);

  useEffect(() => {
    if (!active) return undefined;
    if (!started.current) {
      started.current = true;
      void startReceiptQueue().catch(() => undefined);
    }
    void reload();
    return onReceiptQueueChange(() => void reload());
  }, [active, reload]);

  if (!active || (state.jobs.length === 0 && !state.failed)) return null;

  const retry = async (saleId: string) => {
    if (retrying) return;
    setRetrying(saleId);
    try {
      await retryReceiptPrint(saleId);
    } finally {
      setRetrying(null);
      void reload();
    }
  };

  return (
    <section class="receipt-queue" aria-live="polite">
      <h3>{t('receiptQueue.title')}</h3>
      <p>{t('receiptQueue.help')}</p>
      {state.failed ? <p role="alert">{t('receiptQueue.loadFailed')}</p> : null}
      <ul>
        {state.jobs.map((job) => (
          <li key={job.saleId}>
            <span>
              <bdi class="num">#{job.receiptNo}</bdi>
              {separator()}
              <bdi class="num">{formatMoney(job.total)}</bdi>
            </span>{' '}
            <span>{t(['receiptQueue', 'status', job.status].join('.'))}</span>
            {job.status !== 'printing' ? (
              <button type="button" disabled={retrying !== null} onClick={() => void retry(job.saleId)}>
                {t('receiptQueue.retry')}
              </button>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}
