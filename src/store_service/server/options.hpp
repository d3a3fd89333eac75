// The store server's command line.
//
// An option with a value counts only as one argument "name=value"; the
// first argument that begins with "name=" gives the value (the rest of it,
// possibly empty). "--store-adopt-local" is a bare flag, present when an
// argument is exactly that text. Every other argument is ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

inline constexpr std::string_view kOptDataDir = "--store-data-dir";
inline constexpr std::string_view kOptListen = "--store-listen";
inline constexpr std::string_view kOptBackupDir = "--store-backup-dir";
inline constexpr std::string_view kOptRestoreManifest = "--store-restore-manifest";
inline constexpr std::string_view kOptRecoveryPassphraseFile = "--store-recovery-passphrase-file";
inline constexpr std::string_view kOptBackupPassphraseFile = "--store-backup-passphrase-file";
inline constexpr std::string_view kOptAdoptLocal = "--store-adopt-local";
inline constexpr const char* kDefaultListen = "127.0.0.1:43200";

std::optional<std::string> find_option_value(const std::vector<std::string>& args, std::string_view name);
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// A passphrase file read as UTF-8 text, its trailing white space (line ends
// included) removed; leading white space stays. The error is the system's
// text alone. The caller wipes the passphrase when done.
Result<std::string> read_passphrase_file(const std::filesystem::path& path);

}  // namespace vpos
