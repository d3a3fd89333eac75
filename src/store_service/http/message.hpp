// The request and reply that the HTTP/1.1 and HTTP/2 front ends hand to the
// router and take back, the same for both protocols.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vpos {

// Request bodies larger than this are refused with 413 before any handler.
inline constexpr size_t kMaxRequestBody = 1048576;

struct HttpRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target before "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  std::string body;
  bool body_too_large = false;  // the body was cut off at kMaxRequestBody
  // Called (from any thread) once a guard has found the request's
  // credential to be an enrolled register's: the server then keeps room for
  // the connection's peer when connections run short. Handlers learn nothing
  // of the peer through it. Empty outside a server.
  std::function<void()> from_register;

  // The first header with this lower-case name, or null.
  const std::string* header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
      if (n == lower_name) return &v;
    return nullptr;
  }
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides content-length
  std::string body;

  static HttpResponse empty(unsigned status) { return HttpResponse{status, {}, {}}; }
  static HttpResponse text(unsigned status, std::string body) {
    return HttpResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
  }
  static HttpResponse json(unsigned status, std::string body) {
    return HttpResponse{status, {{"content-type", "application/json"}}, std::move(body)};
  }
};

// The path of a target ("/v1/x?y" -> "/v1/x").
inline std::string target_path(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace vpos
