#include "db_crypto/reencrypt.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/task_failure.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/file_stream.hpp"
#include "db_crypto/role_files.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A shop database has its settings table; an empty or foreign file does not.
// Opened read-only so that nothing can be created or changed by the check.
Result<> require_shop_database(const fs::path& db) {
  auto conn = sqlite_open(db, SQLITE_OPEN_READONLY);
  if (!conn) return fail("Check runtime database: " + conn.error().message);
  auto n =
      sqlite_query_int(conn->get(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
  if (!n) return fail("Check runtime database: " + n.error().message);
  if (!*n || **n != 1) return fail("The runtime database is not a VorthanePOS database");
  return {};
}

}  // namespace

bool checkpoint_wal(const fs::path& db_path, bool require_frames) {
  if (!is_regular(db_path)) return false;
  auto db = sqlite_connect(db_path);
  if (!db) return false;
  sqlite3* c = db->get();
  if (require_frames) {
    auto st = Stmt::prepare(c, "PRAGMA wal_checkpoint(PASSIVE)");
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row || st->int64(1) <= 0) return false;
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto st = Stmt::prepare(c, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) continue;
    auto row = st->step();
    if (row && *row && st->int64(0) == 0) return true;
  }
  return false;
}

namespace {

// pos.db's new image, verified but not yet in place, and (when asked for) a
// fresh plaintext decrypted from it, both finished temporary siblings.
struct VerifiedImage {
  TemporaryFile image;
  Digest digest;
  std::optional<TemporaryFile> fresh;
};

// Encrypts pos.db block by block into a temporary image, reading every block
// back as written and decrypting it again: only an image that decrypts to
// exactly pos.db's bytes is handed back. The fresh plaintext is written from
// that same decryption.
Result<VerifiedImage> make_verified_image(const EncryptionKey& key, const fs::path& dir, bool fresh_plaintext) {
  const fs::path db = dir / kDbFile;
  VPOS_TRY(require_shop_database(db));
  VPOS_TRY_ASSIGN(auto image, TemporaryFile::create(dir / kEncFile));
  std::optional<TemporaryFile> fresh;
  if (fresh_plaintext) {
    VPOS_TRY_ASSIGN(auto f, TemporaryFile::create(db));
    fresh.emplace(std::move(f));
  }
  VPOS_TRY_ASSIGN(auto checked,
                  encrypt_file_checked(db, key.secret, image, fresh ? &*fresh : nullptr, "Read runtime database"));
  if (checked.check == ImageCheck::TagFailed)
    return fail(std::string("Verify encrypted database: ") + kWrongMachineText);
  if (checked.check == ImageCheck::Differs)
    return fail("Verify encrypted database: the image does not match the runtime database");
  VPOS_TRY(image.finish());
  if (fresh) VPOS_TRY(fresh->finish());
  return VerifiedImage{std::move(image), checked.digest, std::move(fresh)};
}

}  // namespace

Result<> encrypt_runtime_database_verified(const EncryptionKey& key, const fs::path& dir) {
  fs::path db = dir / kDbFile;
  if (!is_regular(db)) return encrypt_runtime_database(key, dir);  // nothing to encrypt
  VPOS_TRY_ASSIGN(auto made, make_verified_image(key, dir, false));
  return install_encrypted_database(dir, made.image, made.digest);
}

Result<> reencrypt_runtime_database(const EncryptionKey& key, const fs::path& dir) {
  if (!is_regular(dir / kDbFile)) return fail("The runtime database could not be found");
  if (auto r = encrypt_runtime_database_verified(key, dir); !r) return r;
  if (auto r = remove_runtime_database(dir); !r) return r;
  remove_temporary_databases(dir);
  return {};
}

Result<> reencrypt_blocking(const EncryptionKey& key, const fs::path& dir) {
  if (!checkpoint_database_wal(dir / kDbFile)) return fail("WAL checkpoint failed \xE2\x80\x94 skipping re-encrypt");
  if (!is_regular(dir / kDbFile)) return fail("The runtime database could not be found");
  // One pass writes the image and reads it back: the fresh plaintext is the
  // verified decryption of the image now in place, as if decrypted anew.
  VPOS_TRY_ASSIGN(auto made, make_verified_image(key, dir, true));
  if (auto r = install_encrypted_database(dir, made.image, made.digest); !r) return r;
  if (auto r = replace_runtime_database(dir, *made.fresh); !r) return r;
  remove_temporary_databases(dir);
  return {};
}

Result<json> reencrypt_db(const EncryptionKey& key, DbLock& lock, const StartupWarning& warning,
                          const Result<fs::path>& data_dir) {
  if (!data_dir) return fail("Failed to get app data dir: " + data_dir.error().message);
  if (store_register_exists(*data_dir)) return fail("The store service owns database snapshots");
  VPOS_TRY(require_no_pending_recovery(warning));
  auto guard = lock.write();
  // A restore may have set the warning while this waited for the lock.
  VPOS_TRY(require_no_pending_recovery(warning));
  // pos.db is about to be replaced: no kept connection may stay on it.
  lock.close_kept_connections(guard);
  return run_guarded("Re-encrypt task panicked: ", [&]() -> Result<json> {
    VPOS_TRY(reencrypt_blocking(key, *data_dir));
    return json(nullptr);
  });
}

void run_exit_sequence(const EncryptionKey& key, DbLock& lock, const StartupWarning& warning,
                       const Result<fs::path>& data_dir, std::ostream& err) {
  if (warning.get()) {
    err << "[VorthanePOS] Exit during database recovery \xE2\x80\x94 preserving recovery files\n" << std::flush;
    return;
  }
  if (!data_dir) return;
  const fs::path& dir = *data_dir;
  if (store_register_exists(dir) || !local_database_exists(dir)) return;
  auto guard = lock.write();
  // Whatever a kept connection was told it wrote is in pos.db now; none may
  // write after the image is made.
  lock.close_kept_connections(guard, true);
  if (checkpoint_database_wal(dir / kDbFile)) {
    try {
      if (auto r = reencrypt_runtime_database(key, dir); !r)
        err << "[VorthanePOS] Exit encryption failed \xE2\x80\x94 preserving live database: " << r.error().message
            << "\n";
    } catch (const std::exception& e) {
      err << "[VorthanePOS] Exit encryption failed \xE2\x80\x94 preserving live database: " << e.what() << "\n";
    }
  } else {
    err << "[VorthanePOS] WAL checkpoint failed \xE2\x80\x94 skipping re-encrypt; pos.db.enc preserved\n";
  }
  err << std::flush;
}

}  // namespace vpos
