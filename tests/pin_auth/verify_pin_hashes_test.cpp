#include <argon2.h>
#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pin_auth/verify_pin_hashes.hpp"

namespace vpos {
namespace {

std::string hash_with(const std::string& pin, uint32_t t, uint32_t m_kib, int salt_no) {
  std::string salt = "salt-" + std::to_string(salt_no) + "-padding";
  char out[256];
  EXPECT_EQ(argon2id_hash_encoded(t, m_kib, 1, pin.data(), pin.size(), salt.data(), salt.size(), 32, out, sizeof out),
            ARGON2_OK);
  return out;
}

// Restricts this thread (and the helpers it starts) to its first allowed core.
struct OneCore {
  cpu_set_t saved;
  OneCore() {
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved)) {
        CPU_SET(c, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { sched_setaffinity(0, sizeof saved, &saved); }
};

// More hashes than workers, the PIN's own at both ends and in the middle,
// beside empty, malformed and foreign-parameter strings: each entry gets
// exactly the answer verify_pin_hash gives it, on all cores or on one.
TEST(VerifyPinHashes, GivesEveryEntryItsOwnAnswer) {
  std::vector<std::string> stored;
  std::vector<bool> expected;
  for (int i = 0; i < 27; ++i) {
    const bool mine = i == 0 || i == 13 || i == 26;
    stored.push_back(hash_with(mine ? "2468" : std::to_string(1000 + i), i % 3 == 0 ? 2 : 1, 8 + 8 * (i % 2), i));
    expected.push_back(mine);
  }
  stored.push_back("");
  stored.push_back("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$bm90LWEtaGFzaA");
  stored.push_back(stored[13].substr(0, stored[13].size() - 2));
  expected.insert(expected.end(), {false, false, false});
  std::vector<std::string_view> views(stored.begin(), stored.end());

  EXPECT_EQ(verify_pin_hashes("2468", views), expected);
  EXPECT_TRUE(verifies_any("2468", stored));
  EXPECT_FALSE(verifies_any("1357", stored));
  EXPECT_EQ(verify_pin_hashes("2468", {}), std::vector<bool>{});
  {
    OneCore one;
    EXPECT_EQ(pin_check_workers(views.size()), 1u);
    EXPECT_EQ(verify_pin_hashes("2468", views), expected);
  }
  EXPECT_LE(pin_check_workers(views.size()), kMaxPinCheckWorkers);
  EXPECT_EQ(pin_check_workers(1), 1u);
}

// Callers checking at once never hold more Argon2 memory together than the
// budget: hashes of the largest memory cost a stored string may name, two of
// which fit the budget, checked by four callers of eight hashes each, which
// unbounded would run dozens at once.
TEST(VerifyPinHashes, CallersAtOnceStayWithinTheMemoryBudget) {
  ASSERT_LT(2 * uint64_t(kMaxStoredMemoryKiB), kPinVerifyMemoryBudgetKiB);
  ASSERT_GT(3 * uint64_t(kMaxStoredMemoryKiB), kPinVerifyMemoryBudgetKiB);
  std::vector<std::string> stored;
  for (int i = 0; i < 8; ++i) stored.push_back(hash_with(std::to_string(5000 + i), 1, kMaxStoredMemoryKiB, 100 + i));
  std::vector<std::string_view> views(stored.begin(), stored.end());
  rusage before{};
  getrusage(RUSAGE_SELF, &before);

  std::vector<std::vector<bool>> answers(4);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 4; ++c)
      callers.emplace_back([&, c] { answers[size_t(c)] = verify_pin_hashes(std::to_string(5000 + 2 * c), views); });
  }
  for (int c = 0; c < 4; ++c) {
    std::vector<bool> expected(8, false);
    expected[2 * size_t(c)] = true;
    EXPECT_EQ(answers[size_t(c)], expected) << c;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is in KiB: the peak may rise by the budget, not by 32 hashes.
  EXPECT_LE(after.ru_maxrss - before.ru_maxrss, long(kPinVerifyMemoryBudgetKiB + 16 * 1024));
}

}  // namespace
}  // namespace vpos
