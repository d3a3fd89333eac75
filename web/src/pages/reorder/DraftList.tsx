// The saved orders of the reorder planner, searched by supplier, note or
// product; one opens into the planner, or is copied into a new order.
import { t } from '../../lib/i18n';
import type { ReorderDraft } from '../../lib/db/repositories/reorder.repo';
import { Sep } from '../../ui/bidi';
import { SearchField } from '../../ui/fields';
import { filterDrafts, type ReorderController } from './reorderLogic';

export function DraftList(props: {
  c: ReorderController;
  draftTerm: string;
  setDraftTerm(term: string): void;
  openDraft(draft: ReorderDraft, duplicate: boolean): void;
}) {
  const { c, draftTerm, setDraftTerm, openDraft } = props;
  const order = c.order;
  const productTitle = (id: string) => c.products.find((p) => p.id === id)?.title ?? '';
  const drafts = filterDrafts(c.drafts, draftTerm, (id) => c.supplierName(id) ?? '', productTitle);
  return (
    <section class="inv-panel ro-drafts" aria-labelledby="ro-drafts-title">
      <h2 id="ro-drafts-title">{t('reorder.savedDrafts')}</h2>
      <SearchField id="ro-draft-search" label={t('reorder.searchDrafts')} value={draftTerm} onText={setDraftTerm} />
      {drafts.length === 0 && <p class="inv-hint">{t('reorder.noDrafts')}</p>}
      <ul class="ro-list" id="ro-draft-list">
        {drafts.map((draft) => (
          <li key={draft.id} data-draft={draft.id} class={draft.id === order.draftId ? 'on' : ''}>
            <span class="ro-pick">
              <span>
                <strong>{c.supplierName(draft.supplierId) ?? t('reorder.unassignedOrder')}</strong>
                <small>
                  {draft.note || t('reorder.noNote')}
                  <Sep />
                  {t('reorder.lineCount', { count: draft.lines.length })}
                </small>
              </span>
            </span>
            <button type="button" class="ro-open" onClick={() => openDraft(draft, false)}>
              {t('reorder.open')}
            </button>
            <button type="button" class="ro-duplicate" onClick={() => openDraft(draft, true)}>
              {t('reorder.duplicate')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
