// The listener on a real socket: silent connections are dropped after the
// first-bytes limit, one address holds only its own share, a flood from one
// host or from many leaves a paired register room to sync, a taken port
// ends the listener with one warning, and a register's listener ends with it.
#include <gtest/gtest.h>
#include <poll.h>

#include <utility>
#include <boost/asio.hpp>

#include <atomic>
#include <thread>

#include "lan_sync/connection_room.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/registers.hpp"
#include "lan_sync/sync_rounds.hpp"
#include "support/eventually.hpp"

using namespace vpos;
using vpos::testing::Register;
namespace asio = boost::asio;

namespace {

// Connects a plain blocking socket from `from` to the register's listener.
std::unique_ptr<asio::ip::tcp::socket> connect_to(asio::io_context& io, const Register& r, const std::string& from) {
  auto s = std::make_unique<asio::ip::tcp::socket>(io);
  s->open(asio::ip::tcp::v4());
  s->bind({asio::ip::make_address(from), 0});
  s->connect({asio::ip::make_address(r.address), kLanSyncPort});
  return s;
}

// Blocks until the peer closes; returns how long that took.
std::chrono::milliseconds until_closed(asio::ip::tcp::socket& s) {
  auto start = std::chrono::steady_clock::now();
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// True while the peer has neither closed the socket nor sent anything.
bool still_open(asio::ip::tcp::socket& s) {
  s.non_blocking(true);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  s.non_blocking(false);
  return ec == asio::error::would_block;
}

// Keeps kMaxLanConnections + 8 silent connections open to the register,
// from the given sources in turn, until it is destroyed: one the listener
// closes is opened again, at once when it had been held, a little later
// when it was refused (a few hundred connections a second in all).
struct Flood {
  Flood(const Register& target, std::vector<std::string> sources) : sources_(std::move(sources)) {
    thread_ = std::thread([this, &target] { run(target); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Connections the listener closed at once, since the start.
  std::atomic<int> refused{0};

 private:
  void run(const Register& target) {
    using Clock = std::chrono::steady_clock;
    asio::io_context io;
    const size_t slots = kMaxLanConnections + 8;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held(slots);
    std::vector<Clock::time_point> opened(slots), next(slots, Clock::now());
    while (!stop_) {
      for (size_t i = 0; i < slots && !stop_; ++i) {
        if (held[i] && !still_open(*held[i])) {
          const bool at_once = Clock::now() - opened[i] < kLanFirstBytesLimit / 2;
          if (at_once) ++refused;
          next[i] = Clock::now() + (at_once ? std::chrono::milliseconds(100) : std::chrono::milliseconds(0));
          held[i].reset();
        }
        if (!held[i] && Clock::now() >= next[i]) {
          boost::system::error_code ec;
          auto s = std::make_unique<asio::ip::tcp::socket>(io);
          s->open(asio::ip::tcp::v4(), ec);
          s->bind({asio::ip::make_address(sources_[i % sources_.size()]), 0}, ec);
          s->connect({asio::ip::make_address(target.address), kLanSyncPort}, ec);
          if (!ec) {
            held[i] = std::move(s);
            opened[i] = Clock::now();
          }
        }
      }
      // Until the listener closes one, or a refused one may be opened again.
      std::vector<pollfd> fds;
      for (auto& s : held)
        if (s) fds.push_back({s->native_handle(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 10);
    }
  }
  std::vector<std::string> sources_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void outbox_category(Register& r, const std::string& id) {
  r.shop.exec("INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) VALUES ('category', '" + id +
              "', 'upsert', json_object('id', '" + id + "', 'name', '" + id +
              "', 'sort_order', 0, 'created_at', 't', "
              "'updated_at', 't'), 't')");
}

}  // namespace

// Told apart by order, not by how fast a busy machine is: the connection
// past one address's share is closed while the silent ones are still held,
// those are never closed before the first-bytes limit, and another address
// has its own share meanwhile.
TEST(LanListener, SilentPeersAreDroppedAndOneAddressHoldsItsShare) {
  Register r;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  const auto first_connect = std::chrono::steady_clock::now();
  for (int i = 0; i < kLanConnectionsPerAddress; ++i) silent.push_back(connect_to(io, r, "127.0.3.1"));
  auto extra = connect_to(io, r, "127.0.3.1");
  until_closed(*extra);
  EXPECT_TRUE(still_open(*silent.front()));
  auto other = connect_to(io, r, "127.0.3.2");
  EXPECT_TRUE(still_open(*other));
  // The silent ones are closed by the first-bytes limit.
  until_closed(*silent.front());
  EXPECT_GE(std::chrono::steady_clock::now() - first_connect, kLanFirstBytesLimit - std::chrono::milliseconds(100));
  for (auto& s : silent) until_closed(*s);
  // Served again once they are gone: a request is read and answered by closing.
  auto again = connect_to(io, r, "127.0.3.1");
  asio::write(*again, asio::buffer(std::string("\0\0\0\2{}", 6)));
  until_closed(*again);
}

// A host that keeps the listener as full as it lets it, from one address or
// from many, while a paired register syncs: the register's changes arrive
// and its round records no error.
TEST(LanListener, AFloodLeavesRoomForAPairedRegistersSync) {
  struct Case {
    const char* what;
    std::vector<std::string> sources;
  } cases[] = {{"one address", {"127.0.4.1"}}, {"many addresses", {}}};
  for (int i = 1; i <= 40; ++i) cases[1].sources.push_back("127.0.5." + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Register host, joiner;
    auto code = create_invite(host.app, host.token);
    ASSERT_TRUE(code) << code.error().message;
    ASSERT_TRUE(pair_peer(joiner.app, host.endpoint(), code->get<std::string>(), joiner.token));
    Flood flood(host, c.sources);
    ASSERT_TRUE(vpos::testing::eventually([&] { return flood.refused > 0; })) << "the flood never filled its room";
    for (int round = 0; round < 3; ++round) {
      const std::string id = "flood-" + std::to_string(round);
      outbox_category(joiner, id);
      ASSERT_TRUE(run_lan_sync_round(joiner.app));
      EXPECT_EQ(joiner.shop.text("SELECT last_error FROM lan_sync_peers"), "<null>");
      EXPECT_EQ(host.shop.text("SELECT name FROM categories WHERE id='" + id + "'"), id);
    }
  }
}

// The shares, on the room alone: per address, for unpaired addresses, in
// all, and the paired addresses known from stored endpoints.
TEST(LanListener, TheRoomSharesConnectionsOut) {
  auto room = std::make_shared<LanConnectionRoom>();
  auto at = [](const std::string& a) { return asio::ip::make_address(a); };
  room->know_paired_endpoints({"10.0.0.9:43197", "[fd00::9]:43197", "not an endpoint"});
  std::vector<LanConnectionRoom::Place> held;
  auto take = [&](const std::string& a) {
    auto p = room->take(at(a));
    if (p) held.push_back(std::move(*p));
    return p.has_value();
  };
  for (int i = 0; i < kLanConnectionsPerAddress; ++i) EXPECT_TRUE(take("10.0.1.1"));
  EXPECT_FALSE(take("10.0.1.1")) << "past one address's share";
  EXPECT_FALSE(take("::ffff:10.0.1.1")) << "the same address, mapped into IPv6";
  int unpaired = kLanConnectionsPerAddress;
  for (int n = 2; unpaired < kMaxLanConnections - kLanRoomForPairedPeers; ++n, ++unpaired)
    EXPECT_TRUE(take("10.0.1." + std::to_string(n)));
  EXPECT_FALSE(take("10.0.2.1")) << "past the room of unpaired addresses";
  EXPECT_TRUE(take("10.0.0.9"));
  EXPECT_TRUE(take("fd00::9"));
  for (int n = 10; n < 18; ++n) room->know_paired(at("10.0.0." + std::to_string(n)));
  while (int(held.size()) < kMaxLanConnections - 1) ASSERT_TRUE(take("10.0.0." + std::to_string(10 + held.size() % 8)));
  EXPECT_TRUE(take("10.0.0.9"));
  EXPECT_FALSE(take("10.0.0.9")) << "past the room in all";
  held.erase(held.begin());  // one of 10.0.1.1's places comes back
  EXPECT_TRUE(take("10.0.1.1"));
}

TEST(LanListener, ATakenPortEndsTheListenerOnly) {
  Register first;
  std::promise<bool> up;
  start_lan_sync_listener(first.app, kLanSyncPort, [&](bool ok) { up.set_value(ok); });
  EXPECT_FALSE(up.get_future().get());
}

// A register's listener goes with it, before the DbLock it points at: the
// next register on the same address binds it again.
TEST(LanListener, GoesWithItsRegister) {
  int n = Register::next_address();
  { Register gone(n, true); }
  EXPECT_NO_THROW(Register(n, true));
}
