#include "diagnostics/spool.hpp"

#include "common/app_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/canonical_json.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "diagnostics/time_text.hpp"

namespace fs = std::filesystem;

namespace vpos {

namespace diagnostics_detail {

namespace {
void put_digits(char*& p, long long v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p += width;
}
}  // namespace

std::size_t format_event_time_into(char* out, long long secs, long nanos) {
  long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  long long rem = secs - days * 86400;
  // civil_from_days
  long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char* p = out;
  put_digits(p, y, 4);
  *p++ = '-';
  put_digits(p, m, 2);
  *p++ = '-';
  put_digits(p, d, 2);
  *p++ = 'T';
  put_digits(p, rem / 3600, 2);
  *p++ = ':';
  put_digits(p, rem / 60 % 60, 2);
  *p++ = ':';
  put_digits(p, rem % 60, 2);
  if (nanos > 0) {
    *p++ = '.';
    if (nanos % 1000000 == 0) put_digits(p, nanos / 1000000, 3);
    else if (nanos % 1000 == 0) put_digits(p, nanos / 1000, 6);
    else put_digits(p, nanos, 9);
  }
  const char tail[] = "+00:00";
  for (char c : std::string_view(tail)) *p++ = c;
  return static_cast<std::size_t>(p - out);
}

}  // namespace diagnostics_detail

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

constexpr std::string_view kErrorTypes[] = {"frontend_error",  "unhandled_rejection", "transaction_failed",
                                            "checkout_failed", "operation_failed",    "startup_failed",
                                            "native_panic"};
constexpr std::string_view kCategories[] = {"disk_full",         "database_locked", "network_unavailable",
                                            "permission_denied", "data_integrity",  "TypeError",
                                            "RangeError",        "ReferenceError",  "SyntaxError"};

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(limit + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (out.size() > limit) return std::nullopt;
  return out;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

const char* diagnostics_version() { return application_version_text(); }

SpoolGuard::SpoolGuard(SpoolLock& lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}

SpoolGuard::~SpoolGuard() {
  // Leaving by an exception means the spool may be half-scanned or half-written.
  if (std::uncaught_exceptions() > exceptions_) lock_.broken.store(true);
  lock_.mutex.unlock();
}

std::optional<SpoolGuard> take_spool_lock(SpoolLock& lock) {
  lock.mutex.lock();
  if (lock.broken.load()) {
    lock.mutex.unlock();
    return std::nullopt;
  }
  return std::optional<SpoolGuard>(std::in_place, lock);
}

std::shared_ptr<Runtime> new_diagnostics_runtime(fs::path spool_dir, fs::path consent_path,
                                                 fs::path installation_id_path, bool enabled) {
  auto rt = std::make_shared<Runtime>();
  rt->spool_dir = std::move(spool_dir);
  rt->consent_path = std::move(consent_path);
  rt->installation_id_path = std::move(installation_id_path);
  rt->enabled.store(enabled);
  return rt;
}

std::shared_ptr<Runtime> build_desktop_diagnostics_runtime(const fs::path& app_data_dir) {
  fs::path dir = app_data_dir / "diagnostics";
  return new_diagnostics_runtime(dir, dir / "consent", dir / "installation-id", read_consent_file(dir / "consent"));
}

std::shared_ptr<Runtime> build_diagnostics_runtime(const fs::path& base) {
  fs::path dir = base / "diagnostics";
  return new_diagnostics_runtime(dir / "service", dir / "consent", dir / "installation-id",
                                 read_consent_file(dir / "consent"));
}

bool is_consent_enabled(std::string_view text) { return text == "enabled"; }

bool read_consent_file(const fs::path& consent_path) {
  auto text = read_small_file(consent_path, 64);
  return text && is_consent_enabled(*text);
}

bool refresh_monitoring_consent(Runtime& runtime) {
  bool on = read_consent_file(runtime.consent_path);
  runtime.enabled.exchange(on);
  return on;
}

Result<std::string> load_installation_id(Runtime& runtime) {
  if (auto text = read_small_file(runtime.installation_id_path, 64); text && is_valid_event_id(*text)) return *text;
  std::string id = new_record_id();
  VPOS_TRY(write_spool_file(runtime.installation_id_path, id));
  return id;
}

Result<> write_spool_file(const fs::path& path, std::string_view text) {
  fs::path temp = path;
  temp.replace_extension(new_record_id() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Diagnostic spool unavailable");
  auto abandon = [&](const char* message) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(message);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("Diagnostic spool write failed");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon("Diagnostic spool write failed");
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("Diagnostic spool commit failed");
  ::close(fd);
  sync_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return {};
}

void purge_spool_temp_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".tmp") {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

std::vector<fs::path> list_spool_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> serialize_event(const Event& e) {
  try {
    nlohmann::ordered_json j;
    j["event_id"] = e.event_id;
    j["product"] = e.product;
    j["version"] = e.version;
    j["os"] = e.os;
    j["error_type"] = e.error_type;
    j["error_message"] = e.error_message;
    j["stack_trace"] = e.stack_trace ? nlohmann::ordered_json(*e.stack_trace) : nlohmann::ordered_json(nullptr);
    j["device_hash"] = e.device_hash;
    j["occurred_at"] = e.occurred_at;
    return j.dump();
  } catch (const std::exception&) {
    return fail("Diagnostic serialization failed");
  }
}

std::optional<Event> load_spooled_event(const fs::path& path, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > 4096) return std::nullopt;
  auto text = read_small_file(path, 4096);
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  Event e;
  auto take = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!take("event_id", e.event_id) || !take("product", e.product) || !take("version", e.version) ||
      !take("os", e.os) || !take("error_type", e.error_type) || !take("error_message", e.error_message) ||
      !take("device_hash", e.device_hash) || !take("occurred_at", e.occurred_at))
    return std::nullopt;
  if (auto it = j.find("stack_trace"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    e.stack_trace = it->get<std::string>();
  }

  auto when = parse_rfc3339(e.occurred_at);
  if (!when) return std::nullopt;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  __int128 age = static_cast<__int128>(now_ns) - (static_cast<__int128>(when->first) * 1000000000 + when->second);
  if (age > static_cast<__int128>(604800) * 1000000000 || age < static_cast<__int128>(-300) * 1000000000)
    return std::nullopt;
  if (!is_valid_event_id(e.event_id)) return std::nullopt;
  if (e.product != kDiagnosticsProduct) return std::nullopt;
  if (normalize_error_type(e.error_type) != e.error_type) return std::nullopt;
  if (normalize_error_category(e.error_message) != e.error_message) return std::nullopt;
  if (!is_valid_report_version(e.version)) return std::nullopt;
  if (e.os != "linux" && e.os != "windows" && e.os != "macos") return std::nullopt;
  if (!is_valid_event_id(e.device_hash)) return std::nullopt;
  if (e.stack_trace && !is_source_location(*e.stack_trace)) return std::nullopt;
  return e;
}

bool is_valid_event_id(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_digit(c) && !(c >= 'a' && c <= 'f')) {
      return false;
    }
  }
  return true;
}

