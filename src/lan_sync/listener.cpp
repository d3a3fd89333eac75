#include "lan_sync/listener.hpp"

#include <fcntl.h>

#include "common/log.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/request_handler.hpp"
#include "lan_sync/runtime.hpp"

namespace vpos {

namespace {

// What the blocking part of a request gives back.
struct Handled {
  Result<LanReply> reply = fail("LAN sync request was not handled");
};

// The endpoints of the paired registers; none when they cannot be read.
std::vector<std::string> paired_endpoints(const LanApp& app) {
  std::vector<std::string> out;
  auto guard = app.db_lock->read();
  auto db = open_lan_database(app);
  if (!db) return out;
  auto st = Stmt::prepare(db->get(), "SELECT endpoint FROM lan_sync_peers");
  if (!st) return out;
  for (auto row = st->step(); row && *row; row = st->step()) out.push_back(st->text(0));
  return out;
}

}  // namespace

asio::awaitable<bool> serve_lan_connection(tcp::socket socket, LanApp app) {
  auto log = logger("app_lib::lan_sync");
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex);
  auto failure = [&](const std::string& text) {
    log->warn("LAN sync request failed: {}", text);
    return false;
  };

  deadline.arm(socket, std::chrono::seconds(5));
  {
    Deadline first(ex);
    boost::system::error_code ec;
    first.arm(socket, kLanFirstBytesLimit);
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    first.disarm();
    if (first.fired()) co_return failure("LAN sync request timed out");
  }
  auto body = co_await read_lan_frame(socket);
  deadline.disarm();
  if (deadline.fired()) co_return failure("LAN sync request timed out");
  if (!body) co_return failure(body.error().message);
  auto request = read_lan_json(*body);
  if (!request) co_return failure("Decode LAN envelope: " + request.error().message);

  std::optional<tcp::endpoint> peer;
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) peer = remote;

  Handled handled = co_await on_blocking_pool(*app.blocking, [&]() -> Handled {
    auto guard = app.db_lock->read();
    auto db = open_lan_database(app);
    if (!db) return Handled{std::unexpected(db.error())};
    Handled h;
    {
      StatementCache cache(db->get());
      h.reply = handle_lan_request(*request, *body, app, cache, peer);
    }
    db->reset();  // closed before the lock is released
    return h;
  });
  if (!handled.reply) co_return failure(handled.reply.error().message);
  if (handled.reply->wake && app.runtime) notify_lan_sync(*app.runtime);

  deadline.arm(socket, std::chrono::seconds(5));
  auto written = co_await write_lan_frame(socket, handled.reply->body);
  deadline.disarm();
  if (deadline.fired()) co_return failure("LAN sync response timed out");
  if (!written) co_return failure(written.error().message);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  co_return handled.reply->paired;
}

asio::awaitable<void> lan_sync_listener(LanApp app, uint16_t port, std::function<void(bool)> listening) {
  auto log = logger("app_lib::lan_sync");
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint at(app.bind_address, port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (ec) {
    log->warn("LAN sync listener unavailable on port {}: {}", port, ec.message());
    if (listening) listening(false);
    co_return;
  }
  if (listening) listening(true);
  // The paired registers' addresses are read beside accepting: a writer
  // holding DbLock then holds up no connection.
  auto room = std::make_shared<LanConnectionRoom>();
  asio::co_spawn(
      ex,
      [room, app]() -> asio::awaitable<void> {
        room->know_paired_endpoints(co_await on_blocking_pool(*app.blocking, [&] { return paired_endpoints(app); }));
      },
      asio::detached);
  while (true) {
    tcp::socket socket(asio::make_strand(*app.io));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      log->warn("LAN sync accept failed: {}", ec.message());
      continue;
    }
    // Accepted sockets stay out of any program this process starts.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto from = socket.remote_endpoint(ec);
    std::optional<LanConnectionRoom::Place> place;
    if (!ec) place = room->take(from.address());
    if (!place) {
      socket.close(ec);
      continue;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(
        strand,
        [s = std::move(socket), app, room, place = std::move(*place), from]() mutable -> asio::awaitable<void> {
          if (co_await serve_lan_connection(std::move(s), app)) room->know_paired(from.address());
        },
        asio::detached);
  }
}

void start_lan_sync_listener(const LanApp& app, uint16_t port, std::function<void(bool)> listening) {
  asio::co_spawn(asio::make_strand(*app.io), lan_sync_listener(app, port, std::move(listening)), asio::detached);
}

}  // namespace vpos
