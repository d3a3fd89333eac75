// The administrator's attention page: today's returns against the usual
// daily level, today's archived checkouts and stock long below zero; the
// store at a glance; questions answered from local records; the review of
// unrecognised barcodes; and the store activity timeline. The decisions live
// in ./attentionLogic.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { currentLocale, t, separator } from '../../lib/i18n';
import { invoke } from '../../lib/native/invoke';
import { isStoreRegister } from '../../lib/store/callPath';
import { getAdminAttentionSnapshot, type AttentionSnapshot } from '../../lib/db/repositories/attention.repo';
import { listStoreActivity, type ActivityItem } from '../../lib/db/repositories/activity.repo';
import { auditSalesFinancialIntegrity, salesBetween } from '../../lib/db/repositories/sales.repo';
import { listProducts } from '../../lib/db/repositories/products.repo';
import { listSupplierBalances } from '../../lib/db/repositories/supplierPayments';
import { listShifts } from '../../lib/db/repositories/shifts.repo';
import { readAutoBackupStatus } from '../../lib/native/autoBackupStatus';
import { router, session, shellStore } from '../../shell/desktop';
import { Amount, Message, Num, Quantity, Sep } from '../../ui/bidi';
import { AmountList, FigureCard, ReportTable, StockList } from '../../ui/reportParts';
import { useObserved } from '../../ui/useRunner';
import { mayReviewBarcodes, UnmatchedBarcodesPanel } from './UnmatchedBarcodesPanel';
import {
  ACTIVITY_FILTERS,
  ATTENTION_PERMISSION,
  QUESTION_LIMIT,
  activityLabelKey,
  answerQuestion,
  backupLineKey,
  filterActivity,
  loadStoreBrief,
  type ActivityFilter,
  type Answer,
  type AttentionDeps,
  type StoreBrief,
} from './attentionLogic';
import '../checkout/checkout.css';
import '../inventory/inventory.css';
import '../reports/reports.css';

const deps: AttentionDeps = {
  salesBetween,
  auditSalesFinancialIntegrity,
  listProducts,
  listSupplierBalances,
  listShifts,
  getAutoBackupStatus: async () =>
    readAutoBackupStatus(await invoke('get_auto_backup_status', { sessionToken: session.user?.session_token ?? '' })),
  isStoreRegister,
  session,
  now: () => new Date(),
};

const localeTag = () => (currentLocale() === 'ar' ? 'ar-EG' : 'en-GB');
const timeOf = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString(localeTag(), { dateStyle: 'medium', timeStyle: 'short' });
};
const shortTime = (d: Date) => d.toLocaleTimeString(localeTag(), { timeStyle: 'short' });

/** Runs a load for the employee who started it and applies only the latest one, only while they may see it. */
function useGuardedLoad() {
  const seq = useRef(0);
  return async <T,>(work: () => Promise<T>, apply: (value: T) => void, fail: () => void) => {
    const mine = ++seq.current;
    const user = session.user;
    const current = () => mine === seq.current && session.user === user && session.can(ATTENTION_PERMISSION);
    try {
      const value = await work();
      if (current()) apply(value);
    } catch {
      if (current()) fail();
    }
  };
}

export function AttentionPage() {
  useObserved(session, shellStore);
  if (!session.can(ATTENTION_PERMISSION)) {
    return (
      <section class="inv-page attention-page" id="attention-page">
        <header class="inv-header">
          <h1>{t('attention.title')}</h1>
        </header>
        <p class="inv-hint" id="attention-no-access">
          {t('attention.noPermission')}
        </p>
      </section>
    );
  }
  return <AttentionView key={session.user?.id ?? ''} />;
}

