/*
 * Drives PIN sign-in against a temporary employee database and checks what comes back: an error, a
 * JSON null for a PIN that signs nobody in, or a JSON object carrying a session token. The fixture
 * holds the database, the grant, the lock, the attempt limiter and a clock moved by hand, and its
 * callbacks count path lookups and rollbacks, so a test can tell how far an attempt got. Some
 * tests use the same fixture for the check made when an employee is given a PIN, which has a
 * limiter of its own. The last ones swap the path callback, damage a row, revoke the grant
 * mid-login or hold the lock.
 */
#include <gtest/gtest.h>

#include <argon2.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "pin_auth/authenticate.hpp"
#include "pin_auth/pin_checks.hpp"
#include "pos_auth/auth_fixture.hpp"
#include "support/eventually.hpp"

namespace vpos {
namespace {

using testing::AuthDatabase;
using testing::EmployeeRow;
using Clock = PinAttemptLimiter::Clock;

// Stored hashes carry their own parameters, so most rows use the cheapest
// valid ones to keep the tests fast; one test signs in with hash_pin's own.
std::string cheap_hash(const std::string& pin) {
  static std::atomic<int> n{0};
  // The counter makes the salt differ per call, so two employees with the same PIN get different
  // stored hashes and a duplicate shows up only by verifying the PIN against both rows. The
  // padding keeps the salt above Argon2's minimum of 8 bytes.
  std::string salt = "salt-" + std::to_string(n++) + "-padding";
  char out[256];
  // One pass, 8 KiB and one lane; 8 KiB is the least memory Argon2 accepts for a single lane.
  EXPECT_EQ(argon2id_hash_encoded(1, 8, 1, pin.data(), pin.size(), salt.data(), salt.size(), 32, out, sizeof out),
            ARGON2_OK);
  return out;
}

class PinLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    env.business_database_path = [this]() -> Result<std::filesystem::path> {
      ++path_calls;
      // Lets a test act in the middle of a login, after it has started and before its result is
      // known.
      if (during_read) during_read();
      return db.path();
    };
    env.rollback_frontend_transaction = [this] {
      ++rollbacks;
      // Runs after the old session has ended.
      session_open_at_rollback = grant.session.has_value();
    };
    env.limiter = &limiter;
    // Reads the member at the time of the call, so a test moves time by adding to now, and lock
    // periods can be checked to the second without sleeping.
    env.now = [this] { return now; };
  }

  Result<json> login(std::string_view pin) { return authenticate_pin(pin, grant, lock, env); }

  AuthDatabase db;
  DataAccessGrant grant;
  DbLock lock;
  PinAttemptLimiter limiter;
  PinLoginEnvironment env;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(10);
  int path_calls = 0;
  int rollbacks = 0;
  // Starts as true so that expecting false also proves the rollback callback ran.
  bool session_open_at_rollback = true;
  std::function<void()> during_read;
};

TEST_F(PinLogin, SignsInWithAnyDigitSpellingAndOpensTheSession) {
  auto hash = hash_pin("2580");
  ASSERT_TRUE(hash.has_value());
  db.insert(EmployeeRow{.id = "e-amal",
                        .full_name = "Amal",
                        .pin_hash = *hash,
                        .role = "supervisor",
                        .access_policy = "custom",
                        .denied_permissions = R"(["void_item"])"});
  db.insert(EmployeeRow{.id = "e-badr", .full_name = "Badr", .pin_hash = cheap_hash("1111")});

  // The same PIN in ASCII, Arabic-Indic and Extended Arabic-Indic digits. The hash was made from
  // the ASCII form, so the other two match only if digits are brought to one form before
  // verifying.
  for (const char* spelling : {"2580", "\u0662\u0665\u0668\u0660", "\u06F2\u06F5\u06F8\u06F0"}) {
    auto r = login(spelling);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->is_object()) << spelling;
    const json& e = *r;
    // Eleven employee columns plus session_token. The exact size catches a column that leaks into
    // the answer, not just pin_hash.
    EXPECT_EQ(e.size(), 12u);
    EXPECT_FALSE(e.contains("pin_hash"));
    EXPECT_EQ(e["id"], "e-amal");
    EXPECT_EQ(e["full_name"], "Amal");
    EXPECT_EQ(e["role"], "supervisor");
    EXPECT_EQ(e["active"], 1);
    EXPECT_EQ(e["system_access"], 1);
    EXPECT_EQ(e["access_policy"], "custom");
    EXPECT_EQ(e["denied_permissions"], R"(["void_item"])");  // text, passed through
    EXPECT_EQ(e["created_at"], "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(e["updated_at"], "2025-01-02T00:00:00.000Z");
    EXPECT_TRUE(e["deleted_at"].is_null());
    EXPECT_EQ(e["is_synced"], 0);
    std::string token = e["session_token"];
    EXPECT_EQ(token.size(), 22u);
    // The token must open the session in the grant, not merely be present in the answer.
    auto session = require_session(grant, token);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->employee_id, "e-amal");
    EXPECT_EQ(session->role, "supervisor");
  }
  EXPECT_EQ(rollbacks, 3);
  EXPECT_FALSE(session_open_at_rollback);
}

