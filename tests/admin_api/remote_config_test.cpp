// Kill switch, flags, announcements and heartbeat against scripted replies.
#include <gtest/gtest.h>

#include "admin_api/remote_config.hpp"
#include "support/https_server.hpp"

using namespace vpos;
using namespace std::chrono_literals;
using vpos::testing::HttpReply;
using vpos::testing::HttpsServer;

namespace {

// Points the commands at the test server and trusts its certificate. The server has to stay alive
// for as long as the returned settings are used.
MakerApi api_for(const HttpsServer& s, std::chrono::milliseconds timeout = 30s) {
  return MakerApi{s.base_url(), ApiCallOptions{timeout, s.ca_file().string()}};
}

// The answer when no usable reply was obtained. It has only the one key, whereas a reply that was
// read carries reason, min_version and max_version as well, if only as null. An exact comparison
// therefore tells "the server said not blocked" from "nothing could be read".
const json kOpen = json{{"blocked", false}};

}  // namespace

// Only a well-formed status 200 reply can block the program. Most failing cases carry blocked as
// true in their body, so code that ignored the status, the wrong type or the duplicate key would
// return a block and fail the comparison.
TEST(KillSwitch, ReadsTheReplyOrFailsOpen) {
  struct Case {
    const char* name;
    HttpReply reply;
    json expected;
  } cases[] = {
      {"blocked only", HttpReply::json(200, R"({"blocked":true})"),
       json{{"blocked", true}, {"reason", nullptr}, {"min_version", nullptr}, {"max_version", nullptr}}},
      {"all fields, extra ignored",
       HttpReply::json(200, R"({"blocked":true,"reason":"r","min_version":"1.7.0","max_version":null,"x":1})"),
       json{{"blocked", true}, {"reason", "r"}, {"min_version", "1.7.0"}, {"max_version", nullptr}}},
      {"not blocked", HttpReply::json(200, R"({"blocked":false,"reason":null})"),
       json{{"blocked", false}, {"reason", nullptr}, {"min_version", nullptr}, {"max_version", nullptr}}},
      {"missing blocked", HttpReply::json(200, R"({"reason":"x"})"), kOpen},
      {"blocked as text", HttpReply::json(200, R"({"blocked":"true"})"), kOpen},
      {"reason wrongly typed", HttpReply::json(200, R"({"blocked":true,"reason":5})"), kOpen},
      {"duplicate key", HttpReply::json(200, R"({"blocked":false,"blocked":true})"), kOpen},
      {"not an object", HttpReply::json(200, R"([true])"), kOpen},
      {"server error", HttpReply::json(503, R"({"blocked":true})"), kOpen},
      {"rate limited", HttpReply::json(429, R"({"blocked":true})"), kOpen},
      {"malformed JSON", HttpReply::json(200, R"({"blocked":tru)"), kOpen},
      {"stalled body", HttpReply::stalled_body(200, R"({"blocked":true})", 4), kOpen},
      {"closed", HttpReply::closed(), kOpen},
  };
  for (auto& c : cases) {
    // A new server for each case, so that no route or recorded request carries over from the one
    // before.
    HttpsServer s;
    s.on("GET", "/api/config/check", c.reply);
    // Only a stalled body needs the client's deadline to end it; every other
    // reply must arrive however long a loaded machine takes to shake hands.
    auto r = check_kill_switch_cmd("vorthanepos", "1.6.0", api_for(s, c.reply.stall_body_after ? 5s : 30s));
    // Failing open is a successful result that holds kOpen; the caller does not get an error to
    // handle.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// The product contains "&version=9.9.9": without encoding, the server would see a second version
// parameter and a product of just "shop". The version holds both a plus and a space, which a
// careless encoder would turn into the same character.
TEST(KillSwitch, SendsEncodedQueryAndFailsOpenWhenUnreachable) {
  HttpsServer s;
  s.on("GET", "/api/config/check", HttpReply::json(200, R"({"blocked":false})"));
  ASSERT_TRUE(check_kill_switch_cmd("shop&version=9.9.9", "1.6.0+b 1", api_for(s)));
  auto seen = s.requests_to("/api/config/check");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query_param("product"), "shop&version=9.9.9");
  EXPECT_EQ(seen[0].query_param("version"), "1.6.0+b 1");

  // No server listens on this port, so the call fails at the connection, before any reply could be
  // read.
  MakerApi closed{"https://127.0.0.1:" + std::to_string(vpos::testing::unused_loopback_port()), {}};
  EXPECT_EQ(*check_kill_switch_cmd("vorthanepos", "1.6.0", closed), kOpen);
  // Registering the same route again replaces its reply. The client gives up after 300 ms, well
  // before the 5 s stall ends.
  s.on("GET", "/api/config/check", HttpReply::stalled_head(5s));
  EXPECT_EQ(*check_kill_switch_cmd("vorthanepos", "1.6.0", api_for(s, 300ms)), kOpen);
}

// One bad entry empties the list, even when the entries before it are valid, so a caller never
// acts on part of a reply. The rollout must be a whole number that fits 32 unsigned bits:
// 4294967295 is kept as it is, while 4294967296, -1 and 12.5 each give an empty array. It is not
// held to 100 here.
TEST(FeatureFlags, WholeListOrNothing) {
  struct Case {
    const char* name;
    HttpReply reply;
    json expected;
  } cases[] = {
      {"valid list in order",
       HttpReply::json(200, R"({"flags":[{"key":"b","enabled":true,"rollout_pct":4294967295,"x":1},)"
                            R"({"key":"a","enabled":false,"rollout_pct":0}]})"),
       json::array({{{"key", "b"}, {"enabled", true}, {"rollout_pct", 4294967295u}},
                    {{"key", "a"}, {"enabled", false}, {"rollout_pct", 0}}})},
      {"second lacks rollout",
       HttpReply::json(200, R"({"flags":[{"key":"a","enabled":true,"rollout_pct":5},{"key":"b","enabled":true}]})"),
       json::array()},
      {"fractional rollout",
       HttpReply::json(200, R"({"flags":[{"key":"a","enabled":true,"rollout_pct":5},)"
                            R"({"key":"b","enabled":true,"rollout_pct":12.5}]})"),
       json::array()},
      {"negative rollout", HttpReply::json(200, R"({"flags":[{"key":"a","enabled":true,"rollout_pct":-1}]})"),
       json::array()},
      {"rollout above 32 bits",
       HttpReply::json(200, R"({"flags":[{"key":"a","enabled":true,"rollout_pct":4294967296}]})"), json::array()},
      {"enabled as number", HttpReply::json(200, R"({"flags":[{"key":"a","enabled":1,"rollout_pct":1}]})"),
       json::array()},
      {"empty", HttpReply::json(200, R"({"flags":[]})"), json::array()},
      {"null", HttpReply::json(200, R"({"flags":null})"), json::array()},
      {"missing key", HttpReply::json(200, R"({})"), json::array()},
      {"server error", HttpReply::json(500, R"({"flags":[]})"), json::array()},
      {"malformed", HttpReply::json(200, "<html>"), json::array()},
  };
  for (auto& c : cases) {
    HttpsServer s;
    s.on("GET", "/api/config/flags", c.reply);
    auto r = fetch_feature_flags_cmd("vorthanepos", api_for(s));
    // As with the kill switch, a refused or failed reply is a successful result, here an empty
    // array.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
    // An empty list and a failure look the same in the result, so this confirms that the server
    // was really asked, and asked once, with no second try after an error.
    ASSERT_EQ(s.requests().size(), 1u) << c.name;
    // The raw query is compared whole, which also shows that no version is sent with this request.
    EXPECT_EQ(s.requests()[0].query, "product=vorthanepos") << c.name;
  }
}

// Covers three replies on one route: a list that is accepted, a list with a faulty entry and an
// error status.
TEST(Announcements, BodyOptionalOtherFieldsRequired) {
  HttpsServer s;
  s.on("GET", "/api/config/announcements",
       HttpReply::json(200, R"({"announcements":[{"id":"1","product":"p","title":"t","severity":"info"},)"
                            R"({"id":"2","product":"p","title":"t2","body":"b","severity":"warn"}]})"));
  auto r = fetch_announcements_cmd("vorthanepos", api_for(s));
  ASSERT_TRUE(r);
  // The first entry came without a body and must come out with an explicit null, so the page finds
  // the same five keys in each entry.
  EXPECT_EQ(*r, json::parse(R"([{"id":"1","product":"p","title":"t","body":null,"severity":"info"},
                                {"id":"2","product":"p","title":"t2","body":"b","severity":"warn"}])"));

  s.on("GET", "/api/config/announcements",
       HttpReply::json(200, R"({"announcements":[{"id":"1","product":"p","title":"t","severity":"info"},)"
                            R"({"id":"2","product":"p","title":"t"}]})"));
  // The second entry lacks its severity, and the valid first one is dropped along with it.
  EXPECT_EQ(*fetch_announcements_cmd("vorthanepos", api_for(s)), json::array());
  s.on("GET", "/api/config/announcements", HttpReply::json(503, "{}"));
  EXPECT_EQ(*fetch_announcements_cmd("vorthanepos", api_for(s)), json::array());
}

// The heartbeat reports success with a null value whatever becomes of the request: here the server
// answers 500 and later lets the call time out. What the test pins down is the content that is
// sent.
TEST(Heartbeat, PostsPayloadWithHashedDeviceAndIgnoresOutcome) {
  HttpsServer s;
  s.on("POST", "/api/telemetry/heartbeat", HttpReply::json(500, "{}"));
  const std::string machine_id = "0123456789abcdef0123456789abcdef";
  // The same identifier is passed in both places, so the check further down would notice it
  // leaking from either one.
  auto r = send_heartbeat_cmd("vorthanepos", "1.6.0", "linux", std::nullopt, machine_id, machine_id, api_for(s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  auto seen = s.requests_to("/api/telemetry/heartbeat");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  auto body = json::parse(seen[0].body);
  EXPECT_EQ(body["product"], "vorthanepos");
  EXPECT_EQ(body["version"], "1.6.0");
  EXPECT_EQ(body["os"], "linux");
  // The key has to be present with a null value; leaving it out would not pass.
  EXPECT_TRUE(body.contains("os_version") && body["os_version"].is_null());
  std::string hash = body["device_hash"];
  EXPECT_EQ(hash, heartbeat_device_hash(machine_id));
  // A SHA-256 digest is 32 bytes, which makes 64 hex characters.
  EXPECT_EQ(hash.size(), 64u);
  // Searches the raw text and not one parsed field, so the identifier would be found under any
  // key.
  EXPECT_EQ(seen[0].body.find(machine_id), std::string::npos) << "raw machine id must never leave the PC";

  // With an empty machine identifier there is nothing to hash, and the text given before it,
  // "unknown", is sent as it stands.
  send_heartbeat_cmd("vorthanepos", "1.6.0", "linux", "12", "unknown", "", api_for(s));
  // The server keeps recording across calls, so this heartbeat is at index 1. The at() call throws
  // if it never arrived.
  auto second = json::parse(s.requests_to("/api/telemetry/heartbeat").at(1).body);
  EXPECT_EQ(second["device_hash"], "unknown");
  EXPECT_EQ(second["os_version"], "12");

  s.on("POST", "/api/telemetry/heartbeat", HttpReply::stalled_head(5s));
  auto timed_out =
      send_heartbeat_cmd("vorthanepos", "1.6.0", "linux", std::nullopt, "x", machine_id, api_for(s, 300ms));
  // A time-out is swallowed just like the error status above.
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->is_null());
}

// The hash must give the same value on every call, so that one PC stays one device, and must
// differ for identifiers that differ in a single character.
TEST(Heartbeat, DeviceHashIsStableAndSeparated) {
  EXPECT_EQ(heartbeat_device_hash("abc"), heartbeat_device_hash("abc"));
  EXPECT_NE(heartbeat_device_hash("abc"), heartbeat_device_hash("abd"));
  // Not the bare SHA-256 of the identifier (which anyone holding it could match elsewhere).
  EXPECT_NE(heartbeat_device_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

#if VORTHANE_AUTOMATION
// Whole-program tests reach the loopback server through the test-only
// variables of an automation build; the public variable still moves nothing.
TEST(TestBuildSettings, AutomationVariablesPointDefaultCallsAtLoopback) {
  // The server must be running before the variables are set, because its address and certificate
  // file are taken from it.
  HttpsServer s;
  s.on("GET", "/api/config/check", HttpReply::json(200, R"({"blocked":true})"));
  ::setenv("VORTHANE_TEST_API_URL", s.base_url().c_str(), 1);
  ::setenv("VORTHANE_TEST_CA_FILE", s.ca_file().c_str(), 1);
  // Called without a MakerApi, so the default settings are used. The variables are cleared before
  // the first assertion, since a failed ASSERT leaves the test at once and would leave them set
  // for the tests that follow.
  auto r = check_kill_switch_cmd("vorthanepos", "1.6.0");
  ::unsetenv("VORTHANE_TEST_API_URL");
  ::unsetenv("VORTHANE_TEST_CA_FILE");
  ASSERT_TRUE(r);
  // The reply says blocked on purpose: a call that missed the loopback server would fail open and
  // return false.
  EXPECT_EQ((*r)["blocked"], true);
  EXPECT_EQ(s.requests().size(), 1u);
}
#endif
