// What the listener and one connection's protocol loop share: the limits
// that keep a peer from holding the connection, the request to stop, and the
// loop's answer to it. The control is touched on the connection's strand
// only.
//
// When the server stops gracefully it sets stopping and calls on_stop; the
// loop then finishes the requests it has begun and closes: HTTP/1.1 answers
// the request in progress with "connection: close" (an idle connection is
// closed at once), HTTP/2 sends GOAWAY and ends once its open streams are
// answered.
//
// Nothing waits for a peer forever. ConnectionLimits are the deadlines of
// a connection (a handler's own work has none here) and the bounds on how
// many connections are open; Deadline is the one timer a protocol loop arms
// around each wait.
#pragma once

#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vpos {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// What the server lets its open connections take in all, and what one
// connection in TLS after a request takes (measured: about 88 KiB for the
// TLS state, its record buffers and the HTTP/1.1 read buffer). A
// connection that has sent nothing yet takes under 2 KiB: its TLS state is
// made only once bytes arrive. So about 1,700 connections at most.
inline constexpr size_t kConnectionMemoryBudget = size_t(160) << 20;
inline constexpr size_t kMemoryPerConnection = size_t(96) << 10;

struct ConnectionLimits {
  using Duration = std::chrono::steady_clock::duration;
  // The TLS handshake.
  Duration handshake = std::chrono::seconds(10);
  // HTTP/1.1: from a request's first byte to the end of its headers.
  // HTTP/2: from the connection's start to the client's preface and SETTINGS.
  Duration headers = std::chrono::seconds(20);
  // HTTP/1.1: a request's body once its headers are read.
  Duration body = std::chrono::seconds(60);
  // HTTP/1.1: sending one reply.
  Duration write = std::chrono::seconds(60);
  // HTTP/1.1: between requests. HTTP/2: while no handler runs, since the
  // last request arrived whole or the last reply bytes went out (a request
  // that trickles in, or a reply the client does not read, makes none).
  Duration idle = std::chrono::seconds(60);
  // Open connections from one peer address (IPv4 or IPv6), and in
  // all; 0 in total: the fewer of what the process's file limit allows
  // (with room kept for the database and the rest of the store) and what
  // the connection memory budget allows (kConnectionMemoryBudget at
  // kMemoryPerConnection each). A connection past a bound is closed as it
  // is accepted.
  size_t per_peer = 64;
  size_t total = 0;
  // Of the total, the room only addresses that enrolled registers have
  // spoken from may take (HttpRequest::from_register); none given: a quarter.
  std::optional<size_t> reserved_for_registers;
};

struct ConnectionControl {
  bool stopping = false;
  std::function<void()> on_stop;
  ConnectionLimits limits;
  // Handed to every request of the connection (HttpRequest::from_register).
  std::function<void()> from_register;
};

// One deadline at a time, on the executor (the connection's strand) it was
// made with: arm() replaces the deadline before; once it passes, expire
// runs there. disarm() and the destructor leave a pending expiry nothing to
// do, also when its timer has already fired.
class Deadline {
 public:
  template <class Executor>
  Deadline(const Executor& executor, std::function<void()> expire)
      : timer_(executor), state_(std::make_shared<State>()) {
    state_->expire = std::move(expire);
  }
  ~Deadline() {  // NOLINT(bugprone-exception-escape): cancelling a timer sets no error
    state_->expire = nullptr;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(ConnectionLimits::Duration after) {
    const uint64_t generation = ++state_->generation;
    timer_.expires_after(after);
    timer_.async_wait([s = state_, generation](const boost::system::error_code& ec) {
      if (!ec && s->generation == generation && s->expire) s->expire();
    });
  }
  void disarm() {
    ++state_->generation;
    timer_.cancel();
  }

 private:
  struct State {
    uint64_t generation = 0;
    std::function<void()> expire;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Ends every wait on the connection's socket, now and later: the loop
// reading or writing sees an error and closes.
inline void cut_connection(TlsStream& stream) {
  boost::system::error_code ec;
  stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().cancel(ec);
}

}  // namespace vpos
