// The settings page's state apart from the view: the eleven shop settings it
// edits as one form, the baseline they were loaded or last saved as, and the
// automatic save. Every field (the receipt printer's included) is saved by
// this one save, all eleven keys together, so a value shown on the page can
// never be written back over a newer one by a second saver.
//
// A save runs to its end even when the page is left meanwhile, and the next
// load waits for it, so a page opened again right away shows what was saved.
import { realScheduler, type Scheduler } from '../../shell/timers';
import type { PageMemory } from '../../shell/session';
import { parseReceiptLogo } from '../../lib/domain/receiptLogo';
import { EDITABLE_SETTING_KEYS } from '../../lib/db/repositories/settings.repo';

/** The keys, in the order the baseline lists them. */
export const SETTINGS_KEYS = EDITABLE_SETTING_KEYS;
export type SettingsKey = (typeof SETTINGS_KEYS)[number];

export interface SettingsFields {
  store_name: string;
  store_address: string;
  tax_id: string;
  printer_target: string;
  paper_mm: '58' | '80';
  receipt_footer: string;
  receipt_codepage: string;
  receipt_rtl: boolean;
  allow_negative_stock: boolean;
  receipt_logo: string;
  auto_print_receipt: boolean;
}

export type SettingsTab = 'store' | 'printer' | 'data' | 'updates';
export const SETTINGS_TABS: readonly SettingsTab[] = ['store', 'printer', 'data', 'updates'];

export const AUTOSAVE_DELAY_MS = 500;
export const SAVED_NOTICE_MS = 2000;
const FORM_DRAFT = 'settings';
const VIEW_STATE = 'settings';

/** The fields as the stored values give them (absent values as null). */
export function fieldsFromStored(stored: Readonly<Record<SettingsKey, string | null>>): SettingsFields {
  const text = (key: SettingsKey) => stored[key] ?? '';
  const logo = text('receipt_logo');
  return {
    store_name: text('store_name'),
    store_address: text('store_address'),
    tax_id: text('tax_id'),
    printer_target: text('printer_target'),
    paper_mm: text('paper_mm') === '58' ? '58' : '80',
    receipt_footer: text('receipt_footer'),
    receipt_codepage: text('receipt_codepage') === '' ? '0' : text('receipt_codepage'),
    receipt_rtl: stored.receipt_rtl === '1',
    allow_negative_stock: stored.allow_negative_stock === null || stored.allow_negative_stock === '1',
    receipt_logo: parseReceiptLogo(logo) ? logo : '',
    auto_print_receipt: stored.auto_print_receipt !== '0',
  };
}

/** The values written for the fields, one per key. */
export function writtenValues(fields: SettingsFields): Record<SettingsKey, string> {
  const flag = (on: boolean) => (on ? '1' : '0');
  return {
    store_name: fields.store_name.trim(),
    store_address: fields.store_address.trim(),
    tax_id: fields.tax_id.trim(),
    printer_target: fields.printer_target.trim(),
    paper_mm: fields.paper_mm === '58' ? '58' : '80',
    receipt_footer: fields.receipt_footer.trim(),
    receipt_codepage: fields.receipt_codepage,
    receipt_rtl: flag(fields.receipt_rtl),
    allow_negative_stock: flag(fields.allow_negative_stock),
    receipt_logo: fields.receipt_logo,
    auto_print_receipt: flag(fields.auto_print_receipt),
  };
}

/** The fields as one compact JSON text in key order, texts trimmed: what the baseline holds. */
export function fieldsJson(fields: SettingsFields): string {
  const written = writtenValues(fields);
  return JSON.stringify(SETTINGS_KEYS.map((key) => [key, written[key]]));
}

/** What the page needs of the signed-in session. */
export interface SettingsSession extends PageMemory {
  readonly user: object | null;
  can(permission: string): boolean;
}

export interface SettingsDeps {
  readSettings(keys: readonly SettingsKey[]): Promise<(string | null)[]>;
  setSettings(values: Record<string, string>): Promise<void>;
  session: SettingsSession;
  /** A failed save while the employee may still edit: reported and told as an unexpected error. */
  reportSaveFailure(error: unknown): void;
  log(message: string, error: unknown): void;
  scheduler?: Scheduler;
}

interface FormDraft {
  baseline: string;
  fields: SettingsFields;
  tab: SettingsTab;
  /** Choices a data-tab section keeps while they are not applied yet (for example a backup schedule). */
  dataChoices: Record<string, unknown>;
}

/** Saves still running from earlier visits of the page; a load waits for them. */
const runningSaves = new Set<Promise<void>>();

export function waitForRunningSaves(): Promise<void> {
  return Promise.all([...runningSaves]).then(() => undefined);
}

