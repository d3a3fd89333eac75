// The desktop's PIN recovery commands: pos_forgot_pin, pos_verify_pin_reset
// and pos_reset_admin_pin. None needs a session.
//
// Where a step runs follows the PC's role files (relay_pin_recovery):
//   standalone (no store-register.enc)  here, on the local database;
//   main PC                             at the store server on this machine:
//                                       POST /v1/pin-recovery/<step> with the
//                                       UI's values exactly as given;
//   other register                      "PIN recovery requires the main PC".
// A relayed step's failure is the store client's text (the store's refusal
// follows "store_http_<status>: "). The store keeps that attempt, so a
// relayed step touches neither this process's attempt nor its database.
//
// Here, the steps of recovery.hpp run on the process's one attempt, whose
// mutex is held from a step's start to its end, the service call included;
// DbLock is taken for reading around each read and for writing around the
// reset's transaction, never while a PIN is hashed or the service called.
// A committed reset lifts the PIN login lockout, ends the open session and
// wakes LAN sync.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin_api/api_client.hpp"
#include "common/db_lock.hpp"
#include "pin_auth/pin.hpp"
#include "pin_recovery/recovery.hpp"
#include "pos_auth/grant.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

// Sends a relayed step to the store: the route's path and the body; the
// store's JSON reply or the store client's failure text. The desktop binds
// it to store_request with the PC's RegisterClient and no session.
using RecoveryStorePost = std::function<Result<nlohmann::json>(const std::string& path, const nlohmann::json& body)>;

// One attempt and the mutex that serialises its steps.
struct RecoveryAttemptSlot {
  std::mutex mutex;
  RecoveryAttempt attempt;
};

// The one attempt of this process, created empty on first use.
RecoveryAttemptSlot& desktop_recovery_attempt();

// What the commands need beyond their arguments. Empty or null members mean
// the real thing: the process-wide attempt and PIN limiter, the database
// path of this PC, its data directory, the maker API and machine identifier.
// An empty store_post means the PC has no store connection.
struct DesktopRecovery {
  DbLock& db_lock;
  DataAccessGrant* grant = nullptr;       // ended by a reset
  std::function<void()> wake_lan_sync{};  // after a reset
  RecoveryAttemptSlot* attempt = nullptr;
  PinAttemptLimiter* limiter = nullptr;
  BusinessDatabasePath business_database_path{};
  std::optional<std::filesystem::path> data_dir{};
  std::optional<MakerApi> api{};
  std::optional<std::string> machine_id{};
  RecoveryStorePost store_post{};
};

// Where a step ("forgot", "verify", "reset") runs: here (nullopt), or at the
// store through store_post, whose reply it is.
Result<std::optional<nlohmann::json>> relay_pin_recovery(std::string_view action, const nlohmann::json& body,
                                                         const Result<std::filesystem::path>& data_dir,
                                                         const RecoveryStorePost& store_post);

// Replies {expires_in_minutes, reason}, {reset_token} and null, members in
// that order.
Result<nlohmann::ordered_json> pos_forgot_pin(std::string_view email, const DesktopRecovery& context);
Result<nlohmann::ordered_json> pos_verify_pin_reset(std::string_view email, std::string_view otp,
                                                    const DesktopRecovery& context);
Result<nlohmann::ordered_json> pos_reset_admin_pin(std::string_view reset_token, std::string_view new_pin,
                                                   const DesktopRecovery& context);

}  // namespace vpos