TEST_F(PinLogin, EveryAttemptEndsThePreviousSession) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});
  std::string first = (*login("1234"))["session_token"];
  const char* attempts[] = {"9999", "12a4", "1234"};  // wrong, malformed, right again
  for (const char* pin : attempts) {
    // Taken afresh for each attempt, because the generation has to rise even when the PIN is wrong
    // or malformed and no new session follows.
    uint64_t before = grant.generation;
    (void)login(pin);
    EXPECT_GT(grant.generation, before) << pin;
    EXPECT_EQ(require_session(grant, first).error().message, kSessionRequired) << pin;
    EXPECT_FALSE(session_open_at_rollback) << pin;
  }
  // The first login plus the three attempts: a malformed PIN also rolls back the frontend
  // transaction.
  EXPECT_EQ(rollbacks, 4);
}

TEST_F(PinLogin, MalformedPinsFailWithoutCountingTowardTheLock) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});
  // Two rounds of five make ten refusals, twice the number of wrong PINs that would lock the
  // login.
  for (int round = 0; round < 2; ++round)
    for (const char* pin : {" 1234", "123", "123456789", "12a4", ""}) {
      auto r = login(pin);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, kPinFormatError);
    }
  EXPECT_EQ(path_calls, 0);
  EXPECT_EQ(limiter.failures, 0u);
  EXPECT_TRUE(login("1234")->is_object());
}

TEST_F(PinLogin, FifthFailureLocksEvenTheRightPinWithoutReadingTheDatabase) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});
  // A wrong but well-formed PIN gives null rather than an error. The clock stands still here, so
  // the lock period runs from this one instant.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(login("0000")->is_null());
  int reads = path_calls;
  // One second short of the 300-second lock. The right PIN gets the same null as a wrong one, and
  // the unchanged path count shows it was not looked up.
  now += std::chrono::seconds(299);
  auto locked = login("1234");
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(locked->is_null());
  EXPECT_EQ(path_calls, reads);
  EXPECT_FALSE(grant.session.has_value());

  now += std::chrono::seconds(1);  // 300 s after the fifth failure
  auto open = login("1234");
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->is_object());
}

TEST_F(PinLogin, SuccessBetweenFailuresResetsTheCount) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(login("0000")->is_null());
  EXPECT_TRUE(login("1234")->is_object());
  // Eight failures in total by the end of this loop. Without the reset by the login in between,
  // the fifth would lock and the last login would return null.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(login("0000")->is_null());
  EXPECT_TRUE(login("1234")->is_object());
}

TEST_F(PinLogin, DuplicatePinsFailUncountedUntilOneEmployeeIsDeactivated) {
  db.insert(EmployeeRow{.id = "e1", .full_name = "A", .pin_hash = cheap_hash("4444")});
  db.insert(EmployeeRow{.id = "e2", .full_name = "B", .pin_hash = cheap_hash("4444")});
  db.insert(EmployeeRow{.id = "e3", .full_name = "C", .pin_hash = cheap_hash("5555")});
  // Five tries, enough to lock the login if a duplicate counted as a failure.
  for (int i = 0; i < 5; ++i) {
    auto r = login("4444");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Duplicate PINs are configured for active employees");
  }
  // Not a wrong PIN: the others are not locked out.
  EXPECT_EQ(limiter.failures, 0u);
  EXPECT_EQ((*login("5555"))["id"], "e3");
  // Leaves e2 as the sole active holder of 4444, so the match is no longer ambiguous.
  db.exec("UPDATE employees SET active = 0 WHERE id = 'e1'");
  auto ok = login("4444");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ((*ok)["id"], "e2");
  EXPECT_EQ(limiter.failures, 0u);
}

