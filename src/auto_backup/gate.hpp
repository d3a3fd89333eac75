// The session gate of the backup commands, shared by the files of this
// module (not offered outside it).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "auto_backup/auto_backup.hpp"

namespace vpos {

// check_session, the settings database opened, require_permission(manage_data).
Result<SqliteDb> open_gated_settings(const BackupApp& app, const std::optional<std::string>& token);
// open_gated_settings, then the status read from it.
Result<nlohmann::ordered_json> read_gated_status(const BackupApp& app, const std::optional<std::string>& token);
// Stores a password key that load_backup_keys created, after its first file.
Result<> store_created_password_key(const BackupApp& app, const std::optional<std::string>& session,
                                    const BackupKeys& keys);
// The check_session that upsert_setting runs before it begins and commits.
inline std::function<Result<>()> session_check(const BackupApp& app, const std::optional<std::string>& session) {
  return [&app, session] { return check_session(*app.grant, session); };
}
// The stored interval as the status shows it (1 unless it is an allowed value).
// Wipes a passphrase on every way out of the command that received it.
struct WipePassphrase {
  std::optional<std::string>& passphrase;
  ~WipePassphrase() {
    if (passphrase) wipe_secret(*passphrase);
  }
};
int interval_from_setting(const std::optional<std::string>& text);
// A run refuses a stored interval that is a number but not an allowed one;
// a missing or non-numeric row counts as 1 hour.
bool interval_setting_valid(const std::optional<std::string>& text);

}  // namespace vpos
