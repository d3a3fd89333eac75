// The analysis workspace's state: its own period (30 days by default), the
// reference time of that period, filters, view, sort and page, and the one
// loaded analysis together with the range it was loaded for. A load that
// lands for another range, or after the employee changed or lost the reports
// permission, is dropped; after a failure no figure or export is available
// until a complete read succeeds. The sums of a range are light; its single
// events are loaded only once the history or a search needs them, and kept
// for that range.
import { dateInputValue, previousPeriodStart, reportRangeFor, type ReportPreset } from '../../lib/domain/reportDates';
import type { AnalysisOptions, AnalysisResult } from '../../lib/db/repositories/analysis.repo';
import {
  DEFAULT_FILTERS,
  VIEW_SORTS,
  analysisCsv,
  analysisSplits,
  buildWorkspace,
  needsEvents,
  sortRows,
  type AnalysisFilters,
  type AnalysisView,
  type CsvLabels,
  type SortKey,
  type Workspace,
} from './analysisModel';

export interface AnalysisDeps {
  loadAnalysis(fromIso: string, toIso: string, options?: AnalysisOptions): Promise<AnalysisResult>;
  session: { readonly user: { id: string } | null; can(permission: string): boolean };
  now(): Date;
}

export type AnalysisLoad =
  { kind: 'idle' } | { kind: 'invalidRange' } | { kind: 'loading' } | { kind: 'failed' } | { kind: 'loaded' };

export class AnalysisController {
  preset: ReportPreset = '30d';
  customFrom: string;
  customTo: string;
  reference: Date;
  filters: AnalysisFilters = { ...DEFAULT_FILTERS };
  view: AnalysisView = 'categories';
  sort: SortKey = 'sales';
  ascending = false;
  page = 0;
  load: AnalysisLoad = { kind: 'idle' };
  private result: { key: string; range: [string, string]; data: AnalysisResult } | null = null;
  private seq = 0;
  private readonly openedBy: string | null;
  private cached: { result: unknown; filters: AnalysisFilters; workspace: Workspace | null } | null = null;
  /** Whether the load in flight brings the events. */
  private loadingEvents = false;

  constructor(
    private readonly deps: AnalysisDeps,
    private readonly onChange: () => void = () => undefined,
  ) {
    this.openedBy = deps.session.user?.id ?? null;
    this.reference = deps.now();
    const today = dateInputValue(this.reference);
    this.customFrom = today;
    this.customTo = today;
  }

  hasAccess(): boolean {
    return (
      this.openedBy !== null && this.deps.session.user?.id === this.openedBy && this.deps.session.can('view_reports')
    );
  }

  range(): [string, string] | null {
    return reportRangeFor(this.preset, this.customFrom, this.customTo, this.reference);
  }

  private rangeKey(): string {
    const range = this.range();
    return JSON.stringify(range);
  }

  /** Refresh and a preset change move the period to the current time. */
  setPeriod(patch: { preset?: ReportPreset; customFrom?: string; customTo?: string }, refresh = false): void {
    if (patch.preset !== undefined && patch.preset !== this.preset) refresh = true;
    Object.assign(this, patch);
    if (refresh) this.reference = this.deps.now();
    this.page = 0;
    void this.reload();
  }

  setFilters(patch: Partial<AnalysisFilters>): void {
    this.filters = { ...this.filters, ...patch };
    this.page = 0;
    this.onChange();
    this.loadEventsWhenNeeded();
  }

  /** The loaded range has no events but the view or a search now looks at them: load them. */
  private loadEventsWhenNeeded(): void {
    if (!needsEvents(this.view, this.filters)) return;
    if (this.load.kind === 'loading') {
      if (this.loadingEvents) return;
    } else if (this.load.kind !== 'loaded' || !this.result || this.result.data.events) {
      return;
    }
    void this.reload();
  }

  resetFilters(): void {
    this.setFilters({ ...DEFAULT_FILTERS });
  }

