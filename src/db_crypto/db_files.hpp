// The database's files in the application data directory and the operations
// that move the database between its plaintext runtime copy (pos.db, WAL
// mode) and its encrypted image (pos.db.enc).
//
// pos.db.runtime-recovery (the marker) names the exact pos.db.enc the current
// plaintext belongs to, so start-up can tell a plaintext left by a crash from
// an untracked copy. All of this is plain blocking file work for start-up,
// exit, or a holder of DbLock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db_crypto/crypto.hpp"
#include "common/durable_write.hpp"
#include "db_crypto/file_stream.hpp"

namespace vpos {

inline constexpr const char* kDbFile = "pos.db";
inline constexpr const char* kWalFile = "pos.db-wal";
inline constexpr const char* kShmFile = "pos.db-shm";
inline constexpr const char* kJournalFile = "pos.db-journal";
inline constexpr const char* kEncFile = "pos.db.enc";
inline constexpr const char* kMarkerFile = "pos.db.runtime-recovery";
inline constexpr const char* kTempDbPrefix = ".pos.db.tmp-";
// "VorthanePOS runtime recovery v1\n": 32 bytes.
inline constexpr std::string_view kMarkerHeader = "VorthanePOS runtime recovery v1\n";

// Marker header + "none" without pos.db.enc, else + lowercase hex SHA-256 of it.
Result<std::string> runtime_recovery_fingerprint(const std::filesystem::path& dir);
// The same text for an image whose SHA-256 is already known (none: no image).
std::string recovery_fingerprint_of(const std::optional<Digest>& image);

// Writes the fingerprint to pos.db.runtime-recovery durably.
Result<> write_recovery_marker(const std::filesystem::path& dir);
// The same for the pos.db.enc in place whose SHA-256 the caller computed
// while it read or wrote it, so the image is not read once more.
Result<> write_recovery_marker_for(const std::filesystem::path& dir, const Digest& image);

// Puts image in place as pos.db.enc together with the marker naming it
// (each durably: temporary sibling, fsync, rename, directory fsync).
Result<> install_encrypted_database(const std::filesystem::path& dir, const Bytes& image);
// The same for an image already written and finished as a temporary sibling
// of pos.db.enc, whose SHA-256 is digest.
Result<> install_encrypted_database(const std::filesystem::path& dir, TemporaryFile& image, const Digest& digest);

// pos.db -> pos.db.enc (whole file; callers checkpoint the WAL first), then
// the marker. Nothing happens without pos.db.
Result<> encrypt_runtime_database(const EncryptionKey& key, const std::filesystem::path& dir);

// pos.db.enc -> pos.db (durably, 0600). Nothing happens without pos.db.enc.
Result<> read_encrypted_database(const EncryptionKey& key, const std::filesystem::path& dir);

// Copies pos.db.enc to the first free name of pos.db.enc.bak, pos.db.enc.bak.1,
// .2, ...; returns its path, or nullopt when there is no pos.db.enc.
Result<std::optional<std::filesystem::path>> rotate_encrypted_database(const std::filesystem::path& dir);

// Removes pos.db-wal, pos.db-shm and pos.db, in that order.
Result<> remove_runtime_database(const std::filesystem::path& dir);
// The same removal followed by a new pos.db from fresh (a finished temporary
// sibling of it), done as one step: the journal files go, then fresh is
// renamed over pos.db, which takes the old one away, and the directory is
// synced once. At no moment is there no pos.db.
Result<> replace_runtime_database(const std::filesystem::path& dir, TemporaryFile& fresh);

// Encrypted copies of pos.db, -wal and -shm as one pos.db.recovery-<uuid7>* set.
Result<> preserve_encrypted_copies(const EncryptionKey& key, const std::filesystem::path& dir);

// Removes every ".pos.db.tmp-*" entry; logs failures and goes on.
void remove_temporary_databases(const std::filesystem::path& dir);

// Plaintext copies made for snapshots and backups:
// "pos.db.portable-snapshot-" + UUID v7 + ".tmp" in the data directory.
inline constexpr const char* kPortableSnapshotPrefix = "pos.db.portable-snapshot-";
std::filesystem::path new_portable_snapshot_path(const std::filesystem::path& dir);
// A restore's candidates: "pos.db.restore-tmp-" + pid (plaintext, with any
// -wal/-shm/-journal beside it) and "pos.db.restore-enc-" + pid + ".tmp".
inline constexpr const char* kRestorePlainPrefix = "pos.db.restore-tmp-";
inline constexpr const char* kRestoreEncryptedPrefix = "pos.db.restore-enc-";
// Such a copy, a restore candidate, a cloud transfer file, or the temporary
// sibling of one that a crash cut short ("." + that name + ".tmp-..."): what
// a backup or restore killed midway leaves, most of it plaintext. An
// activated candidate was renamed away, so what is left is never the
// database itself.
bool is_portable_snapshot_temp(std::string_view name);
// Removes every such file in dir; failures are logged and the sweep goes on.
// Returns how many were removed. Only a holder of store.lock may call it: a
// running backup or snapshot of the lock's owner uses these files.
int sweep_portable_snapshots(const std::filesystem::path& dir);

}  // namespace vpos
