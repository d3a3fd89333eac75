// The automatic backup's status as the native backup commands answer it
// (get_auto_backup_status, configure_auto_backup, run_auto_backup_now, ...):
// the settings' backup screens and the attention page read it the same way.

export interface AutoBackupStatus {
  configured: boolean;
  accountRecovery: boolean;
  passwordRecovery: boolean;
  enabled: boolean;
  destination: string | null;
  intervalHours: 1 | 6 | 12 | 24;
  lastSuccessEpoch: number | null;
  lastError: string | null;
}

/** The status in a command's answer; null when the answer is not one. */
export function readAutoBackupStatus(value: unknown): AutoBackupStatus | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.configured !== 'boolean' || typeof v.enabled !== 'boolean') return null;
  return v as unknown as AutoBackupStatus;
}
