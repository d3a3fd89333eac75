// The employees page: the team with search and a status filter, the
// employee editor, the access editor and removal. Every change goes through
// the employee operations; their refusals are shown with the page's own
// messages and the choices on screen are kept.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import {
  createEmployee,
  listEmployees,
  setEmployeeActive,
  softDeleteEmployee,
  updateEmployee,
  updateEmployeeAccess,
  type EmployeeRecord,
} from '../../lib/db/repositories/employees.repo';
import { PERMISSION_GROUPS } from '../../lib/auth/permissions';
import { DangerConfirm, Modal } from '../../ui/Modal';
import { Message, Sep } from '../../ui/bidi';
import { useSessionScope } from '../../shell/actionScope';
import { CheckField, NEW_PIN_ATTRIBUTES, SearchField } from '../../ui/fields';
import { session } from '../../shell/desktop';
import {
  ROLE_CHOICES,
  accessEditable,
  accessRows,
  checkEmployeeForm,
  countByStatus,
  emptyForm,
  employeeFailureKey,
  hashEmployeePin,
  filterEmployees,
  formFor,
  groupKeys,
  restrictedAtOpening,
  restrictionCounts,
  roleChoice,
  roleLabelKey,
  sameSet,
  toggleGroup,
  type EmployeeForm,
  type FormField,
  type StatusFilter,
} from './employeesLogic';
import {
  EditorDialog,
  LabelledField,
  LoadError,
  PageHead,
  PeopleTable,
  SearchToolbar,
  useListLoad,
} from '../../ui/peopleList';

const VIEW_STATE = 'employees.page';
const STATUS_FILTERS: readonly StatusFilter[] = ['all', 'active', 'inactive'];
const STATUS_LABEL: Record<StatusFilter, string> = {
  all: 'employees.filterAll',
  active: 'employees.filterActive',
  inactive: 'employees.filterInactive',
};

interface ViewState {
  search: string;
  status: StatusFilter;
}

