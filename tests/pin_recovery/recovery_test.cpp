// Administrator PIN recovery against a real migrated shop database and a real
// HTTPS server on loopback standing in for the maker's recovery service.
#include <gtest/gtest.h>

#include <argon2.h>

#include <atomic>
#include <fstream>
#include <set>

#include "admin_api/device_digest.hpp"
#include "pin_auth/authenticate.hpp"
#include "pin_recovery/recovery_commands.hpp"
#include "pin_recovery/recovery_replies.hpp"
#include "pos_auth/auth_fixture.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {

using testing::AuthDatabase;
using testing::EmployeeRow;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpsServer;

// Long enough for the length check in recovery_hwid, and distinctive enough that finding it in a
// request body proves the raw identifier leaked.
constexpr const char* kMachineId = "5f1c0de0a7b2493e8d61c0ffee123456";
// These three paths tie the fixture together: SetUp registers the standing replies under them, and
// requests_to uses them to pick out the calls of a single step.
constexpr const char* kForgot = "/api/pos/auth/forgot-pin";
constexpr const char* kVerify = "/api/pos/auth/verify-reset";
constexpr const char* kConsume = "/api/pos/auth/consume-reset";

// Stored hashes carry their own parameters: the cheapest valid ones keep the
// fixture fast; the reset itself hashes with the real ones.
std::string cheap_hash(const std::string& pin) {
  // The running number gives each call its own salt, so two hashes of one PIN are different
  // strings. Salt 0 is "salt-0-padding", 14 bytes.
  static std::atomic<int> n{0};
  std::string salt = "salt-" + std::to_string(n++) + "-padding";
  char out[256];
  // One pass, 8 KiB and one lane, where 8 KiB per lane is the least Argon2 accepts. The encoded
  // string names these values, so verification repeats the same cheap work.
  EXPECT_EQ(argon2id_hash_encoded(1, 8, 1, pin.data(), pin.size(), salt.data(), salt.size(), 32, out, sizeof out),
            ARGON2_OK);
  return out;
}

// Each test starts with a fresh shop of one administrator and one cashier, and a service that
// accepts all three steps. The step helpers build a new context per call, so what passes from one
// step to the next lives in the members the context points to: the attempt slot, the grant, the
// limiter and the database.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO settings (key, value) VALUES ('admin_email', '  Owner@Shop.Example ')");
    db.insert(EmployeeRow{.id = "admin-1", .full_name = "Samir", .pin_hash = cheap_hash("246813"), .role = "admin"});
    db.insert(EmployeeRow{.id = "cashier-1", .full_name = "Mona", .pin_hash = cheap_hash("5791")});
    // Replies set with on() stand for the whole test. A test that needs one different answer puts
    // it in front with queue(), after which the standing reply applies again.
    server.on("POST", kForgot, HttpReply::json(200, R"({"ok":true,"expires_in_minutes":15})"));
    server.on("POST", kVerify, HttpReply::json(200, R"({"ok":true,"reset_token":"tok-1"})"));
    server.on("POST", kConsume, HttpReply::json(200, R"({"ok":true})"));
  }

  // The timeout covers calls to the service. The default leaves room for ordinary replies; the
  // stalled-server cases pass a shorter one so that they end quickly.
  DesktopRecovery context(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    DesktopRecovery c{.db_lock = lock, .grant = &grant};
    // Counts the requests to sync, so a test can tell a committed reset (one wake) from one that
    // failed (none).
    c.wake_lan_sync = [this] { ++wakes; };
    c.attempt = &slot;
    c.limiter = &limiter;
    c.business_database_path = [this]() -> Result<std::filesystem::path> { return db.path(); };
    c.data_dir = data_dir.path();
    c.api = MakerApi{server.base_url(), ApiCallOptions{timeout, server.ca_file().string()}};
    c.machine_id = kMachineId;
    return c;
  }

  Result<nlohmann::ordered_json> forgot(std::string_view email = "owner@shop.example") {
    return pos_forgot_pin(email, context());
  }
  Result<nlohmann::ordered_json> verify(std::string_view otp = "123456",
                                        std::string_view email = "owner@shop.example") {
    return pos_verify_pin_reset(email, otp, context());
  }
  Result<nlohmann::ordered_json> reset(std::string_view token = "tok-1", std::string_view pin = "902417") {
    return pos_reset_admin_pin(token, pin, context());
  }

  // Reads the stored hash as text. Since salts differ, an unchanged string means that the row was
  // not rewritten, not even with the same PIN.
  std::string admin_hash() {
    auto stmt = Stmt::prepare(db.db(), "SELECT pin_hash FROM employees WHERE id = 'admin-1'");
    EXPECT_TRUE(stmt->step().value());
    return stmt->text(0);
  }
  // A missing value becomes -1, which no COUNT can return, so it cannot pass for an expected zero.
  int64_t count(const char* sql) { return sqlite_query_int(db.db(), sql).value().value_or(-1); }

  // Signs in through the same grant, lock and limiter that the recovery steps use, which lets a
  // test see a reset end a session or lift a lock. A wrong PIN gives a JSON null rather than an
  // error; a right one gives an object.
  Result<json> login(std::string_view pin) {
    PinLoginEnvironment env;
    env.business_database_path = [this]() -> Result<std::filesystem::path> { return db.path(); };
    env.limiter = &limiter;
    return authenticate_pin(pin, grant, lock, env);
  }

  AuthDatabase db;
  testing::TempDir data_dir;
  HttpsServer server;
  DbLock lock;
  DataAccessGrant grant;
  PinAttemptLimiter limiter;
  // Carries the attempt between steps. The tests also look into it directly to see whether an
  // attempt exists and which token it holds.
  RecoveryAttemptSlot slot;
  int wakes = 0;
};

