// The merchandise analysis workspace of the Reports page: what sells, what it
// earns and what was bought from whom, against the previous equal period.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { useRunner } from '../../ui/useRunner';
import { currentLocale, t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { invoke, saveFileDialog } from '../../lib/native/invoke';
import { loadAnalysis, type AnalysisEvent, type AnalysisEventKind } from '../../lib/db/repositories/analysis.repo';
import { session } from '../../shell/desktop';
import { Amount, Num, Quantity } from '../../ui/bidi';
import { AmountList, FigureCard, ReportTable } from '../../ui/reportParts';
import { REPORT_PRESETS } from './reportsLogic';
import { AnalysisController } from './analysisLogic';
import {
  ANALYSIS_PAGE_SIZE,
  UNCATEGORIZED,
  VIEW_SORTS,
  changePercent,
  pageOf,
  shareOf,
  type AnalysisView,
  type CsvLabels,
  type GroupRow,
  type ProductRow,
  type SortKey,
  type Workspace,
} from './analysisModel';

const VIEWS: readonly AnalysisView[] = ['categories', 'products', 'suppliers', 'history'];
const EVENT_KINDS: readonly AnalysisEventKind[] = ['sale', 'refund', 'purchase', 'purchaseReturn', 'supplierReturn'];
const TREND_PREVIEW = 3;

function csvLabels(): CsvLabels {
  return {
    from: t('reports.dateFrom'),
    to: t('reports.dateTo'),
    sales: t('analysis.sales'),
    spending: t('analysis.spending'),
    netProfit: t('analysis.profit'),
    uncategorized: t('analysis.uncategorized'),
    headers: {
      history: [
        t('analysis.date'),
        t('analysis.event'),
        t('analysis.receipt'),
        t('analysis.product'),
        t('analysis.category'),
        t('analysis.supplier'),
        t('analysis.reference'),
        t('analysis.quantity'),
        t('analysis.unit'),
        t('analysis.sales'),
        t('analysis.spending'),
        t('analysis.profit'),
      ],
      suppliers: [
        t('analysis.supplier'),
        t('analysis.spending'),
        t('analysis.purchaseBeforeCredits'),
        t('analysis.supplierCredits'),
        t('analysis.productsCount'),
      ],
      products: productHeaders(),
      categories: productHeaders(),
    },
    kind: (kind) => t(`analysis.events.${kind}`),
  };
}

function productHeaders(): string[] {
  return [
    t('analysis.product'),
    t('analysis.category'),
    t('analysis.sku'),
    t('analysis.unit'),
    t('analysis.sold'),
    t('analysis.bought'),
    t('analysis.sales'),
    t('analysis.spending'),
    t('analysis.cogs'),
    t('analysis.profit'),
    t('analysis.previousSales'),
    t('analysis.grade'),
  ];
}

function localDate(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime())
    ? iso
    : date.toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB', { dateStyle: 'medium', timeStyle: 'short' });
}

export function AnalysisWorkspace() {
  const { refresh } = useRunner();
  const c = useMemo(() => new AnalysisController({ loadAnalysis, session, now: () => new Date() }, refresh), []);
  const [trendOpen, setTrendOpen] = useState(false);
  useEffect(() => {
    void c.reload();
    return () => c.leave();
  }, []);
  const workspace = c.workspace();
  const exportCsv = async () => {
    const file = c.csv(csvLabels());
    if (!file) return;
    try {
      const path = await saveFileDialog({
        title: t('analysis.export'),
        defaultPath: file.name,
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      });
      if (!path) return;
      await invoke('shell:fs.writeTextFile', { path, contents: file.text });
      toast.success({ key: 'analysis.exported' });
    } catch {
      toast.error({ key: 'reports.exportFailed' });
    }
  };

  return (
    <div class="rp-analysis" id="analysis-workspace">
      <div class="rp-toolbar">
        <div class="rp-presets" role="group" aria-label={t('analysis.period')}>
          {REPORT_PRESETS.map((preset) => (
            <button
              type="button"
              key={preset}
              id={`analysis-preset-${preset}`}
              class={c.preset === preset ? 'primary' : ''}
              aria-pressed={c.preset === preset}
              onClick={() => c.setPeriod({ preset })}
            >
              {t(`reports.range.${preset}`)}
            </button>
          ))}
        </div>
        {c.preset === 'custom' && (
          <div class="rp-dates">
            <label>
              <span>{t('reports.dateFrom')}</span>
              <input
                type="date"
                value={c.customFrom}
                onChange={(e) => c.setPeriod({ customFrom: (e.currentTarget as HTMLInputElement).value })}
              />
            </label>
            <label>
              <span>{t('reports.dateTo')}</span>
              <input
                type="date"
                value={c.customTo}
                onChange={(e) => c.setPeriod({ customTo: (e.currentTarget as HTMLInputElement).value })}
              />
            </label>
          </div>
        )}
        <div class="rp-actions">
          <button
            type="button"
            id="analysis-refresh"
            disabled={c.load.kind === 'loading'}
            onClick={() => c.setPeriod({}, true)}
          >
            {t('dashboard.refresh')}
          </button>
          <button type="button" id="analysis-export" disabled={!workspace} onClick={() => void exportCsv()}>
            {t('analysis.export')}
          </button>
        </div>
      </div>
      {c.load.kind === 'invalidRange' && (
        <p class="co-error" role="alert">
          {t('reports.invalidDateRange')}
        </p>
      )}
      {c.load.kind === 'failed' && (
        <p class="co-error" role="alert" id="analysis-failed">
          {t('analysis.loadFailed')}
        </p>
      )}
      {c.load.kind === 'loading' && <p class="inv-hint">{t('analysis.loading')}</p>}
      <Filters c={c} />
      {workspace && <Figures c={c} workspace={workspace} trendOpen={trendOpen} setTrendOpen={setTrendOpen} />}
    </div>
  );
}

