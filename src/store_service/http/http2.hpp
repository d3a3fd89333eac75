// HTTP/2 on one connection (libnghttp2's server session), streams answered
// concurrently through the router.
//
// H2Session is the protocol alone: bytes in (receive), bytes out
// (take_output), requests handed to the router as their END_STREAM arrives,
// replies submitted when the handler finishes. It lives on one strand; the
// wake function is called (on that strand) whenever there is output to send.
// A body over kMaxRequestBody is answered as soon as it passes the limit
// (the router's 404, 405 or 413), and once that reply is sent the stream is
// reset with NO_ERROR so the client stops sending. A request whose decoded
// header list passes 64 KiB (the SETTINGS_MAX_HEADER_LIST_SIZE the server
// advertises) keeps none of it and is answered 431 without reaching the
// router; more than 8 CONTINUATION frames after one HEADERS frame end the
// session.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "store_service/http/connection.hpp"
#include "store_service/http/router.hpp"

struct nghttp2_session;

namespace vpos {

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  using Executor = asio::strand<asio::io_context::executor_type>;
  H2Session(const Router& router, Executor strand, asio::any_io_executor handlers, std::function<void()> wake);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Sends the server's SETTINGS; call once before receiving.
  bool start();
  // Feeds received bytes; false on a protocol error (GOAWAY is then queued).
  bool receive(const uint8_t* data, size_t len);
  // The bytes to send now (may be empty).
  std::string take_output();
  // False once the session has nothing more to read or write.
  bool alive() const;
  // Graceful stop: GOAWAY; the open streams still get their replies.
  void begin_shutdown();
  // Handlers still running.
  size_t running() const { return running_; }
  // Handed to every request (HttpRequest::from_register).
  std::function<void()> from_register;
  // Whether the client's SETTINGS (after its preface) have arrived.
  bool settings_received() const { return settings_received_; }
  // The last time a request arrived whole, a reply was submitted or its
  // bytes went out (note_progress); the session's start before any.
  std::chrono::steady_clock::time_point last_progress() const { return last_progress_; }
  void note_progress() { last_progress_ = std::chrono::steady_clock::now(); }

 private:
  struct Stream;
  static int on_begin_headers(nghttp2_session*, const void* frame, void* self);
  void dispatch(int32_t id, Stream& stream);
  void submit(int32_t id, HttpResponse reply);

  friend struct H2Callbacks;
  const Router& router_;
  Executor strand_;
  asio::any_io_executor handlers_;
  std::function<void()> wake_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  size_t running_ = 0;
  bool settings_received_ = false;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

// Serves one negotiated h2 connection until it ends. The connection is cut
// when the client's preface and SETTINGS take longer than
// control.limits.headers, or, while no handler runs, when nothing has come
// whole or gone out for control.limits.idle.
asio::awaitable<void> serve_http2(TlsStream& stream, const Router& router, ConnectionControl& control);

// The bytes the server sends back for raw client bytes (the connection
// preface included), in memory, after every handler has answered (tests and
// the fuzz target).
std::string http2_exchange(const Router& router, std::string_view input);

}  // namespace vpos
