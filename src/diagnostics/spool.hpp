// Diagnostics on disk: the folder, the consent flag, the installation id, the
// Event record with the rules it must pass before it may leave the PC, and the
// atomic spool writes.
//
// Desktop folder layout (build_desktop_diagnostics_runtime(app data dir)):
//   <app data>/diagnostics/            the spool: <event id>.json, panic.json
//   <app data>/diagnostics/consent     exactly "enabled" = monitoring on
//   <app data>/diagnostics/installation-id
//   <app data>/diagnostics/service/    the store server's own spool (cleared only)
// Temporaries end in ".tmp"; panic.pending is the crash hook's temporary.
//
// Events carry no free text: fixed product/version/os, one error type, one
// error category, an optional source location ("file.cpp:line:column", bare
// file name), the installation id and a time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

inline constexpr const char* kDiagnosticsProduct = "vorthanepos";
inline constexpr const char* kDiagnosticsOs = "linux";
const char* diagnostics_version();  // the application version, "1.6.0"

// The spool lock: a plain mutex that is marked broken when a holder leaves by
// an exception, after which every taker is told so and stops.
struct SpoolLock {
  std::mutex mutex;
  std::atomic<bool> broken{false};
};

class SpoolGuard {
 public:
  explicit SpoolGuard(SpoolLock& lock);
  ~SpoolGuard();
  SpoolGuard(const SpoolGuard&) = delete;
  SpoolGuard& operator=(const SpoolGuard&) = delete;

 private:
  SpoolLock& lock_;
  int exceptions_;
};

// Takes the lock; nothing (lock released again) when it is broken.
std::optional<SpoolGuard> take_spool_lock(SpoolLock& lock);

// The managed diagnostics state, shared by reference counting.
struct Runtime {
  std::filesystem::path spool_dir;
  std::filesystem::path consent_path;
  std::filesystem::path installation_id_path;
  SpoolLock spool_lock;
  std::mutex upload_lock;  // the uploader's, taken with try_lock only
  std::atomic<bool> enabled{false};
};

std::shared_ptr<Runtime> new_diagnostics_runtime(std::filesystem::path spool_dir, std::filesystem::path consent_path,
                                                 std::filesystem::path installation_id_path, bool enabled);
// Desktop layout: spool = <app data>/diagnostics; enabled read from its consent file.
std::shared_ptr<Runtime> build_desktop_diagnostics_runtime(const std::filesystem::path& app_data_dir);
// Service layout: spool = <base>/diagnostics/service, consent and id in <base>/diagnostics.
std::shared_ptr<Runtime> build_diagnostics_runtime(const std::filesystem::path& base);

bool is_consent_enabled(std::string_view text);
// False when the file is missing or unreadable.
bool read_consent_file(const std::filesystem::path& consent_path);
// Reads the consent file, stores the answer in `enabled` and returns it.
bool refresh_monitoring_consent(Runtime& runtime);

// The installation identifier, created (UUID v7) when the file does not hold a
// valid one. Failure: the texts of write_spool_file.
Result<std::string> load_installation_id(Runtime& runtime);

// Whole-file atomic write through "<stem>.<uuid v7>.tmp" beside the target
// (new file, 0600, synced, renamed). Failures: "Diagnostic spool unavailable",
// "Diagnostic spool write failed", "Diagnostic spool commit failed".
Result<> write_spool_file(const std::filesystem::path& path, std::string_view text);
void purge_spool_temp_files(const std::filesystem::path& dir);
// The folder's ".json" entries in ascending path order (oldest event first).
std::vector<std::filesystem::path> list_spool_files(const std::filesystem::path& dir);

struct Event {
  std::string event_id;
  std::string product;
  std::string version;
  std::string os;
  std::string error_type;
  std::string error_message;  // an error category, never a message
  std::optional<std::string> stack_trace;
  std::string device_hash;
  std::string occurred_at;
};

// Compact JSON with the keys in record order; "Diagnostic serialization failed".
Result<std::string> serialize_event(const Event& event);
// The valid event stored at path, or nothing (too large, malformed, too old or
// too far ahead of `now`, or any field outside its rule).
std::optional<Event> load_spooled_event(const std::filesystem::path& path,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

bool is_valid_event_id(std::string_view text);
std::string normalize_error_type(std::string_view value);      // else "operation_failed"
std::string normalize_error_category(std::string_view value);  // else "unexpected_error"
bool is_safe_report_text(const std::optional<std::string_view>& text);
bool is_source_location(std::string_view text);
bool is_valid_report_version(std::string_view version);

// "2026-12-15T23:30:40.123+00:00": UTC, fraction in 0, 3, 6 or 9 digits.
std::string format_event_time(long long unix_seconds, long nanos);
std::string event_time_now();

}  // namespace vpos
