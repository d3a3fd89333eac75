// A peer that accepts the connection and then neither reads nor answers:
// the requesting register's exchanges end on their own time limits, the
// write of a request included. Without that bound a sync round whose large
// batch fills the socket buffers would wait for ever, and a pairing command
// would keep DbLock held behind it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/base64.hpp"
#include "lan_sync/exchange.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/registers.hpp"

using namespace vpos;
using vpos::testing::Register;
namespace asio = boost::asio;

namespace {

// Accepts every connection on 127.0.0.N at the LAN sync port and keeps it
// open without reading a byte, until the test ends.
struct DeafPeer {
  asio::io_context io;
  std::string address = "127.0.0." + std::to_string(Register::next_address());
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address(address), kLanSyncPort}};
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  std::thread thread;

  DeafPeer() {
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~DeafPeer() {
    asio::post(io, [this] {
      acceptor.close();
      held.clear();
    });
    thread.join();
  }
  void accept() {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    auto& ref = *s;
    acceptor.async_accept(ref, [this, s = std::move(s)](boost::system::error_code ec) mutable {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  }
  std::string endpoint() const { return address + ":" + std::to_string(kLanSyncPort); }
};

}  // namespace

TEST(LanPeerLimits, APeerThatNeverReadsOrAnswersEndsTheExchange) {
  DeafPeer deaf;
  Register joiner(false);

  // A sync request far larger than both sockets' buffers: the write itself
  // stalls, and the reply's 15 s end it.
  WireMessage big;
  big.kind = WireKind::Sync;
  big.terminal_id = joiner.terminal_id;
  LanEvent e{1,
             "e1",
             joiner.terminal_id,
             "category",
             "c1",
             "upsert",
             json{{"id", "c1"}, {"name", std::string(16 << 20, 'x')}},
             "2026-01-01T00:00:00Z"};
  big.events.push_back(std::move(e));
  const std::string secret = base64url_encode(std::string(32, '\x07'));
  auto sync = std::async(std::launch::async,
                         [&] { return exchange_with_peer(joiner.app, deaf.endpoint(), "inv", secret, big); });

  // The approval hello to a discovered register that stays silent: 10 s.
  {
    std::lock_guard l(joiner.runtime.peers_mutex);
    joiner.runtime.discovered["host"] = LanDiscoveredPeer{"host", "Host", deaf.endpoint(), true, ""};
  }
  auto hello = request_pairing(joiner.app, "host", joiner.token);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().message, "The discovered register did not respond");
  // The command let go of DbLock when it gave up.
  EXPECT_TRUE(joiner.lock.try_write_for(std::chrono::milliseconds(0)).has_value());

  auto synced = sync.get();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message, "LAN peer response timed out");
}
