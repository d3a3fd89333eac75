#include "common/app_configuration.hpp"

#include <system_error>

#ifndef VORTHANE_APP_VERSION
#define VORTHANE_APP_VERSION "1.6.0"
#endif
#ifndef VORTHANE_UPDATER_PUBKEY
#define VORTHANE_UPDATER_PUBKEY ""
#endif

// The version lives in a section of its own, 64 bytes of NUL-padded text,
// so that a release package can be stamped from one build
// (scripts/make-update-package rewrites it with objcopy) and every reader
// of the version, native or page, sees the stamped text. Volatile: the
// compiler must read the bytes the file holds, not fold the initial text.
extern "C" {
__attribute__((used, section(".vorthane_version"))) const volatile char vorthane_version_slot[64] =
    VORTHANE_APP_VERSION;
}

namespace vpos {

namespace {

std::string stamped_version() {
  std::string v;
  for (std::size_t i = 0; i < sizeof vorthane_version_slot && vorthane_version_slot[i] != '\0'; ++i)
    v.push_back(vorthane_version_slot[i]);
  return v.empty() ? std::string(VORTHANE_APP_VERSION) : v;
}

}  // namespace

const json& application_configuration() {
  static const json config = [] {
    json c = {{"productName", "VorthanePOS"},
              {"identifier", "com.vorthanetech.vorthanepos"},
              {"version", stamped_version()},
              {"plugins", json::object()}};
    std::string key = VORTHANE_UPDATER_PUBKEY;
    c["plugins"]["updater"] = json::object();
    if (!key.empty()) c["plugins"]["updater"]["pubkey"] = key;
    return c;
  }();
  return config;
}

std::string application_version() { return application_configuration().at("version").get<std::string>(); }

const char* application_version_text() {
  static const std::string v = application_version();
  return v.c_str();
}

std::optional<std::string> updater_public_key() {
  const json& c = application_configuration();
  auto plugins = c.find("plugins");
  if (plugins == c.end() || !plugins->is_object()) return std::nullopt;
  auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return std::nullopt;
  auto key = updater->find("pubkey");
  if (key == updater->end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

std::string build_target() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#else
  return os + "-unknown";
#endif
}

Result<std::filesystem::path> resolve_resource_path(std::string_view name) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Resolve the application's resources: " + ec.message());
  std::filesystem::path dir = exe.parent_path() / std::string(name);
  if (!std::filesystem::is_directory(dir, ec)) return fail("No application resource " + std::string(name));
  return dir;
}

}  // namespace vpos