// A PIN given to an employee is compared with the PINs of everyone else a
// PIN signs in: the employee's own PIN and those of inactive ones are free.
TEST_F(PinLogin, APinBeingGivenMustNotBeAnotherSignInPin) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("4444")});
  db.insert(EmployeeRow{.id = "e2", .pin_hash = cheap_hash("5555")});
  db.insert(EmployeeRow{.id = "e3", .pin_hash = cheap_hash("6666"), .active = 0});
  // Leaves out e1's own hash, which is why 4444 is free below, while 5555 of e2 is taken in either
  // digit spelling.
  auto others = pin_hashes_of_others(env.business_database_path, lock, "e1");
  ASSERT_TRUE(others.has_value()) << others.error().message;
  const struct {
    const char* pin;
    bool taken;
  } cases[] = {{"5555", true}, {"٥٥٥٥", true}, {"4444", false}, {"6666", false}, {"7777", false}};
  for (const auto& c : cases) {
    auto h = hash_pin(c.pin, *others);
    EXPECT_EQ(h ? std::string("hashed") : h.error().message, c.taken ? "This PIN is already in use" : "hashed")
        << c.pin;
  }
  // A new employee is compared with everyone.
  auto everyone = pin_hashes_of_others(env.business_database_path, lock, "");
  ASSERT_TRUE(everyone.has_value());
  // The empty id excludes nobody, so the 4444 that was free for e1 is now taken.
  EXPECT_EQ(hash_pin("4444", *everyone).error().message, "This PIN is already in use");
}

// Each PIN given to an employee is tried against every other employee's
// hash, so a quick run of such checks is refused as a run of wrong logins
// would be: five, then none for the lock period, without reading the
// database. They count on their own: the staff still sign in meanwhile.
TEST_F(PinLogin, PinChecksAreRefusedOnceTheirLimitIsReachedAndLoginsStayOpen) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("4444")});
  PinAttemptLimiter checks;
  PinCheckEnvironment check_env{.limiter = &checks, .now = [this] { return now; }};
  // Passes an empty employee id, so e1's 4444 is among the PINs compared.
  auto check = [&](const char* pin) {
    auto h = hash_pin_for_employee(pin, "", env.business_database_path, lock, check_env);
    return h ? std::string("hashed") : h.error().message;
  };
  // A PIN that is no PIN is refused before it counts.
  EXPECT_EQ(check("12"), kPinFormatError);
  // Five checks that use up the limit whether the PIN was free or taken; 4444 in the middle shows
  // that a success does not reset the count, unlike a login.
  const std::vector<std::pair<const char*, std::string>> run = {{"1000", "hashed"},
                                                                {"1001", "hashed"},
                                                                {"4444", "This PIN is already in use"},
                                                                {"1002", "hashed"},
                                                                {"1003", "hashed"}};
  for (const auto& [pin, answer] : run) EXPECT_EQ(check(pin), answer) << pin;
  const int reads = path_calls;
  now += std::chrono::seconds(299);
  // A taken PIN and a free one get the same refusal, so the answer no longer tells them apart.
  for (const char* pin : {"4444", "1004"}) EXPECT_EQ(check(pin), kPinChecksLockedError) << pin;
  EXPECT_EQ(path_calls, reads) << "a refused check reads nothing";
  // The format is checked before the limit, so a malformed PIN gets its own message even during
  // the lock.
  EXPECT_EQ(check("12"), kPinFormatError);

  // The logins' own limiter saw none of it.
  auto signed_in = login("4444");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message;
  EXPECT_TRUE(signed_in->is_object());

  now += std::chrono::seconds(1);  // the lock period has passed
  EXPECT_EQ(check("4444"), "This PIN is already in use");
}

// Without a test's own limiter both the checks and the logins use the
// process-wide ones, and those are two.
TEST_F(PinLogin, TheProcessWideCheckLimiterIsNotTheLoginLimiter) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("4444")});
  // No environment is passed, so this fills the process-wide check limiter. Other tests in the
  // same process should pass their own, as the one above does.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(hash_pin_for_employee("1000", "e1", env.business_database_path, lock));
  auto refused = hash_pin_for_employee("1000", "e1", env.business_database_path, lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kPinChecksLockedError);
  // With no limiter set, the login falls back to the process-wide one, which the five checks must
  // not have touched.
  env.limiter = nullptr;
  auto signed_in = login("4444");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message;
  EXPECT_TRUE(signed_in->is_object());
  EXPECT_NE(&pin_check_limiter(), &pin_attempt_limiter());
}

TEST_F(PinLogin, OnlyActiveUndeletedEmployeesWithAccessMatch) {
  db.insert(EmployeeRow{.id = "inactive", .pin_hash = cheap_hash("1001"), .active = 0});
  db.insert(EmployeeRow{.id = "deleted", .pin_hash = cheap_hash("1002"), .deleted_at = "2025-03-01T00:00:00.000Z"});
  db.insert(EmployeeRow{.id = "no-access", .pin_hash = cheap_hash("1003"), .system_access = 0});
  db.insert(EmployeeRow{.id = "no-pin", .pin_hash = ""});
  // A well-formed prefix with empty salt and hash fields.
  db.insert(EmployeeRow{.id = "garbage", .pin_hash = "$argon2id$v=19$m=19456,t=2,p=1$$"});
  // Asks for 4194304 KiB, which is 4 GiB, over 4000 passes. Computing that would stall a login,
  // yet the PINs below must still get an answer with this row in the table.
  db.insert(EmployeeRow{.id = "huge",
                        .pin_hash = "$argon2id$v=19$m=4194304,t=4000,p=1$c2FsdHNhbHRzYWx0$"
                                    "41L2i/8+hytJSZy6ztgZK65uRoIV6dz1Yk++6F2PcZY"});
  db.insert(EmployeeRow{.id = "ok", .pin_hash = cheap_hash("1004")});
  // The first three are the right PINs of their rows, so null here comes from the employee's state
  // and not from a mismatch.
  for (const char* pin : {"1001", "1002", "1003", "4821"}) {
    auto r = login(pin);
    ASSERT_TRUE(r.has_value()) << r.error().message;  // malformed rows never fail the login
    EXPECT_TRUE(r->is_null()) << pin;
  }
  auto ok = login("1004");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ((*ok)["id"], "ok");
}

