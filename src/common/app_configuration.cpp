#include "common/app_configuration.hpp"

#include <system_error>

#ifndef VORTHANE_APP_VERSION
#define VORTHANE_APP_VERSION "1.6.0"
#endif
#ifndef VORTHANE_UPDATER_PUBKEY
#define VORTHANE_UPDATER_PUBKEY ""
#endif

namespace vpos {

const json& application_configuration() {
  static const json config = [] {
    json c = {{"productName", "VorthanePOS"}, {"identifier", "com.vorthanetech.vorthanepos"},
              {"version", VORTHANE_APP_VERSION}, {"plugins", json::object()}};
    std::string key = VORTHANE_UPDATER_PUBKEY;
    c["plugins"]["updater"] = json::object();
    if (!key.empty()) c["plugins"]["updater"]["pubkey"] = key;
    return c;
  }();
  return config;
}

std::string application_version() { return application_configuration().at("version").get<std::string>(); }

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

Result<std::filesystem::path> resolve_resource_path(std::string_view name) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Resolve the application's resources: " + ec.message());
  std::filesystem::path dir = exe.parent_path() / std::string(name);
  if (!std::filesystem::is_directory(dir, ec)) return fail("No application resource " + std::string(name));
  return dir;
}

}  // namespace vpos
