// The store component: the store server program shipped inside the desktop
// application as a signed package, unpacked into the data directory before
// a main PC runs it, and checked again before every start.
//
// Resources (directory "store-component" beside the desktop executable):
//   component.zip      at most 128 MiB, a ZIP of exactly two entries:
//                      component.json (PackageManifest, at most 4,096 bytes)
//                      and the executable it names (1 byte to 128 MiB);
//   component.zip.sig  at most 4,096 bytes: the Base64 of a minisign
//                      signature file for component.zip's exact bytes.
// Install (application data directory):
//   store-server/<install id>/{component.zip, component.sig, <executable>}
//   store-component.json  {"version","target","install_id"}, the commit
//                      point: only the install it names counts, and it is
//                      replaced whole, so after a crash at any step it names
//                      a complete install or none at all.
// Every failure of a check is "setup_server_package_invalid"; a missing
// resource is "setup_server_package_missing". Sizes are enforced while
// reading (one byte past the limit refuses), never taken from ZIP headers
// alone. Nothing here downloads anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <boost/asio/thread_pool.hpp>

#include "common/app_configuration.hpp"  // build_target
#include "common/error.hpp"

namespace vpos {

inline constexpr std::string_view kPackageInvalid = "setup_server_package_invalid";
inline constexpr std::string_view kPackageMissing = "setup_server_package_missing";
inline constexpr std::uint64_t kMaxPackageBytes = 134'217'728;
inline constexpr std::uint64_t kMaxSmallFileBytes = 4'096;

// vorthane-store(.exe) for the targets the package format knows; none else.
std::optional<std::string> target_executable_name(std::string_view target);

struct PackageManifest {
  std::uint8_t format = 0;
  std::string component, version, target, executable, sha256;
};
// Strict: an object of exactly the six members, none twice, format an
// unsigned 8-bit integer, the rest text. Shape only; values are checked by
// read_component_archive.
Result<PackageManifest> parse_package_manifest(std::string_view text);

struct Installed {
  std::string version, target, install_id;
};
// Compact, members in the order version, target, install_id.
std::string encode_installed(const Installed& installed);
// Strict as the manifest; install_id must read as a UUID.
Result<Installed> parse_installed(std::string_view text);

// The whole file, or "setup_server_package_invalid" when it cannot be
// opened or read or holds more than limit bytes.
Result<std::string> read_limited_file(const std::filesystem::path& path, std::uint64_t limit);

// Trimmed, strict standard Base64 whose decoding is UTF-8 text.
Result<std::string> decode_component_signature(std::string_view text);

// The package against its signature text and the updater key text (both
// Base64, see above), with minisign's verification including the trusted
// comment's signature.
Result<void> verify_component_signature(std::string_view package, std::string_view signature_text,
                                        std::string_view public_key_text);

struct ComponentExecutable {
  std::string name;
  std::string bytes;
  std::string sha256;  // lower-case hexadecimal, as the manifest names it
};
// Opens the package, checks the manifest against this application's version
// and the target, and returns the executable entry.
Result<ComponentExecutable> read_component_archive(std::string_view package, std::string_view target);

// The installed executable's path when store-component.json names a
// complete install of this version and target whose files all verify.
Result<std::filesystem::path> verify_installed_component(const std::filesystem::path& data_dir, std::string_view target,
                                                         std::string_view public_key);

// A valid install's path as it is, or a fresh install from the resource
// directory. Blocking; single-threaded.
Result<std::filesystem::path> unpack_store_component(const std::filesystem::path& resource_dir,
                                                     const std::filesystem::path& data_dir, std::string_view target,
                                                     std::string_view public_key);

// The resources beside this executable, this build's target and updater
// key, unpack_store_component on pool; the caller waits. resource_dir
// replaces the resources' place (tests).
Result<std::filesystem::path> install_store_component(const std::filesystem::path& data_dir,
                                                      boost::asio::thread_pool& pool,
                                                      std::optional<std::filesystem::path> resource_dir = std::nullopt);

}  // namespace vpos
