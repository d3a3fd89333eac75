#include "store_service/protocol/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>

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

// An interface name or index as a zone may give it.
bool valid_zone(std::string_view z) {
  if (z.empty() || z.size() >= IFNAMSIZ) return false;
  for (char c : z)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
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
  if (out.v6) {
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      out.zone = std::string(host.substr(pct + 1));
      host = host.substr(0, pct);
      if (!valid_zone(out.zone)) return std::nullopt;
    }
  }
  std::string ip(host);
  unsigned char buf[16];
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) != 1) return std::nullopt;
  // Only a link-local address (fe80::/10) has a zone.
  if (!out.zone.empty() && !(buf[0] == 0xfe && (buf[1] & 0xc0) == 0x80)) return std::nullopt;
  out.ip = std::move(ip);
  out.port = *p;
  return out;
}

std::string socket_address_text(const SocketAddress& a) {
  std::string port = std::to_string(a.port);
  if (!a.v6) return a.ip + ":" + port;
  return "[" + a.ip + (a.zone.empty() ? "" : "%" + a.zone) + "]:" + port;
}

unsigned socket_address_scope(const SocketAddress& a) {
  if (a.zone.empty()) return 0;
  if (a.zone.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long n = std::stoul(a.zone);
    return n <= 0xFFFFFFFFul ? unsigned(n) : 0;
  }
  return if_nametoindex(a.zone.c_str());
}

}  // namespace vpos