function AttentionView() {
  const [revision, setRevision] = useState(0);
  const [snapshot, setSnapshot] = useState<AttentionSnapshot | null>(null);
  const [failed, setFailed] = useState(false);
  const load = useGuardedLoad();
  const frameRevision = shellStore.get().attentionRevision;
  const reload = () =>
    load(
      () => getAdminAttentionSnapshot(),
      (value) => {
        setSnapshot(value);
        setFailed(false);
      },
      () => setFailed(true),
    );
  useEffect(() => void reload(), [revision]);
  // The badge's poll found something new: a page already showing a snapshot follows it.
  const shown = useRef(false);
  shown.current = snapshot !== null;
  useEffect(() => {
    if (shown.current) void reload();
  }, [frameRevision]);

  return (
    <section class="inv-page attention-page" id="attention-page">
      <header class="inv-header">
        <div>
          <h1>{t('attention.title')}</h1>
          <p class="inv-hint">{t('attention.subtitle')}</p>
        </div>
        <button type="button" id="attention-refresh" onClick={() => setRevision((r) => r + 1)}>
          {t('dashboard.refresh')}
        </button>
      </header>
      {failed && (
        <div class="rp-withheld" role="alert" id="attention-failed">
          <p>{t('attention.loadError')}</p>
          {snapshot && <p>{t('attention.staleData')}</p>}
        </div>
      )}
      {snapshot && <SnapshotSection snapshot={snapshot} />}
      <BriefSection revision={revision} />
      <AskSection />
      {mayReviewBarcodes() && <UnmatchedBarcodesPanel key={revision} />}
      <ActivitySection revision={revision} />
    </section>
  );
}

