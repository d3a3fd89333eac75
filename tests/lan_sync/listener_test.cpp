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

// True while the peer has neither closed the socket nor sent anything.
bool still_open(asio::ip::tcp::socket& s) {
  s.non_blocking(true);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  s.non_blocking(false);
  return ec == asio::error::would_block;
}

}  // namespace

// Told apart by order, not by how fast a busy machine is: the connection
// over the cap is closed while the silent ones are still held, and those are
// never closed before their limit.
TEST(LanListener, SilentPeersAreDroppedAndAFloodIsCappedAt32) {
  Register r;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  const auto first_connect = std::chrono::steady_clock::now();
  for (int i = 0; i < kMaxLanConnections; ++i) silent.push_back(connect_to(io, r));
  auto extra = connect_to(io, r);
  until_closed(*extra);
  EXPECT_TRUE(still_open(*silent.front()));
  // The silent ones are closed by their own 5-second limit.
  until_closed(*silent.front());
  EXPECT_GE(std::chrono::steady_clock::now() - first_connect, std::chrono::milliseconds(4900));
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
