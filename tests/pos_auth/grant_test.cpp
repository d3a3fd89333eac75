/*
 * Checks how session tokens are made, accepted and withdrawn. A sign-in has two steps:
 * begin_authentication hands out a generation number, and open_session_if_current accepts it only
 * if the grant has not moved on since. The tests interleave those steps with revokes and rival
 * logins to see which one loses. Those that need a grant build their own, so no session carries
 * over from one test to another.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "pos_auth/grant.hpp"

namespace vpos {
namespace {

// Runs both sign-in steps back to back, so nothing can move the generation between them and the
// login is expected to succeed.
std::string open_session(DataAccessGrant& grant, const std::string& id = "e1", const std::string& role = "cashier") {
  auto gen = begin_authentication(grant);
  EXPECT_TRUE(gen.has_value());
  auto token = open_session_if_current(grant, *gen, id, role);
  EXPECT_TRUE(token.has_value()) << token.error().message;
  return *token;
}

TEST(SessionToken, Is22CharactersOfUnpaddedBase64AndFresh) {
  std::set<std::string> seen;
  // 128 bits fill 21 characters of 6 bits (126) and leave 2. The last character ends in four zero
  // bits, so its value is 0, 16, 32 or 48: A, Q, g or w.
  const std::regex shape("^[A-Za-z0-9+/]{21}[AQgw]$");  // 16 bytes: last char carries 2 bits
  for (int i = 0; i < 200; ++i) {
    auto t = new_session_token();
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(std::regex_match(*t, shape)) << *t;
    // The set drops duplicates, so it reaches 200 only if no token repeats.
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RequireSession, RefusesEveryTokenProblemAlike) {
  DataAccessGrant grant;
  EXPECT_EQ(require_session(grant, std::string("x")).error().message, kSessionRequired);

  std::string token = open_session(grant, "e7", "manager");
  auto ok = require_session(grant, token);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->employee_id, "e7");
  EXPECT_EQ(ok->role, "manager");
  EXPECT_EQ(ok->session_token, token);
  // A long-lived session stays valid while nothing intervenes.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(check_session(grant, token).has_value());

  // Flips the case of the first letter only, which a comparison that ignores case would wrongly
  // accept.
  std::string other_case = token;
  for (char& c : other_case)
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
      break;
    }
  // Missing, empty, wrong case, one character too long and one too short: all must give the same
  // message, so a caller cannot tell them apart.
  const std::vector<std::optional<std::string>> bad = {std::nullopt, std::string(), other_case, token + "A",
                                                       token.substr(0, 21)};
  for (const auto& t : bad)
    EXPECT_EQ(require_session(grant, t).error().message, kSessionRequired) << t.value_or("<none>");
}

TEST(Generation, EveryEndOfSessionMovesItAndStaleLoginsLose) {
  DataAccessGrant grant;
  EXPECT_EQ(grant.generation, 0u);
  std::string first = open_session(grant);
  // Beginning and opening a login together move the generation by one, not two.
  EXPECT_EQ(grant.generation, 1u);

  // A login that began before a revoke must not open its session.
  auto gen = begin_authentication(grant);
  ASSERT_TRUE(gen.has_value());
  // Beginning a second login already ends the first session, before any new one opens.
  EXPECT_FALSE(check_session(grant, first).has_value());
  // This moves the generation past the number held in gen, so the login below arrives stale.
  invalidate_data_access_grants(grant);
  auto late = open_session_if_current(grant, *gen, "e2", "admin");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "Authentication context changed");
  EXPECT_FALSE(grant.session.has_value());

  // The later of two overlapping logins wins.
  auto a = begin_authentication(grant);
  // Beginning b makes a's number stale. The order of finishing does not matter: a is refused and
  // b's session stays in place.
  auto b = begin_authentication(grant);
  EXPECT_TRUE(open_session_if_current(grant, *b, "b", "cashier").has_value());
  EXPECT_EQ(open_session_if_current(grant, *a, "a", "cashier").error().message, "Authentication context changed");
  EXPECT_EQ(grant.session->employee_id, "b");
}

TEST(RevokeDataAccess, EndsSessionThenRollsBackAndRepliesNull) {
  DataAccessGrant grant;
  std::string token = open_session(grant);
  uint64_t before = grant.generation;
  bool session_gone_when_rolled_back = false;
  int calls = 0;
  auto reply = revoke_data_access(grant, [&] {
    ++calls;
    // Checked from inside the callback, this shows that the session is gone before the rollback
    // hook runs, not merely by the time revoke returns.
    session_gone_when_rolled_back = !check_session(grant, token).has_value();
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(session_gone_when_rolled_back);
  EXPECT_EQ(grant.generation, before + 1);
  EXPECT_EQ(require_session(grant, token).error().message, kSessionRequired);
  // No hook wired: still ends the session.
  EXPECT_TRUE(revoke_data_access(grant, {}).has_value());
  // The generation moves again although no session was open, so a login still in progress would be
  // refused too.
  EXPECT_EQ(grant.generation, before + 2);
}

}  // namespace
}  // namespace vpos
