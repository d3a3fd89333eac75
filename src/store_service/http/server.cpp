#include "store_service/http/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include "store_service/http/http1.hpp"
#include "store_service/http/http2.hpp"

namespace vpos {
namespace {

// Descriptors kept free for the database, snapshots, logs and the rest of
// the process when the bound on connections comes from the file limit.
constexpr size_t kReservedDescriptors = 128;
constexpr size_t kFewestConnections = 16;
// After closing what outlived the grace period: connections whose handler
// is still running end when it returns, and the server does not wait for
// them beyond this.
constexpr auto kForcedCloseLimit = std::chrono::seconds(2);
// Once this many connections were open, memory is given back to the system
// when half of them have gone: freed memory otherwise stays with the
// allocator's arenas, and the process stays as large as its largest flood.
constexpr size_t kGiveBackAfter = 64;

// Sockets are not handed to programs this process starts: a child holding
// the listener would keep the port open after the server stopped.
void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Whether the client's first bytes have come, asked of the socket without
// waiting. A read-readiness wake-up alone does not tell: the reactor may
// wake a wait with nothing to read (an event still in flight for the
// socket that had the descriptor before), and a socket can be readable
// while the stream holds nothing yet (urgent data before it). Only a read
// of 0 is the client's end (ec is eof then); nothing yet is false with no
// error: wait again.
bool first_bytes_came(asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
  for (;;) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) ec = asio::error::eof;
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    return false;
  }
}

size_t connections_within_file_limit() {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 4096;
  const size_t files = size_t(r.rlim_cur);
  return files > kReservedDescriptors + kFewestConnections ? files - kReservedDescriptors : kFewestConnections;
}

// The key a peer's connections are counted under: its address (an IPv4
// address also when mapped into IPv6). Not an IPv6 network: the registers
// of a shop's LAN share its /64 (and every host on the link fe80::/64), so
// one host there would take the room of all of them. A host that gives
// itself many addresses still meets the bound on all connections.
std::string peer_key(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

HttpsServer::HttpsServer(asio::io_context& ioc, SSL_CTX* ssl, std::shared_ptr<const Router> router,
                         ConnectionLimits limits)
    : ioc_(ioc), ssl_(ssl), router_(std::move(router)), strand_(asio::make_strand(ioc)), limits_(limits) {
  const size_t within = std::min(connections_within_file_limit(), kConnectionMemoryBudget / kMemoryPerConnection);
  limits_.total = limits_.total == 0 ? within : std::min(limits_.total, within);
  limits_.reserved_for_registers = std::min(limits_.reserved_for_registers.value_or(limits_.total / 4), limits_.total);
}

void HttpsServer::close_connection(Connection& c) {
  boost::system::error_code ec;
  if (c.stream) c.stream->lowest_layer().close(ec);
  else if (c.plain) c.plain->close(ec);
}

HttpsServer::~HttpsServer() = default;

void HttpsServer::stop(std::chrono::steady_clock::duration grace) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    grace_ = grace;
    open.assign(connections_.begin(), connections_.end());
  }
  stop_requested_->set();
  asio::post(strand_, [this] {
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  });
  for (auto& c : open)
    asio::post(c->strand, [c] {
      c->control.stopping = true;
      if (c->control.on_stop) c->control.on_stop();
    });
}

void HttpsServer::forget(const std::shared_ptr<Connection>& c) {
  bool give_back = false;
  {
    std::lock_guard lock(mutex_);
    if (connections_.erase(c)) {
      if (--per_peer_[c->peer] == 0) per_peer_.erase(c->peer);
      if (!c->from_register) --unknown_;
    }
    if (high_ >= kGiveBackAfter && connections_.size() * 2 <= high_) {
      high_ = connections_.size();
      give_back = true;
    }
    if (stopping_ && connections_.empty() && all_closed_) all_closed_->set();
  }
  if (give_back) ::malloc_trim(0);
}

