/*
 * Asks the update host for a manifest, compares its version with the running one, and saves or
 * installs the offered package once its signature verifies. Both routes share the steps
 * check_for_update, fetch_package and verify_package; download_update then writes a file, while
 * run_install hands the bytes to install_release. The facility answers page commands and moves the
 * network work to the blocking pool, so a shared UpdaterRuntime carries phase and byte counts
 * between threads under its mutex. Building the facility comes first, because it settles the
 * previous install and starts the trial timer that the "started" command later satisfies.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <glib.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/app_configuration.hpp"
#include "common/base64.hpp"
#include "common/canonical_json.hpp"
#include "common/log.hpp"
#include "shell/external_opener.hpp"
#include "shell/restart.hpp"
#include "shell/runtime.hpp"
#include "shell/update_install.hpp"

#ifndef VORTHANE_UPDATE_HOST
#define VORTHANE_UPDATE_HOST ""
#endif

namespace vpos::shell {

namespace {

// Shared by both curl callbacks of one transfer, so it must outlive curl_easy_perform. The
// progress pointer is borrowed from the caller and may be null.
struct CurlBody {
  std::string data;
  std::uint64_t limit;
  bool too_big = false;
  const DownloadProgress* progress = nullptr;
};

int on_transfer(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* body = static_cast<CurlBody*>(user);
  // Two checks are needed: the pointer is null for manifest requests, and download_update passes
  // an empty function, which would throw if called. Negative counts become 0 before the cast,
  // since -1 would turn into a huge unsigned number.
  if (body->progress && *body->progress)
    (*body->progress)(static_cast<std::uint64_t>(now < 0 ? 0 : now), static_cast<std::uint64_t>(total < 0 ? 0 : total));
  // Zero tells curl to carry on; any other value would abort the transfer.
  return 0;
}

size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<CurlBody*>(user);
  size_t len = size * n;
  // Tested before appending, so the buffer never grows past the limit. With a limit of 1048576 and
  // 1048000 bytes held, a 1000-byte chunk would make 1049000 and is refused whole. Returning 0 for
  // a non-empty chunk makes curl stop with a write error, and too_big records the real cause.
  if (body->data.size() + len > body->limit) {
    body->too_big = true;
    return 0;
  }
  body->data.append(ptr, len);
  return len;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// Performs one blocking GET and returns the status with the body held in memory. An HTTP error
// such as 404 is still a successful result here, so callers must check the status themselves.
Result<HttpReply> https_get(const UpdaterConfig& config, const std::string& url, std::uint64_t limit,
                            const DownloadProgress* progress = nullptr) {
  // A function-local static is initialised once even when several pool threads arrive together. A
  // failed start is remembered too, so later requests fail until the program is restarted.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return fail("The HTTP client could not start");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("The HTTP client could not start");
  CurlBody body{{}, limit, false, progress};
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so they need the same restriction as the first URL; otherwise a
  // redirect could lead the transfer off HTTPS.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, config.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  // Requests run on pool threads, where curl's signal-based timeouts would disturb the rest of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (progress) {
    // Curl leaves progress reporting off by default and would not call on_transfer without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &body);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("VorthanePOS/" + config.current_version).c_str());
  if (!config.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  // Must come before the rc test: the abort from on_body also sets rc, and the user would see a
  // generic write error instead of the size limit.
  if (body.too_big) return fail("The update download is larger than allowed");
  // The buffer starts zeroed, so an empty first character means curl left no detail and the
  // general text for the code is used.
  if (rc != CURLE_OK) return fail(std::string("Update request failed: ") + (error[0] ? error : curl_easy_strerror(rc)));
  HttpReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body.data);
  return reply;
}

// Drops everything from the first "-" or "+", then splits on dots: "1.7.0-rc1" gives 1, 7, 0.
// Empty text, "1..2" and "1.7." fail because they contain an empty part.
Result<std::vector<long>> version_numbers(std::string_view v) {
  std::size_t cut = v.find_first_of("-+");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<long> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = v.find('.', start);
    std::string_view p = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Nine digits is at most 999999999, which fits even a 32-bit long, so the conversion below
    // cannot overflow.
    if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string_view::npos)
      return fail("Invalid version: " + std::string(v));
    parts.push_back(std::strtol(std::string(p).c_str(), nullptr, 10));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A missing key and a value of another type both become an empty string, so the caller needs a
// single emptiness test for required fields. The value passed in must already be known to be an
// object.
std::string json_text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True when the trusted comment has the field "version:<version>" (fields
// are separated by tabs or spaces, as the signing tool writes them).
bool names_version(std::string_view trusted, std::string_view version) {
  std::size_t start = 0;
  while (start <= trusted.size()) {
    std::size_t end = trusted.find_first_of("\t ", start);
    // The last field has no separator after it, so it runs to the end of the text; start then
    // moves past the size and ends the loop.
    if (end == std::string_view::npos) end = trusted.size();
    std::string_view field = trusted.substr(start, end - start);
    // The rest of the field must match in full: "version:1.7.0" names 1.7.0, but neither 1.7 nor
    // 1.7.0-rc1.
    if (field.starts_with("version:") && field.substr(8) == version) return true;
    start = end + 1;
  }
  return false;
}

// A version names the saved package's file, so it is only letters, digits
// and the separators of version numbers.
bool plain_version_text(std::string_view v) {
  return !v.empty() && v.size() <= 64 &&
         v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") ==
             std::string_view::npos;
}

}  // namespace

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  c.host = VORTHANE_UPDATE_HOST;
  c.public_key = updater_public_key().value_or("");
  c.current_version = application_version();
#if defined(VORTHANE_AUTOMATION) && VORTHANE_AUTOMATION
  // The test build serves updates from a local HTTPS stand-in, as it does
  // the maker's API.
  if (const char* host = std::getenv("VORTHANE_TEST_UPDATE_URL"); host && *host) c.host = host;
  if (const char* ca = std::getenv("VORTHANE_TEST_CA_FILE"); ca && *ca) c.ca_file = ca;
#endif
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG convention asks. With only HOME=/home/till
  // set, the data folder is /home/till/.local/share; with neither usable it falls back to /tmp.
  std::filesystem::path data = xdg && xdg[0] == '/' ? std::filesystem::path(xdg)
                               : home && *home      ? std::filesystem::path(home) / ".local" / "share"
                                                    : std::filesystem::path("/tmp");
  c.download_dir = data / "com.vorthanetech.vorthanepos" / "updates";
  return c;
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = version_numbers(a);
  if (!x) return std::unexpected(x.error());
  auto y = version_numbers(b);
  if (!y) return std::unexpected(y.error());
  // The shorter version is padded with zeros, so 1.7 equals 1.7.0. Parts compare as numbers, which
  // puts 1.10.0 above 1.9.0, where a text comparison would not.
  std::size_t n = std::max(x->size(), y->size());
  for (std::size_t i = 0; i < n; ++i) {
    long p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// Returns an error when the host gives no usable answer, but a successful result with available
// false when there is nothing newer. Callers have to test both.
Result<UpdateInfo> check_for_update(const UpdaterConfig& config) {
  if (config.host.empty()) return fail("No update host is configured");
  std::string host = config.host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  auto reply = https_get(config, host + std::string(kUpdateEndpointPath), 1024 * 1024);
  if (!reply) return std::unexpected(reply.error());
  UpdateInfo info;
  if (reply->status == 204) return info;
  if (reply->status != 200) return fail("Update check failed with status " + std::to_string(reply->status));
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object and so fails the next test together with arrays and plain values.
  json manifest = json::parse(reply->body, nullptr, false);
  if (!manifest.is_object()) return fail("Invalid update manifest");
  info.version = json_text(manifest, "version");
  info.url = json_text(manifest, "url");
  info.signature = json_text(manifest, "signature");
  info.notes = json_text(manifest, "notes");
  info.pub_date = json_text(manifest, "pub_date");
  // The character check is needed besides compare_versions, which ignores a suffix: "1.7.0-/../x"
  // would compare as 1.7.0, yet its slashes would end up in a file name.
  if (!plain_version_text(info.version) || info.url.empty() || info.signature.empty())
    return fail("Invalid update manifest");
  auto cmp = compare_versions(info.version, config.current_version);
  if (!cmp) return fail("Invalid update manifest");
  // Strictly newer: an equal or older version leaves this false although the other fields are
  // filled in. Since suffixes are ignored, 1.7.0-rc2 is not offered to a register running
  // 1.7.0-rc1.
  info.available = *cmp > 0;
  return info;
}

Result<std::string> fetch_package(const UpdaterConfig& config, const UpdateInfo& info,
                                  const DownloadProgress& progress) {
  if (!info.available) return fail("No update is available");
  if (!info.url.starts_with("https://")) return fail("Update packages are only fetched over HTTPS");
  auto reply = https_get(config, info.url, config.max_package_bytes, &progress);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail("Update download failed with status " + std::to_string(reply->status));
  // Moved rather than copied, because the package may be as large as max_package_bytes, 1 GiB by
  // default.
  return std::move(reply->body);
}

Result<void> verify_package(const UpdaterConfig& config, const UpdateInfo& info, std::string_view package) {
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  std::string signature = info.signature;
  // The manifest may carry the signature file's text or the base64 of that text. The file's
  // opening words tell them apart, and the decoded form then takes the same path.
  if (!signature.starts_with("untrusted comment:")) {
    auto decoded = decode_minisign_base64(signature);
    if (!decoded) return fail("Invalid signature file");
    signature = *decoded;
  }
  // Success yields the trusted comment, which the version test below relies on; it must not be
  // read before this call has succeeded.
  auto trusted = verify_minisign(*key, package, signature);
  if (!trusted) return std::unexpected(trusted.error());
  // The manifest is not signed; the trusted comment is. Without this an old
  // signed package could be offered under a newer version number.
  if (!names_version(*trusted, info.version)) return fail("The package's signature is not for version " + info.version);
  return {};
}

Result<std::filesystem::path> download_update(const UpdaterConfig& config, const UpdateInfo& info) {
  if (!info.available) return fail("No update is available");
  // The parsed key is not used further here; parsing it first makes an unusable key fail before a
  // long download instead of after it.
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  auto body = fetch_package(config, info, {});
  if (!body) return std::unexpected(body.error());
  // Verification works on the bytes in memory, before any folder or file is created, so a rejected
  // package leaves nothing on disk.
  if (auto verified = verify_package(config, info, *body); !verified) return std::unexpected(verified.error());
  const std::string& bytes = *body;
  std::error_code ec;
  std::filesystem::create_directories(config.download_dir, ec);
  if (ec) return fail("Could not create the update folder: " + ec.message());
  // Takes the last path segment and drops any query or fragment: ".../package.tar.zst?x=1" with
  // version 1.7.0 is saved as "vorthanepos-1.7.0-package.tar.zst". A URL ending in a slash leaves
  // an empty name, which becomes "package" below.
  std::string name = info.url.substr(info.url.rfind('/') + 1);
  std::size_t q = name.find_first_of("?#");
  if (q != std::string::npos) name.resize(q);
  if (name.empty() || name == "." || name == "..") name = "package";
  std::filesystem::path target = config.download_dir / ("vorthanepos-" + info.version + "-" + name);
  std::filesystem::path temp = target;
  temp += ".partial";
  // The bytes go to a neighbouring ".partial" file, so an interrupted write never appears under
  // the final name. O_TRUNC clears what an earlier attempt may have left.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string("Could not save the update: ") + std::strerror(errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may accept fewer bytes than asked, so the pointer and the remainder advance by the
    // accepted count. An interrupted call is repeated, and a zero result counts as failure so that
    // the loop cannot spin.
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Kept now because close and unlink may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(std::string("Could not save the update: ") + std::strerror(err));
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(std::string("Could not save the update: ") + std::strerror(errno));
  }
  // Both names are in the same folder, so the rename replaces an earlier download of the same name
  // in one step.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail("Could not save the update: " + ec.message());
  }
  return target;
}

namespace {

// How long a new version on trial has to reach a healthy start (its window
// up and its start-up done) before it gives itself up: the restart goes
// through the launcher, which then starts the previous version.
constexpr guint kTrialBoundSeconds = 180;

// Owned jointly by the command handler and running pool tasks. The config, layout and start fields
// are filled while the facility is built and only read afterwards, so they need no lock.
struct UpdaterRuntime {
  UpdaterConfig config;
  std::optional<InstallLayout> layout;
  InstallStartState start;

  // Guards every field below it, which the handler, the pool thread and the trial timer touch. It
  // is not recursive: progress_of, set_phase and fail_install lock it themselves and must be
  // called without it held.
  std::mutex mutex;
  std::string phase = "idle";  // idle, preparing, downloading, installing, installed, failed
  std::string failed;          // "prepare" or "install" once failed
  std::uint64_t received = 0, total = 0;
  bool healthy = false;
  std::string installed_version;
};

// Copies all fields under one lock, so the page never sees a phase paired with counts from another
// moment. Empty strings are reported as null.
json progress_of(UpdaterRuntime& rt) {
  std::lock_guard lock(rt.mutex);
  json out = {{"phase", rt.phase}, {"received", rt.received}, {"total", rt.total}};
  out["failed"] = rt.failed.empty() ? json(nullptr) : json(rt.failed);
  out["version"] = rt.installed_version.empty() ? json(nullptr) : json(rt.installed_version);
  return out;
}

void set_phase(UpdaterRuntime& rt, std::string phase) {
  std::lock_guard lock(rt.mutex);
  rt.phase = std::move(phase);
}

// Ends an attempt. The "failed" phase also lets the install command start a new one, which
// "installed" does not.
void fail_install(UpdaterRuntime& rt, const char* stage, const std::string& why) {
  logger("app_lib::updater")->warn("Update not installed ({}): {}", stage, why);
  std::lock_guard lock(rt.mutex);
  rt.phase = "failed";
  rt.failed = stage;
}

// Download, check and install, on the blocking pool. Anything before the
// package's signature is checked is the "prepare" stage: nothing was
// touched. From there on a failure is "install": the running version is
// still current either way.
void run_install(const std::shared_ptr<UpdaterRuntime>& rt) {
  // Asks the host again instead of relying on an earlier check by the page, so the version, URL
  // and signature used below come from one manifest.
  auto info = check_for_update(rt->config);
  if (!info) return fail_install(*rt, "prepare", info.error().message);
  if (!info->available) return fail_install(*rt, "prepare", "No update is available");
  {
    std::lock_guard lock(rt->mutex);
    rt->phase = "downloading";
  }
  // Curl calls this on the pool thread during the download, while the page may be asking for
  // progress, hence the lock.
  DownloadProgress progress = [rt](std::uint64_t now, std::uint64_t total) {
    std::lock_guard lock(rt->mutex);
    rt->received = now;
    rt->total = total;
  };
  auto package = fetch_package(rt->config, *info, progress);
  if (!package) return fail_install(*rt, "prepare", package.error().message);
  // Set before verification so that the visible phase agrees with the "install" stage reported if
  // the signature is refused.
  set_phase(*rt, "installing");
  if (auto verified = verify_package(rt->config, *info, *package); !verified)
    return fail_install(*rt, "install", verified.error().message);
  if (!rt->layout)
    return fail_install(*rt, "install", "This copy of the program is not installed where it can update itself");
  if (auto installed = install_release(*rt->layout, *package, info->version); !installed)
    return fail_install(*rt, "install", installed.error().message);
  logger("app_lib::updater")->info("Version {} installed; it starts at the next start", info->version);
  // Phase and version change under one lock, so a reader never finds "installed" without its
  // version.
  std::lock_guard lock(rt->mutex);
  rt->phase = "installed";
  rt->installed_version = info->version;
}

}  // namespace

Facility updater_facility(UpdaterConfig config) {
  auto rt = std::make_shared<UpdaterRuntime>();
  rt->config = std::move(config);
  rt->layout = running_install_layout();
  if (rt->layout) {
    rt->start = settle_install_at_start(*rt->layout, rt->config.current_version);
    if (rt->start.rolled_back)
      logger("app_lib::updater")
          ->warn("Version {} did not start; back on version {}", rt->start.rolled_back->first,
                 rt->start.rolled_back->second);
    if (rt->start.on_trial) {
      // GLib carries a plain pointer, so the weak reference lives on the heap and the destroy
      // callback at the end of the call deletes it. Being weak, it does not keep the runtime alive
      // for the length of the trial.
      auto* weak = new std::weak_ptr<UpdaterRuntime>(rt);
      g_timeout_add_seconds_full(
          G_PRIORITY_DEFAULT, kTrialBoundSeconds,
          [](gpointer data) -> gboolean {
            if (auto r = static_cast<std::weak_ptr<UpdaterRuntime>*>(data)->lock()) {
              std::lock_guard lock(r->mutex);
              // The "started" command sets this flag under the same mutex, so a page that reports
              // in before the bound expires prevents the restart.
              if (!r->healthy) {
                logger("app_lib::updater")
                    ->error("Version {} did not start in time; starting the previous version",
                            r->config.current_version);
                request_app_restart();
              }
            }
            return G_SOURCE_REMOVE;
          },
          weak, [](gpointer data) { delete static_cast<std::weak_ptr<UpdaterRuntime>*>(data); });
    }
  }
  return {"updater", [rt](App& app, Invocation& inv) {
            const std::string& c = inv.command;
            if (c == "shell:updater.check" || c == "shell:updater.download") {
              bool check = c == "shell:updater.check";
              // The requests block, so they run off the calling thread. The responder is captured
              // by copy because the invocation is only a reference in this handler; rt is copied
              // to keep the runtime alive until the task ends.
              spawn_blocking([rt, check, r = inv.responder] {
                auto info = check_for_update(rt->config);
                if (!info) return r->reject(info.error().message);
                if (check) {
                  json out = {{"available", info->available}};
                  if (info->available) {
                    out["version"] = info->version;
                    out["notes"] = info->notes;
                    out["date"] = info->pub_date;
                  }
                  return r->resolve(out);
                }
                // When nothing newer exists, this fails at its first test, so a download command
                // is then rejected, whereas a check resolves with available false.
                auto path = download_update(rt->config, *info);
                if (!path) return r->reject(path.error().message);
                r->resolve(json{{"path", path->string()}, {"version", info->version}});
              });
              return true;
            }
            if (c == "shell:updater.version") {
              inv.responder->resolve(json{{"version", rt->config.current_version}});
              return true;
            }
            if (c == "shell:updater.started") {
              // The page is up and its start-up done: a version on trial
              // keeps its place.
              json out = {{"version", rt->config.current_version}, {"installable", rt->layout.has_value()}};
              out["rolledBack"] = rt->start.rolled_back ? json{{"from", rt->start.rolled_back->first},
                                                               {"to", rt->start.rolled_back->second}}
                                                        : json(nullptr);
              std::lock_guard lock(rt->mutex);
              // A reloaded page may send this command again; the flag ensures the release is
              // marked at most once per run.
              if (rt->start.on_trial && !rt->healthy) {
                if (auto marked = mark_release_healthy(*rt->layout); !marked)
                  logger("app_lib::updater")->warn("{}", marked.error().message);
                else logger("app_lib::updater")->info("Version {} started healthy", rt->config.current_version);
              }
              // Set even when marking the release failed: the page did start, so the timer must
              // not restart it.
              rt->healthy = true;
              inv.responder->resolve(out);
              return true;
            }
            if (c == "shell:updater.install") {
              {
                std::lock_guard lock(rt->mutex);
                // The test and the claim below share one lock, so two quick requests cannot both
                // start an install. After "installed" further requests are refused too, until a
                // new run begins at "idle".
                if (rt->phase != "idle" && rt->phase != "failed") {
                  inv.responder->reject("An update is already being installed");
                  return true;
                }
                rt->phase = "preparing";
                rt->failed.clear();
                rt->received = rt->total = 0;
              }
              spawn_blocking([rt] { run_install(rt); });
              // Answers at once with a snapshot, which may already be past "preparing" if the task
              // has begun. The outcome is learned through the progress command.
              inv.responder->resolve(progress_of(*rt));
              return true;
            }
            if (c == "shell:updater.progress") {
              inv.responder->resolve(progress_of(*rt));
              return true;
            }
            if (c == "shell:updater.restart") {
              {
                std::lock_guard lock(rt->mutex);
                if (rt->phase != "installed") {
                  inv.responder->reject("No update has been installed");
                  return true;
                }
              }
              // Answered before the restart is requested, so that the page has its reply before
              // the program begins to go down.
              inv.responder->resolve(nullptr);
              request_app_restart();
              return true;
            }
            if (c == "shell:updater.openDownloadPage") {
              std::string host = rt->config.host;
              while (!host.empty() && host.back() == '/') host.pop_back();
              if (host.empty()) {
                inv.responder->reject("No update host is configured");
                return true;
              }
              auto opened = open_builtin_url(app, host + std::string(kDownloadPagePath));
              if (opened) inv.responder->resolve(nullptr);
              else inv.responder->reject(opened.error().message);
              return true;
            }
            // Tells the caller that the command is not one of this facility's, and the responder
            // is left untouched.
            return false;
          }};
}

}  // namespace vpos::shell
