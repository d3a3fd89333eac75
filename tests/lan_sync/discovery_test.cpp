// Discovery without the network: the advertised service, reading adverts,
// and what a resolution or removal does to the list and the peer rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/ids.hpp"
#include "lan_sync/discovery.hpp"
#include "lan_sync/registers.hpp"
#include "support/eventually.hpp"

using namespace vpos;
using vpos::testing::Register;

namespace {

MdnsEvent resolved(const std::string& id, const std::string& address,
                   std::vector<std::pair<std::string, std::string>> txt, const std::string& name = "") {
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::Resolved;
  e.type = kLanServiceType;
  e.fullname = (name.empty() ? "V-" + lan_short_id(id) : name) + "._vorthane-sync._tcp.local.";
  e.host = "vorthane-x.local.";
  if (!address.empty()) e.ipv4 = {address};
  e.port = 43197;
  e.txt = std::move(txt);
  return e;
}

std::vector<std::pair<std::string, std::string>> host_txt(const std::string& id) {
  return {{"terminal_id", id}, {"display_name", "Shop"}, {"role", "host"}, {"pairable", "1"}, {"protocol", "1"}};
}

}  // namespace

TEST(LanDiscovery, NamesTextsAndTheAdvertisedService) {
  EXPECT_EQ(lan_short_id("0190abcd-0000-7000-8000-00001234abcd"), "1234abcd");
  EXPECT_EQ(lan_short_id("--..--"), "register");
  EXPECT_EQ(lan_short_id("ab-CD-ef-12345"), "Def12345");
  EXPECT_EQ(lan_short_id("a-b.c"), "abc");
  // Registers set up one after another, in the same minute, advertise under
  // names of their own: ids made a moment apart share their first digits.
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) names.insert(lan_short_id(new_record_id()));
  EXPECT_EQ(names.size(), 20u);
  std::string arabic;
  for (int i = 0; i < 150; ++i) arabic += "\xD8\xB3";  // 300 bytes of 2-byte characters
  EXPECT_EQ(truncate_utf8(arabic, 240).size(), 240u);
  EXPECT_EQ(truncate_utf8(arabic, 241).size(), 240u);
  EXPECT_EQ(truncate_utf8("abc", 240), "abc");

  Register r(false);
  sqlite3* db = r.shop.db.get();
  struct Case {
    const char* store;
    const char* code;
    const char* name;
  };
  for (Case c : {Case{"Corner", "3", "Corner \xC2\xB7 Register 3"}, Case{"Corner", "", "Corner"},
                 Case{nullptr, "3", "Vorthane \xC2\xB7 Register 3"}, Case{"   ", nullptr, "Vorthane register"}}) {
    r.shop.exec("DELETE FROM settings WHERE key IN ('store_name', 'terminal_code')");
    if (c.store) r.shop.exec(std::string("INSERT INTO settings VALUES ('store_name', '") + c.store + "')");
    if (c.code) r.shop.exec(std::string("INSERT INTO settings VALUES ('terminal_code', '") + c.code + "')");
    EXPECT_EQ(lan_display_name(db), c.name);
  }
  r.shop.exec("DELETE FROM settings WHERE key = 'store_name'");
  r.shop.exec("INSERT INTO settings VALUES ('store_name', '" + arabic + "')");
  auto s = lan_service_description(db);
  ASSERT_TRUE(s) << s.error().message;
  const std::string tail = r.terminal_id.substr(r.terminal_id.size() - 8);
  EXPECT_EQ(s->instance, "V-" + tail);
  EXPECT_EQ(s->host, "vorthane-" + tail + ".local.");
  EXPECT_EQ(s->port, 43197);
  ASSERT_EQ(s->txt.size(), 5u);
  EXPECT_EQ(s->txt[0], (std::pair<std::string, std::string>{"terminal_id", r.terminal_id}));
  EXPECT_EQ(s->txt[1].second.size(), 240u);
  EXPECT_EQ(s->txt[2], (std::pair<std::string, std::string>{"role", "undecided"}));
  EXPECT_EQ(s->txt[3], (std::pair<std::string, std::string>{"pairable", "0"}));
  EXPECT_EQ(s->txt[4], (std::pair<std::string, std::string>{"protocol", "1"}));

  r.shop.exec("UPDATE settings SET value = 'host' WHERE key = 'lan_sync_role'");
  for (auto [until, pairable] : {std::pair{lan_time_after(std::chrono::seconds(600)), true},
                                 std::pair{lan_now(), false}, std::pair{std::string("soon"), false}}) {
    r.shop.exec("UPDATE settings SET value = '" + until + "' WHERE key = 'lan_sync_pairing_until'");
    EXPECT_EQ(lan_pairable_now(db), pairable) << until;
  }
}