TEST_F(Recovery, FullResetSignsTheOwnerInWithTheNewPinAndEndsTheOldSession) {
  // The session belongs to the cashier, not the administrator, so its end further down shows that
  // a reset closes a session whoever holds it.
  auto old_session = login("5791");
  ASSERT_TRUE(old_session.has_value() && old_session->is_object());
  std::string old_token = (*old_session)["session_token"];
  // Five failures elsewhere lock PIN logins for everyone.
  for (int i = 0; i < 5; ++i) record_pin_attempt(limiter, PinAttempt::failure, PinAttemptLimiter::Clock::now());
  ASSERT_TRUE(pin_login_locked(limiter, PinAttemptLimiter::Clock::now()));
  // The PIN lock leaves an open session valid. Without this check, the session's later end could
  // be put down to the lock instead of the reset.
  ASSERT_TRUE(require_session(grant, old_token).has_value());

  auto requested = forgot(" OWNER@shop.example\t");
  ASSERT_TRUE(requested.has_value()) << requested.error().message;
  // The 15 minutes come from the service's reply, and a reply without a reason is passed on as an
  // explicit null.
  EXPECT_EQ(requested->dump(), R"({"expires_in_minutes":15,"reason":null})");
  auto verified = verify();
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(verified->dump(), R"({"reset_token":"tok-1"})");
  auto done = reset("tok-1", "\u0669\u0660\u0662\u0664\u0661\u0667");  // 902417 in Arabic-Indic digits
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(done->is_null());

  // The reset must have dropped the session and lifted the lock by now, because the sign-in below
  // goes through the same limiter and would otherwise be held back.
  EXPECT_FALSE(require_session(grant, old_token).has_value());
  EXPECT_FALSE(pin_login_locked(limiter, PinAttemptLimiter::Clock::now()));
  EXPECT_EQ(wakes, 1);
  auto signed_in = login("902417");
  ASSERT_TRUE(signed_in.has_value() && signed_in->is_object())
      << (signed_in ? signed_in->dump() : signed_in.error().message);
  EXPECT_EQ((*signed_in)["id"], "admin-1");
  EXPECT_TRUE(login("246813")->is_null());

  // Nobody is signed in during a recovery, so the audit row names the administrator in its details
  // and leaves the acting employee null.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'admin_pin_reset' AND details = 'admin-1'"
                  " AND employee_id IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 1);
  auto outbox = Stmt::prepare(db.db(), "SELECT entity, record_id, op, payload, attempts FROM sync_outbox");
  ASSERT_TRUE(outbox->step().value());
  EXPECT_EQ(outbox->text(0), "employee");
  EXPECT_EQ(outbox->text(1), "admin-1");
  EXPECT_EQ(outbox->text(2), "upsert");
  EXPECT_EQ(outbox->int64(4), 0);
  auto payload = nlohmann::ordered_json::parse(outbox->text(3));
  std::vector<std::string> keys;
  for (auto& [k, v] : payload.items()) keys.push_back(k);
  // ordered_json keeps the order of the text it parsed, so this comparison fixes the order of the
  // fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "full_name", "pin_hash", "role", "system_access", "access_policy",
                                            "denied_permissions", "active", "customer_id", "created_at", "updated_at",
                                            "deleted_at", "is_synced"}));
  // The queued payload must hold the very hash now in the employee row. Hashing the PIN a second
  // time would give another salt and fail here.
  EXPECT_EQ(payload["pin_hash"], admin_hash());
  EXPECT_EQ(payload["active"], 1);
  EXPECT_EQ(payload["is_synced"], 0);
  EXPECT_TRUE(payload["deleted_at"].is_null());
  // Written as "+00:00" with no fraction or the fewest exact digits.
  EXPECT_TRUE(std::string(payload["updated_at"]).ends_with("+00:00")) << payload["updated_at"];

  // Each call carried the owner's stored address and the attempt's challenge.
  auto bodies = [&](const char* path) { return json::parse(server.requests_to(path).at(0).body); };
  json f = bodies(kForgot), v = bodies(kVerify), c = bodies(kConsume);
  EXPECT_EQ(f["email"], "owner@shop.example");
  EXPECT_EQ(v["email"], "owner@shop.example");
  EXPECT_EQ(v["otp"], "123456");
  EXPECT_EQ(c["reset_token"], "tok-1");
  // The challenge is 64 lowercase hex digits, which is 32 bytes. The verify and consume calls must
  // repeat the one sent with the request, or the service could not tie them to one attempt.
  std::string challenge = f["challenge"];
  EXPECT_EQ(challenge.size(), 64u);
  EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(v["challenge"], challenge);
  EXPECT_EQ(c["challenge"], challenge);
}