TEST_F(PinLogin, DatabaseRefusalsAndFailuresPassThroughAndCountNothing) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});
  for (const char* refusal :
       {"The store service owns the business database", "Choose this PC role before opening the database"}) {
    env.business_database_path = [&]() -> Result<std::filesystem::path> { return fail(refusal); };
    auto r = login("1234");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, refusal);
  }
  testing::TempDir empty;
  env.business_database_path = [&]() -> Result<std::filesystem::path> { return empty / "pos.db"; };
  auto open = login("1234");
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(open.error().message.starts_with("Open auth database: ")) << open.error().message;
  // Opening must not create a missing database, or a failed login would leave an empty pos.db
  // behind.
  EXPECT_FALSE(std::filesystem::exists(empty / "pos.db"));
  EXPECT_EQ(limiter.failures, 0u);
  // Two refusals and one failed open: the rollback happens even when the database cannot be
  // reached.
  EXPECT_EQ(rollbacks, 3);
}

TEST_F(PinLogin, DefaultPathFollowsThePcRole) {
  testing::TempDir home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  // An empty callback makes the login work out the path itself, from the data directory set above.
  env.business_database_path = {};
  auto data_dir = home / "com.vorthanetech.vorthanepos";
  std::filesystem::create_directories(data_dir);
  // The directory exists but holds neither pos.db nor store-register.enc, so no role has been
  // chosen yet.
  EXPECT_EQ(login("1234").error().message, "Choose this PC role before opening the database");

  // Copied before e1 is inserted. The null below therefore proves that the default path was read,
  // since the fixture's own database would have signed e1 in.
  std::filesystem::copy_file(db.path(), data_dir / "pos.db");
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});  // not in the copy
  auto none = login("1234");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_TRUE(none->is_null());

  { std::ofstream(data_dir / "store-register.enc") << "x"; }
  // The presence of store-register.enc decides, even with a readable pos.db beside it.
  EXPECT_EQ(login("1234").error().message, "The store service owns the business database");
  unsetenv("XDG_DATA_HOME");
}

TEST_F(PinLogin, UnreadableColumnOfTheMatchFailsTheLogin) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});
  // SQLite keeps a blob as a blob in a text column, so the PIN still matches and the failure comes
  // from reading the matched row. No session may be left open after it.
  db.exec("UPDATE employees SET created_at = X'00' WHERE id = 'e1'");
  auto r = login("1234");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Read employee created_at: expected text, found blob");
  EXPECT_FALSE(grant.session.has_value());
}

TEST_F(PinLogin, ChangeOfContextDuringTheLoginWins) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});
  // The PIN is right, but the grant changes between the start of the login and its end, so opening
  // a session would undo the revocation.
  during_read = [&] { invalidate_data_access_grants(grant); };  // a revoke or restore meanwhile
  auto r = login("1234");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Authentication context changed");
  EXPECT_FALSE(grant.session.has_value());
}

TEST_F(PinLogin, LockedLoginsWaitForNoWriterAndReadingWaitsForOne) {
  db.insert(EmployeeRow{.id = "e1", .pin_hash = cheap_hash("1234")});
  // While a native writer holds DbLock the login cannot read the employees.
  auto writer = lock.write();
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)login("1234");
    done = true;
  });
  // Waits until the login is queued on the lock; without this, done could be false merely because
  // the thread had not started.
  ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(done);
  // Must come before the join, since the login cannot finish while this thread holds the write
  // lock.
  writer.release();
  t.join();
  EXPECT_TRUE(done);

  // A locked-out login answers at once, even while a writer holds DbLock.
  limiter.locked_until = now + std::chrono::seconds(60);
  auto held = lock.write();
  // Runs on another thread so that a login that did block would show up as a timeout in the wait
  // below.
  auto answer = std::async(std::launch::async, [&] { return login("1234"); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
}

}  // namespace
}  // namespace vpos
