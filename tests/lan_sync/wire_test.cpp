// The LAN wire: frames over a real socket pair, the strict record readers,
// the writers' member order, and sealed frames and pairing codes checked
// against an independent implementation (Python's cryptography package).
#include <gtest/gtest.h>

#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <cstdio>
#include <thread>

#include "common/base64.hpp"
#include "lan_sync/frame_io.hpp"
#include "lan_sync/pairing_key.hpp"
#include "lan_sync/wire.hpp"

using namespace vpos;
namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;

namespace {

const std::string kScript = std::string(VORTHANE_SOURCE_DIR) + "/tests/lan_sync/independent_seal.py";

// Inside single quotes the shell takes everything literally, including the double quotes of JSON,
// but a single quote cannot appear there. Each one therefore closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Returns what the command printed, without its trailing newlines, so that it can be compared with
// a text built here. A command that cannot be started gives an empty string, which the caller's
// own checks have to catch.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now, so the command cannot be stuck on a full pipe
  // while pclose waits for it. A non-zero exit fails the test, but the output is still returned.
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A fixed 32-byte secret for each seed, wrapping at 256: seed 1 gives 1, 8, 15 and so on. Seeds 9
// and 10 differ in every byte.
std::vector<uint8_t> secret_bytes(uint8_t seed) {
  std::vector<uint8_t> s(32);
  for (int i = 0; i < 32; ++i) s[i] = uint8_t(seed + i * 7);
  return s;
}

// Runs one coroutine to its end on a private context.
template <class T>
T run_io(asio::io_context& io, asio::awaitable<T> work) {
  // The result waits in an optional, so T needs no default constructor. The coroutine refers to
  // out and work by reference, which holds because run() returns only when the context has no work
  // left.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
  // A context that has run out of work stays stopped, and a second run() on it would return at
  // once. Restarting lets one context serve several calls.
  io.restart();
  io.run();
  return std::move(*out);
}

// Two connected local sockets, with no port or address to collide on. The context is declared
// first because both sockets are built on it and must be destroyed before it.
struct Pair {
  asio::io_context io;
  local_socket a{io}, b{io};
  Pair() { asio::local::connect_pair(a, b); }
  // Writes bytes exactly as given, past write_lan_frame, so a test can send lengths that the
  // writer would never produce.
  void send_raw(const std::string& bytes) { asio::write(a, asio::buffer(bytes)); }
};

// The frame length as four bytes, most significant first: 100 becomes 00 00 00 64 in hexadecimal.
std::string be32(uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

}  // namespace

TEST(LanFrame, LengthsAndShortReads) {
  struct Case {
    const char* name;
    std::string bytes;   // written by the peer, who then closes
    std::string expect;  // payload or failure prefix
    bool ok;
  };
  // 33554433 is 32 * 1024 * 1024 + 1, the first length refused. The two zero bytes need their
  // explicit count, since a string built from a plain literal would end at the first zero.
  std::vector<Case> cases = {
      {"one byte", be32(1) + "{", "{", true},
      {"zero length", be32(0), "Invalid LAN sync frame size", false},
      {"over the limit", be32(33554433), "Invalid LAN sync frame size", false},
      {"two of four length bytes", std::string("\0\0", 2), "Read LAN frame length: ", false},
      {"100 announced, 50 sent", be32(100) + std::string(50, 'x'), "Read LAN sync frame: ", false},
  };
  for (const Case& c : cases) {
    Pair p;
    p.send_raw(c.bytes);
    // Bytes already written can still be read after the close, and then the reader meets the end
    // of the stream. Without the close, the two short cases would wait forever for the rest.
    p.a.close();
    auto r = run_io(p.io, read_lan_frame(p.b));
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*r, c.expect) << c.name;
    else EXPECT_TRUE(r.error().message.starts_with(c.expect)) << c.name << ": " << r.error().message;
  }
}

