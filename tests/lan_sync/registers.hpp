// Registers in one test process: each has its own data directory, DbLock,
// LAN runtime, signed-in administrator, pools and listener on a loopback
// address of its own (127.0.0.N, the fixed LAN sync port), so real pairing
// and sync conversations run over real TCP without leaving the machine.
//
// A register's listener, its connections and every task started through its
// LanApp run on the register's own pools, which are stopped and joined before
// the DbLock, runtime and grant they point at are destroyed: nothing of a
// register outlives it.
#pragma once

#include <atomic>
#include <future>
#include <memory>

#include "common/ids.hpp"
#include "lan_sync/lan_app.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/listener.hpp"
#include "lan_sync/shop.hpp"

namespace vpos::testing {

struct Pools {
  boost::asio::thread_pool io{2};
  boost::asio::thread_pool blocking{8};
  ~Pools() {
    io.stop();
    blocking.stop();
    io.join();
    blocking.join();
  }
};

inline Pools& pools() {
  static Pools* p = new Pools;  // lives to the end of the process
  return *p;
}

struct Register {
  std::string terminal_id;
  std::string address;  // "127.0.0.N"
  Shop shop;
  DbLock lock;
  LanSyncRuntime runtime;
  DataAccessGrant grant;
  std::string token = "admin-session-token";
  Pools pools;  // after what its tasks point at, so it is stopped before that goes
  LanApp app;

  // Every register of the process takes a loopback address of its own, so
  // one test's registers never meet another's.
  static int next_address() {
    static std::atomic<int> n{2};
    return n++;
  }
  explicit Register(bool listen = true) : Register(next_address(), listen) {}
  Register(int n, bool listen)
      : terminal_id(new_record_id()), address("127.0.0." + std::to_string(n)), shop(terminal_id.c_str()) {
    shop.exec("INSERT INTO employees(id, full_name, pin_hash, role, created_at, updated_at) VALUES ('admin-" +
              std::to_string(n) + "', 'Admin', 'x', 'admin', 't', 't')");
    grant.session = SessionIdentity{"admin-" + std::to_string(n), "admin", token};
    app.data_dir = shop.dir.path();
    app.db_lock = &lock;
    app.runtime = &runtime;
    app.grant = &grant;
    app.io = &pools.io;
    app.blocking = &pools.blocking;
    app.bind_address = boost::asio::ip::make_address(address);
    if (listen) {
      std::promise<bool> up;
      start_lan_sync_listener(app, kLanSyncPort, [&](bool ok) { up.set_value(ok); });
      if (!up.get_future().get()) throw std::runtime_error("listener did not start on " + address);
    }
  }
  std::string endpoint() const { return address + ":" + std::to_string(kLanSyncPort); }
};

}  // namespace vpos::testing
