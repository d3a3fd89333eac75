// The store's HTTPS server behind a test route table: the router's answers
// over HTTP/1.1 and HTTP/2, read by independent clients (curl, openssl)
// through real TLS on loopback, and the graceful stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "store_service/http/http1.hpp"
#include "store_service/http/http2.hpp"
#include "store_service/http/server.hpp"
#include "store_service/protocol/names.hpp"
#include "store_service/server/tls.hpp"
#include "support/eventually.hpp"
#include "support/ipv6_address.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
using namespace std::chrono_literals;

namespace {

asio::awaitable<HttpResponse> reply_json(std::string body) { co_return HttpResponse::json(200, std::move(body)); }

// GET /a answers JSON; POST /echo answers the body's length; GET /slow waits
// until released.
struct TestRoutes {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_started{0};

  std::shared_ptr<Router> router(asio::thread_pool& blocking) {
    return std::make_shared<Router>(std::vector<Route>{
        {"GET", "/a", [](const HttpRequest&) { return reply_json(R"({"a":1})"); }},
        // Stands in for a guard that found an enrolled register's credential.
        {"GET", "/register",
         [](const HttpRequest& r) {
           if (r.from_register) r.from_register();
           return reply_json(R"({"register":true})");
         }},
        {"POST", "/echo",
         [](const HttpRequest& r) { return reply_json("{\"length\":" + std::to_string(r.body.size()) + "}"); }},
        {"GET", "/slow",
         [this, &blocking](const HttpRequest&) -> asio::awaitable<HttpResponse> {
           ++slow_started;
           co_await run_blocking(blocking, [this] {
             released.wait();
             return true;
           });
           co_return HttpResponse::json(200, "{}");
         }},
    });
  }
};

struct Served {
  explicit Served(ConnectionLimits limits = {}, const char* listen = "127.0.0.1") : limits(limits), listen(listen) {
    start();
  }
  ConnectionLimits limits;
  const char* listen;
  GeneratedCertificate identity = *generate_store_certificate();
  TempDir dir;
  asio::io_context ioc;
  asio::thread_pool blocking{4};
  TestRoutes routes;
  std::shared_ptr<HttpsServer> server;
  std::promise<Result<>> done;
  std::future<Result<>> finished = done.get_future();
  std::vector<std::thread> threads;

  void start() {
    std::ofstream(dir / "cert.pem") << identity.certificate_pem;
    auto ctx = build_store_tls_context(identity.certificate_pem, identity.private_key_pem);
    server = std::make_shared<HttpsServer>(ioc, ctx->release(), routes.router(blocking), limits);
    asio::co_spawn(ioc, server->serve({asio::ip::make_address(listen), 0}),
                   [this](std::exception_ptr, Result<> r) { done.set_value(std::move(r)); });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    vpos::testing::eventually([this] { return server->port() != 0; });
  }
  ~Served() {
    server->stop(0s);
    if (finished.valid()) finished.wait_for(20s);
    ioc.stop();
    for (auto& t : threads) t.join();
    blocking.join();
  }
  std::string base() const { return std::string("https://") + kStoreHostName + ":" + std::to_string(server->port()); }
  std::string curl(const std::string& args) const {
    return "curl -sS --max-time 30 --cacert " + (dir / "cert.pem").string() + " --resolve " + kStoreHostName + ":" +
           std::to_string(server->port()) + ":127.0.0.1 " + args;
  }
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// A raw client for the limits: a TCP connection from a chosen loopback
// address, TLS only when asked, bytes only as a test sends them, and
// whether the server has closed the connection.
struct Peer {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  // from and to are both IPv4 or both IPv6 addresses.
  Peer(uint16_t port, const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
    const bool v6 = std::string_view(to).find(':') != std::string_view::npos;
    sockaddr_storage local{}, server{};
    socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      auto* l = reinterpret_cast<sockaddr_in6*>(&local);
      auto* r = reinterpret_cast<sockaddr_in6*>(&server);
      l->sin6_family = r->sin6_family = AF_INET6;
      r->sin6_port = htons(port);
      ::inet_pton(AF_INET6, from, &l->sin6_addr);
      ::inet_pton(AF_INET6, to, &r->sin6_addr);
    } else {
      auto* l = reinterpret_cast<sockaddr_in*>(&local);
      auto* r = reinterpret_cast<sockaddr_in*>(&server);
      l->sin_family = r->sin_family = AF_INET;
      r->sin_port = htons(port);
      ::inet_pton(AF_INET, from, &l->sin_addr);
      ::inet_pton(AF_INET, to, &r->sin_addr);
    }
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), length) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Peer() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool tls(const std::string& protocol) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    std::string alpn = char(protocol.size()) + protocol;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    SSL_set_tlsext_host_name(ssl, kStoreHostName);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  bool send(std::string_view bytes) {
    if (ssl) return SSL_write(ssl, bytes.data(), int(bytes.size())) == int(bytes.size());
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads (and drops) what the server sends until it closes or `bound`
  // passes; true when it closed.
  bool closed_within(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
      if (ssl && SSL_pending(ssl) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) return false;
      } else if (!ssl) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) return false;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
        continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return true;
    }
  }
};

