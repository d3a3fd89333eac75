#include "store_service/server/service.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "db_crypto/backup_key_file.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "common/durable_write.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "diagnostics/crash_hook.hpp"
#include "store_service/server/options.hpp"
#include "store_service/server/restore.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

Result<> make_backup_key_file(const std::vector<std::string>& args, const fs::path& dir, const std::string& secret) {
  auto passphrase_file = find_option_value(args, kOptBackupPassphraseFile);
  if (!passphrase_file) return {};
  const fs::path key_file = dir / kBackupKeyFile;
  if (path_present(key_file)) return {};  // never replaced, the option is ignored
  auto passphrase = read_passphrase_file(*passphrase_file);
  if (!passphrase) return fail("Read backup recovery password: " + passphrase.error().message);
  auto made = create_backup_key_file(key_file, secret, *passphrase);
  wipe_secret(*passphrase);
  return made;
}

// The multi-threaded runtime of the server run, stopped and joined on the
// way out of the function that made it.
struct ServerRuntime {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  asio::thread_pool blocking{32};
  std::vector<std::thread> workers;

  ServerRuntime() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { ioc.run(); });
  }
  ~ServerRuntime() {
    work.reset();
    ioc.stop();
    for (auto& t : workers) t.join();
    blocking.stop();
    blocking.join();
  }
};

// SIGTERM and SIGINT caught, and never acted on, from the first stop signal
// until the database is at rest. The termination watcher acts on the first
// one with a signal set of its own; when that set goes, the signals' default
// action (ending the process, the plaintext database left behind) would come
// back while the shutdown still runs. This second set, made by the watcher
// while its own is still there, keeps the handler installed until the end,
// and the signals are ignored once it goes.
struct SignalsHeldUntilAtRest {
  asio::io_context ioc;  // never run: what the set catches is dropped
  asio::signal_set set{ioc, SIGTERM, SIGINT};
  ~SignalsHeldUntilAtRest() {
    boost::system::error_code ec;
    set.clear(ec);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
  }
};

}  // namespace

StoreLockFile::~StoreLockFile() {
  if (fd >= 0) ::close(fd);
}

void remove_stale_temp_databases(const fs::path& dir) {
  remove_temporary_databases(dir);
  sweep_portable_snapshots(dir);
}

Result<PreparedStore> prepare_store_directory(const std::vector<std::string>& args) {
  // 1, 2. Options.
  auto data_dir_arg = find_option_value(args, kOptDataDir);
  if (!data_dir_arg) return fail("Supply --store-data-dir=/absolute/private/store/directory");
  if (data_dir_arg->empty() || (*data_dir_arg)[0] != '/') return fail("Store data directory must be absolute");
  PreparedStore store;
  store.dir = *data_dir_arg;
  const fs::path& dir = store.dir;
  auto listen = parse_socket_address(find_option_value(args, kOptListen).value_or(kDefaultListen));
  if (!listen) return fail("Invalid store listen address");
  store.listen = *listen;

  // 3, 4. The private directory.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  while (::chmod(dir.c_str(), 0700) != 0)
    if (errno != EINTR) return fail(std::strerror(errno));

  // 5. One store per directory.
  store.lock.fd = ::open((dir / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (store.lock.fd < 0) return fail(std::strerror(errno));
  if (::flock(store.lock.fd, LOCK_EX | LOCK_NB) != 0) return fail("Another store service already owns this database");
  // Plaintext copies a crash left behind belong to no one now.
  sweep_portable_snapshots(dir);

  // 6, 7. Restore and the snapshot key file.
  store.secret = machine_uid();
  if (auto r = restore_store_from_manifest(args, dir, store.secret); !r) return std::unexpected(r.error());
  if (auto r = make_backup_key_file(args, dir, store.secret); !r) return std::unexpected(r.error());

  // 8 to 10. The database left by the last run, or a new one.
  std::ostringstream recovery_notes;
  if (auto warning = recover_runtime_database(dir, EncryptionKey{store.secret}, recovery_notes)) return fail(*warning);
  remove_stale_temp_databases(dir);
  const fs::path db_path = dir / kDbFile;
  if (!path_present(db_path))
    if (auto r = create_store_file(db_path, std::string_view()); !r) return std::unexpected(r.error());
  return store;
}

Result<> run_store_service(const std::vector<std::string>& args) {
  auto prepared = prepare_store_directory(args);
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path& dir = prepared->dir;
  const std::string& secret = prepared->secret;
  const fs::path db_path = dir / kDbFile;

  // 11. Diagnostics.
  auto diagnostics = build_diagnostics_runtime(dir);
  install_panic_hook(diagnostics);

  // 12, 13. The server run on the runtime.
  std::optional<SignalsHeldUntilAtRest> held_signals;
  Result<> run;
  {
    ServerRuntime runtime;
    StoreRunInputs inputs{args, dir, db_path, prepared->listen, secret, diagnostics};
    inputs.on_stop_signal = [&held_signals] { held_signals.emplace(); };
#ifdef VORTHANE_AUTOMATION
    // Test builds only: a short snapshot period for the tests of the loop.
    if (auto period = std::getenv("VORTHANE_TEST_SNAPSHOT_SECONDS"))
      inputs.snapshot_period = std::chrono::milliseconds(static_cast<long long>(std::atof(period) * 1000));
#endif
    std::promise<Result<>> done;
    auto finished = done.get_future();
    asio::co_spawn(asio::make_strand(runtime.ioc), run_store_server(std::move(inputs), runtime.ioc, runtime.blocking),
                   [&done](std::exception_ptr e, Result<> r) {
                     if (e) r = fail("Store server: internal failure");
                     done.set_value(std::move(r));
                   });
    run = finished.get();
  }
  if (!run) return run;
  return store_database_at_rest(dir, secret);
}

Result<> store_database_at_rest(const fs::path& dir, const std::string& secret) {
  if (!checkpoint_database_wal(dir / kDbFile))
    return fail("Store shutdown checkpoint failed; database files preserved");
  if (auto r = reencrypt_runtime_database(EncryptionKey{secret}, dir); !r) return r;
  remove_stale_temp_databases(dir);
  return {};
}

}  // namespace vpos
