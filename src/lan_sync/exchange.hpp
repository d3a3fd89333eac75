// The requesting register's side of one conversation: connect, one sealed
// request, one sealed reply under the same invite id, close.
//
// Limits: 5 s to connect, 15 s for the reply. The request write has no limit
// of its own in the protocol; here it shares the reply's 15 s, because a
// pairing command holds DbLock shared while it waits and a write stuck on a
// full socket buffer would hold every database writer behind it.
#pragma once

#include <string_view>

#include "lan_sync/frame_io.hpp"
#include "lan_sync/lan_app.hpp"
#include "lan_sync/wire.hpp"

namespace vpos {

// Failures, exactly: "Enter the other register's IP address and port",
// "Invalid pairing code", "LAN peer connection timed out", "Connect to LAN
// peer: " + cause, "LAN peer response timed out", "Decode LAN response: " +
// cause, "LAN peer returned an unexpected pairing id", and those of the frame
// writer, reader and decoder.
asio::awaitable<Result<WireMessage>> exchange_with_peer_async(const LanApp& app, std::string endpoint,
                                                              std::string invite_id, std::string secret_text,
                                                              WireMessage request);
// The same from a blocking thread (commands, the sync loop).
Result<WireMessage> exchange_with_peer(const LanApp& app, std::string_view endpoint, std::string_view invite_id,
                                       std::string_view secret_text, const WireMessage& request);

}  // namespace vpos