// Far past the 1 s deadlines of the tests, and short of the defaults.
constexpr auto kBound = std::chrono::seconds(20);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += char(payload.size() >> 16);
  f += char(payload.size() >> 8);
  f += char(payload.size());
  f += char(type);
  f += char(flags);
  f += char(stream >> 24);
  f += char(stream >> 16);
  f += char(stream >> 8);
  f += char(stream);
  f += payload;
  return f;
}
const std::string kClientStart = std::string(kPreface) + h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
// GET /a, HPACK: :method GET, :scheme https, :authority x, :path /a.
const std::string kGetA = std::string("\x82\x87\x01\x01x\x04\x02/a", 9);

// The :status of each stream the server answered, decoded from its frames.
std::map<uint32_t, std::string> h2_statuses(std::string_view out) {
  std::map<uint32_t, std::string> statuses;
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  while (out.size() >= 9) {
    const auto* b = reinterpret_cast<const uint8_t*>(out.data());
    size_t length = (size_t(b[0]) << 16) | (size_t(b[1]) << 8) | b[2];
    uint32_t stream = ((uint32_t(b[5]) & 0x7f) << 24) | (uint32_t(b[6]) << 16) | (uint32_t(b[7]) << 8) | b[8];
    if (out.size() < 9 + length) break;
    if (b[3] == NGHTTP2_HEADERS) {
      const uint8_t* in = b + 9;
      size_t left = length;
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        if (used < 0) break;
        in += used;
        left -= size_t(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT)
          if (std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status")
            statuses[stream] = std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
        if (used == 0 && left == 0) break;
      }
    }
    out.remove_prefix(9 + length);
  }
  nghttp2_hd_inflate_del(inflater);
  return statuses;
}

}  // namespace

TEST(StoreHttp, RouterAnswersTheSameOverBothProtocols) {
  Served s;
  ASSERT_NE(s.server->port(), 0);
  TempDir files;
  std::ofstream(files / "limit.bin", std::ios::binary) << std::string(kMaxRequestBody, 'x');
  std::ofstream(files / "over.bin", std::ios::binary) << std::string(kMaxRequestBody + 1, 'x');
  struct Case {
    std::string what, args, expected;
  };
  std::vector<Case> cases = {
      {"a route", "-w ' %{http_code}' " + s.base() + "/a", R"({"a":1} 200)"},
      {"an unknown path", "-w '%{http_code} %{size_download}' " + s.base() + "/nope", "404 0"},
      {"another method", "-X DELETE -D - -o /dev/null " + s.base() + "/a", "allow: GET,HEAD"},
      {"HEAD of a GET route", "-I " + s.base() + "/a", "ength: 7"},
      {"a body at the limit", "--data-binary @" + (files / "limit.bin").string() + " " + s.base() + "/echo",
       "{\"length\":1048576}"},
      {"a body over the limit",
       "-o /dev/null -w '%{http_code}' --data-binary @" + (files / "over.bin").string() + " " + s.base() + "/echo",
       "413"},
  };
  for (const char* protocol : {"--http2", "--http1.1"}) {
    for (const auto& c : cases) {
      std::string out = run(s.curl(std::string(protocol) + " " + c.args));
      EXPECT_NE(out.find(c.expected), std::string::npos) << protocol << " " << c.what << ":\n" << out;
    }
    // A HEAD reply has no body, under either protocol.
    std::string head = run(s.curl(std::string(protocol) + " -I -o /dev/null -w '%{size_download}' " + s.base() + "/a"));
    EXPECT_EQ(head, "0") << protocol;
  }
  EXPECT_EQ(run(s.curl("--http2 -o /dev/null -w '%{http_version}' " + s.base() + "/a")), "2");
  EXPECT_EQ(run(s.curl("--http1.1 -o /dev/null -w '%{http_version}' " + s.base() + "/a")), "1.1");
}

