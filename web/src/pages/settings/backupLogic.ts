// What the backup screens decide before and after they call the native
// backup commands: the failure codes, the password rule, the default file
// names and the recovery mode of a manual backup.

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

export const AUTO_BACKUP_INTERVALS = [1, 6, 12, 24] as const;

export type BackupErrorCode = 'destination_same_volume' | 'destination_unavailable' | 'destination_full' | 'backup_failed';

/** The native classification of a failure text, applied to what a command answered. */
export function classifyBackupError(text: string): BackupErrorCode {
  const s = text.replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (s.includes('backup_same_volume')) return 'destination_same_volume';
  if (s.includes('drive or folder is unavailable') || s.includes('no such file')) return 'destination_unavailable';
  if (s.includes('space') || s.includes('disk full')) return 'destination_full';
  return 'backup_failed';
}

/** Characters, not bytes or UTF-16 units: three Arabic letters are enough. */
export function passwordProblem(password: string, confirmation: string): 'tooShort' | 'mismatch' | null {
  if ([...password].length < 3) return 'tooShort';
  if (password !== confirmation) return 'mismatch';
  return null;
}

function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}

export function backupFileName(now: Date, offline = false): string {
  return `VorthanePOS-${offline ? 'offline-' : ''}${utcDate(now)}.vorthane-backup`;
}

/** An account backup while the account is linked; the offline copy is always a password backup. */
export function manualRecoveryMode(status: AutoBackupStatus | null, offline: boolean): 'account' | 'password' {
  return !offline && status?.accountRecovery ? 'account' : 'password';
}

/** Whether the manual backup must ask for a new recovery password. */
export function needsPassword(status: AutoBackupStatus | null, offline: boolean): boolean {
  if (!status) return true;
  return offline ? !status.passwordRecovery : !status.configured;
}

export function readStatus(value: unknown): AutoBackupStatus | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.configured !== 'boolean' || typeof v.enabled !== 'boolean') return null;
  return v as unknown as AutoBackupStatus;
}
