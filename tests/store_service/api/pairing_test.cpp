// Pairing a new register with the store, against a register side written
// independently in Python (tests/fixtures/store/pairing_register.py): the
// same six digits on both screens, approval, and the sealed connection that
// only the greeting's key opens. Then the window's and the requests' limits.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "common/hex.hpp"
#include "lan_sync/pairing_key.hpp"
#include "store_service/api/api_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;
using namespace std::chrono_literals;

namespace {

std::string python(const std::string& args) {
  std::string command = "python3 " VORTHANE_SOURCE_DIR "/tests/fixtures/store/pairing_register.py " + args;
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string fresh_public_key() {
  auto pair = x25519_generate();
  return to_hex(pair->public_key);
}

struct Pairing : StoreApi {
  std::unique_ptr<StoreClient> c;
  std::string admin;
  void SetUp() override {
    StoreApi::SetUp();
    c = client();
    admin = login(*c, kRegA, kAdmin.pin);
  }
  void TearDown() override {
    c.reset();
    StoreApi::TearDown();
  }
  StoreReply open() { return c->post("/v1/pairing/open", cashier(kRegA, admin), ""); }
  StoreReply hello(const std::string& request_id, const std::string& device, const std::string& name,
                   const std::string& key) {
    return c->post("/v1/pairing/request", {},
                   json{{"requestId", request_id}, {"deviceId", device}, {"name", name}, {"publicKey", key}}.dump());
  }
  StoreReply decide(const char* what, const std::string& request_id, std::optional<std::string> code = {}) {
    json body = {{"requestId", request_id}};
    if (code) body["code"] = *code;
    return c->post(std::string("/v1/pairing/") + what, cashier(kRegA, admin), body.dump());
  }
  StoreReply result(const std::string& request_id) {
    return c->post("/v1/pairing/result", {}, json{{"requestId", request_id}}.dump());
  }
  int64_t registers() { return count(db.get(), "SELECT COUNT(*) FROM store_registers"); }
};

TEST_F(Pairing, BothSidesShowOneCodeAndOnlyTheGreetingsKeyOpensTheResult) {
  auto info = body_of(c->get("/v1/pairing/info"));
  EXPECT_EQ(info["storeId"], "store-1");
  EXPECT_EQ(info["certificate"], identity.certificate_pem);
  std::ofstream(dir / "seen.pem") << std::string(info["certificate"]);

  ASSERT_EQ(open().body, R"({"open":true})");
  auto keys = words(python("keypair"));
  ASSERT_EQ(keys.size(), 2u);
  const std::string request_id = new_record_id(), device = new_record_id();
  auto greeted = hello(request_id, device, "Till 9", keys[1]);
  ASSERT_EQ(greeted.status, 200) << greeted.body;
  const std::string store_key = body_of(greeted)["publicKey"];
  auto derived = words(python("derive " + keys[0] + " " + store_key + " " + request_id + " " + device + " store-1 " +
                              (dir / "seen.pem").string()));
  ASSERT_EQ(derived.size(), 2u);
  const std::string& pairing_key = derived[0];
  const std::string& code = derived[1];

  auto listed = body_of(c->get("/v1/pairing/requests", cashier(kRegA, admin)));
  EXPECT_EQ(listed["open"], true);
  EXPECT_EQ(listed["requests"],
            json::parse(R"([{"code":")" + code + R"(","name":"Till 9","requestId":")" + request_id + R"("}])"));
  EXPECT_EQ(body_of(result(request_id))["state"], "waiting");

  // Near misses of the code change nothing.
  for (const std::optional<std::string>& wrong :
       {std::optional<std::string>(" " + code), std::optional<std::string>()}) {
    auto refused = decide("approve", request_id, wrong);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), "setup_pairing_mismatch");
  }
  const int64_t before = registers();
  ASSERT_EQ(decide("approve", request_id, code).body, R"({"approved":true})");
  EXPECT_EQ(decide("approve", request_id, code).body, R"({"approved":true})");
  EXPECT_EQ(registers(), before + 1);
  EXPECT_EQ(error_of(decide("deny", request_id)), "Register is already paired");
  EXPECT_EQ(body_of(c->get("/v1/pairing/requests", cashier(kRegA, admin)))["requests"], json::array());

  json done = body_of(result(request_id));
  ASSERT_EQ(done["state"], "complete");
  auto record = decode_register_connection(python("open " + pairing_key + " " + std::string(done["encrypted"])));
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->device_id, device);
  EXPECT_EQ(record->endpoint, "127.0.0.1:43200");
  EXPECT_EQ(record->store_id, "store-1");
  EXPECT_EQ(text(db.get(), "SELECT name FROM store_registers WHERE id = '" + record->register_id + "'"), "Till 9");
  EXPECT_EQ(c->get("/v1/settings", {"authorization: Bearer " + record->credential}).status, 200);

  // Readable again until the request's five minutes are up.
  EXPECT_EQ(body_of(result(request_id))["state"], "complete");
  advance(301s);
  EXPECT_EQ(error_of(result(request_id)), "setup_pairing_expired");
}

