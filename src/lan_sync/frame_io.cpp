#include "lan_sync/frame_io.hpp"

namespace vpos {

asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_lan_peer(tcp::endpoint address,
                                                                             std::optional<asio::ip::address> local) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(address.protocol(), ec);
  if (!ec && local && !local->is_unspecified()) socket.bind(tcp::endpoint(*local, 0), ec);
  if (ec) co_return std::unexpected(ConnectFailure{false, ec.message()});
  Deadline deadline(ex);
  deadline.arm(socket, std::chrono::seconds(5));
  co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
  deadline.disarm();
  if (deadline.fired()) co_return std::unexpected(ConnectFailure{true, "timed out"});
  if (ec) co_return std::unexpected(ConnectFailure{false, ec.message()});
  co_return std::move(socket);
}

std::optional<tcp::endpoint> parse_lan_endpoint(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address addr;
  if (text.starts_with('[')) {
    auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    addr = v6;
  } else {
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    addr = v4;
  }
  return tcp::endpoint(addr, uint16_t(p));
}

}  // namespace vpos
