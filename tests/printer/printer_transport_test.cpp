#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "printer/printer_commands.hpp"
#include "printer/test_receipts.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 8, int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string target() const { return "tcp://127.0.0.1:" + std::to_string(port); }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

std::vector<uint8_t> read_all(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The printer time-outs for a test: generous unless the test is about one
// of them, so a busy machine never turns a send that works into a failure.
PrinterTimeouts bounds(std::chrono::milliseconds connect = 30s, std::chrono::milliseconds send = 30s,
                       std::chrono::milliseconds total = 120s) {
  return PrinterTimeouts{connect, send, total};
}

// Sends until the FIFO's reader has opened its end (the send fails with
// ENXIO before that), for at most a generous minute.
Result<void> send_once_read(const std::filesystem::path& fifo, const std::vector<uint8_t>& data) {
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    auto r = send_to_printer(fifo.string(), data, bounds());
    if (r || r.error().message != "Printer write: No such device or address" || Clock::now() > deadline) return r;
    std::this_thread::sleep_for(5ms);
  }
}

std::string receipt_json(bool cash = true) {
  json doc{{"store_name", "Shop"},
           {"receipt_no", 5},
           {"cashier", "Mona"},
           {"items", json::array({{{"title", "Tea"}, {"qty_text", "1"}, {"line_total_minor", 1500}}})},
           {"subtotal_minor", 1500},
           {"discount_minor", 0},
           {"tax_minor", 0},
           {"total_minor", 1500},
           {"payments", json::array({{{"method_text", cash ? "Cash" : "Card"}, {"amount_minor", 1500}}})}};
  return doc.dump();
}

// A printer on loopback that takes one connection and reads it to its end;
// after join() the bytes it got are in got.
struct OneConnectionPrinter {
  Listener l;
  std::vector<uint8_t> got;
  std::thread server{[this] {
    int c = ::accept(l.fd, nullptr, nullptr);
    got = read_all(c);
    ::close(c);
  }};
  void join() { server.join(); }
};

TEST(PrinterTcp, SendsEveryByteExactly) {
  OneConnectionPrinter printer;
  const auto data = pattern(3 * 1024 * 1024 + 17);
  auto r = send_to_printer(printer.l.target(), data, bounds());
  printer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(printer.got, data);
}

