// The Reports page: the sales summary of a period (figures only from sales
// that reconcile), its recent sales with reprint, return and void, the sales
// and purchases exports and the printed summary; and the merchandise
// analysis workspace. The flows live in ./reportsLogic and ./analysisLogic.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { invoke, saveFileDialog } from '../../lib/native/invoke';
import * as sales from '../../lib/db/repositories/sales.repo';
import { listLowStockProducts } from '../../lib/db/repositories/products.repo';
import { exportPurchasesDetailed } from '../../lib/db/repositories/purchases.repo';
import { isArchivedSale, type SaleSummary } from '../../lib/db/repositories/sales.repo';
import { printPeriodSummary, reprintReceipt, reprintToast } from '../../lib/printing/printing';
import type { ReportPreset } from '../../lib/domain/reportDates';
import { session } from '../../shell/desktop';
import { Amount, Message, Num } from '../../ui/bidi';
import { FigureCard, ReportTable, StockList, labelStep } from '../../ui/reportParts';
import { useObserved, useRunner } from '../../ui/useRunner';
import { openLinkedReturnDialog } from '../checkout/LinkedReturnDialogView';
import { VoidSaleDialog } from '../checkout/dialogs/ReversalDialogs';
import { comparison, REPORT_PRESETS, ReportsController, type ReportsNotice, type SummaryData } from './reportsLogic';
import { AnalysisWorkspace } from './AnalysisWorkspace';
import '../checkout/checkout.css';
import '../inventory/inventory.css';
import './reports.css';

const REPORTS_REPRINT = { printed: 'reports.reprinted', failed: 'reports.reprintFailed' };

export function presetLabel(preset: ReportPreset): string {
  return t(preset === 'custom' ? 'reports.customRange' : `reports.range.${preset}`);
}

function localTime(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return date.toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB', { dateStyle: 'medium', timeStyle: 'short' });
}

function methodLabel(method: string): string {
  return ['cash', 'card', 'wallet', 'credit'].includes(method) ? t(`checkoutui.pay.method.${method}`) : method;
}

const CSV_FILTERS = [{ name: 'CSV', extensions: ['csv'] }];
const XLSX_FILTERS = [{ name: 'Excel', extensions: ['xlsx'] }];

export function ReportsPage() {
  useObserved(session);
  return <ReportsView key={session.user?.id ?? ''} />;
}

type Workspace = 'summary' | 'analysis';

function ReportsView() {
  const { refresh } = useRunner();
  const controller = useMemo(
    () =>
      new ReportsController(
        {
          ...sales,
          listLowStockProducts,
          exportPurchasesDetailed,
          chooseSavePath: (kind, title, defaultPath) =>
            saveFileDialog({ title, defaultPath, filters: kind === 'csv' ? CSV_FILTERS : XLSX_FILTERS }),
          writeTextFile: async (path, contents) => {
            await invoke('shell:fs.writeTextFile', { path, contents });
          },
          exportSalesXlsx: (path, rows) => invoke<number>('export_sales_xlsx', { path, rows }),
          exportPurchasesXlsx: (path, rows) => invoke<number>('export_purchases_xlsx', { path, rows }),
          printSummary: printPeriodSummary,
          session,
          views: session,
          now: () => new Date(),
        },
        refresh,
      ),
    [],
  );
  const [workspace, setWorkspace] = useState<Workspace>('summary');
  const c = controller;
  const access = c.hasAccess();

  useEffect(() => () => c.leave(), []);
  useEffect(() => {
    if (workspace === 'summary') {
      void c.load();
      void c.loadLowStock();
    }
  }, [workspace, access]);

  if (!access) {
    return (
      <section class="inv-page reports-page" id="reports-page">
        <p class="inv-hint" id="reports-no-access">
          {t('reports.noPermission')}
        </p>
      </section>
    );
  }

  return (
    <section class="inv-page reports-page" id="reports-page">
      <header class="inv-header">
        <div>
          <h1>{t('nav.reports')}</h1>
        </div>
        <div class="rp-switch" role="group" aria-label={t('analysis.workspace')}>
          {(['summary', 'analysis'] as const).map((w) => (
            <button
              type="button"
              key={w}
              id={`reports-workspace-${w}`}
              class={workspace === w ? 'primary' : ''}
              aria-pressed={workspace === w}
              onClick={() => setWorkspace(w)}
            >
              {t(`analysis.workspaceOptions.${w}`)}
            </button>
          ))}
        </div>
      </header>
      {workspace === 'summary' ? <SalesSummary c={c} /> : <AnalysisWorkspace />}
    </section>
  );
}

