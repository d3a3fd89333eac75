#include "db_crypto/restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/file_stream.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "migrations/migrations.hpp"

namespace vpos {
namespace fs = std::filesystem;

fs::path restore_plain_candidate_path(const fs::path& dir) {
  return dir / (std::string(kRestorePlainPrefix) + std::to_string(::getpid()));
}

fs::path restore_encrypted_candidate_path(const fs::path& dir) {
  return dir / (std::string(kRestoreEncryptedPrefix) + std::to_string(::getpid()) + ".tmp");
}

Result<std::string> inspect_database_backup(const fs::path& source) {
  auto data = read_whole_file(source);
  if (!data) return fail("Read backup: " + data.error().message);
  auto header = parse_account_backup_header(*data);
  if (!header) return std::unexpected(header.error());
  if (*header) return std::string("account");
  if (data->size() >= kPasswordBackupMagic.size() &&
      std::equal(kPasswordBackupMagic.begin(), kPasswordBackupMagic.end(), data->begin()))
    return std::string("password");
  return std::string("legacy");
}

namespace {

Result<Bytes> decrypt_request(RestoreRequest& r) {
  if (r.account_backup_id) {
    if (!r.approved_key) return fail("Account approval required");
    std::string hex = to_hex(*r.approved_key);
    wipe_secret(r.approved_key->data(), r.approved_key->size());
    Bytes data = std::move(r.data);
    auto opened = decrypt_account_backup(data, hex);
    wipe_secret(hex);
    if (!opened) return std::unexpected(opened.error());
    return data;
  }
  auto plain = decrypt_backup_file(r.secret, r.data, r.passphrase);
  if (r.passphrase) wipe_secret(*r.passphrase);
  return plain;
}

// Steps on the plaintext candidate: verified, migrated, its search index
// rebuilt, paused automatic backups for an account backup, WAL folded in.
Result<> prepare_candidate(const fs::path& plain, bool account_backup) {
  if (auto v = open_and_verify_database(plain); !v) return v;
  {
    auto db = sqlite_connect(plain);
    if (!db) return fail("Open restore candidate for migrations: " + db.error().message);
    auto migrated = run_migrations(db->get());
    if (!migrated) return std::unexpected(migrated.error());
    if (auto r = rebuild_fts_after_vacuum(db->get()); !r) return r;
    // The destination of automatic backups written into an account backup
    // may be another shop's folder: pause them until the owner looks.
    if (account_backup)
      if (auto r = sqlite_exec(db->get(), "UPDATE settings SET value = '0' WHERE key = 'auto_backup_enabled'"); !r)
        return fail("Pause automatic backups until the destination is reviewed: " + r.error().message);
  }
  if (!checkpoint_database_wal(plain)) return fail("Could not flush the restored database");
  return {};
}

}  // namespace

Result<> stage_restore_candidate(RestoreRequest& request, StartupWarning& warning) {
  auto plain_bytes = decrypt_request(request);
  wipe_secret(request.data);
  if (!plain_bytes) return std::unexpected(plain_bytes.error());

  const fs::path plain = restore_plain_candidate_path(request.data_dir);
  const fs::path encrypted = restore_encrypted_candidate_path(request.data_dir);
  remove_plaintext_copy(plain);
  auto written = write_new_file(plain, *plain_bytes);
  wipe_secret(*plain_bytes);
  ::unlink(encrypted.c_str());
  struct RemoveCandidates {
    const fs::path &plain, &encrypted;
    ~RemoveCandidates() {
      remove_plaintext_copy(plain);
      ::unlink(encrypted.c_str());
    }
  } remove{plain, encrypted};
  if (!written) return written;

  if (auto r = prepare_candidate(plain, request.account_backup_id.has_value()); !r) return r;
  {
    auto image = TemporaryFile::create(encrypted);
    if (!image) return std::unexpected(image.error());
    if (auto r = encrypt_file_into(plain, request.secret, *image, "Read restore candidate", false); !r)
      return std::unexpected(r.error());
    if (auto r = image->finish(); !r) return r;
    if (auto r = image->place_new(encrypted); !r) return r;
  }
  // Only the encrypted candidate goes on: the plaintext is gone before the
  // running database is touched.
  remove_plaintext_copy(plain);

  const bool recovery_pending = warning.get().has_value();
  if (request.final_check)
    if (auto r = request.final_check(); !r) return r;
  auto activated = activate_restore(EncryptionKey{std::string(request.secret)}, request.data_dir, encrypted,
                                    recovery_pending);
  if (!activated) {
    if (activated.error().recovery_required) warning.set(activated.error().message);
    return fail(activated.error().message);
  }
  return {};
}

}  // namespace vpos