TEST_F(Recovery, HardwareIdIsADigestOfTheMachineIdTheSameInEveryCall) {
  ASSERT_TRUE(forgot().has_value());
  ASSERT_TRUE(verify().has_value());
  ASSERT_TRUE(reset().has_value());
  // A set drops repeats, so one element left after three requests means that all of them carried
  // the same id.
  std::set<std::string> hwids;
  for (const HttpRequest& r : server.requests()) {
    std::string hwid = json::parse(r.body).at("hwid");
    EXPECT_EQ(r.body.find(kMachineId), std::string::npos) << r.path;
    EXPECT_EQ(hwid.size(), 64u);
    hwids.insert(hwid);
  }
  ASSERT_EQ(hwids.size(), 1u);
  EXPECT_EQ(*hwids.begin(), recovery_hwid(kMachineId).value());
  // Its own label: not the heartbeat's digest of the same identifier.
  EXPECT_NE(*hwids.begin(), machine_id_digest("vorthanepos/heartbeat-device-hash/v1", kMachineId).value());
  // The length check is on the raw identifier.
  EXPECT_EQ(recovery_hwid("1234567").error().message, "Could not read this machine's UID");
  // Eight characters are the least accepted; the seven above are refused before any digest is
  // made.
  EXPECT_TRUE(recovery_hwid("12345678").has_value());
}