function show(notice: ReportsNotice | null): void {
  if (!notice) return;
  const message = { key: notice.key, values: notice.values };
  if (notice.error) toast.error(message);
  else toast.success(message);
}

function SalesSummary({ c }: { c: ReportsController }) {
  const [voiding, setVoiding] = useState<SaleSummary | null>(null);
  const view = c.view;
  const state = c.state;
  const data = c.current();
  const loading = state.kind === 'loading';

  const reprint = async (sale: SaleSummary) => {
    if (c.reprinting) return;
    c.reprinting = true;
    try {
      reprintToast(await reprintReceipt(sale.id), REPORTS_REPRINT);
    } catch {
      reprintToast('failed', REPORTS_REPRINT);
    } finally {
      c.reprinting = false;
    }
  };

  const openReturn = async (sale: SaleSummary) => {
    if (!c.current()) return;
    if (await openLinkedReturnDialog(sale.id, sale.receipt_no)) void c.load();
  };

  return (
    <div class="rp-summary" id="reports-summary">
      <div class="rp-toolbar">
        <div class="rp-presets" role="group" aria-label={t('dashboard.period')}>
          {REPORT_PRESETS.map((preset) => (
            <button
              type="button"
              key={preset}
              id={`reports-preset-${preset}`}
              class={view.preset === preset ? 'primary' : ''}
              aria-pressed={view.preset === preset}
              onClick={() => c.setView({ preset })}
            >
              {t(`reports.range.${preset}`)}
            </button>
          ))}
        </div>
        {view.preset === 'custom' && (
          <div class="rp-dates">
            <DateField
              id="reports-from"
              label={t('reports.dateFrom')}
              value={view.customFrom}
              onChange={(customFrom) => c.setView({ customFrom })}
            />
            <DateField
              id="reports-to"
              label={t('reports.dateTo')}
              value={view.customTo}
              onChange={(customTo) => c.setView({ customTo })}
            />
          </div>
        )}
        <div class="rp-actions">
          <button type="button" id="reports-refresh" disabled={loading} onClick={() => void c.load()}>
            {t('dashboard.refresh')}
          </button>
          <button
            type="button"
            id="reports-export-csv"
            disabled={!data}
            onClick={async () => show(await c.exportCsv(t('reports.exportCsv')))}
          >
            {t('reports.exportCsv')}
          </button>
          <button
            type="button"
            id="reports-export-xlsx"
            disabled={!data}
            onClick={async () => show(await c.exportSalesXlsx(t('reports.exportXlsx')))}
          >
            {t('reports.exportXlsx')}
          </button>
          <button
            type="button"
            id="reports-export-purchases"
            disabled={!c.canExportPurchases()}
            onClick={async () => show(await c.exportPurchasesXlsx(t('reports.exportPurchasesXlsx')))}
          >
            {t('reports.exportPurchasesXlsx')}
          </button>
          <button
            type="button"
            id="reports-print-summary"
            disabled={!data || c.printing}
            onClick={async () => show(await c.printSummary(presetLabel(view.preset)))}
          >
            {t('reports.printSummary')}
          </button>
        </div>
      </div>

      {state.kind === 'invalidRange' && (
        <p class="co-error" role="alert" id="reports-invalid-range">
          {t('reports.invalidDateRange')}
        </p>
      )}
      {state.kind === 'withheld' && (
        <div class="rp-withheld" role="alert" id="reports-withheld">
          <p>
            <Message k="reports.moneyIntegrityWarning" values={{ count: <Num>{state.count}</Num> }} />
          </p>
          <p>
            <Message
              k="reports.moneyIntegrityReceipts"
              values={{ receipts: state.receipts.map((r) => `#${r}`).join(', ') }}
            />
          </p>
        </div>
      )}
      {state.kind === 'failed' && (
        <div class="rp-withheld" role="alert" id="reports-failed">
          <p>{t('reports.refreshFailed')}</p>
          <button type="button" class="primary" onClick={() => void c.load()}>
            {t('dashboard.refresh')}
          </button>
        </div>
      )}

      <Cards data={data} />

      {data && (
        <div class="rp-grid">
          <TrendPanels data={data} />
          <section class="rp-panel" id="reports-payments">
            <h2>{t('reports.paymentTotals')}</h2>
            {data.payments.length === 0 ? (
              <p class="inv-hint">{t('reports.noSales')}</p>
            ) : (
              <ul class="rp-list">
                {data.payments.map((p) => (
                  <li key={p.method} data-method={p.method}>
                    <span>{methodLabel(p.method)}</span>
                    <Amount minor={p.total} />
                  </li>
                ))}
              </ul>
            )}
          </section>
          <RecentSales
            c={c}
            data={data}
            onReprint={reprint}
            onReturn={openReturn}
            onVoid={(sale) => {
              if (c.current()) setVoiding(sale);
            }}
          />
        </div>
      )}
      <LowStock c={c} />
      {voiding && (
        <VoidSaleDialog
          sale={voiding}
          onClose={() => setVoiding(null)}
          onDone={() => {
            setVoiding(null);
            void c.load();
          }}
        />
      )}
    </div>
  );
}