asio::awaitable<void> HttpsServer::run_connection(std::shared_ptr<Connection> c) {
  try {
    boost::system::error_code ec;
    c->plain->set_option(asio::ip::tcp::no_delay(true), ec);
    asio::steady_timer limit(c->strand, c->control.limits.handshake);
    limit.async_wait([c](boost::system::error_code e) {
      if (!e) close_connection(*c);
    });
    // Nothing of TLS until the client sends: a connection that only waits
    // holds its socket and this frame. A graceful stop closes it at once.
    Connection* raw = c.get();
    c->control.on_stop = [raw] { close_connection(*raw); };
    bool came = false;
    while (!ec && !came && !c->control.stopping && c->plain->is_open()) {
      co_await c->plain->async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && c->plain->is_open()) came = first_bytes_came(*c->plain, ec);
    }
    c->control.on_stop = nullptr;
    if (came && !c->control.stopping && c->plain->is_open()) {
      c->stream = std::make_shared<TlsStream>(std::move(*c->plain), ssl_);
      c->plain.reset();
      co_await c->stream->async_handshake(asio::ssl::stream_base::server,
                                          asio::redirect_error(asio::use_awaitable, ec));
    }
    limit.cancel();
    if (!ec && c->stream) {
      const unsigned char* alpn = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(c->stream->native_handle(), &alpn, &len);
      if (len == 2 && std::memcmp(alpn, "h2", 2) == 0) co_await serve_http2(*c->stream, *router_, c->control);
      else co_await serve_http1(*c->stream, *router_, c->control);
    }
  } catch (...) {
  }
  close_connection(*c);
  forget(c);
}

asio::awaitable<Result<>> HttpsServer::serve(asio::ip::tcp::endpoint endpoint) {
  // Everything of the listener runs on its own strand.
  auto listen = [this, endpoint]() -> asio::awaitable<Result<>> {
    {
      std::lock_guard lock(mutex_);
      all_closed_ = std::make_shared<StopSignal>();
      if (stopping_) co_return Result<>{};
    }
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(strand_);
    boost::system::error_code ec;
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) keep_from_children(acceptor_->native_handle());
    if (!ec) acceptor_->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(ec.message());
    port_ = acceptor_->local_endpoint(ec).port();

    Result<> outcome;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      asio::ip::tcp::socket socket(ioc_);
      co_await acceptor_->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) keep_from_children(socket.native_handle());
      if (ec) {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      if (ec && transient_accept_error(ec)) {
        asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (ec) {
        outcome = fail(ec.message());
        break;
      }
      std::string peer = peer_key(socket);
      bool room = false, from_register = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        auto held = per_peer_.find(peer);
        from_register = registers_.contains(peer);
        room = connections_.size() < limits_.total && (held == per_peer_.end() || held->second < limits_.per_peer) &&
               (from_register || unknown_ < limits_.total - *limits_.reserved_for_registers);
      }
      if (!room) {
        socket.close(ec);
        continue;
      }
      auto vouch = [server = weak_from_this(), peer] {
        if (auto s = server.lock()) {
          std::lock_guard lock(s->mutex_);
          s->registers_.insert(peer);
        }
      };
      auto c = std::make_shared<Connection>(Connection{asio::make_strand(ioc_), std::move(socket), nullptr,
                                                       ConnectionControl{false, nullptr, limits_, vouch}, peer,
                                                       from_register});
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        connections_.insert(c);
        ++per_peer_[peer];
        if (!from_register) ++unknown_;
        high_ = std::max(high_, connections_.size());
      }
      auto keep_server = [self = shared_from_this()](std::exception_ptr) {};
      asio::co_spawn(c->strand, run_connection(c), std::move(keep_server));
    }
    acceptor_->close(ec);

    // A failure of the listener ends every connection as a stop would.
    if (!outcome) stop(std::chrono::seconds(0));
    std::chrono::steady_clock::duration grace;
    bool idle;
    {
      std::lock_guard lock(mutex_);
      grace = grace_;
      idle = connections_.empty();
    }
    if (!idle && !co_await all_closed_->wait_for(grace)) {
      std::vector<std::shared_ptr<Connection>> open;
      {
        std::lock_guard lock(mutex_);
        open.assign(connections_.begin(), connections_.end());
      }
      for (auto& c : open) asio::post(c->strand, [c] { close_connection(*c); });
      co_await all_closed_->wait_for(kForcedCloseLimit);
    }
    co_return outcome;
  };
  co_return co_await asio::co_spawn(strand_, std::move(listen), asio::use_awaitable);
}

}  // namespace vpos
