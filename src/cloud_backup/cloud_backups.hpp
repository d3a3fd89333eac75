// Encrypted copies of the shop database in the maker's cloud.
//
// A cloud backup is an account backup file ("VPOSBK02"), so the cloud only
// ever holds ciphertext. cloud_backup_now seals a snapshot under DbLock's
// shared side into a temporary file in the data directory, then, without
// the lock, hashes it and uploads it in parts of exactly 8 MiB (create,
// parts, complete; cancel on any failure once the upload exists). The
// temporary file is removed on every path. list_cloud_backups reads the
// service's list once. restore_cloud_backup streams one backup to a
// temporary file, checking its announced format, size and digest on the
// way, then restores it like a local account backup: the owner's approval
// first, then the shared restore body under DbLock's write side.
//
// Every request is signed by prepare_cloud_request (cloud_request.hpp):
// the bearer value, the PC's device digest, the account backup id. Requests
// that may be retried (create, parts, complete) get 3 attempts, pausing
// 1 s then 2 s after a transport failure or a 5xx answer.
//
// The session is checked again before every long step and every part, so a
// sign-out stops the work.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "admin_api/api_client.hpp"
#include "auto_backup/auto_backup.hpp"
#include "cloud_backup/cloud_replies.hpp"
#include "common/error.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/startup_warning.hpp"

namespace vpos {

// What the cloud commands need of the application; tests fill it with a
// loopback cloud, their own directory and a pause that does not sleep.
struct CloudBackupApp {
  BackupApp backup;                                 // data directory, DbLock, grant, approval flow
  MakerApi api;                                     // base address ("" = api_base_url()) and trust file
  std::string machine_uid;                          // the raw identifier; only its digest is sent
  const EncryptionKey* key = nullptr;               // restore only
  StartupWarning* warning = nullptr;                // restore only
  std::function<void(std::chrono::seconds)> pause;  // between retries; a real sleep when empty
};
CloudBackupApp desktop_cloud_backup_app(DbLock& db_lock, DataAccessGrant& grant, const EncryptionKey* key,
                                        StartupWarning* warning);

inline constexpr const char* kCloudNotLinked = "Connect account recovery before creating encrypted cloud backups";

struct AccountCredentials {
  std::string key_hex;
  std::string id;
  ~AccountCredentials();
};
Result<AccountCredentials> load_account_backup_credentials(const BackupApp& app);
// "Could not identify this register" below 8 bytes.
Result<std::string> cloud_machine_identity(std::string_view machine_uid);
Result<ApiCallOptions> open_cloud_backup_client(const CloudBackupApp& app);
// The gate every cloud command starts with: an administrator's token, and
// the right to manage data for its session; gives that session.
Result<std::optional<std::string>> cloud_admin_gate(const CloudBackupApp& app, const std::optional<std::string>& token);
// The base address of the backup routes, trailing "/" removed.
std::string cloud_backup_api_base(const CloudBackupApp& app);

// One request that can be sent again; send_cloud_request runs it.
using CloudRequest = std::function<Result<ApiReply>()>;
Result<json> send_cloud_request(const CloudBackupApp& app, const CloudRequest& request);

// The upload of a finished backup file (hash, create, parts, complete,
// cancel on failure); the session is checked before every part.
Result<CloudBackupMetadata> upload_cloud_backup_file(const CloudBackupApp& app,
                                                     const std::optional<std::string>& session,
                                                     const ApiCallOptions& client, const std::filesystem::path& file);

Result<nlohmann::ordered_json> cloud_backup_now(const CloudBackupApp& app, const std::optional<std::string>& token);
Result<nlohmann::ordered_json> list_cloud_backups(const CloudBackupApp& app, const std::optional<std::string>& token);
// JSON null on success: the session is cleared and the recovery warning too.
Result<json> restore_cloud_backup(const CloudBackupApp& app, const std::string& backup_id,
                                  const std::optional<std::string>& locale, const std::optional<std::string>& token);

}  // namespace vpos