function Cards({ data }: { data: SummaryData | null }) {
  const value = (minor: number | undefined) => (data && minor !== undefined ? <Amount minor={minor} /> : '—');
  const current = data?.current;
  const change = data ? comparison(data.current.total, data.previous.total) : null;
  return (
    <div class="rp-cards" id="reports-cards">
      <FigureCard
        id="reports-card-gross"
        label={<Message k="reports.grossSales" values={{ count: <Num>{current?.count ?? 0}</Num> }} />}
        value={value(current?.total)}
      >
        {data && (
          <span class="rp-card-hint" id="reports-comparison">
            {change
              ? t('reports.comparison', { direction: change.direction, percent: change.percent })
              : t('reports.noPreviousSales')}
          </span>
        )}
      </FigureCard>
      <FigureCard id="reports-card-profit" label={t('reports.netProfit')} value={value(current?.grossProfit)} />
      <FigureCard id="reports-card-cogs" label={t('reports.cogs')} value={value(current?.cogs)} />
      <FigureCard id="reports-card-average" label={t('reports.avgBasket')} value={value(current?.avgBasket)} />
      <FigureCard
        id="reports-card-discounts"
        label={t('reports.discounts')}
        value={
          current ? (
            current.discountTotal > 0 ? (
              <bdi>-{<Amount minor={current.discountTotal} />}</bdi>
            ) : (
              <Amount minor={0} />
            )
          ) : (
            '—'
          )
        }
      />
    </div>
  );
}

