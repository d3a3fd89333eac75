// The store's cashier session table with a clock the test moves.
#include <gtest/gtest.h>

#include <stdexcept>

#include "store_service/sessions/session_table.hpp"

using namespace vpos;

namespace {

struct Sessions : ::testing::Test {
  SessionClock::time_point now = SessionClock::time_point{} + std::chrono::hours(1000);
  SessionTable table{[this] { return now; }};

  CashierSession start(const std::string& token, const std::string& reg, const std::string& employee) {
    CashierSession s{reg, employee, now + kCashierSessionLifetime};
    EXPECT_TRUE(table.with_lock([&](SessionMaps& maps) { maps.sessions[token] = s; }));
    return s;
  }

  uint64_t revoke(const std::string& reg) {
    auto g = table.with_lock([&](SessionMaps& maps) { return revoke_register_sessions(maps, reg, now); });
    EXPECT_TRUE(g);
    return g.value_or(0);
  }

  size_t live() {
    return *table.with_lock([](SessionMaps& maps) { return maps.sessions.size(); });
  }

  std::string recheck(const std::string& token, const CashierSession& seen) {
    auto r = recheck_store_session(table, token, seen);
    return r ? "ok" : r.error().message;
  }
};

TEST_F(Sessions, AReCheckPassesOnlyForTheSameLiveSession) {
  auto a = start("tok-a", "reg-a", "emp-1");
  EXPECT_EQ(recheck("tok-a", a), "ok");
  struct Case {
    const char* name;
    std::string token;
    CashierSession seen;
  };
  const Case changed[] = {
      {"unknown token", "tok-x", a},
      {"another register", "tok-a", CashierSession{"reg-b", "emp-1", a.expires_at}},
      {"another employee", "tok-a", CashierSession{"reg-a", "emp-2", a.expires_at}},
  };
  for (const Case& c : changed) EXPECT_EQ(recheck(c.token, c.seen), "Cashier session changed") << c.name;

  now += kCashierSessionLifetime - std::chrono::nanoseconds(1);
  EXPECT_EQ(recheck("tok-a", a), "ok");
  now += std::chrono::nanoseconds(1);
  EXPECT_EQ(recheck("tok-a", a), "Cashier session changed");
}

TEST_F(Sessions, ARevocationEndsTheRegistersSessionAndSweepsExpiredOnes) {
  auto a = start("tok-a", "reg-a", "emp-1");
  auto b = start("tok-b", "reg-b", "emp-2");
  EXPECT_EQ(revoke("reg-a"), 1u);
  EXPECT_EQ(revoke("reg-a"), 2u);
  EXPECT_EQ(revoke("reg-c"), 1u);
  EXPECT_EQ(recheck("tok-a", a), "Cashier session changed");
  EXPECT_EQ(recheck("tok-b", b), "ok");
  // An expired session stays until a revocation of any register sweeps it.
  now += kCashierSessionLifetime;
  EXPECT_EQ(live(), 1u);
  EXPECT_EQ(recheck("tok-b", b), "Cashier session changed");
  revoke("reg-c");
  EXPECT_EQ(live(), 0u);
  EXPECT_EQ(*table.with_lock([](SessionMaps& m) { return m.generations.at("reg-a"); }), 2u);
}

TEST_F(Sessions, AHolderThatFailsLeavesTheTableUnusable) {
  auto a = start("tok-a", "reg-a", "emp-1");
  auto failed = table.with_lock([](SessionMaps&) -> int { throw std::runtime_error("map failure"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Store authentication unavailable");
  EXPECT_EQ(recheck("tok-a", a), "Store authentication unavailable");
}

}  // namespace
