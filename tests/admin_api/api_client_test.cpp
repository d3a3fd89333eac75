// The maker API client against a real HTTPS server on loopback.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <cstdlib>

#include "admin_api/api_client.hpp"
#include "support/https_server.hpp"

using namespace vpos;
using namespace std::chrono_literals;
using vpos::testing::HttpReply;
using vpos::testing::HttpsServer;

namespace {

// Options that accept only the certificate of the given test server. The long default time-out
// keeps a slow machine from failing tests that are not about time.
ApiCallOptions trusting(const HttpsServer& s, std::chrono::milliseconds timeout = 30s) {
  ApiCallOptions o;
  o.timeout = timeout;
  o.ca_file = s.ca_file().string();
  return o;
}

}  // namespace

// An HTTP error status is a successful call: the result holds the status and the body, and it is
// left to the caller to judge them. The second body is not JSON, which shows that the client
// passes it on without parsing.
TEST(ApiClient, ErrorStatusesAreRepliesWithTheirBody) {
  HttpsServer s;
  s.on("GET", "/api/x", HttpReply::json(503, R"({"error":"maintenance"})"));
  s.on("GET", "/api/y", HttpReply::json(429, "slow down"));
  auto r = api_get(s.base_url() + "/api/x?a=1", trusting(s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"error":"maintenance"})");
  auto r2 = api_get(s.base_url() + "/api/y", trusting(s));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 429);
  EXPECT_EQ(r2->body, "slow down");
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // The route was registered without a query, and the server records the query apart from the
  // path.
  EXPECT_EQ(seen[0].query, "a=1");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST(ApiClient, PostSendsTheBodyUnchangedWithOneContentType) {
  HttpsServer s;
  s.on("POST", "/api/echo", HttpReply::json(200, R"({"ok":true})"));
  // Odd spacing, non-ASCII text and a body past the size where clients start
  // asking "Expect: 100-continue".
  std::string body =
      "{ \"a\" :1,\"t\":\"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7\",\"pad\":\"" + std::string(5000, 'x') + "\"}";
  auto r = api_post_json(s.base_url() + "/api/echo", body, trusting(s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  auto seen = s.requests_to("/api/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // Compared byte for byte: a client that parsed and rewrote the JSON would lose the odd spacing.
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header_count("content-type"), 1u);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // With an Expect header the client would hold the body back until the server had sent an interim
  // answer.
  EXPECT_EQ(seen[0].header_count("expect"), 0u);
}

// Each way a connection can fail has its own wording: fixed codes for a time-out and an
// unreachable host, and a prefix followed by a detail for the rest.
TEST(ApiClient, NetworkFailuresMapToStableCodes) {
  HttpsServer s;
  s.on("GET", "/head-stall", HttpReply::stalled_head(60s));
  s.on("GET", "/body-stall", HttpReply::stalled_body(200, std::string(2000, 'b'), 100));
  s.on("GET", "/closed", HttpReply::closed());

  auto start = std::chrono::steady_clock::now();
  auto head = api_get(s.base_url() + "/head-stall", trusting(s, 400ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "license.net_timeout");
  // The lower bound sits a little under the 400 ms limit to allow for timer rounding, yet still
  // shows that the client really waited.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 30s);  // the client's time-out, not the server's late answer

  auto body = api_get(s.base_url() + "/body-stall", trusting(s, 400ms));
  ASSERT_FALSE(body);
  // A deadline that passes once the reply has begun is a read error and not license.net_timeout,
  // although the limit is the same 400 ms.
  EXPECT_TRUE(body.error().message.starts_with("Read error: ")) << body.error().message;

  auto closed = api_get(s.base_url() + "/closed", trusting(s));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message.starts_with("Network error: ")) << closed.error().message;

  auto refused =
      api_get("https://127.0.0.1:" + std::to_string(vpos::testing::unused_loopback_port()) + "/x", trusting(s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "license.net_unreachable");

  // The .invalid domain is reserved and never resolves, so this reaches the name lookup failure
  // without depending on a real host.
  auto unresolved = api_get("https://no-such-host.invalid/x", trusting(s, 5000ms));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message, "license.net_unreachable");

  auto bad_url = api_post_json("not a url at all", "{}", trusting(s));
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().message.starts_with("Network error: ")) << bad_url.error().message;
}

TEST(ApiClient, UntrustedCertificateIsRefused) {
  HttpsServer s;
  s.on("GET", "/x", HttpReply::json(200, "{}"));
  ApiCallOptions o;
  o.timeout = 30s;  // no CA file: the self-signed certificate is not trusted
  auto r = api_get(s.base_url() + "/x", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Network error: ")) << r.error().message;
  // The handshake fails before any HTTP is sent, so the server must not have recorded a request.
  EXPECT_TRUE(s.requests().empty());

  // Trusting another server's certificate does not trust this one.
  HttpsServer other;
  ApiCallOptions wrong = trusting(other);
  EXPECT_FALSE(api_get(s.base_url() + "/x", wrong));
}

// Sets the public variable to a dead address and expects the compiled-in one all the same. The
// test-only variable is cleared first, because an automation build does follow that one.
TEST(ApiClient, BaseAddressIsBuiltIn) {
  ::setenv("VORTHANE_API_URL", "https://127.0.0.1:1", 1);
  ::unsetenv("VORTHANE_TEST_API_URL");
  EXPECT_EQ(api_base_url(), VORTHANE_API_BASE_URL);
  // Callers append paths that begin with a slash, so one at the end would be doubled.
  EXPECT_FALSE(api_base_url().ends_with("/"));
  ::unsetenv("VORTHANE_API_URL");
}

// Checks the mapping without a network. The two license codes drop the detail text, while every
// other curl code listed here keeps it after the prefix.
TEST(ApiClient, MapNetworkError) {
  struct Case {
    CURLcode code;
    const char* expected;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, "license.net_timeout"},
      {CURLE_COULDNT_CONNECT, "license.net_unreachable"},
      {CURLE_COULDNT_RESOLVE_HOST, "license.net_unreachable"},
      {CURLE_COULDNT_RESOLVE_PROXY, "license.net_unreachable"},
      {CURLE_URL_MALFORMAT, "Network error: detail"},
      {CURLE_PEER_FAILED_VERIFICATION, "Network error: detail"},
      {CURLE_GOT_NOTHING, "Network error: detail"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_network_error(c.code, "detail"), c.expected) << c.code;
}

TEST(ApiClient, QueryValueEncoding) {
  EXPECT_EQ(url_encode_query_value("vorthanepos"), "vorthanepos");
  // Letters, digits, hyphen, dot, underscore and tilde are unreserved in URLs and stay as they
  // are.
  EXPECT_EQ(url_encode_query_value("1.6.0-beta_1~x"), "1.6.0-beta_1~x");
  // A space becomes %20 and not a plus sign, and a real plus becomes %2B, so the two cannot be
  // confused when the server decodes them.
  EXPECT_EQ(url_encode_query_value("a&b=c d/+?#%"), "a%26b%3Dc%20d%2F%2B%3F%23%25");
  // One Arabic letter, U+0645, is two bytes in UTF-8, and each byte is escaped by itself in
  // upper-case hex.
  EXPECT_EQ(url_encode_query_value("\xd9\x85"), "%D9%85");
}
