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
#include <vector>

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
// of pos.db.enc, whose SHA-256 is digest. The image it replaces is freed
// afterwards on a helper thread (retired_file.hpp).
Result<> install_encrypted_database(const std::filesystem::path& dir, TemporaryFile& image, const Digest& digest);

// pos.db -> pos.db.enc (whole file; callers checkpoint the WAL first), then
// the marker. Nothing happens without pos.db.
Result<> encrypt_runtime_database(const EncryptionKey& key, const std::filesystem::path& dir);

// pos.db.enc -> pos.db (durably, 0600). Nothing happens without pos.db.enc.
Result<> read_encrypted_database(const EncryptionKey& key, const std::filesystem::path& dir);

// Copies pos.db.enc as the newest of the copies of earlier images:
// "pos.db.enc.bak" first, then "pos.db.enc.bak." + 1, 2, ..., always one past
// the highest number present, so the numbers tell the copies' order even
// after older ones were pruned. When the newest copy already holds exactly
// pos.db.enc's bytes (a start refused again and again over the same image),
// that copy is the answer and nothing is written. Returns the copy's path,
// or nullopt when there is no pos.db.enc; `wrote` (when given) tells whether
// the copy is a new file.
Result<std::optional<std::filesystem::path>> rotate_encrypted_database(const std::filesystem::path& dir,
                                                                       bool* wrote = nullptr);
// Whether the newest copy of an earlier image holds exactly pos.db.enc's
// bytes, so that rotate_encrypted_database would write nothing.
bool newest_image_copy_is_current(const std::filesystem::path& dir);

// Removes pos.db-wal, pos.db-shm and pos.db, in that order.
Result<> remove_runtime_database(const std::filesystem::path& dir);
// The same removal followed by a new pos.db from fresh (a finished temporary
// sibling of it), done as one step: the journal files go, then fresh is
// renamed over pos.db, which takes the old one away, and the directory is
// synced once. At no moment is there no pos.db. The old file's blocks are
// freed afterwards on a helper thread (retired_file.hpp).
Result<> replace_runtime_database(const std::filesystem::path& dir, TemporaryFile& fresh);

// Encrypted copies of pos.db, -wal and -shm as one pos.db.recovery-<uuid7>* set.
// `written` (when given) receives each file of the set once it is in place,
// also when a later one fails.
Result<> preserve_encrypted_copies(const EncryptionKey& key, const std::filesystem::path& dir,
                                   std::vector<std::filesystem::path>* written = nullptr);

// What a crash leaves of the durable writes of the database's own files:
// the temporary sibling ("." + name + ".tmp-" + pid + "-" + nanos, and the
// -wal/-shm of a temporary database) of pos.db, pos.db.enc, the marker, a
// copy of an earlier image or a recovery set, that is every entry whose
// name starts with ".pos.db". Only the holder of store.lock writes them, one
// writer at a time under DbLock, and none of them is ever read back: a
// write that was cut short never took its name.
bool is_database_temporary(std::string_view name);
// Removes every such entry; failures are logged and the sweep goes on, and
// what was removed is logged (target app_lib::db_crypto).
void remove_temporary_databases(const std::filesystem::path& dir);

// Preserved copies are kept for a recovery by hand, and each crash or
// refused start adds to them: without a bound, a PC that crashes in a loop
// fills its disk. After a start that recovered, each kind keeps its newest
// few: the copies of earlier images (kKeptImageCopies, by their number) and
// the recovery sets (kKeptRecoverySets, by their time-ordered id). An older
// one is removed only when it opens under this PC's key (every file of a set
// does): it is then an intact copy of this shop's own history, with newer
// ones kept. One that does not open is kept whatever its age (it may be
// another PC's, or the only trace of a fault), and the newest one that opens
// is always kept, however old. Removals are logged and made durable.
inline constexpr size_t kKeptImageCopies = 3;
inline constexpr size_t kKeptRecoverySets = 3;
void prune_preserved_copies(const EncryptionKey& key, const std::filesystem::path& dir);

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