TEST(PrinterTcp, HostNameTriesEveryResolvedAddress) {
  // "localhost" may resolve to ::1 first, where nothing listens; the IPv4
  // address after it must still get the bytes.
  OneConnectionPrinter printer;
  auto r = kick_cash_drawer("tcp://localhost:" + std::to_string(printer.l.port), bounds());
  if (!r) {
    // unblock the server thread before failing
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(printer.l.port);
    // Best effort: the assertion below reports what went wrong.
    (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
  }
  printer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(printer.got, (std::vector<uint8_t>{0x1B, 0x70, 0x00, 0x19, 0xFA}));
}

// How a send to a slow printer ended, and how long it took.
struct TimedSend {
  Result<void> result;
  Clock::duration took;
};

// Sends 64 MiB to a listener with a small receive buffer whose one
// connection serve(connection, done) handles; done is set once the send has
// ended, and the connection is closed after serve returns.
TimedSend send_to_slow_printer(const std::function<void(int, const std::atomic<bool>&)>& serve,
                               PrinterTimeouts timeouts) {
  Listener l(8, 4096);
  std::atomic<bool> done{false};
  std::thread server([&] {
    int c = ::accept(l.fd, nullptr, nullptr);
    serve(c, done);
    ::close(c);
  });
  const auto start = Clock::now();
  auto r = send_to_printer(l.target(), pattern(64 * 1024 * 1024), timeouts);
  TimedSend out{std::move(r), Clock::now() - start};
  done = true;
  done.notify_all();
  server.join();
  return out;
}

TEST(PrinterTcp, ListenerThatNeverReadsFailsAfterTheSendTimeout) {
  auto [r, took] = send_to_slow_printer([](int, const std::atomic<bool>& done) { done.wait(false); },
                                        bounds(1000ms, 300ms, 20000ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Printer write: Resource temporarily unavailable");
  EXPECT_LT(took, 20s);  // the send time-out ended it, not the bound on the whole send
}

TEST(PrinterTcp, WholeSendIsBoundedEvenWhileBytesTrickle) {
  // Every write makes progress well within the send time-out; only the bound
  // on the whole send stops it.
  auto [r, took] = send_to_slow_printer(
      [](int c, const std::atomic<bool>& done) {
        uint8_t buf[2048];
        while (!done && ::read(c, buf, sizeof buf) > 0) std::this_thread::sleep_for(5ms);
      },
      bounds(1000ms, 2000ms, 600ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Printer write: ")) << r.error().message;
  EXPECT_LT(took, 60s);  // trickling the whole 64 MiB would take minutes
}

TEST(PrinterTcp, RefusedPort) {
  uint16_t port;
  {
    Listener l;
    port = l.port;
  }  // closed: nothing listens there now
  auto r = kick_cash_drawer("tcp://127.0.0.1:" + std::to_string(port), bounds());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Printer connect: Connection refused");
}

TEST(PrinterTcp, UnansweredConnectTimesOut) {
  // A listener whose accept queue is full drops further SYNs, so a connect
  // to it hangs like one to a switched-off printer.
  Listener l(0);
  std::vector<int> fillers;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.port);
  for (int i = 0; i < 3; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Non-blocking: the poll below waits for one of them to be connected.
    (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  // The queue is full once one of them is connected.
  std::vector<pollfd> waits;
  for (int s : fillers) waits.push_back(pollfd{s, POLLOUT, 0});
  ASSERT_GT(::poll(waits.data(), waits.size(), 60000), 0);
  const auto start = Clock::now();
  auto r = kick_cash_drawer(l.target(), bounds(400ms));
  const auto took = Clock::now() - start;
  for (int s : fillers) ::close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Printer connect: Connection timed out");
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 30s);  // the connect time-out ended it, not the default bound
}

TEST(PrinterTarget, BadTargets) {
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"", "No printer target configured"},
      {"   ", "No printer target configured"},
      {" \t\u00A0", "No printer target configured"},
      {"tcp://", "Printer connect: invalid socket address"},
      {"tcp://printer.local", "Printer connect: invalid socket address"},
      {"tcp://127.0.0.1:99999", "Printer connect: invalid port value"},
      {"tcp://printer.local:", "Printer connect: invalid port value"},
      {"tcp://printer.local:91a", "Printer connect: invalid port value"},
      {"tcp://[::1]:x", "Printer connect: invalid port value"},
      {"TCP://127.0.0.1:9100", "Printer write: The file path must be absolute"},  // not the prefix: a path
      {std::string("/tmp/printer\0.bin", 17), "Printer write: The file path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = kick_cash_drawer(c.target, bounds());
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message, c.error) << c.target;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/printer"));
}

TEST(PrinterPath, FileTargets) {
  vpos::testing::TempDir dir;
  const auto drawer = dir / "drawer.bin";
  ASSERT_TRUE(kick_cash_drawer(drawer.string(), bounds()));
  EXPECT_EQ(file_text(drawer), testing_receipts::bytes_of({0x1B, 0x70, 0x00, 0x19, 0xFA}));

  // An existing file is appended to, never truncated, and the receipt ends
  // with feed and cut.
  const auto receipt = dir / "receipt.bin";
  std::ofstream(receipt) << std::string(100000, 'x');
  ASSERT_TRUE(print_receipt(receipt.string(), receipt_json(), std::nullopt, bounds()));
  auto expected = receipt_print_bytes(*decode_receipt_data(receipt_json()));
  ASSERT_TRUE(expected);
  const std::string written = file_text(receipt);
  EXPECT_EQ(written, std::string(100000, 'x') + std::string(expected->begin(), expected->end()));
  EXPECT_TRUE(
      written.ends_with(testing_receipts::bytes_of({0x1B, 0x64, 0x02, 0x1B, 0x64, 0x03, 0x1D, 0x56, 0x42, 0x00})));

  // The path is taken exactly as given, spaces included.
  const auto spaced = dir / " spaced ";
  ASSERT_TRUE(kick_cash_drawer(spaced.string(), bounds()));
  EXPECT_TRUE(std::filesystem::exists(spaced));

  auto missing = kick_cash_drawer((dir / "no/such/dir").string(), bounds());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Printer write: No such file or directory");
}

// A path target comes from the page: none of these may touch the database
// or create anything, and each says why.
TEST(PrinterPath, TargetsThatWouldHarmTheDatabaseAreRefused) {
  namespace fs = std::filesystem;
  vpos::testing::TempDir home;
  const fs::path data = home / "data";
  const fs::path outside = home / "outside";
  fs::create_directories(data);
  fs::create_directories(outside);
  const std::string database(4096, 'D');
  std::ofstream(data / "pos.db", std::ios::binary) << database;
  fs::create_symlink(data / "pos.db", outside / "printer");  // a link named like a device
  fs::create_directory_symlink(data, outside / "lp");        // a directory that leads into the data
  const auto cwd = fs::current_path();
  fs::current_path(data);  // as at run time: the data directory is the working directory
  struct Case {
    std::string target;
    const char* error;
  } cases[] = {
      {"pos.db", "Printer write: The file path must be absolute"},
      {"printer", "Printer write: The file path must be absolute"},  // a typo must not print into a new file
      {(data / "pos.db").string(), "Printer write: The file path lies inside the application's data directory"},
      {(data / "new.bin").string(), "Printer write: The file path lies inside the application's data directory"},
      {(outside / "lp" / "pos.db").string(),
       "Printer write: The file path lies inside the application's data directory"},
      {(outside / ".." / "data" / "pos.db").string(),
       "Printer write: The file path lies inside the application's data directory"},
      {(outside / "printer").string(), "Printer write: The file path ends in a symbolic link"},
      {(data / "pos.db").string() + std::string("\0.bin", 5), "Printer write: The file path contains a NUL byte"},
      {data.string() + "/", "Printer write: The file path names no file"},
  };
  for (const Case& c : cases) {
    for (bool receipt : {false, true}) {
      auto r = receipt ? print_receipt(c.target, receipt_json(), std::nullopt, bounds(), data)
                       : kick_cash_drawer(c.target, bounds(), data);
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error().message, c.error) << c.target;
    }
  }
  fs::current_path(cwd);
  EXPECT_EQ(file_text(data / "pos.db"), database);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"pos.db"});
  // The same targets outside the data directory print as before.
  ASSERT_TRUE(kick_cash_drawer((outside / "drawer.bin").string(), bounds(), data));
}

TEST(PrinterPath, Fifo) {
  vpos::testing::TempDir dir;
  const auto fifo = dir / "lp0";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Nobody reading: fails at once instead of blocking in open().
  const auto start = Clock::now();
  auto none = kick_cash_drawer(fifo.string(), bounds());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Printer write: No such device or address");
  EXPECT_LT(Clock::now() - start, 30s);  // not the connect or send time-out

  // A reader: every byte arrives.
  const auto data = pattern(1024 * 1024);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    got = read_all(fd);
    ::close(fd);
  });
  auto r = send_once_read(fifo, data);
  reader.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(got, data);

  // A reader that opens and never reads: bounded by the send time-out.
  std::atomic<bool> done{false};
  std::atomic<bool> opened{false};
  std::thread idle([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    opened = true;
    opened.notify_all();
    done.wait(false);
    ::close(fd);
  });
  opened.wait(false);
  auto stalled = send_to_printer(fifo.string(), data, bounds(1000ms, 300ms));
  done = true;
  done.notify_all();
  idle.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "Printer write: Connection timed out");

  // A reader that goes away mid-receipt: an error, not a SIGPIPE death.
  std::thread quitter([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    uint8_t buf[1024];
    (void)::read(fd, buf, sizeof buf);
    ::close(fd);
  });
  auto broken = send_once_read(fifo, data);
  quitter.join();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Printer write: Broken pipe");
}

