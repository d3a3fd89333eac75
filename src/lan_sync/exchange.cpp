#include "lan_sync/exchange.hpp"

#include "common/base64.hpp"

namespace vpos {

asio::awaitable<Result<WireMessage>> exchange_with_peer_async(const LanApp& app, std::string endpoint,
                                                              std::string invite_id, std::string secret_text,
                                                              WireMessage request) {
  auto address = parse_lan_endpoint(endpoint);
  if (!address) co_return fail("Enter the other register's IP address and port");
  auto secret = base64url_decode(secret_text);
  if (!secret) co_return fail("Invalid pairing code");
  auto connected = co_await connect_lan_peer(*address, app.bind_address);
  if (!connected) {
    if (connected.error().timed_out) co_return fail("LAN peer connection timed out");
    co_return fail("Connect to LAN peer: " + connected.error().message);
  }
  tcp::socket& socket = *connected;
  auto payload = encode_encrypted_frame(invite_id, *secret, request);
  if (!payload) co_return std::unexpected(payload.error());
  Deadline deadline(co_await asio::this_coro::executor);
  deadline.arm(socket, std::chrono::seconds(15));
  auto written = co_await write_lan_frame(socket, *payload);
  if (!written) {
    deadline.disarm();
    if (deadline.fired()) co_return fail("LAN peer response timed out");
    co_return std::unexpected(written.error());
  }
  auto reply = co_await read_lan_frame(socket);
  deadline.disarm();
  if (deadline.fired()) co_return fail("LAN peer response timed out");
  if (!reply) co_return std::unexpected(reply.error());
  boost::system::error_code ignored;
  socket.close(ignored);
  auto frame = read_encrypted_frame(*reply);
  if (!frame) co_return fail("Decode LAN response: " + frame.error().message);
  if (frame->invite_id != invite_id) co_return fail("LAN peer returned an unexpected pairing id");
  co_return decode_encrypted_frame(*frame, *secret);
}

Result<WireMessage> exchange_with_peer(const LanApp& app, std::string_view endpoint, std::string_view invite_id,
                                       std::string_view secret_text, const WireMessage& request) {
  return run_lan_io<Result<WireMessage>>(*app.io, [&]() {
    return exchange_with_peer_async(app, std::string(endpoint), std::string(invite_id), std::string(secret_text),
                                    request);
  });
}

}  // namespace vpos
