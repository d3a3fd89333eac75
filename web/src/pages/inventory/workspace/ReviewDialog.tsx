// The review of what the workspace is about to save: the new products with
// their opening stock, or each counted product's expected and counted stock.
import { t } from '../../../lib/i18n';
import type { InventoryWorkspaceRequest } from '../../../lib/db/repositories/products.repo';
import type { WorkspaceState } from '../../../lib/inventory/workspace';
import { DialogActions, Modal } from '../../../ui/Modal';
import { Quantity } from '../../../ui/bidi';

export function ReviewDialog(props: {
  review: InventoryWorkspaceRequest;
  state: WorkspaceState;
  onClose: () => void;
  onApply: () => void;
}) {
  const { review, state } = props;
  return (
    <Modal
      id="ws-review-dialog"
      title={t('workspace.reviewTitle')}
      onClose={props.onClose}
      wide
      actions={
        <DialogActions
          onCancel={props.onClose}
          confirmId="ws-apply"
          confirmLabel={t('workspace.apply')}
          onConfirm={props.onApply}
        />
      }
    >
      <p>{t(review.mode === 'setup' ? 'workspace.reviewSetupHint' : 'workspace.reviewCountHint')}</p>
      <div class="inv-scroll">
        <table class="inv-table">
          <tbody>
            {review.mode === 'setup'
              ? review.products!.map((p) => (
                  <tr key={p.sku}>
                    <td>
                      <bdi>{p.title}</bdi>
                    </td>
                    <td dir="ltr">{p.sku}</td>
                    <td class="inv-num">
                      <Quantity milli={p.stockQtyMilli} />
                    </td>
                  </tr>
                ))
              : review.lines!.map((line) => {
                  const item = state.itemsById.get(line.productId);
                  return (
                    <tr key={line.productId}>
                      <td>
                        <bdi>{item?.product.title ?? line.productId}</bdi>
                      </td>
                      <td class="inv-num">
                        <Quantity milli={line.expectedQtyMilli} />
                      </td>
                      <td class="inv-num">
                        <Quantity milli={line.countedQtyMilli} />
                      </td>
                    </tr>
                  );
                })}
          </tbody>
        </table>
      </div>
    </Modal>
  );
}
