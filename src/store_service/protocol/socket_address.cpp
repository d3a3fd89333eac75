#include "store_service/protocol/socket_address.hpp"

#include <arpa/inet.h>

namespace vpos {
namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  std::string ip(host);
  unsigned char buf[16];
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) != 1) return std::nullopt;
  out.ip = std::move(ip);
  out.port = *p;
  return out;
}

}  // namespace vpos