TEST(StoreHttp, TlsOffersH2ThenHttp11AndNothingOlderThan12) {
  Served s;
  std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(s.server->port()) + " -servername " +
                        kStoreHostName + " </dev/null";
  EXPECT_NE(run(connect + " -alpn h2,http/1.1").find("ALPN protocol: h2"), std::string::npos);
  EXPECT_NE(run(connect + " -alpn http/1.1,h2").find("ALPN protocol: h2"), std::string::npos);  // the server's order
  EXPECT_NE(run(connect + " -alpn http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  EXPECT_NE(run(connect + " -tls1_3").find("New, TLSv1.3,"), std::string::npos);
  EXPECT_NE(run(connect + " -tls1_2").find("New, TLSv1.2,"), std::string::npos);
  // TLS 1.1 offered with every client-side restriction lifted: the server says no.
  std::string old = run(connect + " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'");
  EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
}

TEST(StoreHttp, InMemoryExchangesReachTheRouter) {
  asio::thread_pool blocking(1);
  TestRoutes routes;
  auto router = routes.router(blocking);
  std::string h1 = http1_exchange(*router,
                                  "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                                  "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(h1.find("HTTP/1.1 200 OK"), std::string::npos) << h1;
  EXPECT_NE(h1.find("{\"a\":1}"), std::string::npos) << h1;
  EXPECT_NE(h1.find("HTTP/1.1 405"), std::string::npos) << h1;
  EXPECT_NE(h1.find("HTTP/1.1 404"), std::string::npos) << h1;
  EXPECT_EQ(h1.find("{\"a\":1}"), h1.rfind("{\"a\":1}")) << "HEAD sent a body:\n" << h1;
  EXPECT_NE(http1_exchange(*router, "garbage\r\n\r\n").find("HTTP/1.1 400"), std::string::npos);
  // The client preface alone gets the server's SETTINGS frame (type 4).
  std::string h2 = http2_exchange(*router, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  ASSERT_GE(h2.size(), 9u);
  EXPECT_EQ(h2[3], 4);
  blocking.join();
}

// A request whose body length cannot be told for sure, or whose Host is
// missing or doubled, gets 400 and the connection closes: the bytes after
// its headers (here a hidden GET /a) are never served as a request. Sound
// framings on the same path are served and keep the connection.
TEST(StoreHttp, UnsoundFramingGets400AndClosesTheConnection) {
  asio::thread_pool blocking(1);
  TestRoutes routes;
  auto router = routes.router(blocking);
  const std::string hidden = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string headers;
    bool sound;
  } cases[] = {
      {"gzip", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", false},
      {"xchunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n", false},
      {"identity", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n", false},
      {"chunked, then identity", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n", false},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n", false},
      {"empty coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n", false},
      {"gzip with a length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n",
       false},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n", false},
      {"no Host", "GET /a HTTP/1.1\r\n", false},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n", false},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", true},
      {"Chunked, in two fields after gzip",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n", true},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An unsound request carries the hidden request as its body.
    const bool chunked = c.sound && c.headers.find("hunked\r\n") != std::string::npos;
    std::string out = http1_exchange(*router, c.headers + "\r\n" + (chunked ? chunk : hidden) + hidden);
    size_t replies = 0;
    for (size_t at = out.find("HTTP/1."); at != std::string::npos; at = out.find("HTTP/1.", at + 1)) ++replies;
    if (c.sound) {
      EXPECT_EQ(replies, chunked ? 2u : 3u) << out;
      EXPECT_EQ(out.find("HTTP/1.1 400"), std::string::npos) << out;
    } else {
      EXPECT_EQ(replies, 1u) << out;
      EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    }
  }
  blocking.join();
}

TEST(StoreHttp, GracefulStopFinishesOpenRequestsThenEnds) {
  Served s;
  // One request waiting in its handler over HTTP/2, one over HTTP/1.1.
  auto h2 =
      std::async(std::launch::async, [&] { return run(s.curl("--http2 -w ' %{http_code}' " + s.base() + "/slow")); });
  auto h1 = std::async(std::launch::async, [&] { return run(s.curl("--http1.1 -D - " + s.base() + "/slow")); });
  vpos::testing::eventually([&] { return s.routes.slow_started >= 2; });
  ASSERT_EQ(s.routes.slow_started, 2);
  s.server->stop(30s);
  // No new connection is taken now.
  EXPECT_NE(run(s.curl("-o /dev/null -w '%{http_code}' " + s.base() + "/a")), "200");
  s.routes.release.set_value();
  EXPECT_NE(h2.get().find("{} 200"), std::string::npos);
  std::string one = h1.get();
  EXPECT_NE(one.find("200"), std::string::npos) << one;
  EXPECT_NE(one.find("Connection: close"), std::string::npos) << one;
  ASSERT_EQ(s.finished.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(s.finished.get());
}

TEST(StoreHttp, ConnectionsStillOpenAfterTheGracePeriodAreClosed) {
  Served s;
  auto pending = std::async(std::launch::async, [&] { return run(s.curl("--http1.1 " + s.base() + "/slow")); });
  EXPECT_TRUE(vpos::testing::eventually([&] { return s.routes.slow_started >= 1; }));
  s.server->stop(200ms);
  ASSERT_EQ(s.finished.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(s.finished.get());
  s.routes.release.set_value();
  EXPECT_EQ(pending.get().find("{}"), std::string::npos);  // cut off, no reply
}

TEST(StoreHttp, APortInUseIsAServingError) {
  Served s;
  auto ctx = build_store_tls_context(s.identity.certificate_pem, s.identity.private_key_pem);
  HttpsServer second(s.ioc, ctx->release(), std::make_shared<Router>(std::vector<Route>{}));
  auto r =
      asio::co_spawn(s.ioc, second.serve({asio::ip::make_address("127.0.0.1"), s.server->port()}), asio::use_future);
  auto outcome = r.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Address already in use");
}

// HPACK names one 4 KB table entry with a single byte: a header block of a
// few KB decodes to megabytes. The decoded list is bounded (and the bound
// advertised); past it the request keeps nothing, gets 431 without reaching
// a route, and the connection goes on serving.
TEST(StoreHttp, HeaderListsPastTheBoundAreRefusedWithoutBeingKept) {
  asio::thread_pool blocking(1);
  TestRoutes routes;
  auto router = routes.router(blocking);
  // :method GET, :scheme https, :path /a, then "x" with a 4,000-byte value
  // added to the table (index 62), named again 3,000 times: 12 MB decoded.
  std::string block = kGetA + std::string("\x40\x01x\x7f\xa1\x1e", 6) + std::string(4000, 'v');
  std::string refs(3000, '\xbe');
  std::string input = kClientStart +
                      h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, block + refs.substr(0, 1000)) +
                      h2_frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, refs.substr(1000)) +
                      h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 3, kGetA);
  std::string out = http2_exchange(*router, input);
  auto statuses = h2_statuses(out);
  EXPECT_EQ(statuses[1], "431");
  EXPECT_EQ(statuses[3], "200");
  // The server's SETTINGS say so: MAX_HEADER_LIST_SIZE (6) = 65536.
  ASSERT_GE(out.size(), 9u);
  EXPECT_NE(out.substr(9, size_t(uint8_t(out[2]))).find(std::string("\x00\x06\x00\x01\x00\x00", 6)), std::string::npos);

  // HTTP/1.1 headers past 64 KiB get 431 too.
  std::string h1 =
      http1_exchange(*router, "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n");
  EXPECT_EQ(h1.rfind("HTTP/1.1 431", 0), 0u) << h1.substr(0, 200);
  blocking.join();
}

// A peer that connects and then sends too little, too slowly or nothing is
// cut off by the connection's deadlines, whatever stage it stopped at.
TEST(StoreHttp, PeersThatDoNotSendAreCutOff) {
  ConnectionLimits limits;
  limits.handshake = limits.headers = limits.body = limits.write = limits.idle = std::chrono::seconds(1);
  Served s(limits);
  const uint16_t port = s.server->port();
  struct Case {
    const char* what;
    const char* protocol;  // "" for no TLS at all
    std::string sent;
  } cases[] = {
      {"no TLS handshake", "", ""},
      {"HTTP/1.1, half the headers", "http/1.1", "GET /a HTTP/1.1\r\nHost: x\r\n"},
      {"HTTP/1.1, half the body", "http/1.1", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"},
      {"HTTP/1.1, idle after a request", "http/1.1", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"h2, no preface", "h2", ""},
      {"h2, idle after SETTINGS", "h2", kClientStart},
      {"h2, a stream whose body never comes", "h2",
       kClientStart +
           h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, std::string("\x83\x87\x01\x01x\x04\x05/echo", 12))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(port);
    ASSERT_GE(peer.fd, 0);
    if (*c.protocol) {
      ASSERT_TRUE(peer.tls(c.protocol));
    }
    if (!c.sent.empty()) {
      ASSERT_TRUE(peer.send(c.sent));
    }
    EXPECT_TRUE(peer.closed_within(kBound));
  }
  // Headers that trickle in, a byte at a time, never finish in time.
  Peer trickle(port);
  ASSERT_TRUE(trickle.tls("http/1.1"));
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 's');
  bool closed = false;
  for (size_t i = 0; i < request.size() && !closed; ++i)
    closed = !trickle.send(request.substr(i, 1)) || trickle.closed_within(std::chrono::milliseconds(100));
  EXPECT_TRUE(closed || trickle.closed_within(kBound));
}

// Connections past the bound of one peer, or of all, are closed as they
// come; other peers are still served.
TEST(StoreHttp, OnePeerCannotTakeEveryConnection) {
  ConnectionLimits limits;
  limits.handshake = std::chrono::seconds(120);  // the held connections stay for the test
  limits.per_peer = 3;
  limits.total = 5;
  limits.reserved_for_registers = 0;
  Served s(limits);
  const uint16_t port = s.server->port();
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Peer>(port, "127.0.0.1"));
  for (auto& p : held) EXPECT_FALSE(p->closed_within(std::chrono::milliseconds(200)));
  Peer fourth(port, "127.0.0.1");
  EXPECT_TRUE(fourth.closed_within(kBound));
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Peer>(port, "127.0.0.2"));
  for (auto& p : held) EXPECT_FALSE(p->closed_within(std::chrono::milliseconds(200)));
  Peer sixth(port, "127.0.0.3");
  EXPECT_TRUE(sixth.closed_within(kBound));
  // Once one goes, its room is there again, for another peer too.
  held.pop_back();
  EXPECT_TRUE(vpos::testing::eventually(
      [&] { return run(s.curl("--http1.1 --interface 127.0.0.3 " + s.base() + "/a")) == R"({"a":1})"; }));
}

// Hosts that open connections and send nothing (many addresses, each
// within its own bound) fill only the room left beside the registers': an
// enrolled register is still served while they are held, a newcomer is not.
// Once they go, their room is there again.
TEST(StoreHttp, SilentConnectionsLeaveTheRegistersRoom) {
  ConnectionLimits limits;
  limits.handshake = limits.idle = std::chrono::seconds(120);  // the held connections stay for the test
  limits.per_peer = 4;
  limits.total = 24;
  limits.reserved_for_registers = 8;
  Served s(limits);
  const uint16_t port = s.server->port();
  // The register speaks first and keeps its connection, which was taken
  // from the room of the unknown: 15 places of it are left.
  Peer first(port, "127.0.0.50");
  ASSERT_TRUE(first.tls("http/1.1"));
  ASSERT_TRUE(first.send("GET /register HTTP/1.1\r\nHost: x\r\n\r\n"));
  char reply[512];
  ASSERT_GT(SSL_read(first.ssl, reply, sizeof reply), 0);
  EXPECT_EQ(std::string_view(reply, 15), "HTTP/1.1 200 OK");

  std::vector<std::unique_ptr<Peer>> flood;
  for (int n = 1; n <= 10; ++n)
    for (int i = 0; i < 4; ++i) flood.push_back(std::make_unique<Peer>(port, ("127.0.6." + std::to_string(n)).c_str()));
  for (auto& p : flood) ASSERT_GE(p->fd, 0);
  // Accepted in the order they came: the first 15 are held, the rest closed.
  for (size_t i = 15; i < flood.size(); ++i) EXPECT_TRUE(flood[i]->closed_within(kBound)) << i;
  for (size_t i = 0; i < 15; ++i) EXPECT_FALSE(flood[i]->closed_within(std::chrono::milliseconds(200))) << i;
  // The register, over HTTP/1.1 and h2, on fresh connections.
  EXPECT_EQ(run(s.curl("--http1.1 --interface 127.0.0.50 " + s.base() + "/a")), R"({"a":1})");
  EXPECT_EQ(run(s.curl("--http2 --interface 127.0.0.50 " + s.base() + "/a")), R"({"a":1})");
  Peer newcomer(port, "127.0.7.1");
  EXPECT_TRUE(newcomer.closed_within(kBound));
  flood.clear();
  EXPECT_TRUE(vpos::testing::eventually(
      [&] { return run(s.curl("--http1.1 --interface 127.0.7.1 " + s.base() + "/a")) == R"({"a":1})"; }));
}

// Runs body in a thread of its own inside a new network namespace whose
// loopback carries the given IPv6 addresses; threads it starts are inside too.
// False when the namespace cannot be made.
bool in_ipv6_namespace(const std::vector<std::string>& addresses, const std::function<void()>& body) {
  bool made = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    if (std::system("ip link set lo up") != 0) return;
    made = true;
    for (const auto& a : addresses)
      if (!vpos::testing::add_reachable_ipv6(a, "lo")) {
        ADD_FAILURE() << a << " was not added to loopback, or never became reachable";
        return;
      }
    body();
  });
  t.join();
  return made;
}

