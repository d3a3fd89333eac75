// The HTTPS listener: TLS on every accepted connection, then HTTP/2 or
// HTTP/1.1 as ALPN chose, both through one router.
//
// serve() binds the address (with address reuse) only when called and runs
// until the server stops: after a graceful stop it returns success once
// every connection has ended; a bind or accept failure is returned as its
// text. stop() may come from any thread, also before serve() has begun
// (serve then ends at once): the listener closes, open connections finish
// what they have begun (HTTP/1.1: the request in progress; HTTP/2: its open
// streams), and whatever is still open after the grace period is closed.
//
// A connection is closed as it is accepted, before TLS, when its peer
// already holds limits.per_peer connections or the server holds its total
// (ConnectionLimits: bounded by descriptors and by memory); a peer whose
// address no enrolled register has spoken from meets the total less the
// room reserved for registers. So hosts that open connections and send
// nothing cannot take the descriptors, the memory or the room the
// registers need. A connection's TLS state is made only once its first
// bytes arrive, and memory its connections gave back is returned to the
// system once most of them have gone. Every connection has the limits'
// deadlines, from its first wait on.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"
#include "store_service/http/connection.hpp"
#include "store_service/http/router.hpp"

namespace vpos {

// Made with std::make_shared: connections keep the server alive until they end.
class HttpsServer : public std::enable_shared_from_this<HttpsServer> {
 public:
  // ssl takes ownership of an SSL_CTX*.
  HttpsServer(asio::io_context& ioc, SSL_CTX* ssl, std::shared_ptr<const Router> router, ConnectionLimits limits = {});
  ~HttpsServer();

  asio::awaitable<Result<>> serve(asio::ip::tcp::endpoint endpoint);
  void stop(std::chrono::steady_clock::duration grace);
  // The bound port once serve() is listening (tests bind port 0).
  uint16_t port() const { return port_.load(); }

 private:
  struct Connection {
    asio::strand<asio::io_context::executor_type> strand;
    // Until its first bytes arrive, then moved into stream.
    std::optional<asio::ip::tcp::socket> plain;
    std::shared_ptr<TlsStream> stream;
    ConnectionControl control;
    std::string peer;            // the key its peer is counted under
    bool from_register = false;  // its peer was known as a register's when accepted
  };
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> c);
  void forget(const std::shared_ptr<Connection>& c);
  // On the connection's strand: closes whichever socket it has.
  static void close_connection(Connection& c);

  asio::io_context& ioc_;
  asio::ssl::context ssl_;
  std::shared_ptr<const Router> router_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::atomic<uint16_t> port_{0};

  std::mutex mutex_;
  bool stopping_ = false;
  std::chrono::steady_clock::duration grace_{};
  std::set<std::shared_ptr<Connection>> connections_;
  std::map<std::string, size_t> per_peer_;
  std::set<std::string> registers_;  // peer keys enrolled registers have spoken from
  size_t unknown_ = 0;               // open connections of peers not among them
  size_t high_ = 0;                  // most open connections since memory was last given back
  ConnectionLimits limits_;
  std::shared_ptr<StopSignal> stop_requested_ = std::make_shared<StopSignal>();
  std::shared_ptr<StopSignal> all_closed_;
};

}  // namespace vpos
