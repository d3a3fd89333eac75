#include "db_crypto/reencrypt.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/durable_write.hpp"
#include "db_crypto/role_files.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

bool is_regular(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A shop database has its settings table; an empty or foreign file does not.
// Opened read-only so that nothing can be created or changed by the check.
Result<> require_shop_database(const fs::path& db) {
  auto conn = sqlite_open(db, SQLITE_OPEN_READONLY);
  if (!conn) return fail("Check runtime database: " + conn.error().message);
  auto n = sqlite_query_int(conn->get(),
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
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

Result<> encrypt_runtime_database_verified(const EncryptionKey& key, const fs::path& dir) {
  fs::path db = dir / kDbFile;
  if (!is_regular(db)) return encrypt_runtime_database(key, dir);  // nothing to encrypt
  if (auto r = require_shop_database(db); !r) return r;
  auto before = sha256_file(db);
  if (!before) return fail("Read runtime database: " + before.error().message);
  if (auto r = encrypt_runtime_database(key, dir); !r) return r;
  auto image = read_whole_file(dir / kEncFile);
  if (!image) return fail("Read enc: " + image.error().message);
  auto plain = decrypt_with_secret(key.secret, *image);
  if (!plain) return fail("Verify encrypted database: " + plain.error().message);
  std::array<uint8_t, 32> after{};
  unsigned n = 0;
  EVP_Digest(plain->data(), plain->size(), after.data(), &n, EVP_sha256(), nullptr);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (after != *before) return fail("Verify encrypted database: the image does not match the runtime database");
  return {};
}

Result<> reencrypt_runtime_database(const EncryptionKey& key, const fs::path& dir) {
  if (!is_regular(dir / kDbFile)) return fail("The runtime database could not be found");
  if (auto r = encrypt_runtime_database_verified(key, dir); !r) return r;
  if (auto r = remove_runtime_database(dir); !r) return r;
  remove_temporary_databases(dir);
  return {};
}

Result<> reencrypt_blocking(const EncryptionKey& key, const fs::path& dir) {
  if (!checkpoint_database_wal(dir / kDbFile))
    return fail("WAL checkpoint failed \xE2\x80\x94 skipping re-encrypt");
  if (auto r = reencrypt_runtime_database(key, dir); !r) return r;
  return read_encrypted_database(key, dir);
}

Result<json> reencrypt_db(const EncryptionKey& key, DbLock& lock, const StartupWarning& warning,
                          const Result<fs::path>& data_dir) {
  if (!data_dir) return fail("Failed to get app data dir: " + data_dir.error().message);
  if (store_register_exists(*data_dir)) return fail("The store service owns database snapshots");
  if (auto r = require_no_pending_recovery(warning); !r) return std::unexpected(r.error());
  auto guard = lock.write();
  // A restore may have set the warning while this waited for the lock.
  if (auto r = require_no_pending_recovery(warning); !r) return std::unexpected(r.error());
  try {
    if (auto r = reencrypt_blocking(key, *data_dir); !r) return std::unexpected(r.error());
  } catch (const std::exception& e) {
    return fail(std::string("Re-encrypt task panicked: ") + e.what());
  }
  return json(nullptr);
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
