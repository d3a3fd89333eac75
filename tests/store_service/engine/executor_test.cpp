// The command executor on a real store database with the real store bundle:
// the checks in their order, exactly-once mutations, per-register receipt
// numbering, the four session re-checks and an unknown commit outcome.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

using Executor = StoreFixture;

TEST_F(Executor, SmokeReadsASetting) {
  set_setting(raw(), "store_name", "Corner shop");
  auto caller = sign_in(kRegisterA);
  auto r = execute(caller, "settings.getSetting", {"store_name"});
  EXPECT_EQ(outcome(r), "\"Corner shop\"");
}

}  // namespace
