// The customers page: every customer with their customer-facing balance,
// filtered and paged here, and the doors to the editor, the account dialog
// and the setup batch. Changes need manage_customers.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { recordDiagnosticsEvent } from '../../lib/diagnostics/diagnostics';
import {
  getCustomer,
  listCustomers,
  loadCustomerSetupDraft,
  softDeleteCustomer,
  type CustomerRecord,
} from '../../lib/db/repositories/customers.repo';
import { DangerConfirm } from '../../ui/Modal';
import { Amount, Message, Num } from '../../ui/bidi';
import { useSessionScope } from '../../shell/actionScope';
import { router, session } from '../../shell/desktop';
import {
  PAGE_SIZE,
  balanceLabelKey,
  clampPage,
  countByBalance,
  filterCustomers,
  indexCustomers,
  pageCount,
  parseSetupDraft,
  type BalanceFilter,
  type IndexedCustomer,
} from './customersLogic';
import { CustomerEditor } from './CustomerEditor';
import { AccountDialog } from './AccountDialog';
import { CustomerSetup } from './CustomerSetup';
import { LoadError, PageHead, PeopleTable, SearchToolbar, useListLoad } from '../../ui/peopleList';

const VIEW_STATE = 'customers.page';
const FILTERS: readonly BalanceFilter[] = ['all', 'due', 'credit', 'settled'];
const FILTER_LABEL: Record<BalanceFilter, string> = {
  all: 'employees.filterAll',
  due: 'cust.amountDue',
  credit: 'cust.creditBalance',
  settled: 'cust.settled',
};

interface ViewState {
  search: string;
  filter: BalanceFilter;
}

