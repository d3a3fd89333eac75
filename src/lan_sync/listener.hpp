// The LAN sync listener: TCP port 43197 on every IPv4 interface, one task per
// accepted connection, each reading one request, answering it and closing.
//
// Connections are shared out by LanConnectionRoom before a byte is read: 32
// in all, 4 from one address, and 16 of them only for paired registers; a
// connection beyond that is closed as soon as it is accepted. So an
// unauthenticated flood cannot take memory (each may announce a 32 MiB
// frame), the blocking pool, or the room a paired register syncs through.
// A register sends its request as soon as it is connected: a connection
// that has sent nothing within kLanFirstBytesLimit is dropped, and the whole
// request must have arrived within 5 s. The request's DbLock (shared) is
// taken only after the whole request has arrived and is released before any
// reply byte is written.
#pragma once

#include <chrono>
#include <cstdint>

#include "lan_sync/connection_room.hpp"
#include "lan_sync/frame_io.hpp"
#include "lan_sync/lan_app.hpp"

namespace vpos {

inline constexpr auto kLanFirstBytesLimit = std::chrono::seconds(2);

// Binds app.bind_address:port and serves until the process ends. A set-up
// failure logs "LAN sync listener unavailable on port <port>: <cause>" and
// ends the task. `listening`, when given, is called once with true after the
// socket listens, or with false when set-up failed.
asio::awaitable<void> lan_sync_listener(LanApp app, uint16_t port = kLanSyncPort,
                                        std::function<void(bool)> listening = {});

// Starts the listener on the app's asynchronous runtime.
void start_lan_sync_listener(const LanApp& app, uint16_t port = kLanSyncPort, std::function<void(bool)> listening = {});

// One connection: its first bytes within kLanFirstBytesLimit and the whole
// request within 5 s, look at the body, handle under DbLock shared, write
// (5 s), close. Failures are logged as "LAN sync request failed: ...".
// True when it answered a paired register's sync or completed a pairing.
asio::awaitable<bool> serve_lan_connection(tcp::socket socket, LanApp app);

}  // namespace vpos
