// Main-PC setup: turns an undecided or standalone PC into its store's main
// PC. It starts nothing itself; it checks that the PC may change its role,
// fixes the backup recovery password in store-backup-key.enc, installs the
// store component and, last of all, creates store-main.json. The next
// start-up runs the host plan, which starts the store and joins this PC to
// it. A failure never leaves the PC in the main role: store-main.json is the
// only file that gives it, and it is written only when everything before it
// succeeded (a created key file and an installed component stay).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "pos_auth/grant.hpp"

namespace vpos {

struct MainSetupEnv {
  DataAccessGrant& grant;
  DbLock& db_lock;
  // install_store_component for the data directory.
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> install;
  std::string secret;  // the machine identifier that seals store-backup-key.enc
};

// The body of the store_setup_main command, for a caller that already holds
// the setup lock. password is overwritten with zero bytes before it returns.
Result<void> store_setup_main(const std::filesystem::path& data_dir, std::string& password,
                              const std::optional<std::string>& session_token, MainSetupEnv& env);

// The body of store_setup_retry, for a main PC whose store did not come up:
// the install and then the host plan again ("Main PC required" elsewhere).
// The caller restarts the application after a success.
Result<void> store_setup_retry(
    const std::filesystem::path& data_dir,
    const std::function<Result<std::filesystem::path>(const std::filesystem::path&)>& install,
    const std::function<Result<void>(const std::filesystem::path&)>& plan);

}  // namespace vpos