function Filters({ c }: { c: AnalysisController }) {
  const f = c.filters;
  const select = (
    id: string,
    label: string,
    value: string,
    options: [string, string][],
    onChange: (v: string) => void,
  ) => (
    <label class="rp-filter">
      <span>{label}</span>
      <select id={id} value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <div class="rp-filters" id="analysis-filters">
      <label class="rp-filter">
        <span>{t('analysis.search')}</span>
        <input
          type="search"
          id="analysis-search"
          value={f.search}
          placeholder={t('analysis.searchPlaceholder')}
          onInput={(e) => c.setFilters({ search: (e.currentTarget as HTMLInputElement).value })}
        />
      </label>
      {select(
        'analysis-category',
        t('analysis.category'),
        f.category,
        [
          ['', t('analysis.allCategories')],
          [UNCATEGORIZED, t('analysis.uncategorized')],
          ...c.categories().map((x) => [x.id, x.name] as [string, string]),
        ],
        (category) => c.setFilters({ category }),
      )}
      {select(
        'analysis-supplier',
        t('analysis.supplier'),
        f.supplier,
        [['', t('analysis.allSuppliers')], ...c.suppliers().map((s) => [s.key, s.name] as [string, string])],
        (supplier) => c.setFilters({ supplier }),
      )}
      {select(
        'analysis-activity',
        t('analysis.activity'),
        f.activity,
        (['all', 'selling', 'notSelling'] as const).map((v) => [v, t(`analysis.activityOptions.${v}`)]),
        (activity) => c.setFilters({ activity: activity as typeof f.activity }),
      )}
      {select(
        'analysis-status',
        t('analysis.status'),
        f.status,
        (['all', 'active', 'archived'] as const).map((v) => [v, t(`analysis.statusOptions.${v}`)]),
        (status) => c.setFilters({ status: status as typeof f.status }),
      )}
      {select(
        'analysis-grade',
        t('analysis.grade'),
        f.grade,
        [
          ['', t('analysis.allGrades')],
          ...(['A', 'B', 'C'] as const).map((g) => [g, t(`analysis.grades.${g}`)] as [string, string]),
        ],
        (grade) => c.setFilters({ grade: grade as typeof f.grade }),
      )}
      {c.view === 'history' &&
        select(
          'analysis-event-kind',
          t('analysis.event'),
          f.eventKind,
          [
            ['', t('analysis.allEvents')],
            ...EVENT_KINDS.map((k) => [k, t(`analysis.events.${k}`)] as [string, string]),
          ],
          (eventKind) => c.setFilters({ eventKind: eventKind as typeof f.eventKind }),
        )}
      {f.product && (
        <button type="button" id="analysis-clear-product" onClick={() => c.setFilters({ product: '' })}>
          {t('analysis.clearProduct')}
        </button>
      )}
      <button type="button" id="analysis-reset" onClick={() => c.resetFilters()}>
        {t('analysis.reset')}
      </button>
    </div>
  );
}

