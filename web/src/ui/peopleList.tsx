// The pieces the list pages of people share (customers, employees): the page
// head with its actions, the search field with filter chips that carry their
// counts, the load failure with its retry, the table frame, a labelled form
// field with its error, and the loading of the list itself, whose answer is
// dropped when a later load started or the session moved on.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { Num } from './bidi';
import { useSessionScope } from '../shell/actionScope';
import { DialogActions, Modal } from './Modal';
import { SearchField } from './fields';
import './people.css';

export function PageHead(props: { title: string; subtitle: string; children?: ComponentChildren }) {
  return (
    <header class="page-head">
      <div>
        <h1 class="page-title">{props.title}</h1>
        <p class="page-subtitle">{props.subtitle}</p>
      </div>
      {props.children && <div class="page-actions">{props.children}</div>}
    </header>
  );
}

export function SearchToolbar<K extends string>(props: {
  id: string;
  placeholder: string;
  search: string;
  onSearch: (value: string) => void;
  /** The filter group's accessible name. */
  filterLabel: string;
  filters: readonly K[];
  filter: K;
  chipLabel: (key: K) => string;
  count: (key: K) => number;
  onFilter: (key: K) => void;
}) {
  return (
    <div class="page-toolbar">
      <SearchField
        id={props.id}
        label={props.placeholder}
        value={props.search}
        onText={(text) => props.onSearch(text)}
      />
      <div class="filter-group" role="group" aria-label={props.filterLabel}>
        {props.filters.map((key) => (
          <button
            type="button"
            key={key}
            class={`filter-chip${props.filter === key ? ' on' : ''}`}
            data-filter={key}
            aria-pressed={props.filter === key}
            onClick={() => props.onFilter(key)}
          >
            {props.chipLabel(key)} <Num>{props.count(key)}</Num>
          </button>
        ))}
      </div>
    </div>
  );
}

export function LoadError(props: { id: string; message: string; onRetry: () => void }) {
  return (
    <p class="form-error" role="alert" id={props.id}>
      {props.message}{' '}
      <button type="button" class="link-button" onClick={props.onRetry}>
        {t('cust.retry')}
      </button>
    </p>
  );
}

/** The table of a list page; the last column holds each row's actions. */
export function PeopleTable(props: { id: string; headers: string[]; children: ComponentChildren }) {
  return (
    <div class="table-wrap">
      <table class="people-table" id={props.id}>
        <thead>
          <tr>
            {props.headers.map((header) => (
              <th key={header}>{header}</th>
            ))}
            <th />
          </tr>
        </thead>
        <tbody>{props.children}</tbody>
      </table>
    </div>
  );
}

/** A labelled field; `error` is the dictionary key of its problem, shown under it with the id `errorId`. */
export function LabelledField(props: {
  label: string;
  error: string | null;
  errorId: string;
  children: ComponentChildren;
}) {
  return (
    <label class={`form-field${props.error !== null ? ' has-error' : ''}`}>
      <span>{props.label}</span>
      {props.children}
      {props.error !== null && (
        <p class="form-error" role="alert" id={props.errorId}>
          {t(props.error)}
        </p>
      )}
    </label>
  );
}

/** The list a page shows, loaded on entry and again on `reload`; a failure is kept until a load succeeds. */
export function useListLoad<T>(load: () => Promise<T>, onError: (error: unknown) => void) {
  const [list, setList] = useState<T | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const loads = useSessionScope();
  const reload = async () => {
    const current = loads.begin();
    try {
      const rows = await load();
      if (!current()) return;
      setList(rows);
      setLoadFailed(false);
    } catch (error) {
      onError(error);
      if (current()) setLoadFailed(true);
    }
  };
  useEffect(() => void reload(), []);
  return { list, loadFailed, reload };
}

/** An editor dialog around one form: Cancel, any `extraActions`, then the form's submit button. */
export function EditorDialog(props: {
  id: string;
  formId: string;
  title: string;
  busy: boolean;
  onClose: () => void;
  onSave: () => void;
  saveId: string;
  saveLabel?: string;
  saveDisabled?: boolean;
  extraActions?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <Modal
      id={props.id}
      editor
      title={props.title}
      busy={props.busy}
      onClose={props.onClose}
      actions={
        <DialogActions
          onCancel={props.onClose}
          cancelDisabled={props.busy}
          between={props.extraActions}
          form={props.formId}
          confirmId={props.saveId}
          confirmDisabled={props.saveDisabled ?? props.busy}
          confirmLabel={props.saveLabel ?? t('common.save')}
        />
      }
    >
      <form
        id={props.formId}
        onSubmit={(event) => {
          event.preventDefault();
          props.onSave();
        }}
      >
        {props.children}
      </form>
    </Modal>
  );
}