// Checks the limit from both sides: a payload of exactly kMaxLanFrame bytes passes through the
// writer and the reader, and one byte more is refused before even its length goes out.
TEST(LanFrame, LargestFrameRoundTripsAndOneMoreIsRefusedUnsent) {
  std::string big(kMaxLanFrame, 'a');
  big[0] = '{';
  Pair p;
  std::optional<Result<std::string>> got;
  // The other end has to be drained while the writer runs: a payload this large does not fit in
  // the socket's buffers, so writing first and reading afterwards on one thread would block
  // forever. The length is decoded by hand here, so the writer is checked without relying on
  // read_lan_frame.
  std::thread reader([&] {
    asio::io_context io2;
    // The reader needs its own context; reuse b through a blocking read.
    uint8_t len[4];
    asio::read(p.b, asio::buffer(len, 4));
    // Each byte is widened before its shift; as a plain int, a high first byte would be shifted
    // into the sign bit.
    uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
    std::string body(n, '\0');
    asio::read(p.b, asio::buffer(body));
    got = body;
  });
  auto w = run_io(p.io, write_lan_frame(p.a, big));
  // Joined before any ASSERT, because an ASSERT returns from the test on failure and destroying a
  // thread that is still joinable ends the process.
  reader.join();
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big);

  // Written and read back through read_lan_frame too.
  Pair q;
  std::thread writer([&] {
    asio::write(q.a, asio::buffer(be32(uint32_t(big.size()))));
    asio::write(q.a, asio::buffer(big));
  });
  auto r = run_io(q.io, read_lan_frame(q.b));
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), big.size());

  Pair over;
  auto refused = run_io(over.io, write_lan_frame(over.a, std::string(kMaxLanFrame + 1, 'a')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "LAN sync message exceeds the 32 MB limit");
  // Closing the sender lets the read below finish: it gets zero bytes and an end-of-stream error
  // if nothing was written, or one byte if anything was. The overload with an error code is needed
  // because the other one throws at the end of the stream.
  over.a.close();
  boost::system::error_code ec;
  char c;
  EXPECT_EQ(asio::read(over.b, asio::buffer(&c, 1), ec), 0u) << "nothing was sent";
}

// The 4 length bytes and the 16 bytes of body go out in 20 separate writes, so the reader must
// keep collecting until it has the announced count. The body comes back as it is: framing does not
// look at the kind.
TEST(LanFrame, SlowTrickleIsReadWhole) {
  Pair p;
  std::string body = R"({"kind":"hello"})";
  std::thread writer([&] {
    std::string all = be32(uint32_t(body.size())) + body;
    for (char c : all) {
      asio::write(p.a, asio::buffer(&c, 1));
      std::this_thread::yield();
    }
  });
  auto r = run_io(p.io, read_lan_frame(p.b));
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, body);
}

