#include "lib/app_setup.hpp"

#include "common/app_configuration.hpp"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/background_tasks.hpp"
#include "auto_backup/auto_backup.hpp"
#include "common/db_lock.hpp"
#include "common/log.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/crypto.hpp"
#include "common/durable_write.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/role_files.hpp"
#include "db_crypto/startup_warning.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "diagnostics/crash_hook.hpp"
#include "diagnostics/crash_reports.hpp"
#include "diagnostics/spool.hpp"
#include "lan_sync/discovery.hpp"
#include "lan_sync/listener.hpp"
#include "lan_sync/sync_rounds.hpp"
#include "lib/sync_handles.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "pos_auth/grant.hpp"
#include "store_client/register_client.hpp"
#include "store_client/connection_file.hpp"
#include "lib/setup_states.hpp"
#include "migrations/migrations.hpp"
#include "shell/runtime.hpp"
#include "shell/sql.hpp"
#include "store_client/component_package.hpp"
#include "store_client/host_plan.hpp"
#include "sync_client/terminal_identity.hpp"
#include "store_service/protocol/register_connection.hpp"

namespace vpos {

namespace fs = std::filesystem;

namespace {

// The log file, flushed after every line: a crash must not lose the lines
// that led up to it, whichever logger wrote them.
class FlushingRotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FlushingRotatingFileSink(const std::string& path, std::size_t max_size)
      : file_(std::make_unique<spdlog::sinks::rotating_file_sink_st>(path, max_size, 0)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    file_->flush();
  }
  void flush_() override { file_->flush(); }
  void set_pattern_(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override { file_->set_formatter(std::move(f)); }

 private:
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file_;
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void start_abandoned_transaction_watchdog(const std::shared_ptr<FrontendTransactionState>& state) {
  std::chrono::milliseconds period = kWatchdogPeriod;
#ifdef VORTHANE_AUTOMATION
  // Test builds only: a short idle limit, watched as often, for the tests of
  // the watchdog in the running program.
  if (auto seconds = std::getenv("VORTHANE_TEST_TRANSACTION_IDLE_SECONDS")) {
    std::lock_guard l(state->mutex);
    state->idle_limit = std::chrono::milliseconds(static_cast<long long>(std::atof(seconds) * 1000));
    period = std::min(period, std::max(state->idle_limit, std::chrono::milliseconds(10)));
  }
#endif
  start_background_task("abandoned_transaction_watchdog",
                        [weak = std::weak_ptr<FrontendTransactionState>(state), period](std::stop_token stop) {
                          abandoned_transaction_watchdog(weak, period, stop);
                        });
}

// The store component install and, only after it succeeded, the host plan
// that runs the store as a user service and joins this PC to it. Returns
// the first failure text, or none; start-up goes on either way.
std::optional<std::string> run_main_pc_store_service(const fs::path& dir) {
  auto installed = install_store_component(dir, shell::blocking_pool());
  if (!installed) {
    logger("app_lib")->warn("Store component install failed: {}", installed.error().message);
    return installed.error().message;
  }
  if (auto plan = plan_main_pc_host(dir, default_host_plan_env()); !plan) {
    logger("app_lib")->warn("Main PC host plan failed: {}", plan.error().message);
    return plan.error().message;
  }
  return std::nullopt;
}

Result<> ensure_terminal_identity_step(sqlite3* db) { return ensure_terminal_identity(db); }

Result<void> load_saved_register(const fs::path& dir, const std::string& secret, const RegisterConnectionCodec& codec,
                                 StateRegistry& states) {
  auto client = std::make_shared<RegisterClient>();
  if (store_register_exists(dir)) {
    VPOS_TRY_ASSIGN(auto bytes, read_whole_file(dir / kStoreRegisterFile));
    VPOS_TRY_ASSIGN(auto plain, decrypt_with_secret(secret, bytes.data(), bytes.size()));
    auto connection = codec.decode(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!connection) return fail("Invalid saved register connection");
    VPOS_TRY_ASSIGN(auto built, codec.build_client(*connection));
    client->connection = std::move(*connection);
    client->client = std::move(built);
  }
  states.manage(client);
  return {};
}

}  // namespace

StoreLock::~StoreLock() {
  if (fd >= 0) ::close(fd);
}

Result<fs::path> app_log_dir() {
  VPOS_TRY_ASSIGN(auto data, application_data_dir());
  return data / "logs";
}

Result<void> install_log_facility(const fs::path& log_dir) {
  try {
    std::error_code ec;
    fs::create_directories(log_dir, ec);
    if (ec) return fail("Could not create the log directory: " + ec.message());
    auto file = std::make_shared<FlushingRotatingFileSink>((log_dir / "vorthanepos.log").string(), 40000);
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    std::vector<spdlog::sink_ptr> sinks{out, file};
    for (auto& s : sinks)
      s->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%eZ][%n][%l] %v",
                                                                   spdlog::pattern_time_type::utc));
    auto base = std::make_shared<spdlog::logger>("app_lib", sinks.begin(), sinks.end());
    base->set_level(spdlog::level::info);
    base->flush_on(spdlog::level::info);
    spdlog::drop("app_lib");
    spdlog::set_default_logger(base);
    // Loggers made before this point take the new outputs too.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
      l->sinks() = sinks;
      l->set_level(spdlog::level::info);
      l->flush_on(spdlog::level::info);
    });
    return {};
  } catch (const spdlog::spdlog_ex& e) {
    return fail(e.what());
  }
}

