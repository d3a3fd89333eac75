#include "diagnostics/crash_reports.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/background_tasks.hpp"
#include "common/ids.hpp"

namespace fs = std::filesystem;

namespace vpos {
namespace {

constexpr const char* kUnavailable = "Diagnostics unavailable";
constexpr const char* kCleanupFailed = "Diagnostic cleanup failed";
constexpr const char* kNoPermission = "Data management permission required";

// Removes panic.pending and every ".json" file; false at the first failed removal.
bool clear_spool(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / "panic.pending", ec);
  bool ok = true;
  for (const auto& path : list_spool_files(dir)) {
    std::error_code rm;
    fs::remove(path, rm);
    if (rm && rm != std::errc::no_such_file_or_directory) ok = false;
  }
  return ok;
}

// Walks the spool oldest first, deleting what does not load; the first event
// that loads is returned with its path.
std::optional<std::pair<fs::path, Event>> first_sendable(const fs::path& dir) {
  for (const auto& path : list_spool_files(dir)) {
    if (auto event = load_spooled_event(path)) return std::pair{path, std::move(*event)};
    std::error_code ec;
    fs::remove(path, ec);
  }
  return std::nullopt;
}

}  // namespace

bool is_upload_acknowledged(const ApiReply& reply, const std::string& event_id) {
  if (reply.status < 200 || reply.status > 299) return false;
  auto body = parse_json_strict(reply.body);
  if (!body || !body->is_object()) return false;
  auto ok = body->find("ok");
  auto id = body->find("event_id");
  return ok != body->end() && ok->is_boolean() && ok->get<bool>() && id != body->end() && id->is_string() &&
         id->get<std::string>() == event_id;
}

UploadTick upload_pending_reports_tick(Runtime& rt, const MakerApi& api) {
  std::unique_lock upload(rt.upload_lock, std::try_to_lock);
  if (!upload.owns_lock()) return UploadTick::skipped;
  for (int pass = 0; pass < kUploadsPerTick; ++pass) {
    if (!refresh_monitoring_consent(rt)) {
      auto guard = take_spool_lock(rt.spool_lock);
      if (!guard) break;
      purge_spool_temp_files(rt.spool_dir);
      clear_spool(rt.spool_dir);
      break;
    }
    std::optional<std::pair<fs::path, Event>> next;
    {
      auto guard = take_spool_lock(rt.spool_lock);
      if (!guard) break;
      purge_spool_temp_files(rt.spool_dir);
      next = first_sendable(rt.spool_dir);
    }
    if (!next) break;
    auto body = serialize_event(next->second);
    if (!body) break;
    // The network call runs without the spool lock, so reports can be spooled meanwhile.
    auto reply = api_post_json(api.base_url + "/api/telemetry/crash", *body, api.call);
    if (!reply || !is_upload_acknowledged(*reply, next->second.event_id)) break;
    auto guard = take_spool_lock(rt.spool_lock);
    if (!guard) break;
    // A panic.json replaced by a newer crash during the upload is kept.
    if (auto again = load_spooled_event(next->first); again && again->event_id == next->second.event_id) {
      std::error_code ec;
      fs::remove(next->first, ec);
    }
  }
  return UploadTick::finished;
}

void upload_pending_reports(std::shared_ptr<Runtime> runtime, UploadOptions options) {
  start_background_task("upload_pending_reports",
                        [runtime = std::move(runtime), options = std::move(options)](std::stop_token process_stop) {
                          // Ends on the caller's stop or the process's, whichever comes first.
                          std::stop_source either;
                          std::stop_callback on_caller(options.stop, [&] { either.request_stop(); });
                          std::stop_callback on_process(process_stop, [&] { either.request_stop(); });
                          const std::stop_token stop = either.get_token();
                          // A send in flight ends with the stop too.
                          MakerApi api = options.api;
                          api.call.stop = stop;
                          while (!stop.stop_requested()) {
                            upload_pending_reports_tick(*runtime, api);
                            if (wait_or_stopped(stop, options.period)) return;
                          }
                        });
}

