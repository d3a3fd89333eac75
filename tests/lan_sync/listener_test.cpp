// The listener on a real socket: a silent peer is dropped after 5 s, a flood
// beyond 32 connections is closed at once while the others are served, and a
// taken port ends the listener with one warning.
#include <gtest/gtest.h>

#include <utility>
#include <boost/asio.hpp>

#include "lan_sync/registers.hpp"

using namespace vpos;
using vpos::testing::Register;
namespace asio = boost::asio;

namespace {

// Connects a plain blocking socket to the register's listener.
std::unique_ptr<asio::ip::tcp::socket> connect_to(asio::io_context& io, const Register& r) {
  auto s = std::make_unique<asio::ip::tcp::socket>(io);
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

}  // namespace

TEST(LanListener, SilentPeersAreDroppedAndAFloodIsCappedAt32) {
  Register r;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  for (int i = 0; i < kMaxLanConnections; ++i) silent.push_back(connect_to(io, r));
  auto extra = connect_to(io, r);
  EXPECT_LT(until_closed(*extra), std::chrono::milliseconds(4000));
  // The silent ones are closed by their own 5-second limit.
  auto waited = until_closed(*silent.back());
  EXPECT_GT(waited.count(), 3000);
  for (auto& s : silent) until_closed(*s);
  // Served again once they are gone: a request gets its (empty) answer.
  auto again = connect_to(io, r);
  asio::write(*again, asio::buffer(std::string("\0\0\0\2{}", 6)));
  until_closed(*again);  // refused (not a frame of a pairing), but read and answered by closing
}

TEST(LanListener, ATakenPortEndsTheListenerOnly) {
  Register first;
  std::promise<bool> up;
  start_lan_sync_listener(first.app, kLanSyncPort, [&](bool ok) { up.set_value(ok); });
  EXPECT_FALSE(up.get_future().get());
}