TEST(PrintReceipt, RefusalsSendNothing) {
  vpos::testing::TempDir dir;
  const auto out = dir / "out.bin";
  auto plan = get_receipt_print_plan(receipt_json());
  ASSERT_TRUE(plan) << plan.error().message;
  const size_t rows = (*plan)["rows"].size();
  const uint32_t width = (*plan)["width"];
  auto raster = testing_receipts::logo_of(width, 4);
  auto with_rasters = [&](size_t n, std::optional<size_t> broken = std::nullopt) {
    json doc = json::parse(receipt_json());
    doc["text_rasters"] = json::array();
    for (size_t i = 0; i < n; ++i) {
      json r{{"width", raster.width}, {"height", raster.height}, {"data_base64", raster.data_base64}};
      if (broken && *broken == i) r["height"] = 97;
      doc["text_rasters"].push_back(r);
    }
    return doc.dump();
  };
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{", "Bad receipt payload: Invalid JSON"},
      {"missing key", R"({"store_name":"x"})", "Bad receipt payload: missing key `receipt_no`"},
      {"one raster fewer than rows", with_rasters(rows - 1), "Invalid receipt text raster"},
      {"one raster more than rows", with_rasters(rows + 1), "Invalid receipt text raster"},
      {"2049 rasters", with_rasters(2049), "Invalid receipt text raster"},
      {"no rasters at all", with_rasters(0), "Invalid receipt text raster"},
      {"last raster too high", with_rasters(rows, rows - 1), "Invalid receipt text raster"},
  };
  for (const auto& c : cases) {
    auto r = print_receipt(out.string(), c.doc, std::nullopt, bounds());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
  auto plan_error = get_receipt_print_plan("[]");
  ASSERT_FALSE(plan_error);
  EXPECT_TRUE(plan_error.error().message.starts_with("Bad receipt payload: "));

  // The right number of valid rasters prints, each in place of its row.
  ASSERT_TRUE(print_receipt(out.string(), with_rasters(rows), std::nullopt, bounds()));
  const std::string written = file_text(out);
  const std::string one = testing_receipts::bytes_of({0x1B, 0x61, 0x00, 0x1D, 0x76, 0x30, 0x00, 72, 0, 4, 0});
  size_t count = 0;
  for (size_t i = 0; (i = written.find(one, i)) != std::string::npos; i += one.size()) ++count;
  EXPECT_EQ(count, rows);
}

TEST(PrintReceipt, DrawerFlagOfTheRequestDecidesThePulse) {
  vpos::testing::TempDir dir;
  const auto out = dir / "out.bin";
  const std::string pulse = testing_receipts::bytes_of({0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA});
  struct Case {
    bool cash;
    std::optional<bool> flag;
    bool pulsed;
  };
  for (const Case& c : {Case{true, std::nullopt, true}, Case{true, false, false}, Case{false, std::nullopt, false},
                        Case{false, true, true}}) {
    std::filesystem::remove(out);  // a file target is appended to
    ASSERT_TRUE(print_receipt(out.string(), receipt_json(c.cash), c.flag, bounds()));
    EXPECT_EQ(file_text(out).starts_with(pulse), c.pulsed) << c.cash << " " << c.flag.value_or(false);
  }
}

}  // namespace
}  // namespace vpos