TEST_F(Recovery, AWrongAddressAnswersAsARightOneAndReachesNobody) {
  // The last address begins with the owner's full address, so a comparison by prefix would wrongly
  // let it through.
  for (const char* email : {"someone@else.example", "", "owner@shop.example.evil"}) {
    auto r = forgot(email);
    ASSERT_TRUE(r.has_value()) << email;
    // 10 minutes is also what decode_forgot_pin_reply gives when the service names no duration, so
    // the answer has the shape of a real one.
    EXPECT_EQ(r->dump(), R"({"expires_in_minutes":10,"reason":null})");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(slot.attempt.exists());
  EXPECT_EQ(verify().error().message, kRequestNewCode);
  // A declined request leaves no attempt either.
  server.queue("POST", kForgot, HttpReply::json(200, R"({"ok":true,"reason":"cooldown"})"));
  // The service may answer ok and still give a reason for sending no code. The reason reaches the
  // caller, but no attempt is kept.
  EXPECT_EQ(forgot()->dump(), R"({"expires_in_minutes":10,"reason":"cooldown"})");
  EXPECT_FALSE(slot.attempt.exists());
  // A new request forgets an earlier attempt, whatever its outcome.
  ASSERT_TRUE(forgot().has_value());
  // Makes sure there is an attempt to forget; otherwise the check after the wrong address would
  // pass for nothing.
  ASSERT_TRUE(slot.attempt.exists());
  EXPECT_TRUE(forgot("wrong@shop.example").has_value());
  EXPECT_FALSE(slot.attempt.exists());
}

TEST_F(Recovery, VerifyNeedsTheSameAddressAndOwner) {
  EXPECT_EQ(verify().error().message, kRequestNewCode);
  ASSERT_TRUE(forgot().has_value());
  // A mismatched address is refused but does not end the attempt: the next line verifies under the
  // same one, after trimming and lowering the case.
  EXPECT_EQ(verify("123456", "other@shop.example").error().message, kRequestNewCode);
  EXPECT_TRUE(verify("123456", "  OWNER@SHOP.EXAMPLE ").has_value());

  // A new first administrator between request and verification.
  ASSERT_TRUE(forgot().has_value());
  db.insert(EmployeeRow{.id = "admin-0", .pin_hash = cheap_hash("7777"), .role = "admin"});
  // The early created_at puts admin-0 ahead of admin-1, so the shop's first administrator is no
  // longer the one the attempt was started for.
  db.exec("UPDATE employees SET created_at = '2024-01-01T00:00:00.000Z' WHERE id = 'admin-0'");
  // Drops the calls made so far, so the empty list below speaks for the refused verification
  // alone.
  server.clear_requests();
  EXPECT_EQ(verify().error().message, kRecoveryOwnerChanged);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Recovery, OwnerChangedBeforeTheResetWritesNothing) {
  ASSERT_TRUE(forgot().has_value());
  ASSERT_TRUE(verify().has_value());
  std::string before = admin_hash();
  // The owner changes after verification but before the reset. The reset compares again before it
  // calls the service, so no consume request goes out.
  db.exec("UPDATE settings SET value = 'new@shop.example' WHERE key = 'admin_email'");
  EXPECT_EQ(reset().error().message, kRecoveryOwnerChanged);
  EXPECT_TRUE(server.requests_to(kConsume).empty());
  EXPECT_EQ(admin_hash(), before);
}

TEST_F(Recovery, ChangesMadeWhileTheTokenIsConsumedAreCaughtInTheTransaction) {
  struct Case {
    const char* name;
    const char* change;  // run while the service answers the consume call
    const char* error;
  };
  // A hash of the very PIN that reset() asks for by default, to be given to the cashier while the
  // service is answering.
  const std::string taken = cheap_hash("902417");
  // A null change stands for the statement built in the loop, because that one needs a hash made
  // at run time and cannot be a literal.
  const Case cases[] = {
      {"the address changed", "UPDATE settings SET value = 'x@shop.example' WHERE key = 'admin_email'",
       kRecoveryOwnerChanged},
      {"another employee took the PIN", nullptr, "This PIN is already assigned to another active employee"},
      {"the administrator was deactivated", "UPDATE employees SET active = 0 WHERE id = 'admin-1'",
       "Administrator account is no longer available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string statement =
        c.change ? c.change : "UPDATE employees SET pin_hash = '" + taken + "' WHERE id = 'cashier-1'";
    bool lock_was_free = false;
    // The handler runs between the checks made before the call and the transaction after it. Each
    // change made here passes the first checks and can be caught only by those repeated inside the
    // transaction.
    server.on("POST", kConsume, [&](const HttpRequest&) {
      // The service call runs with the database lock released.
      auto writer = lock.try_write_for(std::chrono::seconds(30));
      lock_was_free = writer.has_value();
      // The change goes through a second connection, as another writer's would, and is committed
      // before the service's reply is sent.
      auto other = sqlite_open(db.path(), SQLITE_OPEN_READWRITE);
      EXPECT_TRUE(sqlite_exec(other->get(), statement).has_value());
      return HttpReply::json(200, R"({"ok":true})");
    });
    // The previous case used up its token, so each case needs its own request and verification.
    ASSERT_TRUE(forgot().has_value());
    ASSERT_TRUE(verify().has_value());
    std::string before = admin_hash();
    EXPECT_EQ(reset().error().message, c.error);
    EXPECT_TRUE(lock_was_free);
    EXPECT_EQ(admin_hash(), before);
    // These counts are not cleared between cases, so a row left by an earlier case would show up
    // here too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    EXPECT_EQ(wakes, 0);
    // Put the shop back for the next case.
    db.exec("UPDATE settings SET value = 'owner@shop.example' WHERE key = 'admin_email'");
    // With the administrator inactive, the next request would find no owner. The cashier likewise
    // gets back a PIN that does not clash with the new one.
    db.exec("UPDATE employees SET active = 1 WHERE id = 'admin-1'");
    db.exec("UPDATE employees SET pin_hash = '" + cheap_hash("5791") + "' WHERE id = 'cashier-1'");
  }
}

TEST_F(Recovery, NewPinRulesAreCheckedBeforeTheServiceIsCalled) {
  ASSERT_TRUE(forgot().has_value());
  ASSERT_TRUE(verify().has_value());
  // Neither row blocks its PIN: staff-1 has no system access and gone-1 is deleted. Both PINs are
  // accepted further down.
  db.insert(EmployeeRow{.id = "staff-1", .pin_hash = cheap_hash("3333"), .system_access = 0});
  db.insert(EmployeeRow{.id = "gone-1", .pin_hash = cheap_hash("4444"), .deleted_at = "2025-02-01T00:00:00.000Z"});
  struct Case {
    const char* pin;
    const char* error;
  };
  // The Arabic-Indic case is 1234 again: digits are mapped to ASCII before the strength check, so
  // another spelling does not get round it. 5791 is the active cashier's PIN.
  const Case refused[] = {
      {"1234", "Choose a stronger PIN"},
      {"\u0661\u0662\u0663\u0664", "Choose a stronger PIN"},
      {"12a4", "PIN must be 4-8 digits"},
      {"123", "PIN must be 4-8 digits"},
      {"5791", "This PIN is already assigned to another active employee"},
  };
  for (const Case& c : refused) EXPECT_EQ(reset("tok-1", c.pin).error().message, c.error) << c.pin;
  EXPECT_TRUE(server.requests_to(kConsume).empty());
  // The token is still the attempt's: these failures came before it was used.
  ASSERT_EQ(slot.attempt.reset_token, "tok-1");
  // The administrator's own old PIN is accepted; so is one held only by
  // staff without system access or by a removed employee.
  for (const char* pin : {"246813", "3333", "4444"}) {
    // Each successful reset spends the token, so every round verifies again. The attempt itself
    // lives on, and no new code has to be requested.
    ASSERT_TRUE(verify().has_value());
    auto r = reset("tok-1", pin);
    EXPECT_TRUE(r.has_value()) << pin << ": " << r.error().message;
  }
}

TEST_F(Recovery, ATokenServesOneConsumeCallWhateverItAnswers) {
  ASSERT_TRUE(forgot().has_value());
  ASSERT_TRUE(verify().has_value());
  // A token that does not match leaves the stored one in place: the later call with tok-1 still
  // reaches the service.
  EXPECT_EQ(reset("tok-other").error().message, "Reset grant does not belong to this recovery attempt");
  EXPECT_EQ(reset("").error().message, "Reset grant does not belong to this recovery attempt");
  // A 503 does not tell whether the service used the token, so the token counts as spent. The
  // repeat below is refused on this side, and the number of consume calls stays at one.
  server.queue("POST", kConsume, HttpReply::json(503, "{}"));
  EXPECT_EQ(reset().error().message, "Server error (503)");
  EXPECT_EQ(server.requests_to(kConsume).size(), 1u);
  EXPECT_EQ(reset().error().message, "Reset grant does not belong to this recovery attempt");
  EXPECT_EQ(server.requests_to(kConsume).size(), 1u);
  // After a success too.
  ASSERT_TRUE(verify().has_value());
  ASSERT_TRUE(reset().has_value());
  EXPECT_EQ(reset().error().message, "Reset grant does not belong to this recovery attempt");
  // Two calls in all: the one answered with 503 and the successful one. The refused repeats sent
  // nothing.
  EXPECT_EQ(server.requests_to(kConsume).size(), 2u);
  // A later verification hands out a fresh token.
  server.on("POST", kVerify, HttpReply::json(200, R"({"ok":true,"reset_token":"tok-2"})"));
  ASSERT_TRUE(verify().has_value());
  EXPECT_TRUE(reset("tok-2", "661188").has_value());
}

TEST_F(Recovery, AFailureInsideTheResetTransactionLeavesTheOldPin) {
  // The trigger makes the audit insert fail inside the transaction. Its own text follows the name
  // of the failing step in the error, giving "Audit PIN reset: disk full".
  db.exec(
      "CREATE TRIGGER fail_reset_audit BEFORE INSERT ON audit_log WHEN NEW.action = 'admin_pin_reset'"
      " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ASSERT_TRUE(forgot().has_value());
  ASSERT_TRUE(verify().has_value());
  std::string before = admin_hash();
  EXPECT_EQ(reset().error().message, "Audit PIN reset: disk full");
  // The service had already consumed the token when the transaction failed. Only the local writes
  // are rolled back, so another try needs a new verification.
  EXPECT_EQ(server.requests_to(kConsume).size(), 1u);
  EXPECT_EQ(admin_hash(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(login("246813")->is_object());
}

TEST_F(Recovery, NoOwnerNoRecovery) {
  // An address of nothing but spaces counts as not configured, the same as the missing row tested
  // next.
  db.exec("UPDATE settings SET value = '   ' WHERE key = 'admin_email'");
  EXPECT_EQ(forgot().error().message, "No startup recovery email configured");
  db.exec("DELETE FROM settings WHERE key = 'admin_email'");
  EXPECT_EQ(forgot().error().message, "No startup recovery email configured");
  db.exec("INSERT INTO settings (key, value) VALUES ('admin_email', 'owner@shop.example')");
  // An administrator without system access does not count as an owner, although the row is still
  // active.
  db.exec("UPDATE employees SET system_access = 0 WHERE id = 'admin-1'");
  EXPECT_EQ(forgot().error().message, "No administrator account on this terminal");
  EXPECT_TRUE(server.requests().empty());
  DesktopRecovery no_db = context();
  // The path callback's own error must reach the caller unchanged, since it tells the user what to
  // do first.
  no_db.business_database_path = []() -> Result<std::filesystem::path> {
    return fail("Choose this PC role before opening the database");
  };
  EXPECT_EQ(pos_forgot_pin("owner@shop.example", no_db).error().message,
            "Choose this PC role before opening the database");
}

// A register that is not the main PC never recovers; the main PC hands its
// steps to the store (main_pc_test.cpp), never to this process's attempt.
TEST_F(Recovery, RegistersAreRefusedAndTheMainPcRelaysToTheStore) {
  // With this file alone the PC is an ordinary register. Once store-main.json lies beside it, the
  // PC counts as the main one and relays its steps.
  std::ofstream(data_dir.path() / "store-register.enc") << "x";
  EXPECT_EQ(forgot().error().message, "PIN recovery requires the main PC");
  EXPECT_EQ(verify().error().message, "PIN recovery requires the main PC");
  EXPECT_EQ(reset().error().message, "PIN recovery requires the main PC");
  std::ofstream(data_dir.path() / "store-main.json") << "{}";
  // The role now allows recovery, but context() sets no store_post, so there is nothing to relay
  // through.
  EXPECT_EQ(forgot().error().message, "Register is not connected to a store service");
  std::vector<std::pair<std::string, json>> sent;
  RecoveryStorePost post = [&](const std::string& path, const json& body) -> Result<json> {
    sent.emplace_back(path, body);
    // One reply serves all three steps: forgot drops the unknown field, reset needs nothing from
    // it, and verify fails because it holds no reset_token.
    return json{{"expires_in_minutes", 12}, {"reason", nullptr}, {"unknown", 1}};
  };
  DesktopRecovery main_pc = context();
  main_pc.store_post = post;
  EXPECT_EQ(pos_forgot_pin(" Owner@Shop.Example", main_pc)->dump(), R"({"expires_in_minutes":12,"reason":null})");
  EXPECT_EQ(pos_reset_admin_pin("tok-9", "٩٠٢٤١٧", main_pc)->dump(), "null");
  EXPECT_EQ(pos_verify_pin_reset("owner@shop.example", "123456", main_pc).error().message,
            "Invalid store recovery reply");
  // Each body carries the values exactly as the page gave them.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, "/v1/pin-recovery/forgot");
  // The leading space and the capitals are still there, and so are the Arabic digits in the reset
  // body: the relay normalizes nothing and leaves that to the store.
  EXPECT_EQ(sent[0].second, (json{{"email", " Owner@Shop.Example"}}));
  EXPECT_EQ(sent[1].first, "/v1/pin-recovery/reset");
  EXPECT_EQ(sent[1].second, (json{{"resetToken", "tok-9"}, {"newPin", "٩٠٢٤١٧"}}));
  EXPECT_EQ(sent[2].first, "/v1/pin-recovery/verify");
  // An action other than the three known ones is refused before anything is posted, so the number
  // of sent bodies stays at three.
  EXPECT_EQ(relay_pin_recovery("rename", json::object(), data_dir.path(), post).error().message,
            "Unsupported recovery action");
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_FALSE(slot.attempt.exists());
  EXPECT_TRUE(server.requests().empty());
}

// Every answer of the service, per step, to the text the step fails with.
TEST_F(Recovery, ServiceAnswersMapToTheStepTexts) {
  struct Case {
    HttpReply reply;
    // One service answer can read differently per step. For example, 401 means a wrong code to
    // verify and a spent token to consume, while forgot has no text of its own for it and reports
    // the status.
    const char* forgot;
    const char* verify;
    const char* consume;
    bool prefix = false;  // the texts begin so; the rest is the reader's own cause
  };
  // Only a JSON true counts as success, so "yes" is a rejection, and an error that is not a string
  // gives way to the step's own text. The stalled head waits 20 seconds, far beyond the 1.5 second
  // timeout used below.
  const Case cases[] = {
      {HttpReply::json(200, R"({"ok":false,"error":"code expired"})"), "code expired", "code expired", "code expired"},
      {HttpReply::json(200, R"({"ok":false})"), "request rejected", "verification failed", "consume failed"},
      {HttpReply::json(200, R"({"ok":"yes","error":7})"), "request rejected", "verification failed", "consume failed"},
      {HttpReply::json(400, "{}"), "Server error (400)", "Server error (400)", "invalid reset request"},
      {HttpReply::json(401, "{}"), "Server error (401)", "invalid or expired code", "reset token invalid or expired"},
      {HttpReply::json(429, "{}"), "too many reset attempts — try again later",
       "too many reset attempts — try again later", "Server error (429)"},
      {HttpReply::json(502, "{}"), "Server error (502)", "Server error (502)", "Server error (502)"},
      {HttpReply::json(200, R"({"ok":true,"ok":true})"), "Bad response: Duplicate JSON key: ok",
       "Bad response: Duplicate JSON key: ok", "Bad response: Duplicate JSON key: ok"},
      {HttpReply::text(200, "<html>maintenance</html>"), "Bad response: ", "Bad response: ", "Bad response: ", true},
      {HttpReply::stalled_head(std::chrono::milliseconds(20000)), "license.net_timeout", "license.net_timeout",
       "license.net_timeout"},
      {HttpReply::stalled_body(200, R"({"ok":true,"reset_token":"tok-1"})", 4),
       "Read error: ", "Read error: ", "Read error: ", true},
  };
  auto expect_text = [](const Case& c, const Error& e, const char* want) {
    if (c.prefix) EXPECT_TRUE(e.message.starts_with(want)) << e.message;
    else EXPECT_EQ(e.message, want);
  };
  auto short_context = [&] { return context(std::chrono::milliseconds(1500)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forgot);
    // The queued reply serves this one call. The plain forgot() further down then gets the
    // standing success and opens the attempt that verify needs.
    server.queue("POST", kForgot, c.reply);
    auto f = pos_forgot_pin("owner@shop.example", short_context());
    ASSERT_FALSE(f.has_value());
    expect_text(c, f.error(), c.forgot);
    EXPECT_FALSE(slot.attempt.exists());

    ASSERT_TRUE(forgot().has_value());
    server.queue("POST", kVerify, c.reply);
    auto v = pos_verify_pin_reset("owner@shop.example", "123456", short_context());
    ASSERT_FALSE(v.has_value());
    expect_text(c, v.error(), c.verify);
    // A failed verification stores no token but keeps the attempt, which is why verify() can
    // succeed right after it without a new request.
    EXPECT_FALSE(slot.attempt.reset_token.has_value());

    ASSERT_TRUE(verify().has_value());
    server.queue("POST", kConsume, c.reply);
    auto r = pos_reset_admin_pin("tok-1", "902417", short_context());
    ASSERT_FALSE(r.has_value());
    expect_text(c, r.error(), c.consume);
  }
  // Every case ended in a failed consume call, and none of them may have reached the transaction
  // that writes the audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST(RecoveryReplies, DecodeWhatTheServiceAndTheStoreSend) {
  // Feeds a status and a body straight to the decoder, so odd replies can be tried without a
  // server.
  auto forgot = [](int status, const char* body) { return decode_forgot_pin_reply({std::uint16_t(status), body}); };
  EXPECT_EQ(forgot(200, R"({"ok":true})")->expires_in_minutes, 10u);
  EXPECT_EQ(forgot(200, R"({"ok":true,"expires_in_minutes":15.0})")->expires_in_minutes, 15u);
  // Zero is a valid duration and is kept; it must not be mistaken for a missing value and turned
  // into 10.
  EXPECT_EQ(forgot(200, R"({"ok":true,"expires_in_minutes":0})")->expires_in_minutes, 0u);
  // Negative, fractional, quoted, null and oversized values all fall back to 10 instead of
  // failing, because the code may already have been sent. A whole number written as 15.0 is
  // accepted above.
  for (const char* odd : {"-1", "2.5", "\"15\"", "null", "1e300"})
    EXPECT_EQ(forgot(200, (std::string(R"({"ok":true,"expires_in_minutes":)") + odd + "}").c_str())->expires_in_minutes,
              10u)
        << odd;
  EXPECT_FALSE(forgot(200, R"({"ok":true,"reason":5})")->reason.has_value());
  EXPECT_TRUE(forgot(200, "").error().message.starts_with("Bad response: "));

  auto verify = [](const char* body) { return decode_verify_reset_reply({200, body}); };
  EXPECT_EQ(verify(R"({"ok":true})").error().message, "missing reset_token");
  EXPECT_EQ(verify(R"({"ok":true,"reset_token":9})").error().message, "missing reset_token");
  EXPECT_EQ(verify(R"({"ok":true,"reset_token":""})").error().message, "empty reset_token");

  // The store's reply is read more strictly than the service's: a missing or negative duration is
  // an error here, where the service decoder falls back to 10.
  EXPECT_EQ(decode_store_forgot_reply(json{{"reason", nullptr}}).error().message, "Invalid store recovery reply");
  EXPECT_EQ(decode_store_forgot_reply(json{{"expires_in_minutes", -1}}).error().message,
            "Invalid store recovery reply");
  auto store = decode_store_forgot_reply(json{{"expires_in_minutes", 12}, {"reason", "r"}, {"extra", true}});
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->expires_in_minutes, 12u);
  EXPECT_EQ(store->reason, "r");
  // An array has no fields to read and must give the error text rather than throw.
  EXPECT_EQ(decode_store_verify_reply(json::array()).error().message, "Invalid store recovery reply");
  EXPECT_EQ(decode_store_verify_reply(json{{"reset_token", "t"}, {"x", 1}})->reset_token, "t");
}

}  // namespace
}  // namespace vpos
