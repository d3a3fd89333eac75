// HTTP/2 on one connection (libnghttp2's server session), streams answered
// concurrently through the router.
//
// H2Session is the protocol alone: bytes in (receive), bytes out
// (take_output), requests handed to the router as their END_STREAM arrives,
// replies submitted when the handler finishes. It lives on one strand; the
// wake function is called (on that strand) whenever there is output to send.
// A body over kMaxRequestBody is answered as soon as it passes the limit
// (the router's 404, 405 or 413), and once that reply is sent the stream is
// reset with NO_ERROR so the client stops sending.
#pragma once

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
};

// Serves one negotiated h2 connection until it ends.
asio::awaitable<void> serve_http2(TlsStream& stream, const Router& router, ConnectionControl& control);

// The bytes the server sends back for raw client bytes (the connection
// preface included), in memory, after every handler has answered (tests and
// the fuzz target).
std::string http2_exchange(const Router& router, std::string_view input);

}  // namespace vpos
