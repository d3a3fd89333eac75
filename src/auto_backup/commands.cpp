// The status and disable commands and the manual backup.
#include <utility>

#include "auto_backup/auto_backup.hpp"
#include "auto_backup/gate.hpp"
#include "common/hex.hpp"
#include "common/page_path.hpp"
#include "common/task_failure.hpp"
#include "db_crypto/backup_file.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {
namespace fs = std::filesystem;

Result<SqliteDb> open_gated_settings(const BackupApp& app, const std::optional<std::string>& token) {
  VPOS_TRY(check_session(*app.grant, token));
  auto db = open_backup_settings_database(app);
  if (!db) return std::unexpected(db.error());
  VPOS_TRY(require_permission(*app.grant, token, db->get(), "manage_data"));
  return db;
}

Result<nlohmann::ordered_json> read_gated_status(const BackupApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto db, open_gated_settings(app, token));
  VPOS_TRY_ASSIGN(auto status, read_auto_backup_settings(db.get()));
  return status.to_json();
}

Result<nlohmann::ordered_json> get_auto_backup_status(const BackupApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto admin, require_admin(*app.grant, token));
  auto shared = app.db_lock->read();
  return read_gated_status(app, admin.session_token);
}

Result<nlohmann::ordered_json> disable_auto_backup(const BackupApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto admin, require_admin(*app.grant, token));
  std::lock_guard backup(app.backup_lock->mutex);
  auto shared = app.db_lock->read();
  const std::optional<std::string> session = admin.session_token;
  VPOS_TRY_ASSIGN(auto db, open_gated_settings(app, session));
  if (auto r = upsert_setting(db.get(), {{"auto_backup_enabled", "0"}}, session_check(app, session)); !r)
    return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto status, read_auto_backup_settings(db.get()));
  return status.to_json();
}

Result<> store_created_password_key(const BackupApp& app, const std::optional<std::string>& session,
                                    const BackupKeys& keys) {
  if (auto r = check_session(*app.grant, session); !r) return r;
  VPOS_TRY_ASSIGN(auto db, open_gated_settings(app, session));
  return upsert_setting(db.get(), {{"portable_backup_key", keys.key_hex}, {"portable_backup_salt", keys.salt_hex}},
                        session_check(app, session));
}

namespace {

Result<json> backup_body(const BackupApp& app, const std::string& destination, std::optional<std::string>& passphrase,
                         const std::optional<std::string>& recovery_mode, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto admin, require_admin(*app.grant, token));
  const std::optional<std::string> session = admin.session_token;
  std::lock_guard backup(app.backup_lock->mutex);
  VPOS_TRY_ASSIGN(auto dir, app.app_data_dir());
  const fs::path dest(destination);
  if (destination.empty() || (dest.has_root_path() && dest == dest.root_path()))
    return fail("Invalid backup destination");
  // The system would write to the shorter path before the NUL byte.
  VPOS_TRY(check_page_path_nul(destination));
  VPOS_TRY_ASSIGN(auto folder, check_backup_destination(dir, dest.parent_path()));
  const fs::path name = dest.filename();
  if (name.empty() || name == "." || name == "..") return fail("Invalid backup filename");
  const fs::path path = folder / name;
  if (recovery_mode && *recovery_mode != "account" && *recovery_mode != "password")
    return fail("Unsupported backup recovery mode");

  auto shared = app.db_lock->read();
  Result<BackupKeys> keys = fail("");
  {
    VPOS_TRY_ASSIGN(auto db, open_gated_settings(app, session));
    if (recovery_mode == "account") {
      VPOS_TRY_ASSIGN(auto key, read_backup_setting(db.get(), "account_backup_key"));
      VPOS_TRY_ASSIGN(auto id, read_backup_setting(db.get(), "account_backup_id"));
      auto decoded = key ? decode_hex(*key) : std::nullopt;
      const bool usable = decoded && decoded->size() == kBackupKeyLen && id && parse_account_backup_id(*id);
      if (decoded) wipe_secret(decoded->data(), decoded->size());
      if (key) wipe_secret(*key);
      if (!usable) return fail("Connect account recovery before creating an account backup");
    }
    keys = load_backup_keys(db.get(), passphrase, recovery_mode != "password");
  }
  if (passphrase) wipe_secret(*passphrase);
  if (!keys) return std::unexpected(keys.error());
  VPOS_TRY(check_session(*app.grant, session));
  VPOS_TRY_ASSIGN(auto db_path, backup_database_path(app));
  if (auto r = create_backup_snapshot(std::nullopt, db_path, dir, path, keys->key_hex, keys->salt_hex,
                                      keys->account_backup_id);
      !r)
    return std::unexpected(r.error());
  if (keys->created) VPOS_TRY(store_created_password_key(app, session, *keys));
  return json(nullptr);
}

}  // namespace

Result<json> backup_database(const BackupApp& app, const std::string& destination,
                             std::optional<std::string> passphrase, const std::optional<std::string>& recovery_mode,
                             const std::optional<std::string>& token) {
  WipePassphrase wipe{passphrase};
  return run_guarded("Backup task panicked: ",
                     [&] { return backup_body(app, destination, passphrase, recovery_mode, token); });
}

}  // namespace vpos
