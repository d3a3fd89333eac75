#include "db_crypto/restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/durable_write.hpp"
#include "common/page_path.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/disk_room.hpp"
#include "db_crypto/file_stream.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/restore_lan.hpp"
#include "migrations/migrations.hpp"

namespace vpos {
namespace fs = std::filesystem;

fs::path restore_plain_candidate_path(const fs::path& dir) {
  return dir / (std::string(kRestorePlainPrefix) + std::to_string(::getpid()));
}

fs::path restore_encrypted_candidate_path(const fs::path& dir) {
  return dir / (std::string(kRestoreEncryptedPrefix) + std::to_string(::getpid()) + ".tmp");
}

Result<std::string> inspect_database_backup(std::string_view source, const fs::path& protected_dir) {
  auto fd = open_page_regular_file_for_reading(source, protected_dir);
  if (!fd) return fail("Read backup: " + fd.error().message);
  VPOS_TRY_ASSIGN(auto head, read_backup_header("/proc/self/fd/" + std::to_string(fd->get())));
  VPOS_TRY_ASSIGN(auto header, parse_account_backup_header(head));
  if (header) return std::string("account");
  if (head.size() >= kPasswordBackupMagic.size() &&
      std::equal(kPasswordBackupMagic.begin(), kPasswordBackupMagic.end(), head.begin()))
    return std::string("password");
  return std::string("legacy");
}

Result<> check_restore_room(const fs::path& source, const fs::path& data_dir) {
  // The largest header and seal of the layouts a restore opens.
  constexpr uint64_t kLargestOverhead = std::max<uint64_t>(kBackupHeaderLen + kTagLen, kSaltedOverhead);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail("Read backup: " + std::string(std::strerror(errno)));
  const uint64_t size = uint64_t(st.st_size);
  if (size > kMaxSealedBytes + kLargestOverhead) return fail("Restore candidate is too large");
  // A full disk is said as such, with the room needed (size is below 2^63).
  return require_disk_room(data_dir, 2 * size);
}

namespace {

// The reader of the request's file; the passphrase and the approved key are
// wiped once it holds what it needs.
Result<BackupReader> open_request(RestoreRequest& r) {
  if (r.account_backup_id) {
    if (!r.approved_key) return fail("Account approval required");
    auto reader = BackupReader::account(r.source, *r.approved_key);
    wipe_secret(r.approved_key->data(), r.approved_key->size());
    return reader;
  }
  auto reader = BackupReader::password_or_legacy(r.source, r.secret, r.passphrase);
  if (r.passphrase) wipe_secret(*r.passphrase);
  return reader;
}

// Steps on the plaintext candidate: verified, migrated, its search index
// rebuilt, the running database's LAN pairing carried over and a new LAN
// sequence epoch when it has peers, paused automatic backups for an account
// backup, WAL folded in.
Result<> prepare_candidate(const fs::path& plain, const fs::path& data_dir, bool account_backup) {
  if (auto v = open_and_verify_database(plain); !v) return v;
  {
    auto db = sqlite_connect(plain);
    if (!db) return fail("Open restore candidate for migrations: " + db.error().message);
    VPOS_TRY(run_migrations(db->get()));
    if (auto r = rebuild_fts_after_vacuum(db->get()); !r) return r;
    // A paired register's log and cursors are older than its peers' now.
    if (auto r = carry_live_lan_pairing(db->get(), data_dir / kDbFile); !r) return r;
    auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    if (auto r = restart_lan_epoch(db->get(), now.count()); !r) return r;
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
  VPOS_TRY_ASSIGN(auto reader, open_request(request));
  if (auto sealed = reader.read_into(discard_plaintext()); !sealed) return sealed;

  const fs::path plain = restore_plain_candidate_path(request.data_dir);
  const fs::path encrypted = restore_encrypted_candidate_path(request.data_dir);
  remove_plaintext_copy(plain);
  ::unlink(encrypted.c_str());
  struct RemoveCandidates {
    const fs::path &plain, &encrypted;
    ~RemoveCandidates() {
      remove_plaintext_copy(plain);
      ::unlink(encrypted.c_str());
    }
  } remove{plain, encrypted};
  {
    VPOS_TRY_ASSIGN(auto file, TemporaryFile::create(plain));
    if (auto r = reader.read_into(plaintext_into(file)); !r) return r;
    if (auto r = file.finish(); !r) return r;
    if (auto r = file.place_new(plain); !r) return r;
  }

  if (auto r = prepare_candidate(plain, request.data_dir, request.account_backup_id.has_value()); !r) return r;
  {
    VPOS_TRY_ASSIGN(auto image, TemporaryFile::create(encrypted));
    if (auto r = encrypt_file_into(plain, request.secret, image, "Read restore candidate", false); !r)
      return std::unexpected(r.error());
    if (auto r = image.finish(); !r) return r;
    if (auto r = image.place_new(encrypted); !r) return r;
  }
  // Only the encrypted candidate goes on: the plaintext is gone before the
  // running database is touched.
  remove_plaintext_copy(plain);

  const bool recovery_pending = warning.get().has_value();
  if (request.final_check)
    if (auto r = request.final_check(); !r) return r;
  auto activated =
      activate_restore(EncryptionKey{std::string(request.secret)}, request.data_dir, encrypted, recovery_pending);
  if (!activated) {
    if (activated.error().recovery_required) warning.set(activated.error().message);
    return fail(activated.error().message);
  }
  return {};
}

}  // namespace vpos