export function EmployeesPage() {
  const saved = session.loadViewState<ViewState>(VIEW_STATE);
  const [search, setSearch] = useState(saved?.search ?? '');
  const [status, setStatus] = useState<StatusFilter>(saved?.status ?? 'all');
  const [editing, setEditing] = useState<EmployeeRecord | 'new' | null>(null);
  const [access, setAccess] = useState<EmployeeRecord | null>(null);
  const [removing, setRemoving] = useState<EmployeeRecord | null>(null);
  const scope = useSessionScope();
  const selfId = session.user?.id ?? null;
  const { list, loadFailed, reload } = useListLoad(listEmployees, (error) =>
    console.warn('[employees] list failed', error),
  );

  useEffect(() => session.saveViewState(VIEW_STATE, { search, status }), [search, status]);

  const counts = countByStatus(list ?? []);
  const shown = filterEmployees(list ?? [], search, status, (choice) => t(roleLabelKey(choice)));

  const act = async (work: () => Promise<void>, success: string) => {
    const current = scope.begin();
    try {
      await work();
      if (!current()) return;
      toast.success({ key: success });
    } catch (error) {
      if (current()) toast.error({ key: employeeFailureKey(error) });
    }
    if (current()) await reload();
  };

  const toggleActive = (employee: EmployeeRecord) => {
    const activate = Number(employee.active) !== 1;
    if (!activate && employee.id === selfId) {
      toast.error({ key: 'employees.cannotDeactivateSelf' });
      return;
    }
    void act(() => setEmployeeActive(employee.id, activate), 'employees.saved');
  };

  return (
    <div class="people-page" id="employees-page">
      <PageHead title={t('employees.title')} subtitle={t('employees.pageSubtitle')}>
        <button type="button" class="primary" id="employee-new" onClick={() => setEditing('new')}>
          {t('employees.new')}
        </button>
      </PageHead>
      <SearchToolbar
        id="employee-search"
        placeholder={t('employees.searchPlaceholder')}
        search={search}
        onSearch={setSearch}
        filterLabel={t('employees.status')}
        filters={STATUS_FILTERS}
        filter={status}
        chipLabel={(key) => t(STATUS_LABEL[key])}
        count={(key) => counts[key]}
        onFilter={setStatus}
      />
      {loadFailed && (
        <LoadError id="employees-load-error" message={t('employees.loadError')} onRetry={() => void reload()} />
      )}
      {list !== null && (
        <p class="page-count" id="employees-count">
          <Message k="employees.showing" values={{ count: shown.length }} />
        </p>
      )}
      {list !== null && list.length === 0 && <p class="empty">{t('employees.empty')}</p>}
      {list !== null && list.length > 0 && shown.length === 0 && <p class="empty">{t('employees.noMatches')}</p>}
      {shown.length > 0 && (
        <PeopleTable
          id="employees-table"
          headers={[t('employees.fullName'), t('employees.phone'), t('employees.role'), t('employees.status')]}
        >
          {shown.map((employee) => {
            const own = employee.id === selfId;
            const active = Number(employee.active) === 1;
            return (
              <tr key={employee.id} data-employee={employee.id} class={active ? '' : 'inactive'}>
                <td>
                  <bdi>{employee.full_name}</bdi>
                  {own && <span class="badge">{t('employees.you')}</span>}
                </td>
                <td>
                  <bdi dir="ltr">{employee.customer_phone ?? ''}</bdi>
                </td>
                <td>{t(roleLabelKey(roleChoice(employee)))}</td>
                <td>{t(active ? 'employees.active' : 'employees.inactive')}</td>
                <td class="row-actions">
                  <button type="button" data-action="edit" onClick={() => setEditing(employee)}>
                    {t('employees.editTitle')}
                  </button>
                  {Number(employee.system_access) === 1 && (
                    <button type="button" data-action="access" onClick={() => setAccess(employee)}>
                      {t('access.button')}
                    </button>
                  )}
                  <button type="button" data-action="toggle-active" onClick={() => toggleActive(employee)}>
                    {t(active ? 'employees.deactivate' : 'employees.activate')}
                  </button>
                  {!own && (
                    <button type="button" class="danger" data-action="remove" onClick={() => setRemoving(employee)}>
                      {t('employees.confirmRemove')}
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </PeopleTable>
      )}
      {editing !== null && (
        <EmployeeEditor
          employee={editing === 'new' ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={(created) => {
            setEditing(null);
            toast.success({ key: created ? 'employees.created' : 'employees.saved' });
            void reload();
          }}
        />
      )}
      {access !== null && (
        <AccessEditor
          employee={access}
          onClose={() => setAccess(null)}
          onSaved={() => {
            setAccess(null);
            void reload();
          }}
        />
      )}
      {removing !== null && (
        <DangerConfirm
          id="employee-remove-dialog"
          title={t('employees.deleteTitle')}
          body={t('employees.deleteBody', { name: removing.full_name })}
          confirmId="employee-remove-confirm"
          confirmLabel={t('employees.confirmRemove')}
          onCancel={() => setRemoving(null)}
          onConfirm={() => {
            const employee = removing;
            setRemoving(null);
            void act(() => softDeleteEmployee(employee.id), 'employees.deleted');
          }}
        />
      )}
    </div>
  );
}

const pinInput = (id: string, value: string, onInput: (value: string) => void) => (
  <input
    {...NEW_PIN_ATTRIBUTES}
    id={id}
    maxLength={8}
    value={value}
    onInput={(event) => onInput((event.currentTarget as HTMLInputElement).value)}
  />
);

function EmployeeEditor(props: { employee: EmployeeRecord | null; onClose(): void; onSaved(created: boolean): void }) {
  const { employee } = props;
  const [form, setForm] = useState<EmployeeForm>(employee ? formFor(employee) : emptyForm());
  const [problem, setProblem] = useState<{ field: FormField | null; key: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const scope = useSessionScope();
  const set = (patch: Partial<EmployeeForm>) => {
    setForm({ ...form, ...patch });
    setProblem(null);
  };
  const selfId = session.user?.id ?? null;
  const hadAccess = employee !== null && Number(employee.system_access) === 1;
  const staff = form.role === 'staff';

  const save = async () => {
    if (busy) return;
    const check = checkEmployeeForm(form, employee, selfId);
    if (!check.ok) {
      setProblem({ field: check.field, key: check.key });
      return;
    }
    const current = scope.begin();
    setBusy(true);
    try {
      const { pin, ...fields } = check.save;
      const pinHash = pin === null ? undefined : await hashEmployeePin(pin, employee?.id ?? null);
      if (!current()) return;
      if (employee) {
        await updateEmployee(employee.id, {
          fullName: fields.fullName,
          phone: fields.phone,
          role: fields.role,
          systemAccess: fields.systemAccess,
          ...(fields.active === undefined ? {} : { active: fields.active }),
          ...(pinHash === undefined ? {} : { pinHash }),
        });
      } else {
        await createEmployee({ ...fields, active: fields.active ?? true, pinHash: pinHash ?? null });
      }
      if (current()) props.onSaved(employee === null);
    } catch (error) {
      if (current()) {
        setBusy(false);
        const key = employeeFailureKey(error);
        setProblem({ field: key === 'employees.pinInUse' ? 'pin' : null, key });
      }
    }
  };

  const field = (name: FormField, label: string, children: ComponentChildren) => (
    <LabelledField
      label={label}
      error={problem?.field === name ? problem.key : null}
      errorId={`employee-${name}-error`}
    >
      {children}
    </LabelledField>
  );
  return (
    <EditorDialog
      id="employee-editor"
      formId="employee-form"
      title={t(employee ? 'employees.editTitle' : 'employees.newTitle')}
      busy={busy}
      onClose={props.onClose}
      onSave={() => void save()}
      saveId="employee-save"
    >
      {field(
        'name',
        t('employees.fullName'),
        <input
          id="employee-name"
          value={form.name}
          placeholder={t('employees.namePlaceholder')}
          onInput={(event) => set({ name: (event.currentTarget as HTMLInputElement).value })}
        />,
      )}
      <div class="form-row">
        <label class="form-field">
          <span>{t('employees.phone')}</span>
          <input
            id="employee-phone"
            dir="ltr"
            inputMode="tel"
            value={form.phone}
            placeholder={t('employees.phonePlaceholder')}
            onInput={(event) => set({ phone: (event.currentTarget as HTMLInputElement).value })}
          />
          <span class="form-hint">{t('employees.customerLinkHint')}</span>
        </label>
        {field(
          'role',
          t('employees.role'),
          <>
            <select
              id="employee-role"
              value={form.role}
              onChange={(event) =>
                set({ role: (event.currentTarget as HTMLSelectElement).value as EmployeeForm['role'] })
              }
            >
              {ROLE_CHOICES.map((choice) => (
                <option key={choice} value={choice}>
                  {t(roleLabelKey(choice))}
                </option>
              ))}
            </select>
            {staff && <span class="form-hint">{t('employees.noSystemAccessHint')}</span>}
          </>,
        )}
      </div>
      <CheckField
        fieldClass="form-check"
        label={t('employees.activeLabel')}
        id="employee-active"
        checked={form.active}
        onCheck={(active) => set({ active })}
      />
      {problem?.field === 'active' && (
        <p class="form-error" role="alert" id="employee-active-error">
          {t(problem.key)}
        </p>
      )}
      {!staff && (
        <div class="form-row">
          {field(
            'pin',
            t('employees.resetPinLabel'),
            <>
              {pinInput('employee-pin', form.pin, (pin) => set({ pin }))}
              {hadAccess && <span class="form-hint">{t('employees.pinUnchangedHint')}</span>}
            </>,
          )}
          {field(
            'pinConfirm',
            t('setup.pinConfirm'),
            pinInput('employee-pin-confirm', form.pinConfirm, (pinConfirm) => set({ pinConfirm })),
          )}
        </div>
      )}
      {problem !== null && problem.field === null && (
        <p class="form-error" role="alert" id="employee-save-error">
          {t(problem.key)}
        </p>
      )}
    </EditorDialog>
  );
}

function AccessEditor(props: { employee: EmployeeRecord; onClose(): void; onSaved(): void }) {
  const { employee } = props;
  const initial = useMemo(() => restrictedAtOpening(employee, session.permissionMap), []);
  const [restricted, setRestricted] = useState<Set<string>>(new Set(initial));
  const [search, setSearch] = useState('');
  const [onlyRestricted, setOnlyRestricted] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const scope = useSessionScope();
  const editable = accessEditable(employee, session.can('manage_employees'));
  const changed = !sameSet(restricted, initial);
  const counts = restrictionCounts(restricted);
  const rows = accessRows(restricted, search, onlyRestricted, (key) => t(key));
  const change = (next: Set<string>) => {
    setRestricted(next);
    setFailed(false);
  };
  const toggle = (key: string) => {
    const next = new Set(restricted);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    change(next);
  };

  const save = async () => {
    if (!editable || !changed || busy) return;
    const current = scope.begin();
    setBusy(true);
    try {
      await updateEmployeeAccess(employee.id, [...restricted].sort());
      if (!current()) return;
      toast.success({ key: 'access.saved' });
      props.onSaved();
    } catch (error) {
      console.warn('[employees] access save failed', error);
      if (current()) {
        setBusy(false);
        setFailed(true);
      }
    }
  };

  return (
    <Modal
      id="access-editor"
      editor
      title={t('access.title')}
      busy={busy}
      wide
      onClose={props.onClose}
      header={
        <p class="access-who">
          <bdi>{employee.full_name}</bdi>
          <Sep />
          {t(roleLabelKey(roleChoice(employee)))}
          <Sep />
          <span id="access-total">
            {counts.total === 0 ? (
              t('access.allAllowed')
            ) : (
              <Message k="access.restrictedCount" values={{ count: counts.total }} />
            )}
          </span>
        </p>
      }
      actions={
        <>
          {editable && <span class="access-state">{t(changed ? 'access.unsaved' : 'access.noChanges')}</span>}
          <button type="button" onClick={props.onClose} disabled={busy}>
            {t('common.close')}
          </button>
          {editable && (
            <button
              type="button"
              class="primary"
              id="access-save"
              disabled={!changed || busy}
              onClick={() => void save()}
            >
              {t('access.save')}
            </button>
          )}
        </>
      }
    >
      {!editable && (
        <p class="form-hint" id="access-admin-protected">
          {t('access.adminProtected')}
        </p>
      )}
      {editable && employee.access_policy !== 'custom' && (
        <p class="form-hint" id="access-legacy-hint">
          {t('access.legacyHint')}
        </p>
      )}
      {failed && (
        <p class="form-error" role="alert" id="access-save-error">
          {t('access.saveError')}
        </p>
      )}
      <div class="page-toolbar">
        <SearchField id="access-search" label={t('access.search')} value={search} onText={(text) => setSearch(text)} />
        <CheckField
          fieldClass="form-check"
          label={t('access.onlyRestricted')}
          id="access-only-restricted"
          checked={onlyRestricted}
          onCheck={setOnlyRestricted}
        />
        {editable && (
          <button
            type="button"
            id="access-allow-all"
            disabled={busy || restricted.size === 0}
            onClick={() => change(new Set())}
          >
            {t('access.allowAll')}
          </button>
        )}
      </div>
      {rows.length === 0 && <p class="empty">{t('access.noMatches')}</p>}
      {PERMISSION_GROUPS.map(({ group, labelKey }) => {
        const groupRows = rows.filter((row) => row.group === group);
        if (groupRows.length === 0) return null;
        const restrictedInGroup = counts.byGroup[group];
        const allRestricted = groupKeys(group).every((key) => restricted.has(key));
        return (
          <section class="access-group" key={group} data-group={group}>
            <h3>
              {t(labelKey)}{' '}
              <span class="count">
                {restrictedInGroup === 0 ? (
                  ''
                ) : (
                  <Message k="access.restrictedCount" values={{ count: restrictedInGroup }} />
                )}
              </span>
              {editable && (
                <button
                  type="button"
                  class="link-button"
                  data-group-toggle={group}
                  disabled={busy}
                  onClick={() => change(toggleGroup(restricted, group))}
                >
                  {t(allRestricted ? 'access.allowGroup' : 'access.restrictGroup')}
                </button>
              )}
            </h3>
            <ul>
              {groupRows.map((row) => (
                <li key={row.key} data-key={row.key} class={row.restricted ? 'restricted' : ''}>
                  <span>{t(row.labelKey)}</span>
                  <button
                    type="button"
                    class={`access-toggle${row.restricted ? ' restricted' : ''}`}
                    aria-pressed={row.restricted}
                    disabled={!editable || busy}
                    onClick={() => toggle(row.key)}
                  >
                    {t(row.restricted ? 'access.restricted' : 'access.allowed')}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        );
      })}
    </Modal>
  );
}
