// The desktop start-up hook and the facilities it registers.
#pragma once

#include <filesystem>

#include "common/error.hpp"
#include "lib/state.hpp"
#include "shell/app.hpp"

namespace vpos {

inline constexpr const char* kAppIdentifier = "com.vorthanetech.vorthanepos";
inline constexpr const char* kAppVersion = "1.6.0";

// ${XDG_DATA_HOME:-$HOME/.local/share}/com.vorthanetech.vorthanepos
Result<std::filesystem::path> app_data_dir();
// The log directory: the data directory's logs/ folder.
Result<std::filesystem::path> app_log_dir();

// The log facility: standard output and the file "vorthanepos.log" in the log
// directory, level info, at most 40,000 bytes with only the current file
// kept, UTC time stamps. Every named logger shares these outputs.
Result<void> install_log_facility(const std::filesystem::path& log_dir);

// The page's log facility: "shell:log.write" {level, message}.
shell::Facility log_facility();

// Runs the start-up sequence once, on the main thread.
Result<void> app_setup(shell::App& app, StateRegistry& states);

}  // namespace vpos
