// What LAN sync reaches of the application: the data directory that holds
// pos.db, the database lock, the LAN runtime and (for commands) the session
// grant, and the two pools work runs on. A plain value the shell builds once and hands to every LAN task and
// command; it owns nothing.
#pragma once

#include <utility>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>

#include "common/db_lock.hpp"
#include "lan_sync/runtime.hpp"
#include "pos_auth/grant.hpp"

namespace vpos {

struct LanApp {
  std::filesystem::path data_dir;
  DbLock* db_lock = nullptr;
  LanSyncRuntime* runtime = nullptr;
  DataAccessGrant* grant = nullptr;
  // The asynchronous runtime (sockets, time limits) and the pool for
  // blocking work (DbLock, SQLite). The shell passes its own two pools.
  boost::asio::thread_pool* io = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  // Where the listener binds and which source address outgoing connections
  // use: every IPv4 interface (the source left to the system). Tests that
  // run several registers in one process give each its own loopback address.
  boost::asio::ip::address bind_address = boost::asio::ip::address_v4::any();
  // Shared ownership of whatever the pointers above point into, for tasks
  // that outlive their starter (empty when the owner outlives every user).
  std::shared_ptr<void> keepalive;
};

}  // namespace vpos