// msg wraps a tail in an otherwise valid sync message, so each such case turns on the members in
// its tail.
TEST(LanWire, StrictReaderCases) {
  auto msg = [](const std::string& tail) { return R"({"kind":"sync","terminal_id":"T",)" + tail + "}"; };
  struct Case {
    std::string text;
    bool ok;
  };
  // Sequence numbers must be written as integers within int64: 9223372036854775807 passes and one
  // more refuses, as does 1e2 although it equals 100. Member order is free and unknown members are
  // ignored, but a record's own member that is missing, repeated or of the wrong type refuses the
  // message. Free values such as payload and the rows of a page may repeat a name. Spaces may
  // follow the message, other text may not.
  std::vector<Case> cases = {
      {msg(R"("last_received_seq":-5,"events":[])"), true},
      {msg(R"("last_received_seq":1.5,"events":[])"), false},
      {msg(R"("last_received_seq":"5","events":[])"), false},
      {msg(R"("last_received_seq":9223372036854775808,"events":[])"), false},
      {msg(R"("last_received_seq":9223372036854775807,"events":[])"), true},
      {msg(R"("last_received_seq":1e2,"events":[])"), false},
      {msg(R"("last_received_seq":1,"events":[],"extra":{"x":1,"x":2})"), true},
      {msg(R"("last_received_seq":1)"), false},
      {R"({"kind":"ping","terminal_id":"T"})", false},
      {R"({"terminal_id":"T"})", false},
      {R"({"kind":"pair"})", false},
      {R"({"kind":"pair","terminal_id":"T","terminal_id":"U"})", false},
      {R"({"terminal_id":"T","kind":"pair"})", true},
      {R"({"kind":"pair","terminal_id":null})", false},
      {R"({"kind":"pair","terminal_id":"T"}  )", true},
      {R"({"kind":"pair","terminal_id":"T"} x)", false},
      {R"({"kind":"pair_accepted","terminal_id":"T","terminal_code":2,"host_terminal_code":1,"cutoff_seq":0,"tables":[]})",
       false},
      // The snapshot's pages: every member required, each of its type.
      {R"({"kind":"pair_snapshot","terminal_id":"T","terminal_code":2,"host_terminal_code":1,"cutoff_seq":0,"snapshot_id":"s","row_count":9})",
       true},
      {R"({"kind":"pair_snapshot","terminal_id":"T","terminal_code":2,"host_terminal_code":1,"cutoff_seq":0,"snapshot_id":"s"})",
       false},
      {R"({"kind":"snapshot_page","terminal_id":"T","snapshot_id":"s","table":"sales","after":-1})", true},
      {R"({"kind":"snapshot_page","terminal_id":"T","snapshot_id":"s","table":"sales"})", false},
      {R"({"kind":"snapshot_rows","terminal_id":"T","snapshot_id":"s","table":"sales","rows":[{"a":1,"a":2}],"last":3,"complete":false})",
       true},
      {R"({"kind":"snapshot_rows","terminal_id":"T","snapshot_id":"s","table":"sales","rows":[],"last":3,"complete":0})",
       false},
      {R"({"kind":"snapshot_rows","terminal_id":"T","snapshot_id":"s","table":"sales","rows":{},"last":3,"complete":true})",
       false},
      {R"({"kind":"snapshot_rows","terminal_id":"T","snapshot_id":"s","table":"sales","rows":[],"last":3,"complete":true,"complete":true})",
       false},
      {R"({"kind":"snapshot_expired","terminal_id":"T","snapshot_id":"s"})", true},
      {R"({"kind":"snapshot_expired","terminal_id":"T"})", false},
      // An event member given twice refuses; inside payload the last wins.
      {msg(R"("last_received_seq":1,"events":[{"seq":1,"seq":2,"event_id":"e","origin_terminal_id":"o","entity":"sale","record_id":"r","op":"upsert","payload":{},"created_at":"c"}])"),
       false},
      {msg(R"("last_received_seq":1,"events":[{"seq":1,"event_id":"e","origin_terminal_id":"o","entity":"sale","record_id":"r","op":"upsert","payload":{"b":1,"b":2},"created_at":"c"}])"),
       true},
      {msg(R"("last_received_seq":1,"events":[{"seq":1,"event_id":"e","origin_terminal_id":"o","entity":"sale","record_id":"r","op":"upsert","created_at":"c"}])"),
       false},
  };
  for (const Case& c : cases) {
    auto r = read_wire_message(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().message);
  }
  // Well-formed JSON under an unknown member, which the cases above show is otherwise ignored.
  // Only its 200 levels of nesting make the reader refuse it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(read_wire_message(msg(R"("last_received_seq":1,"events":[],"x":)" + deep)));
}

// Record members come out in a fixed order whatever order they were read or set in, while free
// JSON inside them is sorted by name. The expected texts are compared whole, so a change of order
// fails here.
TEST(LanWire, WritersKeepRecordOrderAndSortFreeValues) {
  WireMessage m;
  m.kind = WireKind::PairAccepted;
  m.terminal_id = "H";
  m.terminal_code = 2;
  m.host_terminal_code = 1;
  m.cutoff_seq = 7;
  m.tables = json::parse(R"({"sales":[{"z":1,"a":2}],"categories":[]})");
  EXPECT_EQ(*write_wire_message(m),
            R"({"kind":"pair_accepted","terminal_id":"H","terminal_code":2,"host_terminal_code":1,"cutoff_seq":7,)"
            R"("tables":{"categories":[],"sales":[{"a":2,"z":1}]}})");
  // The members arrive in reverse order and payload gives b twice. Written again, they are back in
  // record order, with payload sorted and the last b, 3, kept.
  auto read = read_wire_message(R"({"events":[{"created_at":"c","payload":{"b":1,"a":2,"b":3},"op":"upsert",)"
                                R"("record_id":"r","entity":"sale","origin_terminal_id":"o","event_id":"e","seq":3}],)"
                                R"("last_received_seq":0,"terminal_id":"T","kind":"sync"})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*write_wire_message(*read),
            R"({"kind":"sync","terminal_id":"T","last_received_seq":0,"events":[{"seq":3,"event_id":"e",)"
            R"("origin_terminal_id":"o","entity":"sale","record_id":"r","op":"upsert","payload":{"a":2,"b":3},)"
            R"("created_at":"c"}]})");
  // complete is never set here, yet it is written as false: a page does not claim to be the last
  // one unless told to.
  WireMessage rows;
  rows.kind = WireKind::SnapshotRows;
  rows.terminal_id = "H";
  rows.snapshot_id = "s";
  rows.table = "sales";
  rows.rows = json::parse(R"([{"z":1,"a":"x"},{"b":null}])");
  rows.last = 42;
  EXPECT_EQ(*write_wire_message(rows), R"({"kind":"snapshot_rows","terminal_id":"H","snapshot_id":"s","table":"sales",)"
                                       R"("rows":[{"a":"x","z":1},{"b":null}],"last":42,"complete":false})");
  auto back = read_wire_message(*write_wire_message(rows));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->rows, rows.rows);
  EXPECT_EQ(back->last, 42);
  EXPECT_FALSE(back->complete);
  // Empty handshake fields are left out of the text, so a rejection carries just its kind and
  // message.
  PairingHandshake h{HandshakeKind::Rejected, "", "", "", "", "No"};
  EXPECT_EQ(*write_pairing_handshake(h), R"({"kind":"rejected","message":"No"})");
  // The byte ff cannot occur in UTF-8, so the message has no JSON form. The writer returns an
  // error instead of throwing, and sealing passes that error on under its own prefix.
  m.terminal_id = "\xff";
  auto bad = write_wire_message(m);
  ASSERT_FALSE(bad);
  auto sealed = encode_encrypted_frame("i", secret_bytes(1), m);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().message.starts_with("Encode sync message: "));
}