// IPv6 peers are counted by their address, as IPv4 peers are: every
// register with a global or unique local address on the shop's LAN shares
// its /64, and one host there must not take the room of all of them.
TEST(StoreHttp, IPv6PeersOfOneNetworkEachHaveTheirOwnRoom) {
  bool ran = in_ipv6_namespace({"fd00::1", "fd00::2", "fd00::3"}, [] {
    ConnectionLimits limits;
    limits.handshake = std::chrono::seconds(120);  // the held connections stay for the test
    limits.per_peer = 2;
    limits.total = 10;
    limits.reserved_for_registers = 0;
    Served s(limits, "fd00::1");
    const uint16_t port = s.server->port();
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Peer>(port, "fd00::2", "fd00::1"));
    for (auto& p : held) ASSERT_GE(p->fd, 0);
    for (auto& p : held) EXPECT_FALSE(p->closed_within(std::chrono::milliseconds(200)));
    Peer third(port, "fd00::2", "fd00::1");
    EXPECT_TRUE(third.closed_within(kBound)) << "past the room of fd00::2";
    // Another host of the same /64 still has all of its own.
    for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Peer>(port, "fd00::3", "fd00::1"));
    for (auto& p : held) EXPECT_FALSE(p->closed_within(std::chrono::milliseconds(200)));
  });
  if (!ran) GTEST_SKIP() << "no network namespace with IPv6 addresses could be made";
}

// A wake-up of the server's first wait with nothing for the stream to read
// is not the client's end. A byte of urgent data before the ClientHello
// makes one on real sockets: the socket turns readable when the ClientHello
// comes, while its count of bytes to read stops at the urgent byte, at 0.
// The handshake and a request still go through.
TEST(StoreHttp, AWakeUpWithNothingToReadIsNotTheClientsEnd) {
  Served s;
  Peer peer(s.server->port());
  ASSERT_GE(peer.fd, 0);
  ASSERT_EQ(::send(peer.fd, "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  ASSERT_TRUE(peer.tls("http/1.1"));
  ASSERT_TRUE(peer.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string reply;
  char buf[512];
  for (int n; reply.find(R"({"a":1})") == std::string::npos && (n = SSL_read(peer.ssl, buf, sizeof buf)) > 0;)
    reply.append(buf, size_t(n));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_NE(reply.find(R"({"a":1})"), std::string::npos) << reply;
}