shell::Facility log_facility() {
  return {"log", [](shell::App&, shell::Invocation& inv) {
            if (inv.command != "shell:log.write") return false;
            const json& a = inv.args;
            std::string message = a.is_object() && a.contains("message") && a["message"].is_string()
                                      ? a["message"].get<std::string>()
                                      : std::string();
            std::string level =
                a.is_object() && a.contains("level") && a["level"].is_string() ? a["level"].get<std::string>() : "info";
            auto log = logger("webview");
            if (level == "error") log->error("{}", message);
            else if (level == "warn") log->warn("{}", message);
            else if (level == "debug") log->debug("{}", message);
            else log->info("{}", message);
            inv.responder->resolve(nullptr);
            return true;
          }};
}

Result<std::shared_ptr<StoreLock>> take_store_lock(const fs::path& dir) {
  int fd = ::open((dir / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail("Another process owns this store database");
  }
  return std::make_shared<StoreLock>(fd);
}

RegisterConnectionCodec default_register_codec() {
  RegisterConnectionCodec c;
  c.decode = [](std::string_view text) { return decode_register_connection(text); };
  c.build_client = [](const RegisterConnection& connection) { return StoreHttpsClient::build(connection); };
  return c;
}

Result<bool> import_register_config(const std::vector<std::string>& args, const fs::path& dir,
                                    const std::string& secret, const RegisterConnectionCodec& codec) {
  constexpr std::string_view kOption = "--store-register-config=";
  const std::string* given = nullptr;
  for (const std::string& a : args)
    if (a.starts_with(kOption)) {
      given = &a;
      break;
    }
  if (!given) return false;
  fs::path source = given->substr(kOption.size());
  fs::path target = dir / "store-register.enc";
  if (store_register_exists(dir))
    return fail("Register already configured; preserve its identity and pending requests");
  auto bytes = read_whole_file(source);
  if (!bytes) return fail("Read register connection: " + bytes.error().message);
  std::string text;
  if (!bytes->empty() && (*bytes)[0] == '{') {
    text.assign(bytes->begin(), bytes->end());
  } else {
    VPOS_TRY_ASSIGN(auto plain,
                    decrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    text.assign(plain.begin(), plain.end());
  }
  auto connection = codec.decode(text);
  if (!connection) return fail("Invalid register connection file");
  VPOS_TRY(codec.build_client(*connection));
  // The same bytes, sealed for this PC, in a file that is created once.
  VPOS_TRY_ASSIGN(auto sealed, encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  VPOS_TRY(create_store_file(target, sealed));
  return true;
}

Result<StartupOutcome> run_startup(StateRegistry& states, const StartupOptions& options, shell::App* app) {
  StartupOutcome out{};
  // 1. Logging.
  auto log_dir = app_log_dir();
  if (!log_dir) return fail("Failed to resolve app data dir: " + log_dir.error().message);
  VPOS_TRY(install_log_facility(*log_dir));
  if (app) app->add_facility(log_facility());
  logger("app_lib")->info("VorthanePOS starting (version {})", application_version());

  // 2. Transaction watchdog.
  start_abandoned_transaction_watchdog(states.shared<FrontendTransactionState>());
  out.tasks.push_back("abandoned_transaction_watchdog");

  // 3. Data directory.
  auto dir = application_data_dir();
  if (!dir) return fail("Failed to resolve app data dir: " + dir.error().message);
  out.data_dir = *dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail("Failed to create app data dir: " + ec.message());

  // 4. Directory protection.
  if (store_setup_required(*dir) && ::chmod(dir->c_str(), 0700) != 0) return fail(errno_text(errno));

  // 5. Diagnostics.
  auto runtime = build_desktop_diagnostics_runtime(*dir);
  states.manage(runtime);
  runtime = states.shared<Runtime>();  // an earlier registration is kept
  if (options.install_crash_hook) install_panic_hook(runtime);
  upload_pending_reports(runtime);
  out.tasks.push_back("upload_pending_reports");

  // 6. Leftover portable snapshots. A running backup of another instance owns
  // such files, so they are only removed while holding store.lock; when it is
  // held elsewhere they are left alone (and a standalone start stops at the
  // lock below).
  std::shared_ptr<StoreLock> early_lock;
  {
    bool any = false;
    fs::directory_iterator it(*dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
      if (is_portable_snapshot_temp(it->path().filename().string())) {
        any = true;
        break;
      }
    if (any) {
      auto lock = take_store_lock(*dir);
      if (lock) {
        early_lock = *lock;
        sweep_portable_snapshots(*dir);
      }
    }
    // Only a standalone start keeps the lock (step 15 would take it anyway).
    // Elsewhere the store service owns this directory: the server the host
    // plan starts next takes store.lock itself and must find it free.
    if (store_register_exists(*dir) || store_setup_required(*dir)) early_lock.reset();
  }

  // 7. Main-PC store service.
  {
    auto setup = std::make_shared<StoreSetupRuntime>();
    if (store_main_exists(*dir)) setup->failure = run_main_pc_store_service(*dir);
    states.manage(setup);
  }
  // 8. Setup lock.
  states.manage(std::make_shared<PairingLock>());

  // 9. The secret for the register files.
  const std::string& secret = machine_uid();

  // 10. Imported register connection.
  if (auto imported = import_register_config(options.args, *dir, secret, options.codec); !imported)
    return std::unexpected(imported.error());

  // 11. Saved register connection.
  if (auto saved = load_saved_register(*dir, secret, options.codec, states); !saved)
    return std::unexpected(saved.error());

  // 12. Register PC.
  if (store_register_exists(*dir)) {
    logger("app_lib")->info("Register uses the authoritative store service");
    out.end = StartupEnd::RegisterPc;
    return out;
  }
  // 13. Role not chosen.
  if (store_setup_required(*dir)) {
    out.end = StartupEnd::RoleNotChosen;
    return out;
  }

  // 14. SQL facility. The page opens pos.db through it, and no other file
  // of the data directory.
  if (app)
    app->add_facility(shell::sql_facility([](const fs::path& p) { return sqlite_connect(p, true); },
                                          states.shared<DbLock>(), {*dir, *dir / kDbFile}));

  // 15. Single-instance lock.
  std::shared_ptr<StoreLock> lock = early_lock;
  if (!lock) {
    VPOS_TRY_ASSIGN(auto taken, take_store_lock(*dir));
    lock = taken;
  }
  states.manage(lock);

  // 16. Working directory.
  fs::current_path(*dir, ec);
  if (ec) return fail("Failed to set CWD: " + ec.message());

  // 17. Database phase.
  auto migrate = [](sqlite3* db) -> Result<> {
    VPOS_TRY(run_migrations(db));
    return {};
  };
  VPOS_TRY_ASSIGN(auto opened, start_database(*dir, *states.try_get<EncryptionKey>(), *states.try_get<StartupWarning>(),
                                              migrate, ensure_terminal_identity_step));
  if (!opened) {
    out.end = StartupEnd::RecoveryRequired;
    return out;
  }

  // 18 to 20. The standalone PC's background work.
  const LanApp lan = desktop_lan_app(states);
  start_lan_sync_listener(lan);
  out.tasks.push_back("lan_sync_listener");
  start_lan_discovery(lan);
  start_lan_sync_loop(lan);
  out.tasks.push_back("lan_sync_loop");
  {
    auto db_lock = states.shared<DbLock>();
    auto grant = states.shared<DataAccessGrant>();
    BackupApp backups = desktop_backup_app(*db_lock, *grant);
    backups.keepalive = std::make_shared<std::pair<decltype(db_lock), decltype(grant)>>(db_lock, grant);
    start_auto_backup_scheduler(std::move(backups));
  }
  out.tasks.push_back("auto_backup_scheduler");
  start_cloud_sync_loop(desktop_cloud_sync_app(states));
  out.tasks.push_back("cloud_sync_loop");
  out.end = StartupEnd::Standalone;
  return out;
}

Result<void> app_setup(shell::App& app, StateRegistry& states, const std::vector<std::string>& args) {
  StartupOptions options;
  options.args = args;
  VPOS_TRY(run_startup(states, options, &app));
  return {};
}

bool stop_background_work(StateRegistry& states, std::chrono::milliseconds grace) {
  // The responder's browse callback holds the LAN state that owns the
  // responder, so nothing else would ever stop it, and its threads log. It is
  // halted, not freed: it goes with the process, as it always did.
  if (auto* lan = states.try_get<LanSyncRuntime>())
    if (auto daemon = std::static_pointer_cast<MdnsDaemon>(lan->daemon())) daemon->halt();
  return stop_background_tasks(grace);
}

void on_run_exit(StateRegistry& states) {
  // A sale the page sent before the window closed may still be queued behind
  // another on the write path: it is written before the database is sealed,
  // as it would be had it been waiting for DbLock already.
  shell::wait_write_path_idle();
  // The local database is this run's only if this run took store.lock and
  // opened it. On a main PC the files beside it are the running store
  // server's: checkpointing and removing its pos.db would pull the database
  // from under it. (A standalone PC that just became a main PC did open its
  // own and seals it here before the restart.)
  if (!states.has<StoreLock>()) return;
  auto* key = states.try_get<EncryptionKey>();
  auto* lock = states.try_get<DbLock>();
  auto* warning = states.try_get<StartupWarning>();
  if (!key || !lock || !warning) return;
  run_exit_sequence(*key, *lock, *warning, application_data_dir());
}

}  // namespace vpos
