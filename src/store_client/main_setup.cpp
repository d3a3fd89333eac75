/*
 * Gives a PC the main role in a fixed order: refusals first, then the backup key file, the
 * install, and the role file last. Whether a local database exists splits the path: with one, an
 * administrator must authorise the change and the data must be fit to adopt; without one, the
 * directory must be clean. A later attempt after a failure finds the key file already there and
 * must bring the same password. The retry path repeats only the install and the host plan.
 */
#include "store_client/main_setup.hpp"

#include "common/canonical_json.hpp"
#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/backup_key_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/host_plan.hpp"
#include "db_crypto/role_files.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

namespace fs = std::filesystem;

namespace {

// Open shifts, pending settings (a held sale, an unfinished import) and LAN
// peers must not be carried into a store: the first two belong to this PC's
// running day, the third would sync past the store.
Result<void> check_local_data(const fs::path& db_path) {
  VPOS_TRY_ASSIGN(auto db, sqlite_connect(db_path));
  // A query that yields no value counts as zero.
  auto count = [&](const char* sql) -> Result<int64_t> {
    VPOS_TRY_ASSIGN(auto n, sqlite_query_int(db.get(), sql));
    return n.value_or(0);
  };
  VPOS_TRY_ASSIGN(auto shifts, count("SELECT COUNT(*) FROM shifts WHERE status='open' AND deleted_at IS NULL"));
  VPOS_TRY_ASSIGN(auto pending, count("SELECT COUNT(*) FROM settings WHERE key LIKE 'pending_%'"));
  VPOS_TRY_ASSIGN(auto peers, count("SELECT COUNT(*) FROM lan_sync_peers"));
  // Shifts and pending settings share one error and come first: with one open shift and two peers
  // the caller sees setup_close_shifts, and learns of the peers only once the shift is closed.
  if (shifts > 0 || pending > 0) return fail("setup_close_shifts");
  if (peers > 0) return fail("setup_existing_peers");
  return {};
}

// A key file from an earlier attempt is kept only for the same password.
Result<void> check_existing_key_file(const fs::path& path, const std::string& secret, const std::string& password) {
  // The file holds a sealed JSON array of two hex strings, the key and its salt. The password is
  // checked by deriving the key again with the stored salt; a fresh salt would give another key
  // even for the right password.
  VPOS_TRY_ASSIGN(auto bytes, read_whole_file(path));
  VPOS_TRY_ASSIGN(auto plain, decrypt_with_secret(secret, bytes));
  std::string text(plain.begin(), plain.end());
  wipe_secret(plain.data(), plain.size());
  auto parsed = parse_json_strict(text);
  wipe_secret(text);
  if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() || !(*parsed)[1].is_string())
    return fail("Invalid backup recovery key");
  std::string stored_key = (*parsed)[0].get<std::string>();
  auto salt_bytes = decode_hex((*parsed)[1].get<std::string>());
  *parsed = nullptr;
  // From here on stored_key holds a secret, so each return below goes through this helper, and a
  // new one must as well.
  auto done = [&](Result<void> r) {
    wipe_secret(stored_key);
    return r;
  };
  // The length must be checked before the copy, since the salt array has a fixed size and a longer
  // input would run past its end.
  if (!salt_bytes || salt_bytes->size() != kBackupSaltLen) return done(fail("Invalid recovery salt"));
  BackupSalt salt{};
  std::copy(salt_bytes->begin(), salt_bytes->end(), salt.begin());
  auto key = derive_backup_key(password, salt);
  if (!key) return done(std::unexpected(key.error()));
  std::string derived = to_hex(std::span<const uint8_t>(key->data(), key->size()));
  wipe_secret(key->data(), key->size());
  // Compares hex text, so the stored key must use the same letter case as to_hex.
  const bool same = derived == stored_key;
  wipe_secret(derived);
  if (!same) return done(fail("setup_recovery_password_changed"));
  return done({});
}

}  // namespace

Result<void> store_setup_main(const fs::path& dir, std::string& password, const std::optional<std::string>& token,
                              MainSetupEnv& env) {
  // Clears the caller's password on every way out, including the refusals just below.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe_secret(s); }
  } wipe{password};

  if (store_register_exists(dir) || store_main_exists(dir)) return fail("setup_already_configured");
  // Otherwise a PC with a join under way could take the main role as well.
  if (path_present(dir / "store-join.enc")) return fail("setup_pending_pairing");
  // Read once, before the install: it decides which checks apply and is also what the plan
  // records, so files created later cannot change the answer.
  const bool adopt = local_database_exists(dir);

  if (!adopt) {
    if (auto clean = ensure_clean_setup_directory(dir); !clean) return clean;
  } else {
    if (!token) return fail("Administrator authorization required");
    VPOS_TRY(require_admin(env.grant, token));
    auto db_path = [&]() -> Result<fs::path> { return dir / "pos.db"; };
    if (auto ok = authorize_session_command(env.grant, token, env.db_lock, db_path, "manage_data"); !ok) return ok;
    // Runs only after both authorisation checks have passed.
    if (auto ok = check_local_data(dir / "pos.db"); !ok) return ok;
  }

  const fs::path key_file = dir / kBackupKeyFile;
  // An existing file is verified and never replaced, so a different password is refused and the
  // earlier key stays.
  if (path_present(key_file)) {
    if (auto same = check_existing_key_file(key_file, env.secret, password); !same) return same;
  } else if (auto made = create_backup_key_file(key_file, env.secret, password); !made) {
    return made;
  }
  // The last use is over, so the password need not stay in memory during the install.
  wipe_secret(password);

  VPOS_TRY(env.install(dir));

  // The install took a while: the administrator who asked must still be the
  // one signed in.
  if (adopt) {
    VPOS_TRY(require_session(env.grant, token));
  }
  return create_store_file(dir / kStoreMainFile, encode_host_plan(HostPlan{adopt}));
}

Result<void> store_setup_retry(const fs::path& dir, const std::function<Result<fs::path>(const fs::path&)>& install,
                               const std::function<Result<void>(const fs::path&)>& plan) {
  // Needs the role file that store_setup_main creates last. The plan runs only after a successful
  // install, and its result is returned unchanged.
  if (!store_main_exists(dir)) return fail("Main PC required");
  VPOS_TRY(install(dir));
  return plan(dir);
}

}  // namespace vpos
