// The PC's role as its files decide it, the clean-directory check of setup,
// and the host plan file.
#include <gtest/gtest.h>

#include <initializer_list>

#include "common/durable_write.hpp"
#include "db_crypto/host_plan.hpp"
#include "db_crypto/role_files.hpp"
#include "helpers.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {
using namespace vpos::testing;

// Checks how a store PC's state is worked out from its data directory and how the small JSON host
// plan is written and read. The role test fills a fresh temporary directory per row, then asks the
// separate predicates and the setup check about the same files. The plan tests cover the exact
// text, a round trip through the store file, and refusal of malformed records with their messages.
// Failures come back as result values, so a test looks at the error only after seeing that there
// is no value.
TEST(RoleFiles, RoleFollowsTheFilesPresent) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> files;
    bool main, reg, local, required, clean;
  };
  // Read each row as files, then main, reg, local, required, clean. With store-main.json and
  // pos.db but no store-register.enc, setup is still required (true, false, true, true); adding
  // the register file instead of pos.db turns required to false. A lone pos.db-shm counts as no
  // data, whereas a lone journal does.
  const Case cases[] = {
      {"fresh directory", {}, false, false, false, true, true},
      {"only the recovery marker", {"pos.db.runtime-recovery"}, false, false, true, false, false},
      {"only the shared-memory file", {"pos.db-shm"}, false, false, false, true, true},
      {"only the encrypted copy", {"pos.db.enc"}, false, false, true, false, false},
      {"only a journal", {"pos.db-journal"}, false, false, true, false, false},
      {"main PC before its register", {"store-main.json"}, true, false, false, true, false},
      {"main PC adopting data", {"store-main.json", "pos.db"}, true, false, true, true, false},
      {"main PC", {"store-main.json", "store-register.enc"}, true, true, false, false, false},
      {"register", {"store-register.enc"}, false, true, false, false, false},
      {"unconfirmed requests only", {"store-requests.enc"}, false, false, false, true, false},
      {"join pending", {"store-join.enc"}, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The content is a bare "x" in each file, so the expected answers rest on which names exist
    // and not on what the files hold.
    for (const char* f : c.files) write_text(dir / f, "x");
    EXPECT_EQ(store_main_exists(dir.path()), c.main) << c.name;
    EXPECT_EQ(store_register_exists(dir.path()), c.reg) << c.name;
    EXPECT_EQ(local_database_exists(dir.path()), c.local) << c.name;
    EXPECT_EQ(store_setup_required(dir.path()), c.required) << c.name;
    auto clean = ensure_clean_setup_directory(dir.path());
    EXPECT_EQ(clean.has_value(), c.clean) << c.name;
    if (!clean) {
      EXPECT_EQ(clean.error().message, "setup_existing_data") << c.name;
    }
  }
}

TEST(HostPlan, WrittenCompactlyAndReadBack) {
  EXPECT_EQ(encode_host_plan({false}), "{\"version\":1,\"adopt\":false}");
  EXPECT_EQ(encode_host_plan({true}), "{\"version\":1,\"adopt\":true}");
  for (bool adopt : {false, true}) EXPECT_EQ(decode_host_plan(encode_host_plan({adopt})), HostPlan{adopt});
  // Member order and white space do not matter to the reader.
  EXPECT_EQ(decode_host_plan(" { \"adopt\" : true , \"version\" : 1 } "), HostPlan{true});

  TempDir dir;
  ASSERT_TRUE(create_store_file(dir / kStoreMainFile, encode_host_plan({true})));
  EXPECT_EQ(file_mode(dir / kStoreMainFile), 0600u);
  EXPECT_EQ(read_host_plan(dir.path()), HostPlan{true});
  // Creating over an existing file must fail and leave it alone: the second plan says false, yet
  // the read below still yields true.
  auto again = create_store_file(dir / kStoreMainFile, encode_host_plan({false}));
  ASSERT_FALSE(again);
  EXPECT_EQ(read_host_plan(dir.path()), HostPlan{true});
}

TEST(HostPlan, RefusesAnythingButTheExactRecord) {
  // The version rows separate two refusals: 0 and 2 fit in 8 bits but are unsupported, while 256,
  // -1, 1.0 and "1" fail the type check. A repeated `adopt` is refused rather than letting either
  // value win.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"version\":1}", "missing field `adopt`"},
      {"{\"adopt\":false}", "missing field `version`"},
      {"{\"version\":2,\"adopt\":false}", "unsupported host plan version 2"},
      {"{\"version\":0,\"adopt\":false}", "unsupported host plan version 0"},
      {"{\"version\":256,\"adopt\":false}", "invalid type: field `version` must be an unsigned 8-bit integer"},
      {"{\"version\":-1,\"adopt\":false}", "invalid type: field `version` must be an unsigned 8-bit integer"},
      {"{\"version\":1.0,\"adopt\":false}", "invalid type: field `version` must be an unsigned 8-bit integer"},
      {"{\"version\":\"1\",\"adopt\":false}", "invalid type: field `version` must be an unsigned 8-bit integer"},
      {"{\"version\":1,\"adopt\":0}", "invalid type: field `adopt` must be a boolean"},
      {"{\"version\":1,\"adopt\":false,\"port\":1}", "unknown field `port`"},
      {"{\"version\":1,\"adopt\":false,\"adopt\":true}", "Duplicate JSON key: adopt"},
      {"[1,false]", "invalid type: expected an object"},
  };
  for (auto [text, error] : cases) {
    auto r = decode_host_plan(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
  TempDir dir;
  auto missing = read_host_plan(dir.path());
  ASSERT_FALSE(missing);
  // Only the prefix is pinned; the text after it is printed if the check fails.
  EXPECT_TRUE(missing.error().message.starts_with("Read store configuration: ")) << missing.error().message;
}

}  // namespace
}  // namespace vpos
