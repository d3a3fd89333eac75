// The main PC's host plan: the store server runs as the systemd user service
// vorthanepos-store.service of the signed-in user (or, where no systemd user
// manager answers, under the program's own supervisor, store_supervisor.hpp), from the store component
// installed in the application data directory, with that directory as its
// data directory. On every start of a main PC the plan checks the install,
// rewrites the unit file, makes sure lingering is on (so the service runs
// while nobody is signed in), links, reloads and enables the unit; until the
// PC holds store-register.enc it then waits for the local store to answer
// /health and copies the main register's connection (local-register.enc)
// into store-register.enc.
//
// The plan never stops, disables or removes the service and never deletes
// the unit file. Every system command goes through HostPlanEnv::run, so tests
// run the plan against stand-ins for loginctl, systemctl and pkexec.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "store_service/protocol/register_connection.hpp"

namespace vpos {

inline constexpr const char* kStoreUnitName = "vorthanepos-store.service";
inline constexpr int kStorePort = 43200;

// One word of a unit file's command line: backslash, double quote, percent
// sign, dollar sign, line feed and carriage return escaped (in that order),
// then the whole in double quotes.
std::string escape_systemd_value(std::string_view text);

// The store server's arguments after its executable: the same for the unit
// and for the program's own supervisor.
std::vector<std::string> store_arguments(const std::filesystem::path& data_dir, bool adopt);

// The twelve lines of vorthanepos-store.service for this executable, data
// directory and adoption flag.
std::string store_unit_text(const std::filesystem::path& executable, const std::filesystem::path& data_dir, bool adopt);

// Runs program (looked up on PATH) with standard input from /dev/null,
// standard error discarded; its standard output, or
// "setup_startup_unavailable" when it cannot start, ends with any status but
// success, or prints something that is not UTF-8.
Result<std::string> run_setup_command(const std::string& program, const std::vector<std::string>& args);

// A store client bound to one connection: the body of an HTTPS GET of path
// at the store, whatever its status, or the transport's failure.
using StoreGet = std::function<Result<std::string>(std::string_view path)>;

// Where no systemd user manager answers: the store under the program's own
// supervisor (store_supervisor.hpp), started with this process's executable.
// Success also when a supervisor or a store already holds the directory.
Result<void> supervise_with_this_program(const std::filesystem::path& dir, const std::filesystem::path& executable,
                                         const std::vector<std::string>& args);

struct HostPlanEnv {
  std::function<Result<std::string>(const std::string&, const std::vector<std::string>&)> run = run_setup_command;
  std::function<Result<void>(const std::filesystem::path& dir, const std::filesystem::path& executable,
                             const std::vector<std::string>& args)>
      supervise = supervise_with_this_program;
  // Builds the client for the main register's connection; a failure ends the
  // wait at once with its text.
  std::function<Result<StoreGet>(const RegisterConnection&)> store_client;
  // Writes store-register.enc, never over an existing one.
  std::function<Result<void>(const std::filesystem::path& dir, const RegisterConnection&)> save_connection;
  std::string target;                     // empty: this build's
  std::optional<std::string> public_key;  // none: this build's updater key
  std::string secret;                     // empty: the machine identifier
  int attempts = 40;
  std::chrono::milliseconds pause{250};
};

// The production environment: real commands, the pinned store client, and
// the encrypted register file.
HostPlanEnv default_host_plan_env();

Result<void> plan_main_pc_host(const std::filesystem::path& data_dir, const HostPlanEnv& env);

// The wait for the local store; "setup_server_start_failed" after every
// attempt failed.
Result<void> load_main_register(const std::filesystem::path& data_dir, const HostPlanEnv& env);

}  // namespace vpos
