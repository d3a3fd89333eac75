// What the backup screens decide before and after they call the native
// backup commands: the failure codes, the password rule, the default file
// names and the recovery mode of a manual backup.
import type { AutoBackupStatus } from '../../lib/native/autoBackupStatus';

export const AUTO_BACKUP_INTERVALS = [1, 6, 12, 24] as const;

export type BackupErrorCode =
  'destination_same_volume' | 'destination_unavailable' | 'destination_full' | 'backup_failed';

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

/** One backup in the maker's cloud, as list_cloud_backups and cloud_backup_now answer. */
export interface CloudBackup {
  id: string;
  byte_length: number;
  sha256: string;
  schema_version: number;
  created_at: string;
  expires_at: string | null;
}

function readCloudBackup(value: unknown): CloudBackup | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string' || typeof v.byte_length !== 'number' || typeof v.created_at !== 'string') return null;
  if (v.expires_at != null && typeof v.expires_at !== 'string') return null;
  return { ...(v as unknown as CloudBackup), expires_at: (v.expires_at as string | null | undefined) ?? null };
}

/** The list in the service's order; null when the answer is not a list of backups. */
export function readCloudBackups(value: unknown): CloudBackup[] | null {
  if (!Array.isArray(value)) return null;
  const out = value.map(readCloudBackup);
  return out.every((b) => b !== null) ? (out as CloudBackup[]) : null;
}

export function readCloudBackupOne(value: unknown): CloudBackup | null {
  return readCloudBackup(value);
}

/** Megabytes (2^20 bytes) with at most one decimal, in the language's digits. */
export function cloudBackupSize(bytes: number, locale: 'ar' | 'en'): string {
  return new Intl.NumberFormat(locale === 'ar' ? 'ar-EG' : 'en-GB', { maximumFractionDigits: 1 }).format(
    bytes / 1_048_576,
  );
}

/** The message key for a failed cloud backup: the two codes the native side names, else the generic one. */
export function cloudBackupFailureKey(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  if (text === 'backup_too_large') return 'settings.cloudBackupTooLarge';
  if (text === 'backup_in_progress') return 'settings.cloudBackupAlreadyRunning';
  if (text === 'A database restore is already in progress') return 'settings.cloudRestoreRunning';
  return 'settings.cloudBackupFailed';
}
