// Arbitrary bytes through the LAN frame reader (over a socket pair), the
// record readers, the frame opener with a fixed key, and the discovery TXT
// and cloud-reply readers. A reader may refuse; it must not crash, and what
// it accepts must write back and read again to the same record.
#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lan_sync/discovery.hpp"
#include "lan_sync/frame_io.hpp"
#include "lan_sync/wire.hpp"
#include "sync_client/cloud_push.hpp"

using namespace vpos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = read_wire_message(text)) {
    auto again = write_wire_message(*m);
    if (again) {
      auto back = read_wire_message(*again);
      if (!back || *write_wire_message(*back) != *again) std::abort();
    }
  }
  if (auto f = read_encrypted_frame(text)) {
    static const std::vector<uint8_t> key(32, 7);
    (void)decode_encrypted_frame(*f, key);
  }
  if (auto h = read_pairing_handshake(text)) (void)write_pairing_handshake(*h);
  (void)read_lan_json(text);
  (void)read_sync_reply(std::string(text));

  // TXT entries: split the input at NUL bytes into key=value pairs.
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::Resolved;
  e.type = "_vorthane-sync._tcp.local.";
  e.fullname = "V-x._vorthane-sync._tcp.local.";
  e.host = "h.local.";
  e.ipv4 = {"10.0.0.2"};
  e.port = 43197;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i)
    if (i == size || data[i] == 0) {
      std::string entry(text.substr(start, i - start));
      size_t eq = entry.find('=');
      e.txt.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
      start = i + 1;
    }
  (void)lan_peer_from_event(e);

  // The frame reader over a real socket pair: the input is what the peer sent.
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  size_t sent = std::min<size_t>(size, 64 * 1024);
  boost::asio::write(a, boost::asio::buffer(data, sent));
  a.close();
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { (void)co_await read_lan_frame(b); }, boost::asio::detached);
  io.run();
  return 0;
}