Result<json> report_crash_cmd(Runtime& rt, const std::string& error_type, const std::string& error_message) {
  if (!refresh_monitoring_consent(rt)) return json(nullptr);
  auto guard = take_spool_lock(rt.spool_lock);
  if (!guard) return fail(kUnavailable);
  if (!refresh_monitoring_consent(rt)) return json(nullptr);
  std::error_code ec;
  fs::create_directories(rt.spool_dir, ec);
  if (ec) return fail("Diagnostic spool unavailable");
  purge_spool_temp_files(rt.spool_dir);
  for (const auto& path : list_spool_files(rt.spool_dir)) {
    if (!load_spooled_event(path)) {
      std::error_code rm;
      fs::remove(path, rm);
    }
  }
  if (list_spool_files(rt.spool_dir).size() >= kSpoolCapacity) return json(nullptr);
  VPOS_TRY_ASSIGN(auto device, load_installation_id(rt));
  Event e;
  e.event_id = new_record_id();
  e.product = kDiagnosticsProduct;
  e.version = diagnostics_version();
  e.os = kDiagnosticsOs;
  e.error_type = normalize_error_type(error_type);
  e.error_message = normalize_error_category(error_message);
  e.device_hash = device;
  e.occurred_at = event_time_now();
  VPOS_TRY_ASSIGN(auto text, serialize_event(e));
  VPOS_TRY(write_spool_file(rt.spool_dir / (e.event_id + ".json"), text));
  return json(nullptr);
}

Result<> spool_store_diagnostic(Runtime& rt) {
  VPOS_TRY(report_crash_cmd(rt, "operation_failed", "unexpected_error"));
  return {};
}

bool get_monitoring_consent(Runtime& rt) { return refresh_monitoring_consent(rt); }

Result<json> set_monitoring_consent(Runtime& rt, bool enabled, const std::optional<std::string>& session_token,
                                    const MonitoringConsentContext& ctx) {
  if (!ctx.app_data_dir) return fail("Failed to get app data dir: " + ctx.app_data_dir.error().message);
  const fs::path& app_dir = *ctx.app_data_dir;
  std::error_code ec;
  const bool register_pc = fs::exists(app_dir / "store-register.enc", ec);

  if (register_pc) {
    if (!ctx.register_authorize || !ctx.register_recheck) return fail(kNoPermission);
    VPOS_TRY(ctx.register_authorize(session_token));
  } else {
    if (!ctx.data_access || !ctx.db_lock) return fail(kUnavailable);
    VPOS_TRY(require_admin(*ctx.data_access, session_token));
    if (auto r = authorize_session_command(*ctx.data_access, session_token, *ctx.db_lock, ctx.business_database_path,
                                           "manage_data");
        !r)
      return std::unexpected(r.error());
  }

  auto guard = take_spool_lock(rt.spool_lock);
  if (!guard) return fail(kUnavailable);
  fs::create_directories(rt.spool_dir, ec);
  if (ec || ::chmod(rt.spool_dir.c_str(), 0700) != 0) return fail(kUnavailable);
  // The signed-in user may have changed while this command waited.
  if (register_pc) {
    VPOS_TRY(ctx.register_recheck(session_token));
  } else if (auto r = check_session(*ctx.data_access, session_token); !r) {
    return std::unexpected(r.error());
  }
  purge_spool_temp_files(rt.spool_dir);

  if (enabled) {
    VPOS_TRY(load_installation_id(rt));
    VPOS_TRY(write_spool_file(rt.consent_path, "enabled"));
    rt.enabled.exchange(true);
    return json(nullptr);
  }

  VPOS_TRY(write_spool_file(rt.consent_path, "disabled"));
  rt.enabled.exchange(false);
  if (!clear_spool(rt.spool_dir)) return fail(kCleanupFailed);
  if (!rt.spool_dir.has_parent_path()) return fail(kUnavailable);
  auto service = build_diagnostics_runtime(rt.spool_dir.parent_path());
  purge_spool_temp_files(service->spool_dir);
  if (!clear_spool(service->spool_dir)) return fail(kCleanupFailed);
  return json(nullptr);
}

}  // namespace vpos
