// Start-up recovery: turn whatever database files are found into one
// trustworthy plaintext pos.db, or refuse to touch them and record why in
// StartupWarning. Also the restore activation step and the checks a restore
// candidate must pass.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/startup_warning.hpp"

namespace vpos {

// "PRAGMA integrity_check" is "ok" and the settings table exists.
Result<> verify_restore_candidate(sqlite3* db);
// sqlite_connect + verify_restore_candidate; never creates path.
Result<> open_and_verify_database(const std::filesystem::path& path);

// open_and_verify_database with the check on a thread of its own, for a
// caller that reads the same file meanwhile (the backup writer seals the
// snapshot while it is checked). The file is opened and its schema read on
// the caller's thread, so the helper only reads it; get() waits for the
// result, the same result and texts as open_and_verify_database's. A check
// that was never waited for is waited for when the object goes.
class BackgroundDatabaseCheck {
 public:
  static BackgroundDatabaseCheck start(const std::filesystem::path& path);
  BackgroundDatabaseCheck(BackgroundDatabaseCheck&&) = default;
  ~BackgroundDatabaseCheck();
  // The file could not be opened: get() answers at once.
  bool failed_to_open() const { return open_error_.has_value(); }
  Result<> get();

 private:
  BackgroundDatabaseCheck() = default;
  std::optional<Error> open_error_;
  SqliteDb db_;
  std::future<Result<>> result_;  // after db_: it is waited for before db_ closes
};

// The recovery decision. nullopt: pos.db (if any) is trustworthy and the
// marker names pos.db.enc, and the older preserved copies were pruned
// (prune_preserved_copies). Otherwise the warning text, after a .bak copy of
// pos.db.enc was made and the notice written to err. Either way the
// temporaries of interrupted writes and the plaintext copies of interrupted
// backups and restores are swept first: the caller holds store.lock.
//
// Room: before its first copy a start asks for the room all of them need
// (the candidate, the encrypted copies of a plaintext it takes over, the
// copy of the previous image, the new image). Without it, or when a write
// runs out of room midway, the cause is disk_room.hpp's text with the room
// needed and no .bak copy is added. A start that fails before its new image
// replaced the old one takes back the copies it made: the files they copy
// are all still in place.
std::optional<std::string> recover_runtime_database(const std::filesystem::path& dir, const EncryptionKey& key,
                                                    std::ostream& err = std::cerr);

using DatabaseStep = std::function<Result<>(sqlite3*)>;

// The opening steps after a successful recovery: sweep temporaries, create an
// empty pos.db if missing (0600), connect in WAL mode, migrate, terminal
// identity, log "Database migrations complete".
Result<> open_startup_database(const std::filesystem::path& dir, const DatabaseStep& run_migrations,
                               const DatabaseStep& ensure_terminal_identity);

// Recovery then opening, as the start-up hook runs them: a refusal is stored
// in warning and is not a failure (the UI shows its recovery screen); only
// the opening steps can fail. Returns whether the database was opened.
Result<bool> start_database(const std::filesystem::path& dir, const EncryptionKey& key, StartupWarning& warning,
                            const DatabaseStep& run_migrations, const DatabaseStep& ensure_terminal_identity,
                            std::ostream& err = std::cerr);

struct RestoreActivationError {
  std::string message;
  bool recovery_required = false;
};

// Replaces the database by an encrypted candidate file already written by the
// restore task, rolling back to the previous pos.db.enc on failure.
std::expected<void, RestoreActivationError> activate_restore(const EncryptionKey& key, const std::filesystem::path& dir,
                                                             const std::filesystem::path& candidate,
                                                             bool recovery_pending);

// Commands.
Result<json> get_startup_warning(const StartupWarning& warning);
Result<json> get_db_path(const StartupWarning& warning, const Result<std::filesystem::path>& data_dir);

}  // namespace vpos