function Bars({
  id,
  title,
  bars,
}: {
  id: string;
  title: string;
  bars: { key: string; label: string; total: number; count: number }[];
}) {
  const max = Math.max(1, ...bars.map((b) => Math.abs(b.total)));
  return (
    <section class="rp-panel" id={id}>
      <h2>{title}</h2>
      {bars.length === 0 ? (
        <p class="inv-hint">{t('reports.noSales')}</p>
      ) : (
        <div class="rp-bars" role="list">
          {bars.map((b, i) => (
            <div class="rp-bar" role="listitem" key={b.key} data-key={b.key} title={`${b.label}: ${b.count}`}>
              <span
                class="rp-bar-fill"
                style={{ height: `${Math.round((Math.abs(b.total) / max) * 100)}%` }}
                data-negative={b.total < 0}
              />
              <span class="rp-bar-label">{i % labelStep(bars.length) === 0 ? b.label : ''}</span>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

function TrendPanels({ data }: { data: SummaryData }) {
  return (
    <>
      <Bars
        id="reports-daily"
        title={t('reports.salesTrend')}
        bars={data.byDay.map((d) => ({ key: d.day, label: d.day.slice(5), total: d.total, count: d.count }))}
      />
      <Bars
        id="reports-hourly"
        title={t('reports.hourlyTraffic')}
        bars={data.byHour.map((h) => ({
          key: String(h.hour),
          label: String(h.hour).padStart(2, '0'),
          total: h.total,
          count: h.count,
        }))}
      />
    </>
  );
}

function RecentSales(props: {
  c: ReportsController;
  data: SummaryData;
  onReprint(sale: SaleSummary): void;
  onReturn(sale: SaleSummary): void;
  onVoid(sale: SaleSummary): void;
}) {
  const { c, data } = props;
  const status = (sale: SaleSummary) => {
    if (isArchivedSale(sale)) return t('reports.archived');
    if (sale.status === 'voided') return sale.void_reason?.trim() || t('reports.voided');
    if (sale.status === 'refunded') return t('reports.refunded');
    return null;
  };
  return (
    <section class="rp-panel rp-recent" id="reports-recent">
      <h2>{t('reports.recent')}</h2>
      {data.recent.length === 0 ? (
        <p class="inv-hint">{t('reports.noSales')}</p>
      ) : (
        <ReportTable headers={[t('reports.receipt'), t('reports.colTime'), t('common.total'), t('common.actions')]}>
          {data.recent.map((sale) => (
            <tr key={sale.id} data-sale={sale.id} data-receipt={sale.receipt_no}>
              <td>
                <Num>#{sale.receipt_no}</Num>
              </td>
              <td>{localTime(sale.created_at)}</td>
              <td>
                <Amount minor={sale.total} />
              </td>
              <td class="rp-row-actions">
                {sale.status === 'completed' ? (
                  <>
                    <button type="button" class="rp-reprint" onClick={() => props.onReprint(sale)}>
                      {t('reports.reprint')}
                    </button>
                    {c.can('refund_sale') && (
                      <button type="button" class="rp-return" onClick={() => props.onReturn(sale)}>
                        {t('reports.return')}
                      </button>
                    )}
                    {c.can('void_item') && (
                      <button type="button" class="rp-void danger" onClick={() => props.onVoid(sale)}>
                        {t('reports.void')}
                      </button>
                    )}
                  </>
                ) : (
                  <span class="rp-status">{status(sale)}</span>
                )}
              </td>
            </tr>
          ))}
        </ReportTable>
      )}
    </section>
  );
}

function LowStock({ c }: { c: ReportsController }) {
  const state = c.lowStock;
  return (
    <section class="rp-panel" id="reports-low-stock">
      <h2>{t('reports.lowStock')}</h2>
      {state.kind === 'failed' && (
        <p class="co-error" role="alert">
          {t('reports.lowStockLoadFailed')}
        </p>
      )}
      {state.kind === 'loading' ? (
        <p class="inv-hint">{t('common.loading')}</p>
      ) : state.items.length === 0 ? (
        state.kind === 'loaded' && <p class="inv-hint">{t('reports.lowStockEmpty')}</p>
      ) : (
        <StockList products={state.items} />
      )}
    </section>
  );
}

function DateField(props: { id: string; label: string; value: string; onChange: (value: string) => void }) {
  return (
    <label>
      <span>{props.label}</span>
      <input
        type="date"
        id={props.id}
        value={props.value}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}