  setView(view: AnalysisView, sort?: SortKey): void {
    this.view = view;
    this.sort = sort ?? VIEW_SORTS[view][0] ?? 'sales';
    this.ascending = false;
    this.page = 0;
    this.onChange();
    this.loadEventsWhenNeeded();
  }

  setSort(sort: SortKey, ascending = this.ascending): void {
    this.sort = sort;
    this.ascending = ascending;
    this.page = 0;
    this.onChange();
  }

  setPage(page: number): void {
    this.page = Math.max(0, page);
    this.onChange();
  }

  /** A category opens its products; a supplier its products by spend; a product its history. */
  drill(kind: 'category' | 'supplier' | 'product', id: string): void {
    if (kind === 'category') {
      this.filters = { ...this.filters, category: id };
      this.setView('products');
    } else if (kind === 'supplier') {
      this.filters = { ...this.filters, supplier: id };
      this.setView('products', 'spending');
    } else {
      this.filters = { ...this.filters, product: id };
      this.setView('history');
    }
  }

  async reload(): Promise<void> {
    const seq = ++this.seq;
    const range = this.range();
    this.cached = null;
    if (!this.hasAccess()) {
      this.load = { kind: 'idle' };
      return this.onChange();
    }
    if (!range) {
      this.load = { kind: 'invalidRange' };
      return this.onChange();
    }
    const key = this.rangeKey();
    const events = needsEvents(this.view, this.filters);
    this.load = { kind: 'loading' };
    this.loadingEvents = events;
    this.onChange();
    try {
      const data = await this.deps.loadAnalysis(previousPeriodStart(range[0], range[1]), range[1], {
        splits: analysisSplits(range[0], range[1]),
        events,
      });
      if (seq !== this.seq || key !== this.rangeKey() || !this.hasAccess()) return;
      this.result = { key, range, data };
      this.load = { kind: 'loaded' };
    } catch {
      if (seq !== this.seq) return;
      this.result = null;
      this.load = { kind: 'failed' };
    }
    this.onChange();
  }

  leave(): void {
    this.seq += 1;
  }

  /** The figures of the loaded range, or null (loading, failed, stale, or the view could not be built). */
  workspace(): Workspace | null {
    if (this.load.kind !== 'loaded' || !this.result || this.result.key !== this.rangeKey() || !this.hasAccess())
      return null;
    // Until the events are in, the history and a search have nothing true to show.
    if (!this.result.data.events && needsEvents(this.view, this.filters)) return null;
    if (this.cached && this.cached.result === this.result && this.cached.filters === this.filters)
      return this.cached.workspace;
    let workspace: Workspace | null = null;
    try {
      workspace = buildWorkspace(this.result.data, this.result.range[0], this.result.range[1], this.filters);
    } catch {
      workspace = null;
    }
    this.cached = { result: this.result, filters: this.filters, workspace };
    return workspace;
  }

  products(): AnalysisResult['products'] {
    return this.result?.data.products ?? [];
  }

  categories(): AnalysisResult['categories'] {
    return this.result?.data.categories ?? [];
  }

  suppliers(): AnalysisResult['suppliers'] {
    return this.result?.data.suppliers ?? [];
  }

  /** Every row of the current view in its order (the history is newest first). */
  rows(workspace: Workspace) {
    switch (this.view) {
      case 'categories':
        return sortRows(workspace.categories, this.sort, this.ascending);
      case 'suppliers':
        return sortRows(workspace.suppliers, this.sort, this.ascending);
      case 'products':
        return sortRows(workspace.products, this.sort, this.ascending);
      default:
        return workspace.history;
    }
  }

  csv(labels: CsvLabels): { name: string; text: string } | null {
    const workspace = this.workspace();
    if (!workspace) return null;
    const byId = new Map(this.products().map((p) => [p.id, p]));
    return {
      name: `analysis_${this.view}_${dateInputValue(this.deps.now())}.csv`,
      text: analysisCsv(workspace, this.view, this.rows(workspace), labels, (id) => byId.get(id)),
    };
  }
}