function Change({ value, previous }: { value: number; previous: number }) {
  const change = changePercent(value, previous);
  return (
    <span class="rp-card-hint">
      {change ? t('analysis.comparedWithPrevious', { change }) : t('analysis.noComparison')}
    </span>
  );
}

function Figures(props: {
  c: AnalysisController;
  workspace: Workspace;
  trendOpen: boolean;
  setTrendOpen(open: boolean): void;
}) {
  const { c, workspace } = props;
  const totals = workspace.totals;
  const prev = workspace.previousTotals;
  const margin = shareOf(totals.profit, totals.sales);
  const trend = props.trendOpen ? workspace.trend : workspace.trend.slice(0, TREND_PREVIEW);
  const trendMax = Math.max(1, ...workspace.trend.map((b) => Math.abs(b.sales)));
  const rows = c.rows(workspace);
  const shown = pageOf<ProductRow | GroupRow | AnalysisEvent>(rows, c.page);
  const pages = Math.max(1, Math.ceil(rows.length / ANALYSIS_PAGE_SIZE));
  return (
    <>
      <div class="rp-cards" id="analysis-cards">
        <FigureCard id="analysis-card-sales" label={t('analysis.sales')} value={<Amount minor={totals.sales} />}>
          <Change value={totals.sales} previous={prev.sales} />
        </FigureCard>
        <FigureCard
          id="analysis-card-spending"
          label={t('analysis.spending')}
          value={<Amount minor={totals.spending} />}
        >
          <Change value={totals.spending} previous={prev.spending} />
        </FigureCard>
        <FigureCard
          id="analysis-card-profit"
          label={t('analysis.profit')}
          value={<Amount minor={totals.profit} />}
          hint={
            <>
              {t('analysis.margin')}: <Num>{margin === null ? '—' : `${margin}%`}</Num>
            </>
          }
        >
          <Change value={totals.profit} previous={prev.profit} />
        </FigureCard>
      </div>
      <details class="rp-panel" id="analysis-details">
        <summary>{t('analysis.accountingDetails')}</summary>
        <AmountList
          rows={[
            [t('analysis.purchaseBeforeCredits'), totals.purchased],
            [t('analysis.supplierCredits'), totals.supplierCredits],
            [t('analysis.refunds'), totals.refunds],
            [t('analysis.cogs'), totals.cogs],
            [t('analysis.tax'), totals.tax],
          ]}
        />
      </details>
      <section class="rp-panel" id="analysis-trend">
        <h2>{t('analysis.trend')}</h2>
        {workspace.trend.length === 0 ? (
          <p class="inv-hint">{t('analysis.trendEmpty')}</p>
        ) : (
          <ul class="rp-list">
            {trend.map((b) => (
              <li key={b.key} data-key={b.key}>
                <Num>{b.key}</Num>
                <span class="rp-hbar">
                  <span
                    style={{ width: `${Math.round((Math.abs(b.sales) / trendMax) * 100)}%` }}
                    data-negative={b.sales < 0}
                  />
                </span>
                <Amount minor={b.sales} />
              </li>
            ))}
          </ul>
        )}
        {workspace.trend.length > TREND_PREVIEW && (
          <button type="button" onClick={() => props.setTrendOpen(!props.trendOpen)}>
            {t(props.trendOpen ? 'analysis.showLess' : 'analysis.showMore')}
          </button>
        )}
      </section>
      <div class="rp-view-bar">
        <div class="rp-presets" role="tablist" aria-label={t('analysis.viewsLabel')}>
          {VIEWS.map((v) => (
            <button
              type="button"
              role="tab"
              key={v}
              id={`analysis-view-${v}`}
              class={c.view === v ? 'primary' : ''}
              aria-selected={c.view === v}
              onClick={() => c.setView(v)}
            >
              {t(`analysis.views.${v}`)}
            </button>
          ))}
        </div>
        {VIEW_SORTS[c.view].length > 0 && (
          <label class="rp-filter">
            <span>{t('analysis.sort')}</span>
            <select
              id="analysis-sort"
              value={c.sort}
              onChange={(e) => c.setSort((e.currentTarget as HTMLSelectElement).value as SortKey)}
            >
              {VIEW_SORTS[c.view].map((s) => (
                <option key={s} value={s}>
                  {t(`analysis.sortOptions.${s}`)}
                </option>
              ))}
            </select>
          </label>
        )}
        {VIEW_SORTS[c.view].length > 0 && (
          <button type="button" id="analysis-direction" onClick={() => c.setSort(c.sort, !c.ascending)}>
            {t(c.ascending ? 'analysis.ascending' : 'analysis.descending')}
          </button>
        )}
      </div>
      <div class="rp-table-wrap">
        {rows.length === 0 ? (
          <p class="inv-hint" id="analysis-empty">
            {t('analysis.empty')}
          </p>
        ) : (
          <ViewTable c={c} view={c.view} rows={shown} totalSales={totals.sales} />
        )}
      </div>
      {rows.length > ANALYSIS_PAGE_SIZE && (
        <div class="rp-pager">
          <button type="button" disabled={c.page === 0} onClick={() => c.setPage(c.page - 1)}>
            {t('analysis.previous')}
          </button>
          <span>
            {t('analysis.pagination', {
              from: c.page * ANALYSIS_PAGE_SIZE + 1,
              to: Math.min(rows.length, (c.page + 1) * ANALYSIS_PAGE_SIZE),
              total: rows.length,
            })}
          </span>
          <button type="button" disabled={c.page + 1 >= pages} onClick={() => c.setPage(c.page + 1)}>
            {t('analysis.next')}
          </button>
        </div>
      )}
    </>
  );
}

