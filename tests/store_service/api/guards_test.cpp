// The store API's route index and its guards, through a real client over
// TLS: every route against every kind of caller on both protocols, the body
// refusals that come before any guard, and the credential forms.
#include <gtest/gtest.h>

#include "store_service/api/api_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// The main test sends each route in kRoutes as each kind of caller and compares the status with
// what passes() predicts. Guards::headers turns a Level into request headers, and grant() adds a
// session to the server's own table where one is needed. The other tests take single aspects:
// bodies, credential forms, unknown paths, a closed database and certificate trust. They use the
// same running server but a new database each.
const ShopRegister kRegC{"reg-c", std::string(64, 'e'), 5};

enum Level { asNone, asWrong, asInactive, asRegister, asCashier, asAdmin, asMain };
// Indexed by Level, so both lists must keep the same order.
const char* kLevelNames[] = {"none", "wrong credential", "inactive register", "register", "cashier", "admin", "main"};
enum Guard { gNone, gRegister, gCashier, gAdmin, gMain };

// The levels are not a ladder. The main register passes gRegister but neither gCashier nor gAdmin,
// because it sends no session, and an admin session does not pass gMain.
bool passes(Level l, Guard g) {
  switch (g) {
    case gNone: return true;
    case gRegister: return l == asRegister || l == asCashier || l == asAdmin || l == asMain;
    case gCashier: return l == asCashier || l == asAdmin;
    case gAdmin: return l == asAdmin;
    case gMain: return l == asMain;
  }
  return false;
}

// A null body also makes the body test skip the route, so a route that reads a body needs one here
// to be covered there.
struct RouteCase {
  const char* method;
  const char* path;
  Guard guard;
  const char* body;  // null: none; a body the handler accepts but that changes nothing lasting
};

const std::string kOp = "0190aaaa-0000-7000-8000-000000000001";

// Written out here, not read from the server's table, so a route whose
// guard slips shows up as a failed cell.
const std::vector<RouteCase> kRoutes = {
    {"GET", "/health", gNone, nullptr},
    {"POST", "/v1/login", gRegister, R"({"pin":"3333"})"},
    {"POST", "/v1/logout", gRegister, nullptr},
    {"GET", "/v1/identity", gCashier, nullptr},
    {"POST", "/v1/startup", gRegister, nullptr},
    {"GET", "/v1/permissions", gRegister, nullptr},
    {"GET", "/v1/settings", gRegister, nullptr},
    {"GET", "/v1/catalog", gRegister, nullptr},
    {"GET", "/v1/onboarding", gRegister, nullptr},
    {"POST", "/v1/onboarding", gRegister, R"({"storeName":" ","adminName":"A","adminEmail":"a@b","pin":"5678"})"},
    {"POST", "/v1/commands", gCashier,
     R"({"operationId":"0190aaaa-0000-7000-8000-000000000001","command":"no.such","args":[]})"},
    {"POST", "/v1/confirm", gCashier, R"({"operationId":"0190aaaa-0000-7000-8000-000000000002"})"},
    {"GET", "/v1/registers", gAdmin, nullptr},
    {"POST", "/v1/registers", gCashier, R"({"name":" ","endpoint":"nowhere"})"},
    {"GET", "/v1/pairing/info", gNone, nullptr},
    {"POST", "/v1/pairing/open", gAdmin, nullptr},
    {"GET", "/v1/pairing/requests", gAdmin, nullptr},
    {"POST", "/v1/pairing/request", gNone, R"({"requestId":"x","deviceId":"y","name":"n","publicKey":"00"})"},
    {"POST", "/v1/pairing/result", gNone, R"({"requestId":"unknown"})"},
    {"POST", "/v1/pairing/approve", gAdmin, R"({"requestId":"unknown","code":"123456"})"},
    {"POST", "/v1/pairing/deny", gAdmin, R"({"requestId":"unknown"})"},
    {"POST", "/v1/pin-recovery/forgot", gMain, R"({"email":"owner@example.com"})"},
    {"POST", "/v1/pin-recovery/verify", gMain, R"({"email":"owner@example.com","otp":"123456"})"},
    {"POST", "/v1/pin-recovery/reset", gMain, R"({"resetToken":"t","newPin":"5678"})"},
};