function SnapshotSection({ snapshot }: { snapshot: AttentionSnapshot }) {
  const today = new Date(`${snapshot.today}T12:00:00`);
  const reviewStock = (sku: string) => {
    const saved = session.loadViewState<Record<string, unknown>>('inventory') ?? {};
    session.saveViewState('inventory', { ...saved, term: sku, selectedCategoryId: null, stockFilter: 'all' });
    router.go('inventory');
  };
  return (
    <>
      <section class="rp-panel" id="attention-returns">
        <h2>{t('attention.trackerTitle')}</h2>
        <p class="inv-hint">{today.toLocaleDateString(localeTag(), { dateStyle: 'full' })}</p>
        <div class="rp-cards">
          <FigureCard
            label={t('attention.todayReturns')}
            value={<Amount minor={snapshot.todayAmount} />}
            hint={<Message k="attention.returnCount" values={{ count: <Num>{snapshot.todayCount}</Num> }} />}
          />
          <FigureCard
            label={t('attention.averageDaily')}
            value={<Amount minor={snapshot.averageDailyAmount} />}
            hint={<Message k="attention.baseline" values={{ days: <Num>{snapshot.historicalDays}</Num> }} />}
          />
          <FigureCard
            label={t('attention.historicalTotal')}
            value={<Amount minor={snapshot.historicalTotal} />}
            hint={<Message k="attention.priorDays" values={{ days: <Num>{snapshot.historicalDays}</Num> }} />}
          />
        </div>
        {snapshot.thresholdExceeded ? (
          <div id="attention-anomaly">
            <h3>{t('attention.anomalyTitle')}</h3>
            <p>
              <Message
                k="attention.anomalyBody"
                values={{
                  today: <Amount minor={snapshot.todayAmount} />,
                  average: <Amount minor={snapshot.averageDailyAmount} />,
                }}
              />
            </p>
            <SaleTable rows={snapshot.items} />
          </div>
        ) : (
          <div id="attention-clear">
            <h3>{t('attention.clearTitle')}</h3>
            <p>
              <Message k="attention.clearBody" values={{ average: <Amount minor={snapshot.averageDailyAmount} /> }} />
            </p>
          </div>
        )}
      </section>
      <section class="rp-panel" id="attention-archives">
        <h2>{t('attention.archiveTitle')}</h2>
        {snapshot.archiveItems.length === 0 ? (
          <p class="inv-hint">{t('attention.noArchivedItems')}</p>
        ) : (
          <>
            <p>
              <Message k="attention.archiveBody" values={{ count: <Num>{snapshot.archiveItems.length}</Num> }} />
            </p>
            <SaleTable rows={snapshot.archiveItems} />
          </>
        )}
      </section>
      <section class="rp-panel" id="attention-negative">
        <h2>{t('attention.negativeStockTitle')}</h2>
        {snapshot.negativeStockItems.length === 0 ? (
          <p class="inv-hint">{t('attention.noNegativeStock')}</p>
        ) : (
          <ul class="rp-list">
            {snapshot.negativeStockItems.map((item) => (
              <li key={item.productId}>
                <span>
                  {item.title} <Num>{item.sku}</Num>
                </span>
                <span>
                  <Quantity milli={item.qtyMilli} /> {t(`unit.${item.unit}`)}
                </span>
                <span class="rp-card-hint">{t('attention.negativeSince', { time: timeOf(item.negativeSince) })}</span>
                <button
                  type="button"
                  disabled={!session.can('manage_inventory')}
                  aria-label={t('attention.reviewStockItemNamed', { name: item.title })}
                  onClick={() => reviewStock(item.sku)}
                >
                  {t('attention.reviewStockItem')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </>
  );
}

function SaleTable({
  rows,
}: {
  rows: { saleId: string; receiptNo: number; createdAt: string; employeeName: string; amount: number }[];
}) {
  return (
    <ReportTable headers={[t('attention.receipt'), t('attention.time'), t('attention.cashier'), t('attention.amount')]}>
      {rows.map((r) => (
        <tr key={r.saleId}>
          <td>
            <Num>#{r.receiptNo}</Num>
          </td>
          <td>{timeOf(r.createdAt)}</td>
          <td>{r.employeeName || t('attention.unknownCashier')}</td>
          <td>
            <Amount minor={r.amount} />
          </td>
        </tr>
      ))}
    </ReportTable>
  );
}

function Link({ page, label }: { page: Parameters<typeof router.go>[0]; label: string }) {
  return router.canVisit(page) ? (
    <button type="button" class="rp-link" onClick={() => router.go(page)}>
      {label}
    </button>
  ) : null;
}

function BriefSection({ revision }: { revision: number }) {
  const [brief, setBrief] = useState<StoreBrief | null>(null);
  const load = useGuardedLoad();
  useEffect(() => {
    void load(
      () => loadStoreBrief(deps),
      setBrief,
      () => console.warn('[attention] the store brief could not be loaded'),
    );
  }, [revision]);
  if (!brief) return null;
  const partFailed = (failed: boolean) =>
    failed && (
      <p class="co-error" role="alert">
        {t('brief.partialError')}
      </p>
    );
  const backupKey = backupLineKey(brief);
  const shift = brief.lastClosedShift;
  return (
    <section class="rp-panel" id="attention-brief">
      <h2>{t('brief.title')}</h2>
      <div class="rp-cards">
        <div class="rp-card" id="brief-low-stock">
          {brief.lowStock && (
            <>
              <span>
                <Message k="brief.lowStock" values={{ count: <Num>{brief.lowStock.length}</Num> }} />
              </span>
              <span class="rp-card-hint">
                {brief.lowStock
                  .slice(0, 2)
                  .map((p) => p.title)
                  .join(separator())}
              </span>
            </>
          )}
          {partFailed(brief.lowStock === null)}
          <Link page="reorder" label={t('brief.planReorder')} />
        </div>
        <div class="rp-card" id="brief-suppliers">
          <span class="rp-card-label">{t('brief.overdueSuppliers')}</span>
          {brief.overdue && (
            <>
              <strong>
                <Amount minor={brief.overdue.total} />
              </strong>
              <span class="rp-card-hint">
                <Message k="brief.supplierCount" values={{ count: <Num>{brief.overdue.count}</Num> }} />
              </span>
            </>
          )}
          {partFailed(brief.overdue === null)}
          <Link page="inventory" label={t('brief.openInventory')} />
        </div>
        <div class="rp-card" id="brief-shift">
          {brief.shiftsAvailable &&
            (shift ? (
              <span>
                <Message
                  k="brief.lastVariance"
                  values={{
                    amount: shift.variance === null ? t('brief.unavailable') : <Amount minor={shift.variance} />,
                  }}
                />
              </span>
            ) : (
              <span>{t('brief.noClosedShift')}</span>
            ))}
          {partFailed(!brief.shiftsAvailable)}
          <Link page="shifts" label={t('brief.openShifts')} />
        </div>
        <div class="rp-card" id="brief-backup">
          <span class="rp-card-label">{t('brief.lastBackup')}</span>
          <strong>
            {backupKey
              ? t(backupKey)
              : new Date((brief.backup?.lastSuccessEpoch ?? 0) * 1000).toLocaleString(localeTag(), {
                  dateStyle: 'medium',
                  timeStyle: 'short',
                })}
          </strong>
          {brief.backupMode === 'store' && <span class="rp-card-hint">{t('brief.backupStoreHint')}</span>}
          {partFailed(brief.backupFailed)}
          <Link page="settings" label={t('brief.openSettings')} />
        </div>
      </div>
    </section>
  );
}

const EXAMPLES = ['ask.exampleSales', 'ask.exampleStock', 'ask.exampleSuppliers', 'ask.exampleShift'];

function AskSection() {
  const [question, setQuestion] = useState('');
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const load = useGuardedLoad();
  const ask = async (text: string) => {
    setBusy(true);
    await load(
      () => answerQuestion(text, deps),
      (value) => {
        setAnswer(value);
        setFailed(false);
      },
      () => setFailed(true),
    );
    setBusy(false);
  };
  return (
    <section class="rp-panel" id="attention-ask">
      <h2>{t('ask.title')}</h2>
      <p class="inv-hint">{t('ask.subtitle')}</p>
      <form
        class="rp-filters"
        onSubmit={(e) => {
          e.preventDefault();
          void ask(question);
        }}
      >
        <label class="rp-filter">
          <span>{t('ask.questionLabel')}</span>
          <input
            id="ask-question"
            maxLength={QUESTION_LIMIT}
            value={question}
            placeholder={t('ask.placeholder')}
            onInput={(e) => setQuestion((e.currentTarget as HTMLInputElement).value.slice(0, QUESTION_LIMIT))}
          />
        </label>
        <button type="submit" class="primary" id="ask-submit" disabled={busy}>
          {t('ask.ask')}
        </button>
      </form>
      <div class="rp-presets" aria-label={t('ask.examples')}>
        {EXAMPLES.map((key) => (
          <button
            type="button"
            key={key}
            data-example={key}
            onClick={() => {
              setQuestion(t(key));
              void ask(t(key));
            }}
          >
            {t(key)}
          </button>
        ))}
      </div>
      {failed && (
        <p class="co-error" role="alert">
          {t('ask.loadError')}
        </p>
      )}
      {answer && !failed && <AnswerView answer={answer} />}
    </section>
  );
}

function AnswerView({ answer }: { answer: Answer }): ComponentChildren {
  switch (answer.kind) {
    case 'salesReview':
      return (
        <div id="ask-answer" data-kind={answer.kind}>
          <h3>{t('ask.integrityTitle')}</h3>
          <p>{t('ask.integrityBody', { receipts: answer.receipts.map((r) => `#${r}`).join(', ') })}</p>
          <Link page="reports" label={t('ask.openReports')} />
        </div>
      );
    case 'sales': {
      const { yesterday: y, previous: p } = answer;
      const none = y.count === 0 && p.count === 0;
      const headline = none ? (
        t('ask.noSales')
      ) : answer.change < 0 ? (
        <Message k="ask.salesDown" values={{ amount: <Amount minor={-answer.change} /> }} />
      ) : answer.change > 0 ? (
        <Message k="ask.salesUp" values={{ amount: <Amount minor={answer.change} /> }} />
      ) : (
        t('ask.salesFlat')
      );
      return (
        <div id="ask-answer" data-kind={answer.kind}>
          <h3>{t('ask.salesExplanation')}</h3>
          <p>{headline}</p>
          {!none && (
            <p>
              {t('ask.salesFactors', {
                count: t(`ask.entries.${answer.countTrend}`),
                average: t(`ask.average.${answer.averageTrend}`),
              })}
            </p>
          )}
          <AmountList
            rows={[
              [t('ask.yesterdayTotal'), y.total],
              [t('ask.previousTotal'), p.total],
            ]}
          />
          <p class="rp-card-hint">
            {t('ask.salesSource', { yesterday: answer.yesterdayDate, previous: answer.previousDate })}
          </p>
          <Link page="reports" label={t('ask.openReports')} />
        </div>
      );
    }
    case 'stock':
      return (
        <div id="ask-answer" data-kind={answer.kind}>
          <p>
            <Message k="ask.stockCount" values={{ count: <Num>{answer.products.length}</Num> }} />
          </p>
          <StockList products={answer.products.slice(0, 3)} />
          <p class="rp-card-hint">{t('ask.stockSource', { time: shortTime(answer.checkedAt) })}</p>
          <Link page="reorder" label={t('brief.planReorder')} />
        </div>
      );
    case 'suppliers':
      return (
        <div id="ask-answer" data-kind={answer.kind}>
          <p>
            <Message
              k="ask.supplierTotal"
              values={{ count: <Num>{answer.suppliers.length}</Num>, amount: <Amount minor={answer.total} /> }}
            />
          </p>
          <ul class="rp-list">
            {answer.suppliers.slice(0, 3).map((s) => (
              <li key={s.id}>
                <span>{s.name}</span>
                <Amount minor={s.overdue_balance} />
              </li>
            ))}
          </ul>
          <p class="rp-card-hint">{t('ask.supplierSource', { time: shortTime(answer.checkedAt) })}</p>
          <Link page="inventory" label={t('brief.openInventory')} />
        </div>
      );
    case 'shift':
      return (
        <div id="ask-answer" data-kind={answer.kind}>
          {answer.shift ? (
            <>
              <p>
                <Message
                  k="ask.shiftVariance"
                  values={{
                    amount:
                      answer.shift.variance === null ? (
                        t('brief.unavailable')
                      ) : (
                        <Amount minor={answer.shift.variance} />
                      ),
                  }}
                />
              </p>
              <p>
                <Message
                  k="ask.shiftCash"
                  values={{
                    expected:
                      answer.shift.expected_cash === null ? (
                        t('brief.unavailable')
                      ) : (
                        <Amount minor={answer.shift.expected_cash} />
                      ),
                    counted:
                      answer.shift.counted_cash === null ? (
                        t('brief.unavailable')
                      ) : (
                        <Amount minor={answer.shift.counted_cash} />
                      ),
                  }}
                />
              </p>
              <p>{answer.reason ? t('ask.shiftReason', { reason: answer.reason }) : t('ask.noReason')}</p>
              {answer.shift.closed_at && (
                <p class="rp-card-hint">{t('ask.shiftSource', { time: timeOf(answer.shift.closed_at) })}</p>
              )}
            </>
          ) : (
            <p>{t('ask.noClosedShift')}</p>
          )}
          <Link page="shifts" label={t('brief.openShifts')} />
        </div>
      );
    default:
      return (
        <div id="ask-answer" data-kind={answer.kind}>
          <h3>{t('ask.unsupportedTitle')}</h3>
          <p>{t('ask.unsupportedBody')}</p>
          <p class="rp-card-hint">{EXAMPLES.map((k) => t(k)).join(separator())}</p>
        </div>
      );
  }
}

function ActivitySection({ revision }: { revision: number }) {
  const [items, setItems] = useState<ActivityItem[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [filter, setFilter] = useState<ActivityFilter>('all');
  const load = useGuardedLoad();
  useEffect(() => {
    void load(
      () => listStoreActivity(),
      (value) => {
        setItems(value);
        setFailed(false);
      },
      () => setFailed(true),
    );
  }, [revision]);
  const shown = items ? filterActivity(items, filter) : [];
  const filterKey: Record<ActivityFilter, string> = {
    all: 'activity.filterAll',
    sale: 'activity.filterSales',
    return: 'activity.filterReturns',
    stock: 'activity.filterStock',
    cash: 'activity.filterCash',
    audit: 'activity.filterOperations',
    customer: 'activity.filterCustomers',
  };
  return (
    <section class="rp-panel" id="attention-activity">
      <h2>{t('activity.title')}</h2>
      <p class="inv-hint">{t('activity.description')}</p>
      <div class="rp-presets" role="group" aria-label={t('activity.filterLabel')}>
        {ACTIVITY_FILTERS.map((f) => (
          <button
            type="button"
            key={f}
            data-filter={f}
            class={filter === f ? 'primary' : ''}
            aria-pressed={filter === f}
            onClick={() => setFilter(f)}
          >
            {t(filterKey[f])}
          </button>
        ))}
      </div>
      {failed && (
        <p class="co-error" role="alert">
          {t('activity.loadFailed')}
        </p>
      )}
      {items && shown.length === 0 && <p class="inv-hint">{t('activity.empty')}</p>}
      {shown.length > 0 && (
        <ul class="rp-list" id="activity-list">
          {shown.map((item) => (
            <li key={item.id} data-kind={item.kind}>
              <span>
                <strong>{t(activityLabelKey(item))}</strong> {item.subject}
              </span>
              <span class="rp-card-hint">
                {item.actor || t('activity.unknownActor')}
                <Sep />
                {timeOf(item.occurredAt)}
              </span>
              {item.amount !== null && <Amount minor={item.amount} />}
              {item.quantityMilli !== null && <Quantity milli={item.quantityMilli} />}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
