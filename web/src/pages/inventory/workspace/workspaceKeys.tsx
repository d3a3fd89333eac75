// The workspace's keyboard: Ctrl+Enter reviews, Ctrl+M switches the mode,
// F2 and Escape bring the caret back to where typing starts, Alt+N adds a
// row; and the mode tabs, which the arrow keys move along in the reading
// direction. The page's keys stand down while a dialog is open.
import { useEffect, useRef } from 'preact/hooks';
import { t, textDirection } from '../../../lib/i18n';
import type { WorkspaceMode } from '../../../lib/inventory/workspace';
import { router } from '../../../shell/desktop';
import { PAGE } from './common';

export interface WorkspaceKeyActions {
  mode: WorkspaceMode;
  setMode: (mode: WorkspaceMode) => void;
  review: () => void;
  /** F2: the search field when counting, the first blank row when adding. */
  focusStart: () => void;
  /** Escape: the search field when counting, the current row's name when adding. */
  focusBack: () => void;
  /** Alt+N while adding; false when rows may not be added now. */
  addRow: () => boolean;
}

export function useWorkspaceKeys(actions: WorkspaceKeyActions): void {
  const keys = useRef<(event: KeyboardEvent) => boolean>(() => false);
  keys.current = (event) => {
    if (router.current !== PAGE || document.querySelector('.modal-backdrop')) return false;
    const ctrl = event.ctrlKey && !event.altKey && !event.metaKey;
    if (ctrl && event.key === 'Enter') {
      actions.review();
      return true;
    }
    if (ctrl && event.code === 'KeyM') {
      actions.setMode(actions.mode === 'setup' ? 'count' : 'setup');
      return true;
    }
    if (event.key === 'F2') {
      actions.focusStart();
      return true;
    }
    if (event.altKey && !event.ctrlKey && event.code === 'KeyN' && actions.mode === 'setup' && actions.addRow())
      return true;
    if (event.key === 'Escape') {
      actions.focusBack();
      return true;
    }
    return false;
  };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!event.defaultPrevented && keys.current(event)) event.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
}

const ORDER: WorkspaceMode[] = ['setup', 'count'];

export function WorkspaceTabs(props: { mode: WorkspaceMode; setMode: (mode: WorkspaceMode) => void }) {
  const { mode, setMode } = props;
  const tabsRef = useRef<HTMLDivElement>(null);
  const onTabKey = (event: KeyboardEvent) => {
    const rtl = textDirection() === 'rtl';
    let next: WorkspaceMode | null = null;
    if (event.key === 'Home') next = ORDER[0];
    else if (event.key === 'End') next = ORDER[ORDER.length - 1];
    else if (event.key === (rtl ? 'ArrowLeft' : 'ArrowRight')) next = ORDER[(ORDER.indexOf(mode) + 1) % ORDER.length];
    else if (event.key === (rtl ? 'ArrowRight' : 'ArrowLeft'))
      next = ORDER[(ORDER.indexOf(mode) + ORDER.length - 1) % ORDER.length];
    if (!next) return;
    event.preventDefault();
    setMode(next);
    requestAnimationFrame(() => tabsRef.current?.querySelector<HTMLElement>(`[data-tab="${next}"]`)?.focus());
  };
  return (
    <div class="ws-tabs" role="tablist" aria-label={t('workspace.mode')} ref={tabsRef} onKeyDown={onTabKey}>
      {ORDER.map((tab) => (
        <button
          type="button"
          role="tab"
          key={tab}
          data-tab={tab}
          id={`ws-tab-${tab}`}
          aria-selected={mode === tab}
          tabIndex={mode === tab ? 0 : -1}
          class={mode === tab ? 'on' : ''}
          onClick={() => setMode(tab)}
        >
          {t(tab === 'setup' ? 'workspace.setupTab' : 'workspace.countTab')}
        </button>
      ))}
    </div>
  );
}
