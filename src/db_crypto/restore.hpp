// Turning a backup file into the running database.
//
// stage_restore_candidate is the blocking body every restore shares (a file
// picked on this PC, a download from the maker's cloud): decrypt, write the
// plaintext candidate (0600, "pos.db.restore-tmp-<pid>"), verify it, migrate
// it to the current schema, rebuild its search index (a backup is a VACUUM
// INTO copy, whose product rowids may have moved), take the running
// database's LAN pairing over and start a new LAN sequence epoch when it has
// peers (restore_lan.hpp), checkpoint, encrypt it
// under this PC's secret ("pos.db.restore-enc-<pid>.tmp"), run the caller's
// final check, and hand it to activate_restore.
//
// Invariants: until activation the running database is untouched; the
// plaintext candidate and its journal files are gone before activation is
// attempted, and the encrypted candidate is gone when the call returns. A
// process killed midway leaves only files that the start-up sweep removes
// (is_portable_snapshot_temp). The caller holds DbLock exclusively.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/startup_warning.hpp"

namespace vpos {

// "pos.db.restore-tmp-<pid>" and "pos.db.restore-enc-<pid>.tmp" in dir.
std::filesystem::path restore_plain_candidate_path(const std::filesystem::path& dir);
std::filesystem::path restore_encrypted_candidate_path(const std::filesystem::path& dir);

// Command inspect_database_backup: "account", "password" or "legacy" (any
// other file; only the restore finds out whether it opens), from the file's
// header alone, whatever its size. The page names the file, so it is opened
// through the page path checker: never one of this program's own, and
// never anything but a regular file (a FIFO is refused, not waited on). Failures:
// "Read backup: " + cause (the checker's texts among them), "Invalid account
// backup file".
Result<std::string> inspect_database_backup(std::string_view source, const std::filesystem::path& protected_dir);

// Whether a backup file of this size can become this PC's database,
// decided from its size alone, before any of it is read or approved: it
// holds no more than the largest database a backup can seal
// (kMaxSealedBytes) and its headers, and the data directory has room for
// the plaintext and the encrypted candidate a restore writes there side by
// side, each about the file's size. "Restore candidate is too large" past
// the largest database, the disk-full text of disk_room.hpp without the
// room, or "Read backup: " + cause when the file's size cannot be read. Callers run
// it once, as early as they know the file (stage_restore_candidate does
// not repeat it); room lost after it makes a candidate's write fail.
Result<> check_restore_room(const std::filesystem::path& source, const std::filesystem::path& data_dir);

struct RestoreRequest {
  // The backup file, read block by block and never held whole: a path the
  // caller opened and checked (/proc/self/fd/N of a descriptor it keeps
  // open) or a file of its own.
  std::filesystem::path source;
  std::optional<std::string> passphrase;  // wiped by stage_restore_candidate
  // With an account backup: its id, and the key the account approved.
  std::optional<std::string> account_backup_id;
  std::optional<BackupKey> approved_key;
  std::string_view secret;  // EncryptionKey
  std::filesystem::path data_dir;
  // Runs just before activation; its failure ends the restore unchanged.
  std::function<Result<>()> final_check;
};

// The seal of the whole file is checked before a byte of plaintext is
// written, so a wrong password, a damaged or a foreign file costs one read
// of it and leaves nothing on disk.
// Failures: the decrypters' (BackupReader), write_new_file's, open_and_verify_database's,
// "Open restore candidate for migrations: " + cause, the migrations',
// rebuild_fts_after_vacuum's, carry_live_lan_pairing's, restart_lan_epoch's, "Pause automatic backups until
// the destination is reviewed: " + cause, "Could not flush the restored
// database", the encryption's, the final check's, and activate_restore's
// (stored in warning when the database now needs recovery).
Result<> stage_restore_candidate(RestoreRequest& request, StartupWarning& warning);

}  // namespace vpos
