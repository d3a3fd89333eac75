#include <csignal>
#include <iostream>
#include <stop_token>

#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/reencrypt.hpp"
#include "diagnostics/crash_reports.hpp"
#include "migrations/migrations.hpp"
#include "store_service/backup/snapshot_loop.hpp"
#include "store_service/backup/snapshot_set.hpp"
#include "store_service/http/server.hpp"
#include "store_service/server/discovery_entry.hpp"
#include "store_service/server/identity.hpp"
#include "store_service/server/options.hpp"
#include "store_service/server/routes.hpp"
#include "store_service/server/service.hpp"
#include "store_service/server/tls.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

constexpr auto kGracefulStop = std::chrono::seconds(30);

// Asks the server to stop gracefully at the first SIGTERM or SIGINT, and
// has later ones held (before its own set goes and with it the handler).
asio::awaitable<void> wait_for_termination(std::shared_ptr<HttpsServer> server, std::function<void()> hold_later) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  boost::system::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return;
  if (hold_later) hold_later();
  server->stop(kGracefulStop);
}

asio::ip::tcp::endpoint to_endpoint(const SocketAddress& a) {
  // asio reads a link-local address's zone as its scope.
  return {asio::ip::make_address(a.zone.empty() ? a.ip : a.ip + "%" + a.zone), a.port};
}

}  // namespace

Result<> initial_store_checkpoint(const fs::path& dir, const std::string& secret) {
  if (!checkpoint_database_wal(dir / kDbFile)) return fail("Initial store checkpoint failed");
  return encrypt_runtime_database_verified(EncryptionKey{secret}, dir);
}

Result<OpenedStore> open_store_database(const StoreRunInputs& in) {
  PoolOptions pool_options;
  pool_options.path = in.db_path;
  auto opened = ConnectionPool::open(pool_options);
  if (!opened) return std::unexpected(opened.error());
  OpenedStore out{*opened, nullptr};
  struct CloseOnFailure {
    std::shared_ptr<ConnectionPool> pool;
    bool keep = false;
    ~CloseOnFailure() {
      if (!keep) pool->close();
    }
  } close_on_failure{out.pool};
  {
    auto conn = out.pool->acquire();
    if (!conn) return std::unexpected(conn.error());
    if (auto r = run_migrations(conn->get()); !r) return std::unexpected(r.error());
  }
  const bool adopt = has_flag(in.args, kOptAdoptLocal);
  auto identity = ensure_store_identity(*out.pool, in.data_dir, in.listen, adopt, in.secret);
  if (!identity) return std::unexpected(identity.error());
  // The copy reads pos.db itself: no connection of this process may be open
  // on it then, or closing the file would drop the lock they all rely on
  // (pool.hpp). Serving opens new ones.
  out.pool->close_idle();
  if (auto r = initial_store_checkpoint(in.data_dir, in.secret); !r) return std::unexpected(r.error());
  out.identity = std::make_shared<StoreIdentity>(std::move(*identity));
  close_on_failure.keep = true;
  return out;
}

asio::awaitable<Result<>> run_store_server(StoreRunInputs in, asio::io_context& ioc, asio::thread_pool& blocking) {
  // 1. The pending crash-report sender, for the whole run.
  std::stop_source uploader;
  {
    UploadOptions options;
    options.stop = uploader.get_token();
    upload_pending_reports(in.diagnostics, std::move(options));
  }

  // 3 to 7. Pool, schema, identity, main register, the encrypted copy.
  auto opened = co_await run_blocking(blocking, [&] { return open_store_database(in); });
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<ConnectionPool> pool = opened->pool;
  std::shared_ptr<StoreIdentity> identity = opened->identity;
  struct ClosePool {
    std::shared_ptr<ConnectionPool>& p;
    ~ClosePool() { p->close(); }
  } close_on_the_way_out{pool};

  // 8. TLS; the key text is not kept.
  auto tls = co_await run_blocking(blocking, [&] {
    auto ctx = build_store_tls_context(identity->certificate_pem, identity->private_key_pem);
    wipe_secret(identity->private_key_pem);
    return ctx;
  });
  if (!tls) co_return std::unexpected(tls.error());

  // 9, 10. Handler state; the snapshot directory.
  auto state = std::make_shared<StoreServerState>();
  state->pool = pool;
  state->store_id = identity->store_id;
  state->data_dir = in.data_dir;
  state->blocking = &blocking;
  state->machine_id = machine_uid();
  fs::path backup_dir =
      find_option_value(in.args, kOptBackupDir).value_or((in.data_dir / kDefaultSnapshotDir).string());
  if (backup_dir.empty() || !backup_dir.is_absolute()) co_return fail("Store backup directory must be absolute");

  // 11. Snapshots, on a strand of their own.
  auto stop_snapshots = std::make_shared<StopSignal>();
  auto snapshots_ended = std::make_shared<StopSignal>();
  SnapshotLoopOptions snapshot_options;
  snapshot_options.pool = pool;
  snapshot_options.data_dir = in.data_dir;
  snapshot_options.snapshot_dir = backup_dir;
  snapshot_options.diagnostics = in.diagnostics;
  snapshot_options.blocking = &blocking;
  snapshot_options.period = in.snapshot_period;
  asio::co_spawn(asio::make_strand(ioc), run_snapshot_loop(std::move(snapshot_options), stop_snapshots),
                 [snapshots_ended](std::exception_ptr) { snapshots_ended->set(); });

  // 12. The server handle and the termination watcher.
  auto router = std::make_shared<Router>(store_routes(state));
  auto server = std::make_shared<HttpsServer>(ioc, tls->release(), router);
  asio::co_spawn(ioc, wait_for_termination(server, in.on_stop_signal), asio::detached);

  // 13. Discovery on the LAN; the store serves without it when it cannot start.
  auto discovery = start_store_discovery(pool, state->store_id, in.listen.port);

  // 15. Serve until stopped.
  auto served = co_await server->serve(to_endpoint(in.listen));

  // 16. The stop, in order.
  stop_store_discovery(discovery);
  stop_snapshots->set();
  co_await snapshots_ended->wait_for(std::chrono::hours(24 * 365));
  co_await run_blocking(blocking, [&] {
    pool->close();
    return true;
  });
  uploader.request_stop();
  if (!served) {
    (void)co_await run_blocking(blocking, [&] { return spool_store_diagnostic(*in.diagnostics); });
    co_return fail("Store server: " + served.error().message);
  }
  co_return Result<>{};
}

}  // namespace vpos
