// Socket addresses as text: an IPv4 address, ":" and a port
// ("192.168.1.20:43200"), or an IPv6 address in square brackets, ":" and a
// port ("[fe80::1]:43200"). No host names, no missing port, no white space.
// Used for the store's listen option and for the endpoints registers are
// given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpos {

struct SocketAddress {
  std::string ip;  // as given, without brackets
  uint16_t port = 0;
  bool v6 = false;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace vpos