struct Guards : StoreApi {
  // A cashier session put straight into the table, as a login would.
  std::string grant(const ShopRegister& r, const ShopEmployee& e) {
    // The fresh id keeps tokens distinct even when the same register is granted a session many
    // times.
    std::string token = new_record_id() + "-" + r.id;
    // The server's threads use these maps too, so the change is made under their lock.
    auto ok = state->sessions.with_lock([&](SessionMaps& maps) {
      // Revoking comes before the insert; the other way round it would hit the new session as
      // well.
      revoke_register_sessions(maps, r.id, now());
      // The expiry counts from the fixture's clock, the same one the server state was given, so
      // advance() moves both.
      maps.sessions[token] = CashierSession{r.id, e.id, now() + kCashierSessionLifetime};
    });
    EXPECT_TRUE(ok);
    return token;
  }

  // A cashier or admin gets a new session on every call, because an earlier request such as
  // /v1/logout may have ended the last one. They sit on different registers, so granting one does
  // not revoke the other.
  std::vector<std::string> headers(Level l) {
    switch (l) {
      case asNone: return {};
      // Right length and form, but no register has this credential.
      case asWrong: return {"authorization: Bearer " + std::string(64, '0')};
      case asInactive: return {bearer(kRegOff)};
      case asRegister: return {bearer(kRegC)};
      case asCashier: return cashier(kRegA, grant(kRegA, kCashier));
      case asAdmin: return cashier(kRegB, grant(kRegB, kAdmin));
      case asMain: return {bearer(kMainRegister)};
    }
    return {};
  }
};

