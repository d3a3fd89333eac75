/*
 * Turns a backup manifest and the members it names back into the encrypted files of a store. Data
 * moves one way: member bytes are read and checked against their digests, decrypted in memory, and
 * the database is put in a temporary file so that SQLite can open and check it. The identity is
 * then tested against itself and against the register rows of that database. Nothing under a final
 * store name is written until all of this has passed, and then the secrets are encrypted again
 * with this PC's secret.
 */
#include "store_service/server/restore.hpp"

#include <unistd.h>

#include <system_error>

#include "common/utf8.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "common/durable_write.hpp"
#include "db_crypto/recovery.hpp"
#include "store_service/backup/snapshot_set.hpp"
#include "store_service/server/identity.hpp"
#include "store_service/server/options.hpp"
#include "store_service/server/tls.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

// Wipes what it holds when it goes.
struct SecretBuffer {
  Bytes bytes;
  ~SecretBuffer() { wipe_secret(bytes); }
};

// Certificate, key and register record must agree with one another before the database is
// consulted. local is assigned only on success, so a failed check leaves the caller's record as it
// was.
Result<> check_identity(const SnapshotIdentity& identity, RegisterConnection& local) {
  if (!has_certificate_pem(identity.certificate)) return fail("Invalid restored certificate");
  EvpKey key = read_private_key_pem(identity.private_key);
  if (!key) return fail("Invalid restored private key");
  if (!is_tls_signing_key(key.get())) return fail("unsupported private key type for TLS");
  if (!certificate_matches_key(identity.certificate, key.get()))
    return fail("Restored TLS certificate and key do not match");
  auto record = decode_register_connection(identity.local_register);
  if (!record) return fail("Invalid restored register identity");
  // Compared as text, not as parsed certificates: the same certificate with other line breaks
  // counts as different.
  if (record->certificate_pem != identity.certificate) return fail("Restored register certificate does not match");
  local = std::move(*record);
  return {};
}

}  // namespace

// Returns the very bytes that were hashed. Callers must go on with these and not read the file
// again, or what they decrypt would not be what was verified.
Result<std::vector<uint8_t>> verify_backup_member(const fs::path& manifest_dir, const std::string& member,
                                                  const std::string& expected_hash) {
  // Exactly one component: no directory part, not "./x", not empty. A lone
  // ".", ".." or "/" passes here and then cannot be read as a file.
  fs::path name(member);
  // Path components are counted, so "a/b" gives two, and so does "a/", whose trailing slash adds
  // an empty one.
  if (member.empty() || std::distance(name.begin(), name.end()) != 1) return fail("Invalid backup member path");
  auto bytes = read_whole_file(manifest_dir / name);
  if (!bytes) return std::unexpected(bytes.error());
  if (sha256_hex(*bytes) != expected_hash) return fail("Store backup member failed verification");
  return bytes;
}

// A database without the register table, or with no rows in it, passes with or without an
// identity. From the first row on, an identity is required and has to fit.
Result<> verify_restored_store_database(sqlite3* db, const std::optional<RegisterConnection>& local) {
  auto table = sqlite_query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='store_registers'");
  if (!table) return std::unexpected(table.error());
  if (table->value_or(0) == 0) return {};
  auto rows = sqlite_query_int(db, "SELECT COUNT(*) FROM store_registers");
  if (!rows) return std::unexpected(rows.error());
  if (rows->value_or(0) == 0) return {};
  if (!local) return fail("Store backup is missing its server identity");
  auto store_id = sqlite_query_text(db, "SELECT value FROM settings WHERE key='store_id'");
  if (!store_id) return std::unexpected(store_id.error());
  constexpr const char* kMismatch = "Restored register identity does not match the database";
  if (!*store_id) return fail(kMismatch);
  // All three values must sit in the same row. The credential is compared by its hash, the form in
  // which enrolment stores it.
  auto st =
      Stmt::prepare(db, "SELECT COUNT(*) FROM store_registers WHERE id=?1 AND device_id=?2 AND credential_hash=?3");
  if (!st) return std::unexpected(st.error());
  st->bind_all(local->register_id, local->device_id, credential_hash(local->credential));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || st->int64(0) != 1 || **store_id != local->store_id) return fail(kMismatch);
  return {};
}