// Starts from one good frame and spoils it in different ways. The exact messages show which check
// answered, so reordering the checks in decode_encrypted_frame can fail this test.
TEST(LanWire, OpeningFramesInOrderOfChecks) {
  auto secret = secret_bytes(9);
  WireMessage m;
  m.kind = WireKind::Pair;
  m.terminal_id = "T";
  auto payload = encode_encrypted_frame("inv", secret, m);
  ASSERT_TRUE(payload);
  auto frame = read_encrypted_frame(*payload);
  ASSERT_TRUE(frame);
  // 12 nonce bytes make 16 base64url characters, with no padding.
  EXPECT_EQ(frame->nonce.size(), 16u);
  // The same message under the same secret is sealed again: each sealing takes a new nonce, so the
  // ciphertext differs too.
  auto again = read_encrypted_frame(*encode_encrypted_frame("inv", secret, m));
  EXPECT_NE(again->nonce, frame->nonce);
  EXPECT_NE(again->ciphertext, frame->ciphertext);
  EXPECT_EQ(decode_encrypted_frame(*frame, secret)->terminal_id, "T");

  // Every change is made to a fresh copy of the good frame, so the expectations do not depend on
  // one another.
  auto with = [&](auto change) {
    EncryptedFrame f = *frame;
    change(f);
    auto r = decode_encrypted_frame(f, secret);
    return r ? std::string("ok") : r.error().message;
  };
  // Padding is refused, and so are + and /, which belong to the standard base64 alphabet and not
  // to the URL one.
  EXPECT_EQ(with([](EncryptedFrame& f) { f.nonce.back() = '='; }), "Malformed sync nonce");
  EXPECT_EQ(with([](EncryptedFrame& f) { f.nonce[0] = '+'; }), "Malformed sync nonce");
  EXPECT_EQ(with([](EncryptedFrame& f) { f.nonce[0] = '/'; }), "Malformed sync nonce");
  // 15 characters are valid base64url but hold 90 bits, which is 11 whole bytes and not 12, so the
  // complaint is about length and not about form.
  EXPECT_EQ(with([](EncryptedFrame& f) { f.nonce = "AAAAAAAAAAAAAAA"; }), "Malformed sync nonce length");
  // Two faults at once: the ciphertext's is the one reported, so its text is decoded before the
  // nonce's length is checked.
  EXPECT_EQ(with([](EncryptedFrame& f) {
              f.nonce = "AAAAAAAAAAAAAAA";
              f.ciphertext += "=";
            }),
            "Malformed encrypted sync frame");
  // The replacement always differs from the character it replaces and stays in the alphabet, so
  // decoding succeeds and only authentication can fail.
  EXPECT_EQ(with([](EncryptedFrame& f) { f.ciphertext[3] = f.ciphertext[3] == 'A' ? 'B' : 'A'; }),
            "LAN peer authentication failed");
  // Four characters decode to three bytes, too short for any sealed message; this is reported like
  // a failed authentication, not as a malformed frame.
  EXPECT_EQ(with([](EncryptedFrame& f) { f.ciphertext = "AAAA"; }), "LAN peer authentication failed");
  // The seal does not cover the invite id, so the frame still opens with the right secret. The id
  // only labels the frame.
  EXPECT_EQ(with([](EncryptedFrame& f) { f.invite_id = "other"; }), "ok");
  auto wrong = decode_encrypted_frame(*frame, secret_bytes(10));
  EXPECT_EQ(wrong.error().message, "LAN peer authentication failed");
}

