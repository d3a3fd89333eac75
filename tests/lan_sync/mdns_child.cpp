/*
 * Runs one register's discovery as a line-driven child process: it handshakes on standard input
 * and output, sets up its network interface, then browses and advertises until told to stop.
 * Discovery events go first to the register's own handler and then out as text lines, while a
 * second thread reports sync wakeups. Each setup stage that fails returns its own exit code, 2 to
 * 6.
 */
#include "lan_sync/mdns_child.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "lan_sync/discovery.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/registers.hpp"

namespace vpos::testing {

int mdns_child_main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::string dir = argv[2], cidr = argv[3], iface = argv[4];
  std::mutex out;
  // Called from more than one thread, so the lock keeps lines whole; endl flushes, so a reader on
  // a pipe sees each line at once.
  auto say = [&](const std::string& line) {
    std::lock_guard l(out);
    std::cout << line << std::endl;
  };
  spdlog::set_level(std::getenv("VORTHANE_MDNS_CHILD_DEBUG") ? spdlog::level::debug : spdlog::level::info);
  say("READY");
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 3;
  std::string setup = "ip link set lo up && ip addr add " + cidr + " dev " + iface + " && ip link set " + iface + " up";
  if (std::system(setup.c_str()) != 0) return 4;

  static DbLock lock;
  static LanSyncRuntime runtime;
  static DataAccessGrant grant;
  LanApp app;
  app.data_dir = dir;
  app.db_lock = &lock;
  app.runtime = &runtime;
  app.grant = &grant;
  app.io = &pools().io;
  app.blocking = &pools().blocking;
  // Stays empty when the database does not open or holds no terminal id.
  std::string host;
  if (auto db = open_lan_database(app))
    if (auto id = read_terminal_id(db->get())) host = "vorthane-" + lan_short_id(*id);
  auto daemon = MdnsDaemon::create(MdnsOptions{true, host});
  if (!daemon) {
    say("ERROR " + daemon.error().message);
    return 5;
  }
  auto browsed = (*daemon)->browse(kLanServiceType, [&](const MdnsEvent& e) {
    handle_lan_discovery_event(app, e);
    if (e.kind == MdnsEvent::Kind::Resolved && !e.ipv4.empty()) {
      std::string txt;
      // Two entries a=1 and b=2 become "a=1|b=2".
      for (const auto& [k, v] : e.txt) txt += (txt.empty() ? "" : "|") + k + "=" + v;
      say("RESOLVED " + e.fullname + "\t" + e.ipv4.front() + "\t" + std::to_string(e.port) + "\t" + txt);
    } else if (e.kind == MdnsEvent::Kind::Removed) {
      say("REMOVED " + e.fullname);
    }
  });
  if (!browsed) {
    say("ERROR " + browsed.error().message);
    return 6;
  }
  // advertise_lan_register is given only app, so the runtime must hold the daemon first.
  runtime.replace_discovery_daemon(*daemon);
  advertise_lan_register(app);
  std::thread([&] {
    // A timeout prints nothing and waits again.
    while (true)
      if (wait_lan_sync_wakeup(runtime, std::chrono::steady_clock::now() + std::chrono::seconds(1))) say("WAKE");
  }).detach();
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "advertise") advertise_lan_register(app);
  }
  (*daemon)->shutdown();
  say("STOPPED");
  // Skips destructors, since the detached thread still uses runtime and say.
  std::_Exit(0);
}

}  // namespace vpos::testing