Result<> restore_store_from_manifest(const std::vector<std::string>& args, const fs::path& dir,
                                     const std::string& secret) {
  auto manifest_arg = find_option_value(args, kOptRestoreManifest);
  // Without the option there is nothing to do, and that is success, so start-up can call this
  // every time.
  if (!manifest_arg) return {};
  // Any one of these is enough to refuse, the plain database as well as the encrypted one, so a
  // restore never mixes with the remains of another store.
  for (const char* f : {"pos.db", "pos.db.enc", kStoreCertificateFile, kStoreKeyFile, kLocalRegisterFile})
    if (path_present(dir / f)) return fail("Restore needs an empty store directory; existing files are preserved");

  const fs::path manifest_path(*manifest_arg);
  auto manifest_bytes = read_whole_file(manifest_path);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = decode_snapshot_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
  if (!manifest) return fail("Invalid store backup manifest");
  if (manifest->version != 1) return fail("Unsupported store backup version");
  fs::path manifest_dir = manifest_path.parent_path();
  if (manifest_dir.empty()) {
    // A bare file name lies in the working directory; only a path with no
    // parent at all ("/") has no directory.
    if (!manifest_path.has_filename()) return fail("Backup directory unavailable");
    manifest_dir = ".";
  }
  auto database = verify_backup_member(manifest_dir, manifest->database, manifest->database_hash);
  if (!database) return std::unexpected(database.error());
  // Both or neither: an identity without its digest could not be verified, and a digest without an
  // identity means the set lost a member.
  if (manifest->identity.has_value() != manifest->identity_hash.has_value())
    return fail("Incomplete store backup identity");
  std::optional<std::vector<uint8_t>> identity_member;
  if (manifest->identity) {
    auto m = verify_backup_member(manifest_dir, *manifest->identity, *manifest->identity_hash);
    if (!m) return std::unexpected(m.error());
    identity_member = std::move(*m);
  }

  std::optional<std::string> passphrase;
  if (auto file = find_option_value(args, kOptRecoveryPassphraseFile)) {
    auto text = read_passphrase_file(*file);
    if (!text) return std::unexpected(text.error());
    passphrase = std::move(*text);
  }
  // Declared after the passphrase it refers to, so it is destroyed first and wipes the text on
  // every return from here on.
  struct WipePassphrase {
    std::optional<std::string>& p;
    ~WipePassphrase() {
      if (p) wipe_secret(*p);
    }
  } wipe_passphrase{passphrase};

  auto plain = decrypt_backup_file(secret, *database, passphrase);
  if (!plain) return std::unexpected(plain.error());
  SecretBuffer db_bytes{std::move(*plain)};

  const fs::path temp = new_portable_snapshot_path(dir);
  // Set up before the file is created, so a write that fails partway is cleaned up too. The -wal
  // and -shm names are the side files SQLite may leave beside a database; unlinking one that does
  // not exist does no harm.
  struct RemoveTemp {
    const fs::path& p;
    ~RemoveTemp() {
      ::unlink(p.c_str());
      ::unlink((p.string() + "-wal").c_str());
      ::unlink((p.string() + "-shm").c_str());
    }
  } remove_temp{temp};
  if (auto w = create_store_file(temp, db_bytes.bytes); !w) return w;
  if (auto v = open_and_verify_database(temp); !v) return v;

  std::optional<SnapshotIdentity> identity;
  std::optional<RegisterConnection> local;
  if (identity_member) {
    auto opened = decrypt_backup_file(secret, *identity_member, passphrase);
    if (!opened) return std::unexpected(opened.error());
    SecretBuffer identity_bytes{std::move(*opened)};
    auto parsed = decode_snapshot_identity(
        std::string_view(reinterpret_cast<const char*>(identity_bytes.bytes.data()), identity_bytes.bytes.size()));
    if (!parsed) return fail("Invalid store backup identity");
    identity.emplace(std::move(*parsed));
    local.emplace();
    if (auto r = check_identity(*identity, *local); !r) return r;
  }
  {
    // Opened in a block of its own, so the connection is gone before the store files are written
    // and before the temporary is unlinked.
    auto db = sqlite_connect(temp);
    if (!db) return std::unexpected(db.error());
    if (auto r = verify_restored_store_database(db->get(), local); !r) return r;
  }
  // Needed only for the comparison with the database; the register file below is made from the
  // identity's own text.
  if (local) wipe_secret(local->credential);

  // The database comes last, so a failure in between leaves no pos.db.enc. Files already written
  // stay, and the check at the top then refuses another attempt until they are removed.
  if (identity) {
    if (auto w = create_store_file(dir / kStoreCertificateFile, identity->certificate); !w) return w;
    // The certificate goes to disk as it is, while the key and the register record are encrypted
    // for this PC, whichever secret or passphrase opened the set.
    auto key = encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(identity->private_key.data()),
                                   identity->private_key.size());
    if (!key) return std::unexpected(key.error());
    if (auto w = create_store_file(dir / kStoreKeyFile, *key); !w) return w;
    auto reg = encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(identity->local_register.data()),
                                   identity->local_register.size());
    if (!reg) return std::unexpected(reg.error());
    if (auto w = create_store_file(dir / kLocalRegisterFile, *reg); !w) return w;
  }
  // Made from the decrypted bytes in memory, not from the temporary file, so nothing SQLite did to
  // that file while checking it gets into the store.
  auto image = encrypt_with_secret(secret, db_bytes.bytes);
  if (!image) return std::unexpected(image.error());
  return create_store_file(dir / kEncFile, *image);
}

}  // namespace vpos
