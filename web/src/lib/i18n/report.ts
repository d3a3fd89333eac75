import { recordDiagnosticsEvent } from '../diagnostics/diagnostics';
import { toast, type ToastMessage } from './toast';

/** An unexpected failure: reported by category only, logged, and shown as an error toast. */
export function reportUnexpected(error: unknown, message: ToastMessage = { key: 'common.unexpectedError' }): void {
  recordDiagnosticsEvent('operation_failed', error);
  console.error(error);
  toast.error(message);
}