// Checks both directions, since a mistake shared by our sealing and opening would cancel out in a
// round trip of our own.
TEST(LanWire, SealedFramesAgreeWithAnIndependentImplementation) {
  auto secret = secret_bytes(3);
  std::string secret_text = base64url_encode(secret);
  WireMessage m;
  m.kind = WireKind::Sync;
  m.terminal_id = "T";
  m.last_received_seq = 4;
  LanEvent e{5, "e", "T", "sale", "r", "upsert", json::parse(R"({"id":"r","total":100})"), "2026-01-01T00:00:00Z"};
  m.events.push_back(e);
  // Ours opened there.
  auto ours = encode_encrypted_frame("inv", secret, m);
  ASSERT_TRUE(ours);
  // The script prints the plaintext it recovered, which must equal our writer's text byte for
  // byte.
  EXPECT_EQ(run("/usr/bin/python3 " + kScript + " open " + secret_text + " " + shell_quote(*ours)),
            *write_wire_message(m));
  // Theirs opened here.
  std::string theirs =
      run("/usr/bin/python3 " + kScript + " seal " + secret_text + " inv " + shell_quote(*write_wire_message(m)));
  auto frame = read_encrypted_frame(theirs);
  ASSERT_TRUE(frame) << theirs;
  auto opened = decode_encrypted_frame(*frame, secret);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->events.at(0).payload["total"], 100);
}

// The script plays the other side with a fixed private key, while ours is new on every run. Given
// our public key and the three ids, it prints its public key, the derived key and the code, one
// per line.
TEST(LanPairingKey, BothSidesOfOneExchangeShowTheSameCode) {
  auto mine = x25519_generate();
  ASSERT_TRUE(mine);
  const std::string their_private = "a8abababababababababababababababababababababababababababababab6b";
  const std::string a = "0190aaaa-0000-7000-8000-000000000001", b = "0190bbbb-0000-7000-8000-000000000002",
                    c = "0190cccc-0000-7000-8000-000000000003";
  std::string out = run("/usr/bin/python3 " + kScript + " pair " + their_private + " " +
                        base64url_encode(mine->public_key.data(), 32) + " " + a + " " + b + " " + c);
  std::vector<std::string> lines;
  // The bound is inclusive because run() strips the final newline, so the last line ends at the
  // end of the text. Empty output gives a single empty line, which the count below rejects.
  for (size_t at = 0; at <= out.size();) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  auto their_public = base64url_decode(lines[0]);
  // The size is checked before the copy, which would otherwise run past the 32 bytes of pub.
  ASSERT_TRUE(their_public && their_public->size() == 32);
  Bytes32 pub;
  std::copy(their_public->begin(), their_public->end(), pub.begin());
  auto shared = x25519_shared_secret(*mine, pub);
  ASSERT_TRUE(shared);
  Bytes32 key = lan_pairing_key(*shared, a, b, c);
  EXPECT_EQ(base64url_encode(key.data(), 32), lines[1]);
  EXPECT_EQ(pairing_verification_code(key), lines[2]);
  // The other order of the texts is another key.
  EXPECT_NE(lan_pairing_key(*shared, b, a, c), key);
  // A small-order public key gives no usable secret.
  auto zero = x25519_shared_secret(*mine, Bytes32{});
  // Both outcomes are accepted: an error, or a secret of all zeros. The secret is looked at only
  // when there is one.
  EXPECT_TRUE(!zero || all_zero(*zero));
}

// A code such as 4217 has to read 004217, since people compare the two screens digit by digit.
TEST(LanPairingKey, CodeKeepsLeadingZeros) {
  // Search a key whose code is below 100,000: the text stays six digits.
  Bytes32 key{};
  // The counter is spread over the key's first three bytes, low byte first, so every try is a
  // different key. The length is checked on every try, and the search ends at the first code that
  // starts with 0.
  for (int i = 0; i < 100000; ++i) {
    key[0] = uint8_t(i);
    key[1] = uint8_t(i >> 8);
    key[2] = uint8_t(i >> 16);
    std::string code = pairing_verification_code(key);
    ASSERT_EQ(code.size(), 6u);
    if (code[0] == '0') return;
  }
  FAIL() << "no code below 100000 found";
}