TEST_F(Pairing, ACertificateSwappedAfterInfoGivesAnotherCode) {
  std::ofstream(dir / "seen.pem") << generate_store_certificate()->certificate_pem;
  ASSERT_EQ(open().status, 200);
  auto keys = words(python("keypair"));
  const std::string request_id = new_record_id(), device = new_record_id();
  const std::string store_key = body_of(hello(request_id, device, "Till", keys[1]))["publicKey"];
  auto derived = words(python("derive " + keys[0] + " " + store_key + " " + request_id + " " + device + " store-1 " +
                              (dir / "seen.pem").string()));
  auto listed = body_of(c->get("/v1/pairing/requests", cashier(kRegA, admin)));
  EXPECT_NE(listed["requests"][0]["code"], derived[1]);
  EXPECT_EQ(error_of(decide("approve", request_id, derived[1])), "setup_pairing_mismatch");
}

TEST_F(Pairing, GreetingsAndDecisionsFollowTheWindowAndTheRequestStates) {
  const std::string id = new_record_id(), device = new_record_id(), key = fresh_public_key();
  EXPECT_EQ(error_of(hello(id, device, "Till", key)), "setup_pairing_closed");
  ASSERT_EQ(open().status, 200);
  const std::string first = body_of(hello(id, device, "Till", key))["publicKey"];
  EXPECT_EQ(body_of(hello(id, device, "Till", key))["publicKey"], first);
  EXPECT_EQ(error_of(hello(id, device, "Till ", key)), "Pairing identity changed");
  EXPECT_EQ(error_of(hello(new_record_id(), device, "Till", std::string(64, '0'))), "Invalid pairing key");
  EXPECT_EQ(error_of(hello(new_record_id(), device, "Till", "abc")), "Invalid pairing key");
  EXPECT_EQ(error_of(hello("not-a-uuid", device, "Till", key)), "Invalid register identity");
  EXPECT_EQ(error_of(hello(new_record_id(), device, "  ", key)), "Invalid register identity");
  EXPECT_EQ(error_of(hello(new_record_id(), device, std::string(101, 'n'), key)), "Invalid register identity");

  // Denied stays denied; approval of it is a mismatch.
  EXPECT_EQ(decide("deny", id).body, R"({"denied":true})");
  EXPECT_EQ(decide("deny", id).body, R"({"denied":true})");
  auto listed = body_of(c->get("/v1/pairing/requests", cashier(kRegA, admin)));
  EXPECT_EQ(listed["requests"], json::array());
  EXPECT_EQ(body_of(result(id))["state"], "denied");
  EXPECT_EQ(error_of(decide("approve", id, "000000")), "setup_pairing_mismatch");
  EXPECT_EQ(error_of(decide("approve", new_record_id(), "000000")), "setup_pairing_expired");

  // Past the window a waiting request can still be approved; a repeated
  // greeting is closed out.
  const std::string late = new_record_id();
  ASSERT_EQ(hello(late, device, "Late", key).status, 200);
  advance(200s);
  ASSERT_EQ(hello(new_record_id(), device, "Later", fresh_public_key()).status, 200);
  advance(101s);
  EXPECT_EQ(error_of(hello(late, device, "Late", key)), "setup_pairing_closed");
  EXPECT_EQ(error_of(decide("approve", late, "x")), "setup_pairing_expired");  // 301 s after its greeting
  json after = body_of(c->get("/v1/pairing/requests", cashier(kRegA, admin)));
  EXPECT_EQ(after["open"], false);
  ASSERT_EQ(after["requests"].size(), 1u);
  EXPECT_EQ(
      decide("approve", std::string(after["requests"][0]["requestId"]), std::string(after["requests"][0]["code"])).body,
      R"({"approved":true})");
}

TEST_F(Pairing, EightLiveRequestsAndThirtyTwoGreetingsPerWindow) {
  ASSERT_EQ(open().status, 200);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(new_record_id());
    ASSERT_EQ(hello(ids.back(), new_record_id(), "T" + std::to_string(i), fresh_public_key()).status, 200);
  }
  EXPECT_EQ(error_of(hello(new_record_id(), new_record_id(), "Ninth", fresh_public_key())), "setup_pairing_busy");
  advance(301s);
  ASSERT_EQ(open().status, 200);  // the admin's session is still young enough
  EXPECT_EQ(hello(new_record_id(), new_record_id(), "Ninth", fresh_public_key()).status, 200);

  ASSERT_EQ(open().status, 200);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(error_of(hello(new_record_id(), new_record_id(), "T", std::string(64, '0'))), "Invalid pairing key");
  EXPECT_EQ(error_of(hello(new_record_id(), new_record_id(), "T", fresh_public_key())), "setup_pairing_busy");
  ASSERT_EQ(open().status, 200);
  EXPECT_EQ(hello(new_record_id(), new_record_id(), "T", fresh_public_key()).status, 200);
}

TEST_F(Pairing, AManagerCannotRunPairingAndAMissingCertificateIs503) {
  std::string manager = login(*c, kRegB, kManager.pin);
  for (const char* path : {"/v1/pairing/open", "/v1/pairing/approve", "/v1/pairing/deny"}) {
    std::string body = R"({"requestId":"x","code":"1"})";
    if (std::string(path) == "/v1/pairing/open") body.clear();
    auto reply = c->call("POST", path, cashier(kRegB, manager), body.empty() ? nullptr : &body);
    EXPECT_EQ(reply.status, 403) << path;
  }
  EXPECT_EQ(c->get("/v1/pairing/requests", cashier(kRegB, manager)).status, 403);
  std::filesystem::remove(dir / "store-certificate.pem");
  EXPECT_EQ(c->get("/v1/pairing/info").status, 503);
  ASSERT_EQ(open().status, 200);
  EXPECT_EQ(hello(new_record_id(), new_record_id(), "T", fresh_public_key()).status, 503);
}

}  // namespace
