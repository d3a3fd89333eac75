// The updater: asks the one update endpoint whether a newer package exists
// and downloads it only when its minisign signature verifies against the
// built-in public key.
//
// The endpoint (GET <host>/updates/vorthanepos) answers 204 when there is
// nothing newer, or 200 with a JSON manifest:
//   {"version": "1.7.0", "notes": "...", "pub_date": "...",
//    "url": "https://.../package", "signature": "<.minisig file text or its base64>"}
// Packages are fetched over HTTPS only. The manifest itself is not signed,
// so the version it offers must be named in the signature's trusted comment
// as the field "version:<version>" (for example
// "timestamp:1765843200\tfile:package.tar.zst\tversion:1.7.0"): an old
// signed package cannot be passed off as a newer one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/app_configuration.hpp"
#include "common/error.hpp"
#include "shell/app.hpp"
#include "shell/minisign.hpp"

namespace vpos::shell {

inline constexpr std::string_view kUpdateEndpointPath = "/updates/vorthanepos";
// The update host's page where a shop downloads a release by hand.
inline constexpr std::string_view kDownloadPagePath = "/download/vorthanepos";

struct UpdaterConfig {
  std::string host;        // e.g. "https://updates.example"; no trailing path
  std::string public_key;  // minisign public key (see parse_minisign_public_key)
  std::string current_version = application_version();
  std::string ca_file;  // extra trusted certificate (tests); empty: system store
  std::filesystem::path download_dir;
  long timeout_seconds = 60;
  std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
};

// The built-in settings: the update host and public key of this build, the
// running version, the download folder "updates" in the application data
// directory. The test build takes the host from VORTHANE_TEST_UPDATE_URL and
// an extra trusted certificate from VORTHANE_TEST_CA_FILE.
UpdaterConfig default_updater_config();

struct UpdateInfo {
  bool available = false;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// -1, 0 or 1; versions are dot-separated numbers, a "-" or "+" suffix ignored.
Result<int> compare_versions(std::string_view a, std::string_view b);

Result<UpdateInfo> check_for_update(const UpdaterConfig& config);

// Bytes received so far and the whole length (0 while unknown).
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The offered package's bytes, unchecked.
Result<std::string> fetch_package(const UpdaterConfig& config, const UpdateInfo& info,
                                  const DownloadProgress& progress);

// The package against its signature: the built-in key, the trusted comment,
// and the offered version named there.
Result<void> verify_package(const UpdaterConfig& config, const UpdateInfo& info, std::string_view package);

// Downloads the package, verifies it (signature, trusted comment, and the
// offered version named in that comment) and writes it (0600) into the
// download folder; returns its path. Nothing is written when verification
// fails.
Result<std::filesystem::path> download_update(const UpdaterConfig& config, const UpdateInfo& info);

// "shell:updater.check" -> {available, version, notes, date};
// "shell:updater.download" -> {path, version} of the verified package;
// "shell:updater.version" -> {version} of this run (stamped into the program);
// "shell:updater.started" -> {version, installable, rolledBack: {from, to} or
//   null}: the page's start-up is done, so a version on trial is kept;
// "shell:updater.install" starts download, check and install in the
//   background, "shell:updater.progress" -> {phase, received, total, failed,
//   version}: phase idle, preparing, downloading, installing, installed or
//   failed, failed "prepare" (nothing touched) or "install";
// "shell:updater.restart" restarts into the installed version;
// "shell:updater.openDownloadPage" opens the host's download page.
// Building the facility settles the installation at start
// (settle_install_at_start) and, on a version's trial, arms its bound.
Facility updater_facility(UpdaterConfig config);

}  // namespace vpos::shell
