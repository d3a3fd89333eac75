// A real HTTPS/1.1 server on 127.0.0.1 for tests that stand in for a remote
// service (the maker's cloud, a store server).
//
// It listens on an ephemeral loopback port with a self-signed certificate for
// 127.0.0.1 (and localhost) made in-process with OpenSSL when the server
// starts. A client trusts it through ca_file() (a PEM file holding that
// certificate) or certificate_pem(); TLS verification stays on in the client.
//
// Replies are scripted per route (method + path, the query ignored):
//   HttpsServer server;
//   server.on("GET", "/api/config/flags", HttpReply::json(200, R"({"flags":[]})"));
//   server.queue("POST", "/api/telemetry/crash", HttpReply::json(503, "{}"));  // one-shot, first
//   server.on("POST", "/x", [](const HttpRequest& r) { return HttpReply::text(200, r.body); });
//   ... call server.base_url() + "/api/config/flags?product=p" ...
//   auto seen = server.requests();   // every request, in arrival order
// A reply can also wait before its head (delay_before_head), send its head and
// only part of its body and then hold the connection open (stall_body_after),
// or close the connection without answering (close_without_reply), frame its
// body in chunks (chunked), or announce a length other than the body's (a
// content-length header of its own, with close_after_body). A route
// with nothing scripted answers 404. Stalls end when the client hangs up or
// the server stops; stop() (also run by the destructor) joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vpos::testing {

struct HttpRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target before "?"
  std::string query;                                         // after "?", undecoded; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // First header with this (case-insensitive) name.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers carry this name.
  std::size_t header_count(std::string_view name) const;
  // Percent-decoded value of one query parameter ("+" stays "+").
  std::optional<std::string> query_param(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long after reading the request before sending anything.
  std::chrono::milliseconds delay_before_head{0};
  // Send the head (with the full content-length) and this many body bytes,
  // then hold the connection open without sending the rest.
  std::optional<std::size_t> stall_body_after{};
  // Close the connection after reading the request, without any reply.
  bool close_without_reply = false;
  // Send the body with "transfer-encoding: chunked" (no content-length), in
  // chunks of this many bytes.
  std::optional<std::size_t> chunked{};
  // Close the connection once the body is sent: with a content-length
  // header set larger than the body, the body then ends short.
  bool close_after_body = false;

  static HttpReply json(int status, std::string body);
  static HttpReply text(int status, std::string body);
  static HttpReply stalled_head(std::chrono::milliseconds delay);  // 200 "{}" after delay
  static HttpReply stalled_body(int status, std::string body, std::size_t sent_bytes);
  static HttpReply closed();
};

// Handlers run on the connection threads, possibly several at once.
using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpsServerOptions {
  // Serve this certificate and key (PEM) instead of a fresh self-signed one.
  std::string certificate_pem;
  std::string private_key_pem;
};

class HttpsServer {
 public:
  HttpsServer();
  explicit HttpsServer(HttpsServerOptions options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:<port>", no trailing "/"
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& certificate_pem() const { return cert_pem_; }

  // Standing reply for a route (replaces an earlier one).
  void on(std::string method, std::string path, HttpReply reply);
  void on(std::string method, std::string path, HttpHandler handler);
  // One-shot replies, used in order before the standing reply.
  void queue(std::string method, std::string path, HttpReply reply);

  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // Waits until at least n requests arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  void stop();

 private:
  struct Route {
    std::deque<HttpReply> queued;
    std::optional<HttpHandler> standing;
  };
  void accept_loop();
  void serve_connection(int fd);
  HttpReply reply_for(const HttpRequest& request);
  bool wait_stoppable(std::chrono::milliseconds d);

  std::string cert_pem_;
  std::string key_pem_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

// A loopback port on which nothing listens (bound once, then closed).
std::uint16_t unused_loopback_port();

// A fresh self-signed certificate and P-256 key (PEM) for 127.0.0.1 and localhost.
std::pair<std::string, std::string> make_self_signed_certificate();

}  // namespace vpos::testing
