// The desktop start-up hook: what this PC runs, decided once when the event
// loop is ready, before any command is served.
//
// Steps, in order: logging; the abandoned-transaction watchdog; the data
// directory (0700 while the PC's role is not chosen); diagnostics; removal of
// leftover portable snapshots; the main-PC store service; the register
// pairing state; an imported register connection; the saved register
// connection; the early ends (register PC, role not chosen); then on a
// standalone PC the SQL facility, the single-instance store.lock, the working
// directory, the database phase and the background tasks.
//
// Features whose modules are not in this build are reached through one entry
// point each below; until they exist the start-up behaves as on a PC where
// that feature finds nothing to do, and says so in the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "lib/state.hpp"
#include "store_client/https_client.hpp"
#include "store_service/protocol/register_connection.hpp"
#include "shell/app.hpp"

namespace vpos {

inline constexpr const char* kAppIdentifier = "com.vorthanetech.vorthanepos";

// The log directory: the data directory's logs/ folder.
Result<std::filesystem::path> app_log_dir();

// The log facility: standard output and the file "vorthanepos.log" in the log
// directory, level info, at most 40,000 bytes with only the current file
// kept, UTC time stamps. Every named logger shares these outputs.
Result<void> install_log_facility(const std::filesystem::path& log_dir);

// The page's log facility: "shell:log.write" {level, message}.
shell::Facility log_facility();

// The open store.lock holding its exclusive advisory lock until the process
// ends (standalone PCs only).
struct StoreLock {
  int fd = -1;
  StoreLock() = default;
  explicit StoreLock(int f) : fd(f) {}
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();
};

// Opens (creating) store.lock in dir and takes the lock without waiting:
// "Another process owns this store database" when it is held elsewhere.
Result<std::shared_ptr<StoreLock>> take_store_lock(const std::filesystem::path& dir);

// How a register connection file is understood: the strict record reader and
// the store client built from it as the check that the record is usable.
// Tests may put a builder of their own in place of the real one.
struct RegisterConnectionCodec {
  std::function<Result<RegisterConnection>(std::string_view json)> decode;
  std::function<Result<std::shared_ptr<StoreHttpsClient>>(const RegisterConnection&)> build_client;
};
RegisterConnectionCodec default_register_codec();

// Imports the connection file named by the first "--store-register-config="
// argument into store-register.enc (encrypted with secret, 0600, written
// through a temporary file and a rename that never replaces a file). Returns
// whether an import ran.
Result<bool> import_register_config(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                    const std::string& secret, const RegisterConnectionCodec& codec);

enum class StartupEnd { RegisterPc, RoleNotChosen, RecoveryRequired, Standalone };

struct StartupOptions {
  std::vector<std::string> args;  // the process arguments
  RegisterConnectionCodec codec = default_register_codec();
  bool install_crash_hook = true;
};

struct StartupOutcome {
  StartupEnd end;
  std::filesystem::path data_dir;
  std::vector<std::string> tasks;  // background tasks started, in order
};

// The whole sequence. app may be null (tests): facilities are then not
// registered on a window.
Result<StartupOutcome> run_startup(StateRegistry& states, const StartupOptions& options, shell::App* app);

// The start-up hook as the shell calls it.
Result<void> app_setup(shell::App& app, StateRegistry& states, const std::vector<std::string>& args);

// The exit sequence when the event loop ends or SIGTERM/SIGINT arrives.
void on_run_exit(StateRegistry& states);

// The end of the background work run_startup started: the mDNS responder
// stops and every background loop is stopped and joined, waiting at most
// `grace`. Called once the window has closed and the exit sequence has run,
// before the process returns from main (the loops use process-wide objects
// that static destruction frees). False when some loop is still busy after
// the grace: the caller then ends the process without static destruction.
bool stop_background_work(StateRegistry& states, std::chrono::milliseconds grace);

}  // namespace vpos
