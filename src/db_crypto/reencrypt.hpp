// Keeping pos.db.enc current and making it the only copy at rest: WAL
// checkpoints, the idle re-encryption command and the exit sequence.
//
// Nothing here runs while a start-up recovery is pending (StartupWarning), so
// files kept for recovery are never overwritten. Re-encryption and exit hold
// DbLock exclusively for their whole duration, and close DbLock's kept
// connections (the page's SQL facility) first: exit for good.
#pragma once

#include <filesystem>
#include <iostream>

#include "common/canonical_json.hpp"
#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/startup_warning.hpp"

namespace vpos {

// Folds the WAL into the database file (TRUNCATE, up to 10 attempts 50 ms
// apart). With require_frames the log must first report frames > 0. Never
// creates the file; false means "not flushed".
bool checkpoint_wal(const std::filesystem::path& db_path, bool require_frames);
inline bool checkpoint_database_wal(const std::filesystem::path& db_path) { return checkpoint_wal(db_path, false); }

// pos.db -> pos.db.enc and the marker, verified: pos.db must be a shop
// database, and the written image must decrypt to exactly pos.db's bytes.
// Only then may the caller delete the plaintext.
Result<> encrypt_runtime_database_verified(const EncryptionKey& key, const std::filesystem::path& dir);

// Verified encryption, then removal of the plaintext files and temporaries.
Result<> reencrypt_runtime_database(const EncryptionKey& key, const std::filesystem::path& dir);

// Checkpoint, reencrypt_runtime_database, then a fresh pos.db from the image.
Result<> reencrypt_blocking(const EncryptionKey& key, const std::filesystem::path& dir);

// Command reencrypt_db (no UI arguments) -> null. data_dir is the resolved
// application data directory or the cause it could not be resolved.
Result<json> reencrypt_db(const EncryptionKey& key, DbLock& lock, const StartupWarning& warning,
                          const Result<std::filesystem::path>& data_dir);

// The exit sequence: run when the application exits and when it is asked to
// stop by SIGTERM or SIGINT. Never fails; problems go to err prefixed
// "[VorthanePOS]". Blocks while another holder has DbLock.
void run_exit_sequence(const EncryptionKey& key, DbLock& lock, const StartupWarning& warning,
                       const Result<std::filesystem::path>& data_dir, std::ostream& err = std::cerr);

}  // namespace vpos
