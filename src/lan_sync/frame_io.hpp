// Frames on a stream, and the time limits around them.
//
// A frame is a 4-byte big-endian length N (1 .. 33,554,432) and N bytes of
// JSON. The reader checks the length before it reads anything else and grows
// its buffer as bytes arrive, so a peer that announces 32 MiB and sends
// nothing makes it reserve nothing.
//
// These are Boost.Asio coroutines over any stream (TCP, or a socket pair in
// tests); they bound nothing themselves. Time limits come from Deadline,
// which cancels the stream's pending operation when it fires: the stream and
// its Deadline must live on one strand (the coroutine's executor).
#pragma once

#include <utility>
#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "lan_sync/wire.hpp"

namespace vpos {

namespace asio = boost::asio;
using asio::ip::tcp;

// Cancels a stream's operations when the time passes. The timer's handler
// holds only a shared flag block, so a handler already queued when the
// operation finished finds the deadline disarmed and touches nothing else.
class Deadline {
 public:
  explicit Deadline(asio::any_io_executor ex) : timer_(ex) {}
  ~Deadline() { disarm(); }  // NOLINT(bugprone-exception-escape): cancelling a timer sets no error
  template <class Stream>
  void arm(Stream& stream, std::chrono::steady_clock::duration d) {
    disarm();
    state_ = std::make_shared<State>();
    state_->cancel = [&stream] {
      boost::system::error_code ignored;
      stream.cancel(ignored);
    };
    timer_.expires_after(d);
    timer_.async_wait([state = state_](boost::system::error_code ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      state->cancel();
    });
  }
  void disarm() {
    if (state_) state_->armed = false;
    timer_.cancel();
  }
  bool fired() const { return state_ && state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
    std::function<void()> cancel;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

template <class Stream>
asio::awaitable<Result<>> write_lan_frame(Stream& stream, std::string_view payload) {
  if (payload.size() > kMaxLanFrame) co_return fail("LAN sync message exceeds the 32 MB limit");
  uint32_t n = uint32_t(payload.size());
  uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(len, 4), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("Write LAN frame length: " + ec.message());
  co_await asio::async_write(stream, asio::buffer(payload.data(), payload.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("Write LAN sync frame: " + ec.message());
  co_return Result<>{};
}

template <class Stream>
asio::awaitable<Result<std::string>> read_lan_frame(Stream& stream) {
  uint8_t len[4];
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(len, 4), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("Read LAN frame length: " + ec.message());
  size_t n = (size_t(len[0]) << 24) | (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | size_t(len[3]);
  if (n == 0 || n > kMaxLanFrame) co_return fail("Invalid LAN sync frame size");
  // Grow with what arrives instead of trusting the announced length.
  std::string payload;
  size_t have = 0;
  while (have < n) {
    size_t chunk = std::min<size_t>(n - have, 64 * 1024);
    if (payload.size() < have + chunk) payload.resize(have + chunk);
    size_t got = co_await stream.async_read_some(asio::buffer(payload.data() + have, chunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("Read LAN sync frame: " + ec.message());
    have += got;
  }
  payload.resize(n);
  co_return payload;
}

// A TCP connection to address within 5 seconds. local, when given, is bound
// first (the source address a test register speaks from). Failures carry
// the system's text; timed_out tells a time-out apart.
struct ConnectFailure {
  bool timed_out = false;
  std::string message;
};
asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_lan_peer(
    tcp::endpoint address, std::optional<asio::ip::address> local = {});

// Runs a coroutine on a fresh strand of pool and blocks the calling thread (a
// command on the blocking pool, never a thread of pool) until it ends.
template <class T>
T run_lan_io(asio::thread_pool& pool, std::function<asio::awaitable<T>()> make);

// Runs fn on the blocking pool and resumes the coroutine on its own executor
// with fn's result.
template <class F>
auto on_blocking_pool(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>>;

// "a.b.c.d:port" or "[v6]:port"; nullopt for anything else (host names
// are not resolved). Named apart from the store protocol's
// parse_socket_address, which the desktop links too: one name, two return
// types would be one symbol.
std::optional<tcp::endpoint> parse_lan_endpoint(std::string_view text);

}  // namespace vpos

#include "lan_sync/frame_io_impl.hpp"
