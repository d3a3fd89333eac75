// Consent-gated crash reports: the sender task, the report command and the
// two consent commands.
//
// Start-up (desktop), in this order:
//   auto diagnostics = build_desktop_diagnostics_runtime(app_data_dir);  // reads consent once
//   install_panic_hook(diagnostics);                 // crash_hook.hpp
//   register `diagnostics` as managed state (keep an earlier registration)
//   upload_pending_reports(diagnostics);             // returns at once; runs for the process
// Commands take the managed Runtime by reference:
//   report_crash_cmd(rt, errorType, errorMessage)            -> null
//   get_monitoring_consent(rt)                               -> bool (inline, never fails)
//   set_monitoring_consent(rt, enabled, sessionToken, gates) -> null
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "admin_api/api_client.hpp"
#include "common/canonical_json.hpp"
#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "diagnostics/spool.hpp"
#include "pos_auth/grant.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

inline constexpr std::size_t kSpoolCapacity = 50;
inline constexpr int kUploadsPerTick = 10;

struct UploadOptions {
  MakerApi api = default_maker_api();
  std::chrono::milliseconds period{60000};
  std::stop_token stop;  // tests end the task with it; start-up passes none
};

// Starts the sender on a thread of its own and returns at once. The first tick
// runs immediately, then one every period. Each tick sends at most 10 events,
// oldest first, and stops at the first failure or unacknowledged reply; with
// consent off it empties the desktop spool instead.
void upload_pending_reports(std::shared_ptr<Runtime> runtime, UploadOptions options = {});

enum class UploadTick { skipped, finished };
// One tick of the sender (what the task runs every period).
UploadTick upload_pending_reports_tick(Runtime& runtime, const MakerApi& api);

// True only for a 2xx JSON reply with "ok": true and the sent "event_id".
bool is_upload_acknowledged(const ApiReply& reply, const std::string& event_id);

Result<json> report_crash_cmd(Runtime& runtime, const std::string& error_type, const std::string& error_message);

// The store server's report of one failed operation (a snapshot, the server
// run): type "operation_failed", category "unexpected_error", no location,
// through the same consent check, spool lock and 50-file cap as the command.
// Success also when nothing was written.
Result<> spool_store_diagnostic(Runtime& runtime);

bool get_monitoring_consent(Runtime& runtime);

// What set_monitoring_consent needs from its surroundings.
struct MonitoringConsentContext {
  // The application data folder, or the failure to resolve it.
  Result<std::filesystem::path> app_data_dir;
  // Standalone PC: the session and manage_data gates.
  DataAccessGrant* data_access = nullptr;
  DbLock* db_lock = nullptr;
  BusinessDatabasePath business_database_path{};
  // Register PC: the store client's gate (the cashier session must be the
  // given token, and the store must grant manage_data) and the repeat check of
  // the cashier session. Until the store client supplies them, a register PC
  // is refused with "Data management permission required".
  std::function<Result<>(const std::optional<std::string>& session_token)> register_authorize{};
  std::function<Result<>(const std::optional<std::string>& session_token)> register_recheck{};
};

Result<json> set_monitoring_consent(Runtime& runtime, bool enabled, const std::optional<std::string>& session_token,
                                    const MonitoringConsentContext& context);

}  // namespace vpos