// The loop advertises through its kept statements, round after round: each
// round sees what was committed since, and says what a fresh connection says.
TEST(LanDiscovery, KeptStatementsDescribeWhatAFreshReadDoes) {
  Register r(false);
  sqlite3* db = r.shop.db.get();
  StatementCache kept(db);
  auto same = [&](const std::string& what) {
    auto fresh = lan_service_description(db);
    auto cached = lan_service_description(kept);
    ASSERT_EQ(bool(fresh), bool(cached)) << what;
    if (!fresh) {
      EXPECT_EQ(cached.error().message, fresh.error().message) << what;
      return;
    }
    EXPECT_EQ(cached->instance, fresh->instance) << what;
    EXPECT_EQ(cached->host, fresh->host) << what;
    EXPECT_EQ(cached->txt, fresh->txt) << what;
  };
  same("as set up");
  r.shop.exec(
      "INSERT INTO settings VALUES ('store_name', 'Corner') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  same("named");
  EXPECT_TRUE(lan_service_description(kept)->txt[1].second.starts_with("Corner ")) << "a change after a round";
  r.shop.exec("UPDATE settings SET value = 'host' WHERE key = 'lan_sync_role'");
  r.shop.exec("UPDATE settings SET value = '" + lan_time_after(std::chrono::seconds(600)) +
              "' WHERE key = 'lan_sync_pairing_until'");
  same("pairable host");
  EXPECT_EQ(lan_service_description(kept)->txt[3].second, "1");
  r.shop.exec("UPDATE settings SET value = '" + lan_now() + "' WHERE key = 'lan_sync_pairing_until'");
  same("pairing ended");
  EXPECT_EQ(lan_service_description(kept)->txt[3].second, "0");
  r.shop.exec("DELETE FROM settings WHERE key = 'terminal_id'");
  same("no terminal id");
}

TEST(LanDiscovery, ReadingAdverts) {
  const std::string id = "0190abcd-0000-7000-8000-000000000001";
  auto peer = lan_peer_from_event(resolved(id, "10.0.0.5", host_txt(id)));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->endpoint, "10.0.0.5:43197");
  EXPECT_TRUE(peer->pairable);
  EXPECT_EQ(peer->display_name, "Shop");
  auto upper = host_txt(id);
  for (auto& [k, v] : upper)
    for (char& c : k) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lan_peer_from_event(resolved(id, "10.0.0.5", upper))->pairable) << "keys match in any case";
  for (auto [key, value] : {std::pair{"role", "client"}, std::pair{"protocol", "2"}, std::pair{"pairable", "0"}}) {
    auto txt = host_txt(id);
    for (auto& [k, v] : txt)
      if (k == key) v = value;
    EXPECT_FALSE(lan_peer_from_event(resolved(id, "10.0.0.5", txt))->pairable) << key;
  }
  auto v6 = resolved(id, "", host_txt(id));
  v6.ipv6 = {"fe80::1"};
  EXPECT_FALSE(lan_peer_from_event(v6)) << "IPv6 only is not listed";
  EXPECT_FALSE(lan_peer_from_event(resolved(id, "10.0.0.5", {{"display_name", "x"}}))) << "no terminal id";
  auto nameless = lan_peer_from_event(resolved(id, "10.0.0.5", {{"terminal_id", id}}));
  EXPECT_EQ(nameless->display_name, "Vorthane register");
}