export class SettingsController {
  fields: SettingsFields | null = null;
  baseline: string | null = null;
  loading = false;
  loaded = false;
  loadFailed = false;
  saving = false;
  saveFailed = false;
  saved = false;
  tab: SettingsTab;
  dataChoices: Record<string, unknown> = {};
  /** Data-tab actions (backups, restores, …) and the printer's own actions running now. */
  private dataActions = 0;
  private printerActions = 0;
  private open = true;
  private readonly employee: object | null;
  private readonly scheduler: Scheduler;
  private cancelAutosave: (() => void) | null = null;
  private cancelSavedNotice: (() => void) | null = null;
  private savePromise: Promise<void> | null = null;

  constructor(
    private readonly deps: SettingsDeps,
    private readonly changed: () => void = () => undefined,
  ) {
    this.employee = deps.session.user;
    this.scheduler = deps.scheduler ?? realScheduler;
    this.tab = this.visible(deps.session.loadViewState<SettingsTab>(VIEW_STATE) ?? 'store');
    this.reportUnsaved();
  }

  // ---------------------------------------------------------------- access and tabs

  /** The page shows nothing without manage_inventory. */
  mayEdit(): boolean {
    return (
      this.deps.session.user !== null &&
      this.deps.session.user === this.employee &&
      this.deps.session.can('manage_inventory')
    );
  }

  visibleTabs(): SettingsTab[] {
    return SETTINGS_TABS.filter((tab) => tab !== 'data' || this.deps.session.can('manage_data'));
  }

  private visible(tab: SettingsTab): SettingsTab {
    return this.visibleTabs().includes(tab) ? tab : 'store';
  }

  setTab(tab: SettingsTab): void {
    this.tab = this.visible(tab);
    this.deps.session.saveViewState(VIEW_STATE, this.tab);
    this.keepDraft();
    this.changed();
  }

  /** The tab an arrow, Home or End key moves to; Arabic runs right to left, so ArrowLeft moves forward. */
  tabAfterKey(key: string, rtl: boolean): SettingsTab | null {
    const tabs = this.visibleTabs();
    const at = Math.max(0, tabs.indexOf(this.tab));
    const forward = key === 'ArrowDown' || key === (rtl ? 'ArrowLeft' : 'ArrowRight');
    const back = key === 'ArrowUp' || key === (rtl ? 'ArrowRight' : 'ArrowLeft');
    if (forward) return tabs[(at + 1) % tabs.length];
    if (back) return tabs[(at - 1 + tabs.length) % tabs.length];
    if (key === 'Home') return tabs[0];
    if (key === 'End') return tabs[tabs.length - 1];
    return null;
  }

  // ---------------------------------------------------------------- state

  dirty(): boolean {
    return this.fields !== null && this.baseline !== null && fieldsJson(this.fields) !== this.baseline;
  }

  /** What the header says: unsaved, saved, a Save button after a failure, or that changes save by themselves. */
  status(): 'unsaved' | 'saved' | 'retry' | 'automatic' | null {
    if (!this.loaded) return null;
    if (this.dirty()) return this.saveFailed && !this.saving ? 'retry' : 'unsaved';
    return this.saved ? 'saved' : 'automatic';
  }

  setDataActionRunning(running: boolean): void {
    this.dataActions = Math.max(0, this.dataActions + (running ? 1 : -1));
    this.reportUnsaved();
    if (!running) this.scheduleAutosave();
    this.changed();
  }

  /** Whether a data-tab action runs now (the sections keep their own actions back meanwhile). */
  get dataActionRunning(): boolean {
    return this.dataActions > 0;
  }

  /** A test print, a drawer test or a logo preparation; the page counts as unsaved while it runs. */
  async runPrinterAction<T>(action: () => Promise<T>): Promise<T> {
    this.printerActions += 1;
    this.reportUnsaved();
    try {
      return await action();
    } finally {
      this.printerActions -= 1;
      this.reportUnsaved();
    }
  }

  private reportUnsaved(): void {
    const editing = this.open && this.deps.session.can('manage_inventory') && (!this.loaded || this.dirty());
    this.deps.session.setSettingsSavePending(
      editing || this.dataActions > 0 || this.printerActions > 0 || this.saving || (this.open && this.loading),
    );
  }

  // ---------------------------------------------------------------- load