TEST_F(Guards, EveryRouteRefusesEveryCallerItsGuardDoesNotAdmit) {
  add_register(kRegC);
  // Onboarding and registers each answer two methods, so 22 paths make 24 entries.
  ASSERT_EQ(kRoutes.size(), 24u);  // the index: /health and 21 paths under /v1/
  for (auto protocol : {StoreClient::Protocol::h2, StoreClient::Protocol::http1}) {
    auto c = client(protocol);
    for (const RouteCase& route : kRoutes) {
      for (Level level : {asNone, asWrong, asInactive, asRegister, asCashier, asAdmin, asMain}) {
        std::string body = route.body ? route.body : "";
        // A route without a body gets a null pointer, not an empty string, so the client can tell
        // the two apart.
        auto reply = c->call(route.method, route.path, headers(level), route.body ? &body : nullptr);
        SCOPED_TRACE(std::string(route.method) + " " + route.path + " as " + kLevelNames[level] +
                     (protocol == StoreClient::Protocol::h2 ? " over h2" : " over HTTP/1.1"));
        ASSERT_NE(reply.status, 0) << reply.error;
        // Checks what was really negotiated; otherwise an HTTP/2 pass could quietly run over
        // HTTP/1.1.
        EXPECT_EQ(reply.http_version,
                  protocol == StoreClient::Protocol::h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
        if (passes(level, route.guard)) {
          // Being admitted does not mean success: "no.such" is still refused with 400 by the
          // handler. So only a 403 and statuses from 503 up count as failures here.
          EXPECT_NE(reply.status, 403) << reply.body;
          EXPECT_LT(reply.status, 503) << reply.body;
        } else {
          EXPECT_EQ(reply.status, 403) << reply.body;
          // The text is the same for a missing, wrong or inactive credential and for a missing
          // role, so it does not tell the caller which one it was.
          EXPECT_EQ(reply.body, R"({"error":"Store authorization required"})");
        }
      }
    }
  }
}

TEST_F(Guards, BodiesAreReadBeforeAnyGuard) {
  auto c = client();
  for (const RouteCase& route : kRoutes) {
    if (!route.body) continue;
    SCOPED_TRACE(route.path);
    // No credential at all, yet the body decides first.
    std::string extra = json::parse(route.body).dump();
    // Goes in just before the closing brace: {"pin":"3333"} becomes {"pin":"3333","extra":1}. The
    // leading comma relies on the body having at least one member.
    extra.insert(extra.size() - 1, R"(,"extra":1)");
    EXPECT_EQ(c->post(route.path, {}, extra).status, 422);
    std::string twice = R"({"requestId":"a","requestId":"b","pin":"1","email":"e"})";
    EXPECT_EQ(c->post(route.path, {}, twice).status, 422);  // a member given twice does not fit
    EXPECT_EQ(c->post(route.path, {}, "{not json").status, 400);
    EXPECT_EQ(c->post(route.path, {}, R"({"pin":"1","pin":"2")").status, 400);  // no JSON, whatever it repeats
    // Readable JSON, but every one of these routes requires at least one member.
    EXPECT_EQ(c->post(route.path, {}, "{}").status, 422);
    std::string valid = route.body;
    // The body is the accepted one, so the content type alone causes the refusal.
    EXPECT_EQ(c->call("POST", route.path, {}, &valid, "text/plain").status, 415);
  }
  // A member of the wrong type, and a nested request that does not fit.
  EXPECT_EQ(c->post("/v1/login", {}, R"({"pin":1234})").status, 422);
  EXPECT_EQ(c->post("/v1/confirm", {}, R"({"operationId":"x","request":{"operationId":"x"}})").status, 422);
  // Content type parameters are fine.
  std::string login = R"({"pin":"3333"})";
  EXPECT_EQ(c->call("POST", "/v1/login", {bearer(kRegA)}, &login, "application/json; charset=utf-8").status, 200);
}

TEST_F(Guards, TheCredentialMustBeExactlyBearerAndSixtyFourBytes) {
  const ShopRegister odd{"reg-odd", std::string(64, 'z'), 6};  // not hexadecimal, still a credential
  add_register(odd);
  // Dropping the first character leaves 63 bytes and adding a "b" makes 65. The case with two
  // spaces has 63 characters after the extra space, so the total is 64 and a length check alone
  // would not catch it. The scheme word, unlike the header name, must match in case.
  struct Case {
    std::string header;
    long status;
  } cases[] = {
      {bearer(kRegA), 200},
      {"Authorization: Bearer " + kRegA.credential, 200},  // names match in any case
      {bearer(odd), 200},
      {"authorization: Bearer " + kRegA.credential.substr(1), 403},
      {"authorization: Bearer " + kRegA.credential + "b", 403},
      {"authorization: bearer " + kRegA.credential, 403},
      {"authorization: Bearer  " + kRegA.credential.substr(1), 403},
      {bearer(kRegOff), 403},
  };
  auto c = client();
  for (const Case& k : cases) {
    // This route asks only for a register, so the status depends on the credential and not on any
    // session.
    auto reply = c->get("/v1/settings", {k.header});
    EXPECT_EQ(reply.status, k.status) << k.header;
  }
}

TEST_F(Guards, UnknownPathsMethodsAndHead) {
  auto c = client(StoreClient::Protocol::http1);
  EXPECT_EQ(c->get("/v1/nothing").status, 404);
  // The path exists for GET and POST, so the answer is 405 and not the 404 of an unknown path.
  auto put = c->call("PUT", "/v1/registers", {bearer(kRegA)});
  EXPECT_EQ(put.status, 405);
  auto head = c->call("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto health = c->get("/health");
  EXPECT_EQ(health.body, R"({"protocolVersion":1,"ready":true,"storeId":"store-1"})");
}

TEST_F(Guards, WithTheDatabaseGoneGuardedRoutesAndHealthAre503) {
  pool->close();
  auto c = client();
  // Health has no guard and still fails. Identity and registers would refuse this caller for want
  // of a session, yet they answer 503, so the lost database shows before any refusal.
  for (const char* path : {"/health", "/v1/settings", "/v1/identity", "/v1/registers"}) {
    auto reply = c->get(path, {bearer(kRegA)});
    EXPECT_EQ(reply.status, 503) << path;
    EXPECT_EQ(error_of(reply), "Store service unavailable; confirm the operation before retrying") << path;
  }
}

TEST_F(Guards, OnlyTheStoreCertificateIsTrusted) {
  auto other = *generate_store_certificate();
  std::ofstream(dir / "other.pem") << other.certificate_pem;
  // This client trusts a certificate made by the same generator but not the one the server
  // presents.
  StoreClient stranger(dir / "other.pem", server->port());
  auto reply = stranger.get("/health");
  // The handshake fails, so there is no HTTP status, only the client's own error text.
  EXPECT_EQ(reply.status, 0);
  EXPECT_FALSE(reply.error.empty());
  // The same server still answers a client that trusts its certificate, which rules out a server
  // that is simply down.
  EXPECT_EQ(client()->get("/health").status, 200);
}

}  // namespace
