#include "lib/desktop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/app_configuration.hpp"
#include "common/db_lock.hpp"
#include "lib/app_setup.hpp"
#include "lib/ipc_dispatch.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/role_files.hpp"
#include "db_crypto/startup_warning.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "store_client/register_client.hpp"
#include "store_client/store_supervisor.hpp"
#include "pos_auth/grant.hpp"
#include "sales/sale_connection.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/external_opener.hpp"
#include "shell/facilities.hpp"
#include "shell/restart.hpp"
#include "shell/runtime.hpp"
#include "shell/updater.hpp"

namespace vpos {

namespace fs = std::filesystem;

bool has_refused_option(std::span<char* const> args) {
  for (const char* a : args)
    if (a && (std::strcmp(a, "--store-server") == 0 || std::strcmp(a, "--store-component-info") == 0)) return true;
  return false;
}

void register_initial_states(StateRegistry& states, std::string encryption_secret) {
  states.emplace<StartupWarning>();
  states.manage(std::make_shared<EncryptionKey>(EncryptionKey{std::move(encryption_secret)}));
  states.emplace<DbLock>();
  // The sale writer's connection for the database session, in DbLock's fence.
  states.manage(std::make_shared<SaleConnection>(states.shared<DbLock>()));
  states.emplace<FrontendTransactionState>();
  states.emplace<DataAccessGrant>();
  states.emplace<LanSyncRuntime>();
  // A committed frontend transaction wakes the LAN sync loop, as a committed
  // sale does (commit_sale goes through the same hook).
  auto transactions = states.shared<FrontendTransactionState>();
  if (!transactions->notify_lan_sync)
    transactions->notify_lan_sync = [weak = std::weak_ptr<LanSyncRuntime>(states.shared<LanSyncRuntime>())] {
      if (auto runtime = weak.lock()) notify_lan_sync(*runtime);
    };
}

namespace {

bool automation_requested(int argc, char** argv) {
#ifdef VORTHANE_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) return true;
#endif
  return false;
}

// The application context: configuration and embedded UI. A build without
// its entry page cannot run.
Result<shell::AppConfig> build_context(bool automation) {
  if (!shell::find_asset(shell::kEntryPage))
    return fail("the embedded user interface has no index.html (build the web UI first)");
  shell::AppConfig config;
  config.automation = automation;
  config.version = application_version();
  return config;
}

}  // namespace

// The next run's arguments: this run's, without the one-time import of a
// register connection (the file it named is already this PC's register
// file, and importing it again would stop the start-up).
static std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> next;
  for (const std::string& a : args)
    if (!a.starts_with("--store-register-config=")) next.push_back(a);
  return next;
}

int run(int argc, char** argv) {
  // The registry lives for the whole process: background tasks may still
  // hold references while the process ends.
  static StateRegistry states;
  shell::Builder builder;

  register_initial_states(states, read_machine_id());

  builder.facilities.push_back(shell::dialog_facility());
  // The page's files never include the program's own (the database, its
  // image, the register files).
  auto data_dir = application_data_dir();
  builder.facilities.push_back(shell::fs_facility(data_dir ? *data_dir : fs::path()));
  builder.facilities.push_back(shell::updater_facility(shell::default_updater_config()));
  builder.facilities.push_back(shell::window_facility());
  builder.facilities.push_back(shell::external_opener_facility());

  builder.command_handler = [](shell::Invocation& inv) { return ipc_dispatch(states, inv); };
  std::vector<std::string> args(argv, argv + argc);
  builder.setup = [args](shell::App& app) { return app_setup(app, states, args); };
  builder.on_exit = [](shell::App&) { on_run_exit(states); };

  auto context = build_context(automation_requested(argc, argv));
  if (!context) {
    std::fprintf(stderr, "VorthanePOS: %s\n", context.error().message.c_str());
    return shell::kFatalExitStatus;
  }
  builder.config = std::move(*context);

  const bool automation = automation_requested(argc, argv);
  int status = shell::run_app(std::move(builder), argc, argv);
  // The exit sequence has run: the database is encrypted and closed. A task
  // still busy after the grace (a printer that does not answer) is left
  // behind rather than keeping a closed window's process, and its store.lock,
  // alive for minutes.
  // The background loops go first: they use the pools and the loggers.
  const bool loops_ended = stop_background_work(states, std::chrono::seconds(3));
  const bool settled = shell::shutdown_runtime(std::chrono::seconds(3)) && loops_ended;
  if (status == shell::kRestartExitStatus) {
    // A run under WebDriver belongs to its driver, which starts the next one.
    if (automation) return 0;
    std::fflush(nullptr);
    std::string cause = shell::restart_program(restart_arguments(args));
    std::fprintf(stderr, "VorthanePOS: restart failed: %s\n", cause.c_str());
    return shell::kFatalExitStatus;
  }
  if (!settled) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

int desktop_main(int argc, char** argv) {
  // The store's own supervisor on a PC without a systemd user manager: this
  // program started again by the host plan, with no window. Its command line
  // carries the store's, which is why it is looked at first.
  if (argc > 1 && std::strcmp(argv[1], kStoreSupervisorOption) == 0) return store_supervisor_main(argc, argv);
  if (has_refused_option(std::span<char* const>(argv, static_cast<std::size_t>(argc)))) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kRefusedOptionNotice.size()), kRefusedOptionNotice.data());
    return 1;
  }
  return run(argc, argv);
}

}  // namespace vpos
