// The LAN sync listener: TCP port 43197 on every IPv4 interface, one task per
// accepted connection, each reading one request, answering it and closing.
//
// At most 32 connections are served at once; a connection beyond that is
// closed as soon as it is accepted, so an unauthenticated flood cannot take
// memory (each may announce a 32 MiB frame) or the blocking pool. The
// request's DbLock (shared) is taken only after the whole request has
// arrived and is released before any reply byte is written.
#pragma once

#include <cstdint>

#include "lan_sync/frame_io.hpp"
#include "lan_sync/lan_app.hpp"

namespace vpos {

inline constexpr int kMaxLanConnections = 32;

// Binds app.bind_address:port and serves until the process ends. A set-up
// failure logs "LAN sync listener unavailable on port <port>: <cause>" and
// ends the task. `listening`, when given, is called once with true after the
// socket listens, or with false when set-up failed.
asio::awaitable<void> lan_sync_listener(LanApp app, uint16_t port = kLanSyncPort,
                                        std::function<void(bool)> listening = {});

// Starts the listener on the app's asynchronous runtime.
void start_lan_sync_listener(const LanApp& app, uint16_t port = kLanSyncPort, std::function<void(bool)> listening = {});

// One connection: read (5 s), look at the body, handle under DbLock shared,
// write (5 s), close. Failures are logged as "LAN sync request failed: ...".
asio::awaitable<void> serve_lan_connection(tcp::socket socket, LanApp app);

}  // namespace vpos
