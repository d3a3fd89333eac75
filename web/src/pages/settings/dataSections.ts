// The sections of the settings page's Data tab. The tab is the frame; each
// subsystem that keeps data safe or in step (diagnostics consent, backups,
// register connections, LAN sync, the store role) adds its section here from
// its own register module:
//
//   registerDataSection({ id: 'backups', order: 200, Component: BackupsSection });
//
// A section runs a long action (a backup, a restore) through
// `context.runAction`, which holds the page's automatic save and counts as
// unsaved work while it runs; a choice the user made but has not applied yet
// can be kept across leaving the page with `context.keepChoice`.
import type { ComponentType } from 'preact';

export interface DataSectionContext {
  runAction<T>(action: () => Promise<T>): Promise<T>;
  /** Whether an action of any section runs now. */
  actionRunning(): boolean;
  /** The section's kept choice (restored when the page opens again), or undefined. */
  choice<T = unknown>(): T | undefined;
  keepChoice(value: unknown): void;
}

export interface DataSection {
  id: string;
  /** Sections are shown by ascending order. */
  order: number;
  Component: ComponentType<{ context: DataSectionContext }>;
  /** Shown only while this holds (all by default). */
  visible?(): boolean;
}

const sections = new Map<string, DataSection>();

export function registerDataSection(section: DataSection): void {
  sections.set(section.id, section);
}

export function dataSections(): DataSection[] {
  return [...sections.values()]
    .filter((s) => s.visible?.() ?? true)
    .sort((a, b) => a.order - b.order || (a.id < b.id ? -1 : 1));
}
