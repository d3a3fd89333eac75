#include "db_crypto/recovery.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "common/log.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/disk_room.hpp"
#include "db_crypto/file_stream.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/role_files.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Copies src over an existing dst (its mode is kept), fsyncing dst.
Result<> copy_into(const fs::path& src, const fs::path& dst, bool create) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno_text(errno));
  int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  int out = ::open(dst.c_str(), flags, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(errno_text(e));
  }
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(in);
      ::close(out);
      return fail(errno_text(e));
    }
    if (r == 0) break;
    size_t done = 0;
    while (done < size_t(r)) {
      ssize_t w = ::write(out, buf.data() + done, size_t(r) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(in);
        ::close(out);
        return fail(errno_text(e));
      }
      done += size_t(w);
    }
  }
  ::close(in);
  int rc = ::fsync(out);
  int e = errno;
  if (::close(out) != 0 && rc == 0) return fail(errno_text(errno));
  if (rc != 0) return fail(errno_text(e));
  return {};
}

// true when the database at path holds nothing yet: no schema object at
// all, or only the migration runner's bookkeeping table with no migration
// recorded in it (a first start stopped before its first migration
// committed; every business table comes with that migration).
Result<bool> schema_is_empty(const fs::path& path) {
  VPOS_TRY_ASSIGN(auto db, sqlite_connect(path));
  VPOS_TRY_ASSIGN(auto n, sqlite_query_int(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name <> '_migrations'"));
  if (!n || *n != 0) return false;
  VPOS_TRY_ASSIGN(auto runner,
                  sqlite_query_int(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = '_migrations'"));
  if (!runner || *runner == 0) return true;
  VPOS_TRY_ASSIGN(auto recorded, sqlite_query_int(db.get(), "SELECT COUNT(*) FROM _migrations"));
  return recorded && *recorded == 0;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// true when the journal starts with an intact write-ahead-log header for a
// database of D's page size. The engine then treats an empty log as "no
// transaction committed since the last checkpoint" (a crash in the middle of
// a commit, or a log that was reset after a full checkpoint), so nothing
// committed can be lost by folding it in. A damaged or foreign header is what
// the frame requirement exists to catch.
bool wal_header_intact(const fs::path& wal, const fs::path& db) {
  uint8_t h[32], d[100];
  int fw = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fw < 0) return false;
  bool ok = ::pread(fw, h, sizeof h, 0) == ssize_t(sizeof h);
  ::close(fw);
  int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ok = ok && ::pread(fd, d, sizeof d, 0) == ssize_t(sizeof d);
  ::close(fd);
  if (!ok) return false;
  uint32_t magic = be32(h);
  if ((magic != 0x377f0682 && magic != 0x377f0683) || be32(h + 4) != 3007000) return false;
  bool big = magic & 1;
  uint32_t s0 = 0, s1 = 0;
  for (int i = 0; i < 24; i += 8) {
    uint32_t x0 = big ? be32(h + i) : le32(h + i), x1 = big ? be32(h + i + 4) : le32(h + i + 4);
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  if (s0 != be32(h + 24) || s1 != be32(h + 28)) return false;
  uint32_t wal_page = be32(h + 8);
  uint32_t db_page = uint32_t(d[16]) << 8 | d[17];
  if (db_page == 1) db_page = 65536;
  return std::memcmp(d, "SQLite format 3", 16) == 0 && wal_page == db_page;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The bytes a start writes beside the database files before it may remove
// any of them: the candidate copy (with its journal while that is folded
// in), and when a plaintext is taken over, the encrypted copies of the
// plaintext files, the copy of the previous image and the new image. The
// margin covers the marker, the check's shared-memory file and the file
// system's blocks.
uint64_t startup_room_needed(const fs::path& dir) {
  auto size_of = [&](const char* name) -> uint64_t {
    struct stat st {};
    return ::stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  };
  struct stat st {};
  const bool d = ::stat((dir / kDbFile).c_str(), &st) == 0;
  const bool e = ::lstat((dir / kEncFile).c_str(), &st) == 0;
  constexpr uint64_t kMargin = uint64_t(1) << 20;
  const uint64_t D = size_of(kDbFile), W = size_of(kWalFile), S = size_of(kShmFile), E = size_of(kEncFile);
  if (!d) return e ? E + kMargin : 0;
  const uint64_t candidate = D + W;
  const uint64_t folding = candidate + W;
  const uint64_t copies = W > 0 ? D + W + S + 3 * kSaltedOverhead : 0;
  const uint64_t previous = e && !newest_image_copy_is_current(dir) ? E : 0;
  const uint64_t image = candidate + kSaltedOverhead;
  return std::max(folding, candidate + copies + previous + image) + kMargin;
}

// The facts and the decision; ok when pos.db is now trustworthy.
Result<> decide_and_recover(const fs::path& dir, const EncryptionKey& key, uint64_t room_needed) {
  const fs::path D = dir / kDbFile, W = dir / kWalFile, E = dir / kEncFile, M = dir / kMarkerFile;
  struct stat st {};

  // 0. Room for every copy the start may make, asked before the first: a
  // start that cannot finish them fails writing them, and a disk it leaves
  // fuller fails every start after it.
  if (auto r = require_disk_room(dir, room_needed); !r) return r;

  // 1. The registered image, decrypted block by block. Without a plaintext
  // beside it, it is the candidate itself and is decrypted straight into
  // the candidate's file; otherwise the decryption only checks it, and the
  // one case that compares it with the plaintext decrypts it once more. Its
  // fingerprint is taken on a thread of its own while it decrypts.
  bool d_present = ::stat(D.c_str(), &st) == 0 || ::lstat(D.c_str(), &st) == 0;
  bool has_image = false;
  std::optional<TemporaryFile> image_file;
  BackgroundDigest fingerprint;
  if (::lstat(E.c_str(), &st) == 0) {
    fingerprint = BackgroundDigest::start(E);
    PlaintextSink sink = discard_plaintext();
    if (!d_present) {
      VPOS_TRY_ASSIGN(auto t, TemporaryFile::create(D));
      image_file.emplace(std::move(t));
      image_file->set_write_label("Write startup candidate");
      sink = plaintext_into(*image_file);
    }
    VPOS_TRY(decrypt_file_into(E, key.secret, sink, "Read enc", false));
    has_image = true;
  }
  // What E holds now; the marker written at the end names it.
  std::optional<Digest> e_digest;
  auto take_fingerprint = [&]() -> Result<> {
    if (!fingerprint.started()) return {};
    auto md = fingerprint.get();
    fingerprint = BackgroundDigest();
    if (!md) return wrap("Read snapshot identity", md.error());
    e_digest = *md;
    return {};
  };

  // 2. The marker.
  bool marker_matches = false;
  if (::lstat(M.c_str(), &st) == 0) {
    auto m = read_whole_file(M);
    if (!m) return fail("Read runtime recovery state: " + m.error().message);
    std::string text(m->begin(), m->end());
    if (text.size() < kMarkerHeader.size() || text.compare(0, kMarkerHeader.size(), kMarkerHeader) != 0)
      return fail("The runtime recovery state could not be verified");
    std::string rest = text.substr(kMarkerHeader.size());
    if (rest != "none" && !is_hex64(rest)) return fail("The runtime recovery state could not be verified");
    if (!has_image && rest != "none") return fail("The registered encrypted database snapshot is missing");
    if (auto r = take_fingerprint(); !r) return r;
    marker_matches = text == recovery_fingerprint_of(e_digest);
  }

  // 3, 4. The plaintext and its journal.
  bool d_exists = ::stat(D.c_str(), &st) == 0;
  if (d_exists && !S_ISREG(st.st_mode)) return fail("The runtime database is not a regular file");
  if (!d_exists && ::lstat(D.c_str(), &st) == 0) return fail("The runtime database is not a regular file");
  bool w_exists = false;
  uint64_t w_size = 0;
  if (::stat(W.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail("The runtime database journal is not a regular file");
    w_exists = true;
    w_size = uint64_t(st.st_size);
    if (!d_exists && w_size > 0) return fail("A surviving database journal has no base database");
    if (w_size >= 1 && w_size <= 31) return fail("The surviving database journal is incomplete");
  } else if (errno != ENOENT) {
    return fail("Read journal size: " + errno_text(errno));
  }
  bool wal_empty = !w_exists || w_size == 0;

  // 5. A plaintext beside an image the marker does not name. The image and
  // its marker are renamed into place one after the other, so a stop between
  // the two renames leaves exactly this state although both copies hold the
  // same data. The plaintext is therefore taken only when its checkpointed
  // copy turns out to be byte for byte the image's content; anything else
  // (or any trouble finding out) refuses as untracked, touching nothing.
  const bool untracked = d_exists && has_image && !marker_matches;

  // The decision table.
  if (!d_exists && !has_image) return write_recovery_marker(dir);  // fresh start
  if (d_exists && !has_image && wal_empty) {
    if (::stat(D.c_str(), &st) != 0) return fail("Read DB size: " + errno_text(errno));
    if (st.st_size == 0) return write_recovery_marker(dir);  // treated as fresh
  }
  // Every other row builds a verified candidate.

  const bool had_image = has_image;
  constexpr const char* kUntracked = "Untracked database copies require verified recovery";
  // The candidate C: the decrypted image when there is no plaintext, else a
  // new empty temporary sibling that the plaintext is copied into.
  Result<fs::path> C = fail("no candidate");
  if (image_file) {
    C = image_file->path();
  } else {
    C = write_file_atomic(D, {});
    if (!C) return untracked ? fail(kUntracked) : std::unexpected(C.error());
  }
  fs::path Cw = C->string() + "-wal", Cs = C->string() + "-shm";
  std::vector<fs::path> own_copies;  // copies this start made of files it has not replaced yet
  auto cleanup = [&] {
    ::unlink(Cw.c_str());
    ::unlink(Cs.c_str());
    ::unlink(C->c_str());
  };
  // Fills the candidate from the plaintext (the image is already in it) and
  // folds its journal in.
  auto fill = [&]() -> Result<> {
    if (d_exists) {
      if (auto r = copy_into(D, *C, false); !r) return fail("Copy runtime database: " + r.error().message);
      if (w_exists)
        if (auto r = copy_into(W, Cw, true); !r) return fail("Copy runtime journal: " + r.error().message);
    }
    bool require_frames = w_exists && w_size >= 33 && !wal_header_intact(Cw, *C);
    if (!checkpoint_wal(*C, require_frames)) return fail("Could not flush the recovered database");
    return {};
  };
  // true when the image decrypts to exactly the candidate's bytes.
  auto image_is_candidate = [&]() -> bool {
    auto cmp = FileComparer::open(*C);
    if (!cmp) return false;
    PlaintextSink sink{[&](std::span<const uint8_t> b) -> Result<> {
                         cmp->next(b);
                         return {};
                       },
                       [&]() -> Result<> {
                         cmp->restart();
                         return {};
                       }};
    return decrypt_file_into(E, key.secret, sink, "Read enc", false) && cmp->matched_whole();
  };
  // open_and_verify_database on C. A decrypted image still has to reach the
  // device: the check reads it on a helper thread while this thread syncs it.
  // Every change to the files stays on this thread, in order; the check's
  // connection is opened (its journal files made) before the sync starts.
  auto verify_candidate = [&]() -> Result<> {
    auto db = sqlite_connect(*C);
    if (!db) {
      if (image_file)
        if (auto r = image_file->finish(); !r) return r;
      return fail("Open restore candidate: " + db.error().message);
    }
    if (!image_file) return verify_restore_candidate(db->get());
    (void)sqlite_query_int(db->get(), "PRAGMA schema_version");
    auto checked = std::async(std::launch::async, [&] { return verify_restore_candidate(db->get()); });
    auto synced = image_file->finish();
    auto verified = checked.get();
    if (!synced) return synced;
    return verified;
  };
  auto run = [&]() -> Result<> {
    if (untracked) {
      if (!fill() || !image_is_candidate()) return fail(kUntracked);
    } else if (auto r = fill(); !r) {
      return r;
    }
    if (d_exists && !had_image) {
      // A first start that died after creating pos.db but before its first
      // migration committed leaves a database without a single schema
      // object: nothing to lose, so it starts fresh instead of asking for a
      // recovery that has no backup to restore.
      auto empty = schema_is_empty(*C);
      if (empty && *empty) return write_recovery_marker(dir);
    }
    if (auto r = verify_candidate(); !r) return r;
    if (auto r = take_fingerprint(); !r) return r;
    if (d_exists) {
      if (!wal_empty)
        if (auto r = preserve_encrypted_copies(key, dir, &own_copies); !r) return r;
      bool wrote = false;
      VPOS_TRY_ASSIGN(auto bak, rotate_encrypted_database(dir, &wrote));
      if (wrote && bak) own_copies.push_back(*bak);
      VPOS_TRY_ASSIGN(auto enc, TemporaryFile::create(E));
      VPOS_TRY_ASSIGN(auto digest, encrypt_file_into(*C, key.secret, enc, "Read restore candidate"));
      if (auto r = enc.finish(); !r) return r;
      // The marker must not name the new image while the old plaintext is
      // still there: removing it takes the journal first, and a stop between
      // the two removals would leave a plaintext without the journal's rows
      // that a matching marker would trust. With the marker written only
      // after the removal, that state is refused as untracked; a stop before
      // the removal is recognised by the byte-for-byte check above.
      if (auto r = enc.replace(E); !r) return r;
      e_digest = digest;
      own_copies.clear();  // they now keep what the new image replaced
    }
    if (auto r = remove_runtime_database(dir); !r) return r;
    if (e_digest) {
      if (auto r = write_recovery_marker_for(dir, *e_digest); !r) return r;
    } else if (auto r = write_recovery_marker(dir); !r) {
      return r;
    }
    if (::rename(C->c_str(), D.c_str()) != 0) return fail("Replace encrypted database: " + errno_text(errno));
    return sync_directory(dir);
  };
  auto r = run();
  if (image_file) image_file->release();  // C: renamed, or removed just below
  cleanup();
  // A start that failed before its new image took the place of the old one
  // changed no database file: the plaintext files and the image are still
  // there, so the copies it made of them are only weight that the next start
  // would need the room of.
  if (!r && !own_copies.empty()) {
    for (const fs::path& copy : own_copies) ::unlink(copy.c_str());
    (void)sync_directory(dir);
  }
  return r;
}

}  // namespace

Result<> verify_restore_candidate(sqlite3* db) {
  auto ic = sqlite_query_text(db, "PRAGMA integrity_check");
  if (!ic) return fail("Check restore candidate: " + ic.error().message);
  if (!*ic || **ic != "ok") return fail("The selected backup failed SQLite integrity checks");
  auto n = sqlite_query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
  if (!n) return fail("Check restore schema: " + n.error().message);
  if (!*n || **n != 1) return fail("The selected file is not a VorthanePOS database backup");
  return {};
}

Result<> open_and_verify_database(const fs::path& path) {
  auto db = sqlite_connect(path);
  if (!db) return fail("Open restore candidate: " + db.error().message);
  return verify_restore_candidate(db->get());
}

BackgroundDatabaseCheck BackgroundDatabaseCheck::start(const fs::path& path) {
  BackgroundDatabaseCheck c;
  auto db = sqlite_connect(path);
  if (!db) {
    c.open_error_ = Error{"Open restore candidate: " + db.error().message};
    return c;
  }
  c.db_ = std::move(*db);
  // The schema is read here: whatever the first read of the file opens or
  // creates is done by the caller's thread.
  (void)sqlite_query_int(c.db_.get(), "PRAGMA schema_version");
  sqlite3* handle = c.db_.get();
  try {
    c.result_ = std::async(std::launch::async, [handle] { return verify_restore_candidate(handle); });
  } catch (const std::system_error&) {
    // No thread to be had: the check runs when it is asked for.
    c.result_ = std::async(std::launch::deferred, [handle] { return verify_restore_candidate(handle); });
  }
  return c;
}

BackgroundDatabaseCheck::~BackgroundDatabaseCheck() {
  if (result_.valid()) result_.wait();
}

Result<> BackgroundDatabaseCheck::get() {
  if (open_error_) return std::unexpected(*open_error_);
  return result_.get();
}

std::optional<std::string> recover_runtime_database(const fs::path& dir, const EncryptionKey& key, std::ostream& err) {
  // What interrupted writes, backups and restores left is never read back,
  // and a disk it filled would fail the recovery itself: it goes first,
  // whatever is decided. The caller holds store.lock, so none of it belongs
  // to a backup still running.
  remove_temporary_databases(dir);
  sweep_portable_snapshots(dir);
  const uint64_t room_needed = startup_room_needed(dir);
  auto r = decide_and_recover(dir, key, room_needed);
  if (r) {
    prune_preserved_copies(key, dir);
    return std::nullopt;
  }
  std::error_code ec;
  bool had_image = fs::exists(dir / kEncFile, ec);
  std::string cause = r.error().message;
  std::string preserved;
  // A disk without room for the start is said as such, with the room needed,
  // also when it ran out midway; and no copy is added to it.
  const bool no_room = is_not_enough_space(cause) || is_out_of_space_failure(cause);
  if (no_room && !is_not_enough_space(cause))
    cause = not_enough_space_text(room_needed, free_disk_bytes(dir).value_or(0));
  auto bak = no_room ? Result<std::optional<fs::path>>(std::optional<fs::path>{}) : rotate_encrypted_database(dir);
  if (no_room) {
    preserved = had_image ? "the original encrypted database file" : "the encrypted database file";
  } else if (!bak) {
    logger("app_lib::db_crypto")
        ->error("Could not preserve an additional encrypted recovery copy: {}", bak.error().message);
    preserved = "the original encrypted database file";
  } else if (!bak->has_value() || !had_image) {
    preserved = "the encrypted database file";
  } else {
    preserved = (*bak)->string();
  }
  std::string warning = "Database recovery required. Preserved " + preserved + ". Cause: " + cause;
  err << "[VorthanePOS] DB startup recovery required: " << warning << "\n" << std::flush;
  return warning;
}

Result<> open_startup_database(const fs::path& dir, const DatabaseStep& run_migrations,
                               const DatabaseStep& ensure_terminal_identity) {
  remove_temporary_databases(dir);
  fs::path D = dir / kDbFile;
  struct stat st {};
  if (::lstat(D.c_str(), &st) != 0) {
    int fd = ::open(D.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Create DB file: " + errno_text(errno));
    ::close(fd);
    if (auto r = sync_directory(dir); !r) return fail("Create DB file: " + r.error().message);
  }
  auto db = sqlite_connect(D, true);
  if (!db) return fail("DB connect for migrations: " + db.error().message);
  if (run_migrations)
    if (auto r = run_migrations(db->get()); !r) return r;
  if (ensure_terminal_identity)
    if (auto r = ensure_terminal_identity(db->get()); !r) return r;
  db.value().reset();
  logger("app_lib")->info("Database migrations complete");
  return {};
}

Result<bool> start_database(const fs::path& dir, const EncryptionKey& key, StartupWarning& warning,
                            const DatabaseStep& run_migrations, const DatabaseStep& ensure_terminal_identity,
                            std::ostream& err) {
  if (auto w = recover_runtime_database(dir, key, err)) {
    warning.set(*w);
    return false;
  }
  if (auto r = open_startup_database(dir, run_migrations, ensure_terminal_identity); !r)
    return std::unexpected(r.error());
  return true;
}

std::expected<void, RestoreActivationError> activate_restore(const EncryptionKey& key, const fs::path& dir,
                                                             const fs::path& candidate, bool recovery_pending) {
  const fs::path D = dir / kDbFile, E = dir / kEncFile;
  auto refuse = [](std::string m) { return std::unexpected(RestoreActivationError{std::move(m), false}); };
  struct stat st {};
  if (recovery_pending) {
    if (auto r = preserve_encrypted_copies(key, dir); !r) return refuse(r.error().message);
  } else if (::lstat(D.c_str(), &st) == 0) {
    if (!checkpoint_database_wal(D)) return refuse("Could not flush the current database before restore");
    if (auto r = encrypt_runtime_database_verified(key, dir); !r) return refuse(r.error().message);
  }
  auto prior = rotate_encrypted_database(dir);
  if (!prior) return refuse(prior.error().message);

  auto activate = [&]() -> Result<> {
    if (auto r = remove_runtime_database(dir); !r) return r;
    if (::rename(candidate.c_str(), E.c_str()) != 0) return fail("Replace encrypted database: " + errno_text(errno));
    if (auto r = sync_directory(dir); !r) return r;
    if (auto r = write_recovery_marker(dir); !r) return r;
    if (auto r = read_encrypted_database(key, dir); !r) return r;
    return open_and_verify_database(D);
  };
  auto cause = activate();
  if (cause) {
    remove_temporary_databases(dir);
    return {};
  }
  auto rollback = [&]() -> Result<> {
    if (!prior->has_value()) return fail("No prior encrypted database");
    VPOS_TRY_ASSIGN(auto copy, TemporaryFile::create(E));
    if (auto r = copy_file_into(**prior, copy, "Read prior snapshot"); !r) return r;
    if (auto r = copy.finish(); !r) return r;
    if (auto r = copy.replace(E); !r) return r;
    if (auto r = remove_runtime_database(dir); !r) return r;
    if (auto r = write_recovery_marker(dir); !r) return r;
    if (auto r = read_encrypted_database(key, dir); !r) return r;
    return open_and_verify_database(D);
  };
  auto rb = rollback();
  if (rb) return std::unexpected(RestoreActivationError{"Restore activation failed: " + cause.error().message, false});
  return std::unexpected(
      RestoreActivationError{"Database recovery required. Restore activation failed: " + cause.error().message +
                                 ". Prior snapshot recovery failed: " + rb.error().message,
                             true});
}

Result<json> get_startup_warning(const StartupWarning& warning) {
  auto w = warning.get();
  return w ? json(*w) : json(nullptr);
}

Result<json> get_db_path(const StartupWarning& warning, const Result<fs::path>& data_dir) {
  VPOS_TRY(require_no_pending_recovery(warning));
  VPOS_TRY_ASSIGN(auto p, business_database_path(data_dir));
  return json(p.string());
}

}  // namespace vpos
