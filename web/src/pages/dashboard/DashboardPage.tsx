// The dashboard: the period's sales at a glance, what to restock first, how
// many items need review, and the way into reports, inventory and receiving.
import { useEffect, useMemo } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { salesBetween, salesCalendarBuckets } from '../../lib/db/repositories/sales.repo';
import { listProducts } from '../../lib/db/repositories/products.repo';
import { getAdminAttentionSnapshot } from '../../lib/db/repositories/attention.repo';
import { router, session } from '../../shell/desktop';
import { Amount, Message, Num, Quantity } from '../../ui/bidi';
import { useObserved, useRunner } from '../../ui/useRunner';
import { presetReportsView } from '../reports/reportsLogic';
import { FigureCard, labelStep } from '../../ui/reportParts';
import { DASHBOARD_PERIODS, DashboardController, RESTOCK_SHOWN, chartBars } from './dashboardLogic';
import '../checkout/checkout.css';
import '../inventory/inventory.css';
import '../reports/reports.css';

export function DashboardPage() {
  useObserved(session);
  return <DashboardView key={session.user?.id ?? ''} />;
}

function DashboardView() {
  const { refresh } = useRunner();
  const c = useMemo(
    () =>
      new DashboardController(
        {
          salesBetween,
          salesCalendarBuckets,
          listProducts,
          getAdminAttentionSnapshot: () => getAdminAttentionSnapshot(),
          session,
          now: () => new Date(),
        },
        refresh,
      ),
    [],
  );
  useEffect(() => {
    void c.load();
    return () => c.leave();
  }, []);
  const data = c.data;
  const sales = data?.sales.ok ? data.sales.value : null;
  const totals = sales?.totals;
  const bars = sales ? chartBars(c.period, sales) : [];
  const max = Math.max(1, ...bars.map((b) => Math.abs(b.total)));
  const hasSales = bars.some((b) => b.total !== 0);
  const stock = data?.stock;
  const attention = data?.attention;
  const reviewCount = attention?.ok ? attention.value.count : 0;
  const locale = currentLocale() === 'ar' ? 'ar-EG' : 'en-GB';

  const viewReports = () => {
    if (session.user) presetReportsView(session, c.period);
    router.go('reports');
  };
  const openProduct = (id: string) => {
    session.setPendingRequest('productEdit', id);
    router.go('inventory');
  };
  const go = (page: Parameters<typeof router.go>[0]) =>
    router.canVisit(page) && (
      <button type="button" class="db-action" data-page={page} onClick={() => router.go(page)}>
        {t(
          page === 'inventory'
            ? 'dashboard.manageProducts'
            : page === 'receive-stock'
              ? 'nav.receiveStock'
              : 'workspace.title',
        )}
      </button>
    );

  return (
    <section class="inv-page dashboard-page" id="dashboard-page">
      <header class="inv-header">
        <div>
          <h1>{t('dashboard.title')}</h1>
          <p class="inv-hint">
            <Message k="dashboard.welcome" values={{ name: session.user?.full_name ?? '' }} />
          </p>
        </div>
        <div class="rp-toolbar">
          <div class="rp-presets" role="group" aria-label={t('dashboard.period')}>
            {DASHBOARD_PERIODS.map((p) => (
              <button
                type="button"
                key={p}
                id={`dashboard-period-${p}`}
                class={c.period === p ? 'primary' : ''}
                aria-pressed={c.period === p}
                onClick={() => c.setPeriod(p)}
              >
                {t(`reports.range.${p}`)}
              </button>
            ))}
          </div>
          <button type="button" id="dashboard-refresh" disabled={c.loading} onClick={() => void c.load()}>
            {t('dashboard.refresh')}
          </button>
        </div>
      </header>
      {data && (
        <p class="inv-hint" id="dashboard-updated">
          {t('dashboard.updatedAt', { time: data.loadedAt.toLocaleTimeString(locale, { timeStyle: 'short' }) })}
        </p>
      )}
      {c.failure === 'Dashboard permission required' && (
        <p class="co-error" role="alert">
          {t('dashboard.permissionRequired')}
        </p>
      )}
      {data && !data.sales.ok && (
        <p class="co-error" role="alert" id="dashboard-sales-failed">
          {t('dashboard.salesFailed')}
        </p>
      )}
      <div class="rp-cards" id="dashboard-cards">
        <FigureCard
          id="dashboard-card-sales"
          label={t('dashboard.netSales')}
          value={totals ? <Amount minor={totals.total} /> : '—'}
          hint={t('dashboard.salesHint')}
        />
        {/* The figure Reports shows, under the name Reports, its print and its export give it. */}
        <FigureCard
          id="dashboard-card-profit"
          label={t('reports.netProfit')}
          value={totals ? <Amount minor={totals.grossProfit} /> : '—'}
          hint={t('dashboard.profitHint')}
        />
        <FigureCard
          id="dashboard-card-count"
          label={t('dashboard.transactions')}
          value={totals ? <Num>{totals.count}</Num> : '—'}
          hint={t('dashboard.transactionsHint')}
        />
        <FigureCard
          id="dashboard-card-average"
          label={t('reports.avgBasket')}
          value={totals ? <Amount minor={totals.avgBasket} /> : '—'}
        />
      </div>
      <div class="rp-grid">
        <section class="rp-panel" id="dashboard-chart" aria-label={t('dashboard.chartDescription')}>
          <h2>{t('dashboard.salesActivity')}</h2>
          <p class="inv-hint">{t(c.period === 'today' ? 'dashboard.hourlyHint' : 'dashboard.dailyHint')}</p>
          {sales && !hasSales ? (
            <p class="inv-hint">{t('dashboard.noSales')}</p>
          ) : (
            <div class="rp-bars db-bars" role="list">
              {bars.map((b, i) => (
                <div class="rp-bar db-bar" role="listitem" key={b.key} data-key={b.key} title={b.label}>
                  <span class="db-half db-up">
                    {b.total > 0 && (
                      <span class="rp-bar-fill" style={{ height: `${Math.round((b.total / max) * 100)}%` }} />
                    )}
                  </span>
                  <span class="db-half db-down">
                    {b.total < 0 && (
                      <span
                        class="rp-bar-fill"
                        data-negative="true"
                        style={{ height: `${Math.round((-b.total / max) * 100)}%` }}
                      />
                    )}
                  </span>
                  <span class="rp-bar-label">{i % labelStep(bars.length) === 0 ? b.label : ''}</span>
                </div>
              ))}
            </div>
          )}
          <button
            type="button"
            id="dashboard-view-reports"
            onClick={viewReports}
            disabled={!router.canVisit('reports')}
          >
            {t('dashboard.viewReports')}
          </button>
        </section>
        <section class="rp-panel" id="dashboard-attention">
          <h2>{t('dashboard.needsAttention')}</h2>
          {attention && !attention.ok && (
            <p class="co-error" role="alert">
              {t('dashboard.attentionFailed')}
            </p>
          )}
          {stock && !stock.ok && (
            <p class="co-error" role="alert">
              {t('dashboard.stockFailed')}
            </p>
          )}
          {c.allClear() ? (
            <p class="inv-hint" id="dashboard-all-clear">
              {t('dashboard.allClear')}
            </p>
          ) : (
            attention?.ok && (
              <button
                type="button"
                id="dashboard-review"
                class="rp-link"
                disabled={!router.canVisit('attention')}
                onClick={() => router.go('attention')}
              >
                {t('dashboard.reviewCount', { count: reviewCount })}
              </button>
            )
          )}
          {stock?.ok && (
            <div class="db-restock" id="dashboard-restock">
              <h3>{t('dashboard.restock')}</h3>
              {stock.value.needsStock.length === 0 ? (
                <p class="inv-hint">{t('dashboard.noRestock')}</p>
              ) : (
                <ul class="rp-list">
                  {stock.value.needsStock.slice(0, RESTOCK_SHOWN).map((p) => (
                    <li key={p.id} data-out={p.stock_qty_milli <= 0}>
                      <button type="button" class="rp-link" onClick={() => openProduct(p.id)}>
                        {p.title}
                      </button>
                      <span>
                        <Quantity milli={p.stock_qty_milli} /> {t(`unit.${p.unit}`)}
                      </span>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
        </section>
        <section class="rp-panel" id="dashboard-quick">
          <h2>{t('dashboard.quickActions')}</h2>
          <div class="rp-presets">
            {go('inventory')}
            {go('receive-stock')}
            {go('inventory-workspace')}
          </div>
        </section>
      </div>
    </section>
  );
}
