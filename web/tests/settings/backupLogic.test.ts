import { describe, expect, it } from 'vitest';
import {
  backupFileName,
  classifyBackupError,
  cloudBackupFailureKey,
  cloudBackupSize,
  readCloudBackups,
  manualRecoveryMode,
  needsPassword,
  passwordProblem,
} from '../../src/pages/settings/backupLogic';
import type { AutoBackupStatus } from '../../src/lib/native/autoBackupStatus';

const base: AutoBackupStatus = {
  configured: false,
  accountRecovery: false,
  passwordRecovery: false,
  enabled: false,
  destination: null,
  intervalHours: 1,
  lastSuccessEpoch: null,
  lastError: null,
};

describe('backup screens', () => {
  it('map failure texts to the same codes as the native side', () => {
    const cases: [string, string][] = [
      ['Write temporary backup: No space left on device', 'destination_full'],
      ['The selected backup drive or folder is unavailable', 'destination_unavailable'],
      ['Read: No such file or directory', 'destination_unavailable'],
      ['BACKUP_SAME_VOLUME', 'destination_same_volume'],
      ['Destination already exists: /x', 'backup_failed'],
    ];
    for (const [text, code] of cases) expect(classifyBackupError(text), text).toBe(code);
  });

  it('count password characters, not bytes', () => {
    expect(passwordProblem('مح', 'مح')).toBe('tooShort');
    expect(passwordProblem('محل', 'محل')).toBeNull();
    expect(passwordProblem('abc', 'abd')).toBe('mismatch');
  });

  it('name files by the UTC date and pick the recovery mode', () => {
    const late = new Date('2026-12-31T23:30:00-05:00');
    expect(backupFileName(late)).toBe('VorthanePOS-2027-01-01.vorthane-backup');
    expect(backupFileName(late, true)).toBe('VorthanePOS-offline-2027-01-01.vorthane-backup');
    const account = { ...base, configured: true, accountRecovery: true };
    expect(manualRecoveryMode(account, false)).toBe('account');
    expect(manualRecoveryMode(account, true)).toBe('password');
    expect(manualRecoveryMode(base, false)).toBe('password');
    expect(needsPassword(account, false)).toBe(false);
    expect(needsPassword(account, true)).toBe(true);
    expect(needsPassword({ ...account, passwordRecovery: true }, true)).toBe(false);
    expect(needsPassword(base, false)).toBe(true);
  });
});

describe('cloud backups', () => {
  const one = {
    id: 'b1',
    byte_length: 1_572_864,
    sha256: 'a'.repeat(64),
    schema_version: 1,
    created_at: '2026-12-16T10:00:00Z',
    expires_at: null,
  };
  it('reads the list in order and refuses any entry that is not a backup', () => {
    expect(
      readCloudBackups([one, { ...one, id: 'b2', expires_at: undefined }])?.map((b) => [b.id, b.expires_at]),
    ).toEqual([
      ['b1', null],
      ['b2', null],
    ]);
    expect(readCloudBackups([one, { id: 'x' }])).toBeNull();
    expect(readCloudBackups({ backups: [one] })).toBeNull();
  });
  it("shows megabytes of 2^20 bytes with at most one decimal in the language's digits", () => {
    expect(cloudBackupSize(1_572_864, 'en')).toBe('1.5');
    expect(cloudBackupSize(1_048_576 * 3, 'en')).toBe('3');
    expect(cloudBackupSize(1_100_000, 'en')).toBe('1');
    expect(cloudBackupSize(1_572_864, 'ar')).toBe('١٫٥');
  });
  it('names the two codes of the native side and nothing else', () => {
    expect(cloudBackupFailureKey(new Error('backup_too_large'))).toBe('settings.cloudBackupTooLarge');
    expect(cloudBackupFailureKey('backup_in_progress')).toBe('settings.cloudBackupAlreadyRunning');
    expect(cloudBackupFailureKey(new Error('Cloud backup connection failed; please retry'))).toBe(
      'settings.cloudBackupFailed',
    );
  });
});