std::string normalize_error_type(std::string_view value) {
  for (auto t : kErrorTypes)
    if (t == value) return std::string(t);
  return "operation_failed";
}

std::string normalize_error_category(std::string_view value) {
  for (auto c : kCategories)
    if (c == value) return std::string(c);
  return "unexpected_error";
}

bool is_safe_report_text(const std::optional<std::string_view>& text) {
  if (!text) return true;
  if (text->empty()) return false;
  return std::all_of(text->begin(), text->end(), [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
}

bool is_source_location(std::string_view text) {
  // Three parts: a bare C++ source file name, a line of 1-6 digits, a column of 1-5.
  auto c1 = text.find(':');
  if (c1 == std::string_view::npos) return false;
  auto c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos || text.find(':', c2 + 1) != std::string_view::npos) return false;
  std::string_view file = text.substr(0, c1), line = text.substr(c1 + 1, c2 - c1 - 1), col = text.substr(c2 + 1);
  std::string_view stem;
  if (file.ends_with(".cpp") || file.ends_with(".hpp")) stem = file.substr(0, file.size() - 4);
  else return false;
  if (stem.empty() || stem.size() > 120) return false;
  for (char c : stem)
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  return all_digits(line) && line.size() <= 6 && all_digits(col) && col.size() <= 5;
}

bool is_valid_report_version(std::string_view v) {
  if (v.size() > 64) return false;
  std::optional<std::string_view> build, pre;
  std::string_view head = v;
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    if (v.find('+', plus + 1) != std::string_view::npos) return false;
    build = v.substr(plus + 1);
    head = v.substr(0, plus);
  }
  std::string_view core = head;
  if (auto dash = head.find('-'); dash != std::string_view::npos) {
    pre = head.substr(dash + 1);
    core = head.substr(0, dash);
  }
  int parts = 0;
  std::string_view rest = core;
  for (;;) {
    auto dot = rest.find('.');
    if (!all_digits(rest.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 3 && is_safe_report_text(pre) && is_safe_report_text(build);
}

std::string format_event_time(long long unix_seconds, long nanos) {
  char buf[48];
  return std::string(buf, diagnostics_detail::format_event_time_into(buf, unix_seconds, nanos));
}

std::string event_time_now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return format_event_time(ns / 1000000000, static_cast<long>(ns % 1000000000));
}

}  // namespace vpos