function ViewTable(props: {
  c: AnalysisController;
  view: AnalysisView;
  rows: readonly (ProductRow | GroupRow | AnalysisEvent)[];
  totalSales: number;
}) {
  const { c, view } = props;
  if (view === 'history') {
    return (
      <ReportTable
        id="analysis-table"
        view={view}
        headers={[
          t('analysis.date'),
          t('analysis.event'),
          t('analysis.receipt'),
          t('analysis.product'),
          t('analysis.quantity'),
          t('analysis.sales'),
          t('analysis.spending'),
        ]}
      >
        {(props.rows as AnalysisEvent[]).map((e) => (
          <tr key={e.id} data-id={e.id}>
            <td>{localDate(e.date)}</td>
            <td>{t(`analysis.events.${e.kind}`)}</td>
            <td>
              <Num>{e.number}</Num>
            </td>
            <td>{e.title}</td>
            <td>
              <Quantity milli={e.qty} />
            </td>
            <td>
              <Amount minor={e.sales} />
            </td>
            <td>
              <Amount minor={e.spending} />
            </td>
          </tr>
        ))}
      </ReportTable>
    );
  }
  const groups = props.rows as (ProductRow | GroupRow)[];
  const open = (row: ProductRow | GroupRow) =>
    c.drill(view === 'categories' ? 'category' : view === 'suppliers' ? 'supplier' : 'product', row.id);
  const name = (row: ProductRow | GroupRow) =>
    view === 'categories' && row.id === UNCATEGORIZED ? t('analysis.uncategorized') : row.name || '—';
  return (
    <ReportTable
      id="analysis-table"
      view={view}
      headers={[
        t(
          view === 'suppliers' ? 'analysis.supplier' : view === 'categories' ? 'analysis.category' : 'analysis.product',
        ),
        view === 'products' && t('analysis.grade'),
        view === 'products' && t('analysis.sold'),
        view !== 'products' && t('analysis.productsCount'),
        t('analysis.sales'),
        t('analysis.salesShare'),
        t('analysis.spending'),
        t('analysis.profit'),
        t('analysis.change'),
      ]}
    >
      {groups.map((row) => {
        const share = shareOf(row.sales, props.totalSales);
        return (
          <tr key={row.id} data-id={row.id} class="rp-clickable" onClick={() => open(row)}>
            <td>
              <button type="button" class="rp-link">
                {name(row)}
              </button>
            </td>
            {view === 'products' && <td>{(row as ProductRow).grade}</td>}
            {view === 'products' && (
              <td>
                <Quantity milli={(row as ProductRow).sold} />
              </td>
            )}
            {view !== 'products' && (
              <td>
                <Num>{(row as GroupRow).products}</Num>
              </td>
            )}
            <td>
              <Amount minor={row.sales} />
            </td>
            <td>
              <Num>{share === null ? '—' : `${share}%`}</Num>
            </td>
            <td>
              <Amount minor={row.spending} />
            </td>
            <td>
              <Amount minor={row.profit} />
            </td>
            <td>
              <Amount minor={row.sales - row.previousSales} />
            </td>
          </tr>
        );
      })}
    </ReportTable>
  );
}