TEST(LanDiscovery, ResolutionsMoveAPairedEndpointAndRemovalsDropOnlyTheirName) {
  Register r(false);
  const std::string a = "0190aaaa-0000-7000-8000-00000190abcd", b = "0190bbbb-0000-7000-8000-00000190abcd";
  r.shop.exec(
      "INSERT INTO lan_sync_peers(peer_terminal_id, endpoint, invite_id, secret, terminal_code, last_error, "
      "created_at) VALUES ('" +
      a + "', '10.0.0.1:43197', 'i', 's', 2, 'unreachable', 't')");
  handle_lan_discovery_event(r.app, resolved(a, "10.0.0.1", host_txt(a)));
  EXPECT_FALSE(take_lan_sync_wakeup(r.runtime)) << "the same address changes nothing";
  handle_lan_discovery_event(r.app, resolved(a, "10.0.0.9", host_txt(a)));
  EXPECT_TRUE(take_lan_sync_wakeup(r.runtime));
  EXPECT_EQ(r.shop.text("SELECT endpoint FROM lan_sync_peers"), "10.0.0.9:43197");
  EXPECT_EQ(r.shop.text("SELECT last_error FROM lan_sync_peers"), "<null>");
  // Two registers whose ids share the last eight digits: the second took the
  // responder's alternative name; removing one name drops only that entry.
  handle_lan_discovery_event(r.app, resolved(b, "10.0.0.7", host_txt(b), "V-0190abcd #2"));
  EXPECT_EQ(r.runtime.discovered.size(), 2u);
  MdnsEvent gone;
  gone.kind = MdnsEvent::Kind::Removed;
  gone.fullname = "V-0190abcd #2._vorthane-sync._tcp.local.";
  handle_lan_discovery_event(r.app, gone);
  ASSERT_EQ(r.runtime.discovered.size(), 1u);
  EXPECT_EQ(r.runtime.discovered.begin()->first, a);

  // The list holds at most 256 registers; known ones still move.
  for (int i = 0; i < 300; ++i) {
    std::string id = "x-" + std::to_string(1000 + i);
    handle_lan_discovery_event(r.app, resolved(id, "10.1.0.1", host_txt(id)));
  }
  EXPECT_EQ(r.runtime.discovered.size(), kMaxDiscoveredRegisters);
  handle_lan_discovery_event(r.app, resolved(a, "10.0.0.3", host_txt(a)));
  EXPECT_EQ(r.runtime.discovered.at(a).endpoint, "10.0.0.3:43197");

  // The command lists only pairable registers and never this one.
  handle_lan_discovery_event(r.app, resolved(r.terminal_id, "10.0.0.2", host_txt(r.terminal_id)));
  auto listed = get_discovered_peers(r.app, r.token);
  ASSERT_TRUE(listed) << listed.error().message;
  for (const json& p : *listed) EXPECT_NE(p["terminal_id"], r.terminal_id);
  EXPECT_EQ((*listed)[0].dump().substr(0, 15), R"({"display_name")") << "a plain object; keys sorted";
  r.grant.session->role = "manager";
  EXPECT_FALSE(get_discovered_peers(r.app, r.token));
}

// The advertisement reads pos.db on every LAN round. It reads beside a
// sale or a frontend transaction, but waits behind the file fence that the
// exit and re-encryption hold while they replace or remove the file, and
// then finds nothing to read.
TEST(LanDiscovery, AdvertisingWaitsOnlyWhilePosDbIsReplacedOrRemoved) {
  Register r(false);
  const auto db = r.shop.dir.path() / "pos.db";
  // The advertisement on a thread of its own while `held` is held: whether
  // it ended beside the holder or queued, and on which queue. before_release
  // runs while the holder still holds.
  struct Outcome {
    bool ended;
    size_t on_lock, on_fence;
  };
  auto advertise_while = [&](DbLock::Guard& held, const std::function<void()>& before_release) {
    std::atomic<bool> done = false;
    std::thread advert([&] {
      advertise_lan_register(r.app);
      done = true;
    });
    EXPECT_TRUE(vpos::testing::eventually([&] { return done || r.lock.waiting() > 0 || r.lock.fence_waiting() > 0; }))
        << "the advertisement neither ended nor queued";
    Outcome out{done, r.lock.waiting(), r.lock.fence_waiting()};
    before_release();
    held.release();
    advert.join();
    return out;
  };
  {
    auto sale = r.lock.write();
    EXPECT_TRUE(advertise_while(sale, [] {}).ended) << "it waited for the sale";
  }
  auto exiting = r.lock.write();
  r.lock.close_kept_connections(exiting, true);
  Outcome removing = advertise_while(exiting, [&] { std::filesystem::remove(db); });
  EXPECT_EQ(removing.on_fence, 1u) << "it queued behind the fence";
  EXPECT_FALSE(removing.ended) << "it read pos.db while the file was being removed";
  EXPECT_FALSE(std::filesystem::exists(db)) << "nothing opened the removed database again";
}

// This program loads libavahi-client and the embedded responder alike, and
// both define avahi_entry_group_free: freeing an embedded responder that
// published a service must run avahi-core's own. In a child process, so
// that a crash fails this test and not the whole suite.
TEST(LanMdns, AnEmbeddedResponderThatPublishedIsFreedByItsOwnLibrary) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto daemon = MdnsDaemon::create(MdnsOptions{true, "vorthane-freed"});
    if (!daemon) std::_Exit(2);
    std::promise<void> heard;
    std::once_flag once;
    const std::string type = "_vorthane-free._tcp.local.";
    if (!(*daemon)->browse(type, [&](const MdnsEvent& e) {
          if (e.kind == MdnsEvent::Kind::Resolved) std::call_once(once, [&] { heard.set_value(); });
        }))
      std::_Exit(3);
    MdnsService service{type, "V-freed", "vorthane-freed.local.", 4321, {{"protocol", "1"}}, ""};
    if (!(*daemon)->register_service(service)) std::_Exit(4);
    if (heard.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::_Exit(5);
    (*daemon)->shutdown();  // frees the entry group and the responder
    daemon->reset();
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