  async load(): Promise<void> {
    if (!this.open || !this.mayEdit()) return;
    this.loading = true;
    this.loadFailed = false;
    this.loaded = false;
    this.reportUnsaved();
    this.changed();
    try {
      await waitForRunningSaves();
      const values = await this.deps.readSettings(SETTINGS_KEYS);
      const stored = Object.fromEntries(SETTINGS_KEYS.map((key, i) => [key, values[i] ?? null])) as Record<
        SettingsKey,
        string | null
      >;
      const fields = fieldsFromStored(stored);
      const baseline = fieldsJson(fields);
      if (!this.open || !this.mayEdit()) return;
      this.fields = fields;
      this.baseline = baseline;
      const draft = this.deps.session.loadFormDraft<FormDraft>(FORM_DRAFT);
      if (draft && draft.baseline === baseline && draft.fields) {
        this.fields = { ...fields, ...draft.fields };
        this.tab = this.visible(draft.tab ?? this.tab);
        this.dataChoices = { ...(draft.dataChoices ?? {}) };
      }
      this.loaded = true;
    } catch (error) {
      this.deps.log('[settings load]', error);
      this.loadFailed = true;
    } finally {
      this.loading = false;
      this.reportUnsaved();
      this.changed();
      this.scheduleAutosave();
    }
  }

  // ---------------------------------------------------------------- editing and saving

  change(patch: Partial<SettingsFields>): void {
    if (!this.fields || !this.loaded || !this.mayEdit()) return;
    this.fields = { ...this.fields, ...patch };
    this.keepDraft();
    this.reportUnsaved();
    this.scheduleAutosave();
    this.changed();
  }

  /** A data-tab section's unapplied choice, kept with the form draft; undefined forgets it. */
  setDataChoice(section: string, value: unknown): void {
    if (value === undefined) delete this.dataChoices[section];
    else this.dataChoices[section] = value;
    this.keepDraft();
  }

  private keepDraft(): void {
    if (!this.loaded || !this.fields || this.baseline === null) return;
    if (this.dirty() || Object.keys(this.dataChoices).length > 0) {
      const draft: FormDraft = {
        baseline: this.baseline,
        fields: this.fields,
        tab: this.tab,
        dataChoices: this.dataChoices,
      };
      this.deps.session.saveFormDraft(FORM_DRAFT, draft);
    } else {
      this.deps.session.clearFormDraft(FORM_DRAFT);
    }
  }

  private mayAutosave(): boolean {
    return this.loaded && this.mayEdit() && this.dataActions === 0 && this.dirty();
  }

  private scheduleAutosave(): void {
    this.cancelAutosave?.();
    this.cancelAutosave = null;
    if (!this.mayAutosave()) return;
    this.hideSaved();
    this.cancelAutosave = this.scheduler.after(AUTOSAVE_DELAY_MS, () => {
      this.cancelAutosave = null;
      void this.save();
    });
  }

  private hideSaved(): void {
    this.cancelSavedNotice?.();
    this.cancelSavedNotice = null;
    this.saved = false;
  }

  /**
   * Saves the eleven keys, again while the fields changed during the call;
   * one save at a time, only for the employee who opened the page.
   */
  save(): Promise<void> {
    if (this.savePromise) return this.savePromise;
    if (!this.mayEdit() || this.dataActions > 0 || !this.dirty() || !this.fields) return Promise.resolve();
    this.cancelAutosave?.();
    this.cancelAutosave = null;
    this.saving = true;
    this.reportUnsaved();
    this.changed();
    let run: Promise<void> | null = null;
    run = (async () => {
      try {
        do {
          const json = fieldsJson(this.fields!);
          await this.deps.setSettings(writtenValues(this.fields!));
          this.baseline = json;
          this.saveFailed = false;
        } while (this.dirty() && this.mayEdit());
        if (this.open) {
          this.hideSaved();
          this.saved = true;
          this.cancelSavedNotice = this.scheduler.after(SAVED_NOTICE_MS, () => {
            this.cancelSavedNotice = null;
            this.saved = false;
            this.changed();
          });
        }
        this.keepDraft();
      } catch (error) {
        this.saveFailed = true;
        if (this.mayEdit()) this.deps.reportSaveFailure(error);
      } finally {
        this.saving = false;
        this.savePromise = null;
        if (run) runningSaves.delete(run);
        this.reportUnsaved();
        this.changed();
      }
    })();
    this.savePromise = run;
    runningSaves.add(run);
    return run;
  }

  /** Saves what is typed now (before a test print reads the settings, or from the Save button). */
  flush(): Promise<void> {
    return this.save();
  }

  /** The page is left: one last save of what differs, which runs to its end. */
  leave(): void {
    this.open = false;
    this.cancelAutosave?.();
    this.cancelAutosave = null;
    this.cancelSavedNotice?.();
    this.cancelSavedNotice = null;
    if (this.loaded && this.dirty()) void this.save();
    this.reportUnsaved();
  }
}