export function CustomersPage() {
  const saved = session.loadViewState<ViewState>(VIEW_STATE);
  const [search, setSearch] = useState(saved?.search ?? '');
  const [filter, setFilter] = useState<BalanceFilter>(saved?.filter ?? 'all');
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<CustomerRecord | 'new' | null>(null);
  const [account, setAccount] = useState<CustomerRecord | null>(null);
  const [deleting, setDeleting] = useState<CustomerRecord | null>(null);
  const [setupOpen, setSetupOpen] = useState(false);
  const [setupPending, setSetupPending] = useState(false);
  const scope = useSessionScope();
  const manages = session.can('manage_customers');
  const { list, loadFailed, reload } = useListLoad<IndexedCustomer[]>(
    async () => indexCustomers(await listCustomers()),
    (error) => recordDiagnosticsEvent('operation_failed', error),
  );

  useEffect(() => {
    if (manages) {
      // A setup batch left pending keeps its retry in view.
      const current = scope.begin();
      loadCustomerSetupDraft()
        .then((value) => {
          if (current()) setSetupPending(parseSetupDraft(value)?.pending != null);
        })
        .catch(() => undefined);
    }
  }, []);
  useEffect(() => session.saveViewState(VIEW_STATE, { search, filter }), [search, filter]);
  // A pending setup request must be resolved before the page is left.
  useEffect(() => {
    if (!setupPending) return undefined;
    return router.acquireLeaveLock(() => toast.warning({ key: 'cust.setup.retryHint' }));
  }, [setupPending]);

  const all = list ?? [];
  const counts = countByBalance(all);
  const shown = filterCustomers(all, search, filter);
  const currentPage = clampPage(page, shown.length);
  const pages = pageCount(shown.length);
  const slice = shown.slice((currentPage - 1) * PAGE_SIZE, currentPage * PAGE_SIZE);
  useEffect(() => {
    if (currentPage !== page) setPage(currentPage);
  }, [currentPage, page]);

  const openAccount = async (customer: CustomerRecord) => {
    const current = scope.begin();
    try {
      const fresh = await getCustomer(customer.id);
      if (!current()) return;
      if (!fresh || fresh.deleted_at !== null) {
        toast.error({ key: 'cust.err.loadLedger' });
        void reload();
        return;
      }
      setAccount(fresh);
    } catch (error) {
      console.warn('[customers] account failed to load', error);
      if (current()) toast.error({ key: 'cust.err.loadLedger' });
    }
  };

  const remove = async (customer: CustomerRecord) => {
    setDeleting(null);
    const current = scope.begin();
    try {
      await softDeleteCustomer(customer.id);
      if (current()) toast.success({ key: 'cust.deleted' });
    } catch (error) {
      recordDiagnosticsEvent('operation_failed', error);
      if (current()) toast.error({ key: 'common.unexpectedError' });
    }
    if (current()) void reload();
  };

  const from = shown.length === 0 ? 0 : (currentPage - 1) * PAGE_SIZE + 1;
  const to = Math.min(shown.length, currentPage * PAGE_SIZE);
  return (
    <div class="people-page" id="customers-page">
      <PageHead title={t('nav.customers')} subtitle={t('cust.subtitle')}>
        {manages && (
          <>
            <button type="button" id="customer-setup-open" onClick={() => setSetupOpen(true)}>
              {t('cust.setup.start')}
            </button>
            <button type="button" class="primary" id="customer-new" onClick={() => setEditing('new')}>
              {t('cust.new')}
            </button>
          </>
        )}
      </PageHead>
      {setupPending && !setupOpen && (
        <p class="pending-note" role="status" id="customer-setup-pending">
          {t('cust.setup.retryHint')}
          <button type="button" onClick={() => setSetupOpen(true)}>
            {t('cust.setup.checkStatus')}
          </button>
        </p>
      )}
      <div class="summary-cards" aria-label={t('cust.overview')}>
        <div>
          {t('cust.totalCustomers')}
          <strong>
            <Num>{counts.all}</Num>
          </strong>
        </div>
        <div>
          {t('cust.customersWithDue')}
          <strong>
            <Num>{counts.due}</Num>
          </strong>
        </div>
        <div>
          {t('cust.customersWithCredit')}
          <strong>
            <Num>{counts.credit}</Num>
          </strong>
        </div>
      </div>
      <SearchToolbar
        id="customer-search"
        placeholder={t('cust.searchPlaceholder')}
        search={search}
        onSearch={(value) => {
          setSearch(value);
          setPage(1);
        }}
        filterLabel={t('cust.balance')}
        filters={FILTERS}
        filter={filter}
        chipLabel={(key) => t(FILTER_LABEL[key])}
        count={(key) => counts[key]}
        onFilter={(key) => {
          setFilter(key);
          setPage(1);
        }}
      />
      {loadFailed && <LoadError id="customers-load-error" message={t('cust.err.load')} onRetry={() => void reload()} />}
      {list !== null && all.length === 0 && <p class="empty">{t('cust.empty')}</p>}
      {all.length > 0 && shown.length === 0 && (
        <p class="empty" id="customers-no-matches">
          {search.trim() !== '' ? t('cust.noMatches', { query: search.trim() }) : t('cust.noResults')}{' '}
          <button
            type="button"
            class="link-button"
            onClick={() => {
              setSearch('');
              setFilter('all');
            }}
          >
            {t('cust.resetFilters')}
          </button>
        </p>
      )}
      {slice.length > 0 && (
        <PeopleTable
          id="customers-table"
          headers={[t('cust.name'), t('cust.phone'), t('cust.balance'), t('cust.creditLimit')]}
        >
          {slice.map(({ customer, balance }) => (
            <tr key={customer.id} data-customer={customer.id}>
              <td>
                <bdi>{customer.name}</bdi>
              </td>
              <td>
                <bdi dir="ltr">{customer.phone ?? ''}</bdi>
              </td>
              <td class="amount">
                <span class={`badge ${balance}`}>{t(balanceLabelKey(customer.balance))}</span>{' '}
                {balance !== 'settled' && <Amount minor={Math.abs(customer.balance)} />}
              </td>
              <td class="amount">
                <Amount minor={customer.credit_limit} />
              </td>
              <td class="row-actions">
                <button type="button" data-action="account" onClick={() => void openAccount(customer)}>
                  {t('cust.openLedger')}
                </button>
                {manages && (
                  <button type="button" data-action="edit" onClick={() => setEditing(customer)}>
                    {t('cust.editorEdit')}
                  </button>
                )}
                {manages && (
                  <button type="button" class="danger" data-action="delete" onClick={() => setDeleting(customer)}>
                    {t('cust.deleteConfirm')}
                  </button>
                )}
              </td>
            </tr>
          ))}
        </PeopleTable>
      )}
      {shown.length > PAGE_SIZE && (
        <nav class="pager" aria-label={t('cust.pageStatus', { page: currentPage, pages })}>
          <span id="customers-range">
            <Message k="cust.showingRange" values={{ from, to, total: shown.length }} />
          </span>
          <button
            type="button"
            id="customers-prev"
            disabled={currentPage <= 1}
            onClick={() => setPage(currentPage - 1)}
          >
            {t('cust.previousPage')}
          </button>
          <span>
            <Message k="cust.pageStatus" values={{ page: currentPage, pages }} />
          </span>
          <button
            type="button"
            id="customers-next"
            disabled={currentPage >= pages}
            onClick={() => setPage(currentPage + 1)}
          >
            {t('cust.nextPage')}
          </button>
        </nav>
      )}
      {editing !== null && (
        <CustomerEditor
          customer={editing === 'new' ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={(created) => {
            setEditing(null);
            toast.success({ key: created ? 'cust.created' : 'cust.updated' });
            void reload();
          }}
        />
      )}
      {account !== null && (
        <AccountDialog
          customer={account}
          onClose={() => {
            setAccount(null);
            void reload();
          }}
          onGone={() => {
            setAccount(null);
            toast.error({ key: 'cust.err.loadLedger' });
            void reload();
          }}
        />
      )}
      {deleting !== null && (
        <DangerConfirm
          id="customer-delete-dialog"
          title={t('cust.deleteTitle', { name: deleting.name })}
          body={t('cust.deleteNote')}
          confirmId="customer-delete-confirm"
          confirmLabel={t('cust.deleteConfirm')}
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}
      {setupOpen && (
        <CustomerSetup
          existing={all.map((entry) => entry.customer)}
          onPendingChange={setSetupPending}
          onSaved={() => void reload()}
          onClose={() => setSetupOpen(false)}
        />
      )}
    </div>
  );
}
