// The store's HTTPS server behind a test route table: the router's answers
// over HTTP/1.1 and HTTP/2, read by independent clients (curl, openssl)
// through real TLS on loopback, and the graceful stop.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "store_service/http/http1.hpp"
#include "store_service/http/http2.hpp"
#include "store_service/http/server.hpp"
#include "store_service/protocol/names.hpp"
#include "store_service/server/tls.hpp"
#include "support/eventually.hpp"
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
  GeneratedCertificate identity = *generate_store_certificate();
  TempDir dir;
  asio::io_context ioc;
  asio::thread_pool blocking{4};
  TestRoutes routes;
  std::shared_ptr<HttpsServer> server;
  std::promise<Result<>> done;
  std::future<Result<>> finished = done.get_future();
  std::vector<std::thread> threads;

  Served() {
    std::ofstream(dir / "cert.pem") << identity.certificate_pem;
    auto ctx = build_store_tls_context(identity.certificate_pem, identity.private_key_pem);
    server = std::make_shared<HttpsServer>(ioc, ctx->release(), routes.router(blocking));
    asio::co_spawn(ioc, server->serve({asio::ip::make_address("127.0.0.1"), 0}),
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
      {"a body over the limit", "-o /dev/null -w '%{http_code}' --data-binary @" + (files / "over.bin").string() + " " +
                                    s.base() + "/echo",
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

TEST(StoreHttp, GracefulStopFinishesOpenRequestsThenEnds) {
  Served s;
  // One request waiting in its handler over HTTP/2, one over HTTP/1.1.
  auto h2 = std::async(std::launch::async, [&] { return run(s.curl("--http2 -w ' %{http_code}' " + s.base() + "/slow")); });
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
  auto r = asio::co_spawn(s.ioc, second.serve({asio::ip::make_address("127.0.0.1"), s.server->port()}),
                          asio::use_future);
  auto outcome = r.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Address already in use");
}
