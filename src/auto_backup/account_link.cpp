// Command connect_auto_backup_account: links this PC to a new account backup
// identifier once the shop owner approved it through the account service.
//
// BackupLock is held for the whole command, the approval wait included, so
// no other backup work starts with half a link; DbLock's shared side is let
// go while the owner decides, so the shop keeps working.
#include "auto_backup/auto_backup.hpp"
#include "auto_backup/gate.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "db_crypto/backup_file.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

namespace {

bool key_valid(const std::string& text) {
  auto decoded = decode_hex(text);
  const bool ok = decoded && decoded->size() == kBackupKeyLen;
  if (decoded) wipe_secret(decoded->data(), decoded->size());
  return ok;
}

}  // namespace

RecoveryFlowEnv recovery_env_of(const BackupApp& app) {
  return app.recovery_env ? app.recovery_env() : desktop_recovery_flow_env();
}

Result<nlohmann::ordered_json> connect_auto_backup_account(const BackupApp& app, const std::string& locale,
                                                           const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto admin, require_admin(*app.grant, token));
  const std::optional<std::string> session = admin.session_token;
  std::lock_guard backup(app.backup_lock->mutex);
  {
    auto shared = app.db_lock->read();
    VPOS_TRY_ASSIGN(auto db, open_gated_settings(app, session));
    VPOS_TRY_ASSIGN(auto key, read_backup_setting(db.get(), "account_backup_key"));
    auto id = read_backup_setting(db.get(), "account_backup_id");
    if (!id) {
      if (key) wipe_secret(*key);
      return std::unexpected(id.error());
    }
    const bool any = key.has_value() || id->has_value();
    const bool linked = key && *id && key_valid(*key) && parse_account_backup_id(**id);
    if (key) wipe_secret(*key);
    if (linked) {
      VPOS_TRY_ASSIGN(auto status, read_auto_backup_settings(db.get()));
      return status.to_json();
    }
    if (any) return fail("Account backup recovery settings are incomplete");
  }

  const std::string backup_id = new_record_id();
  VPOS_TRY_ASSIGN(auto approved, run_backup_recovery_flow(recovery_env_of(app), backup_id, "link", locale));
  std::string key_hex = to_hex(approved);
  wipe_secret(approved.data(), approved.size());
  struct WipeText {
    std::string& s;
    ~WipeText() { wipe_secret(s); }
  } wipe{key_hex};

  auto shared = app.db_lock->read();
  VPOS_TRY_ASSIGN(auto db, open_gated_settings(app, session));
  if (auto r = upsert_setting(db.get(), {{"account_backup_key", key_hex}, {"account_backup_id", backup_id}},
                              session_check(app, session));
      !r)
    return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto status, read_auto_backup_settings(db.get()));
  return status.to_json();
}

}  // namespace vpos
